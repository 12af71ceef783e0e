// The whole-job estimate vorlo-gif shows while a job runs.
#include "progress_estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Rates of 0 or below count as 15 and rates above 30 as 30: 4000 ms at 31 fps gives 120 frames.
// Length is capped too, so INT64_MAX gives the same 1800 as 60000 ms. Fractions are rounded, not
// cut: 1250 ms at 5 fps is 6.25 and gives 6, 1300 ms is 6.5 and gives 7.
TEST(ProgressEstimate, ExpectedFramesFollowTheLibrarysClamps) {
    const struct {
        int64_t total_ms;
        int32_t fps;
        int64_t frames;
    } cases[] = {
        {4000, 10, 40},
        {4000, 0, 60},
        {4000, -3, 60},
        {4000, 31, 120},
        {1250, 5, 6},
        {1300, 5, 7},
        {60000, 30, 1800},
        // Never 0, so the encode phase always has a share to fill.
        {1, 1, 1},
        {0, 15, 1},
        {-5, 15, 1},
        {INT64_MAX, 30, 1800},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expected_gif_frames(c.total_ms, c.fps), c.frames)
            << c.total_ms << " ms at " << c.fps << " fps";
    }
}

// The part of a job's progress that progress_overall looks at. The percentage moves the estimate
// during decoding, the frame count during encoding.
struct report {
    bool done;
    bool encoding;
    double percent;
    int64_t frames;
};

// The estimate at which decoding hands over to encoding. It is derived from the library's constant
// so that the expected values follow if the share changes.
constexpr double decode_end = 100.0 * PROGRESS_DECODE_SHARE;

// Feeds a job's reports in order; returns the estimates.
std::vector<double> estimates(std::initializer_list<report> reports, int64_t expected) {
    // Zeroed for every call, so that one job's high mark cannot hold up the next job's estimate.
    progress_estimate e{};
    std::vector<double> out;
    for (const report& r : reports) {
        out.push_back(progress_overall(&e, r.done, r.encoding, r.percent, r.frames, expected));
    }
    return out;
}

TEST(ProgressEstimate, EachPhaseFillsItsShareAndOnlyDoneIs100) {
    std::vector<double> got = estimates({{false, false, 0.0, 0},
                                         {false, false, 50.0, 0},
                                         {false, false, 99.8, 0},
                                         {false, true, 99.8, 0},
                                         {false, true, 99.8, 20},
                                         {false, true, 99.8, 40},
                                         {true, true, 100.0, 40}},
                                        40);
    // The first encode report has no frames yet and gives exactly decode_end, even though decoding
    // last reported 99.8. Then 20 of 40 frames fill half of the remaining share. All 40 would fill
    // it completely, but without done the estimate is held at PROGRESS_MAX_UNFINISHED.
    std::vector<double> want = {0.0,
                                decode_end / 2,
                                decode_end * 0.998,
                                decode_end,
                                decode_end + (100.0 - decode_end) / 2,
                                PROGRESS_MAX_UNFINISHED,
                                100.0};
    // Must be an ASSERT: with unequal sizes the loop below would index past the end of want.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-9) << "report " << i;
    }
}

// Whatever the reports do, the estimate rises or stays, stays within
// 0..100, and is 100 only once done.
TEST(ProgressEstimate, NeverGoesBackAndReaches100OnlyWhenDone) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        // The array behind each list lives as long as the table entry it initialises, so the lists
        // stay valid for the whole test.
        std::initializer_list<report> reports;
        int64_t expected;
        bool ends_done;
    } cases[] = {
        // Two passes: the first reads the segment in "decode", the second
        // decodes it again in "encode" while the frames rise, with the
        // library's percentage starting over.
        {"two passes",
         {{false, false, 30.0, 0},
          {false, false, 99.0, 0},
          {false, true, 5.0, 0},
          {false, true, 40.0, 10},
          {false, true, 99.0, 30},
          {true, true, 100.0, 30}},
         30,
         true},
        {"more frames than expected",
         {{false, true, 100.0, 10}, {false, true, 100.0, 500}, {false, true, 100.0, 501}},
         10,
         false},
        {"input ends early: fewer frames than expected",
         {{false, false, 40.0, 0}, {false, true, 40.0, 12}, {true, true, 100.0, 12}},
         30,
         true},
        {"percentage falls back and is damaged",
         {{false, false, 70.0, 0},
          {false, false, 10.0, 0},
          {false, false, nan, 0},
          {false, false, -5.0, 0},
          {false, false, 1e9, 0}},
         30,
         false},
        {"frames counter damaged", {{false, true, 100.0, -4}, {false, true, 100.0, 0}}, 30, false},
        {"cancelled during encode",
         {{false, false, 99.0, 0}, {false, true, 99.0, 10}, {false, true, 99.0, 11}},
         30,
         false},
    };
    for (const auto& c : cases) {
        std::vector<double> got = estimates(c.reports, c.expected);
        // Starting from 0 makes the first comparison check the lower bound as well; rising values
        // then keep it for the rest.
        double before = 0.0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_GE(got[i], before) << c.name << ", report " << i;
            // Only the last report of a job that ends done may reach 100; every earlier one has to
            // stay at or below PROGRESS_MAX_UNFINISHED.
            EXPECT_LE(got[i], i + 1 == got.size() && c.ends_done ? 100.0 : PROGRESS_MAX_UNFINISHED)
                << c.name << ", report " << i;
            EXPECT_FALSE(std::isnan(got[i])) << c.name;
            before = got[i];
        }
        // The exact comparison is intended: a finished job has to give 100.0 itself, not a value
        // that rounds to it.
        EXPECT_EQ(got.back() == 100.0, c.ends_done) << c.name;
    }
}

} // namespace
