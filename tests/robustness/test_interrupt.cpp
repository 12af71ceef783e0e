// vorlo_cancel() and vorlo_free() at random moments of every phase, on
// both slots at once: each job ends as documented, frees return promptly,
// and only the GIFs of jobs that ended done remain.
#include "media_check.h"
#include "robust_support.h"
#include "vorlo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int64_t END_MS = 4000;
constexpr int WIDTH = 160;
constexpr int FPS = 10;

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

bool encoding(int id) {
    return std::string(vorlo_progress(id)).find("\"phase\":\"encode\"") != std::string::npos;
}

// When a job enters its encode phase and when it ends, with the other slot
// converting the same request as in every round, so the random moments can
// be spread over every phase of this machine's run.
struct timeline {
    double encode_ms = 0;
    double end_ms = 0;
};

timeline measure_timeline(const std::string& in, const std::string& out) {
    timeline t;
    auto t0 = clock_type::now();
    int id = vorlo_start(in.c_str(), out.c_str(), 0, END_MS, WIDTH, FPS);
    std::string beside = out + ".beside.gif";
    int other = vorlo_start(in.c_str(), beside.c_str(), 0, END_MS, WIDTH, FPS);
    EXPECT_GE(id, 0);
    EXPECT_GE(other, 0);
    while (vorlo_status(id) < VORLO_STATE_DONE) {
        if (t.encode_ms == 0 && encoding(id)) {
            t.encode_ms = ms_since(t0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    t.end_ms = ms_since(t0);
    EXPECT_EQ(vorlo_status(id), VORLO_STATE_DONE) << vorlo_result(id);
    vorlo_free(id);
    robust::wait_for_end(other, std::chrono::seconds(120));
    vorlo_free(other);
    std::remove(beside.c_str());
    if (t.encode_ms == 0) {
        t.encode_ms = t.end_ms;
    }
    return t;
}

enum class action { cancel_then_wait, cancel_then_free, free_only };
const char* const ACTION_NAMES[] = {"cancel, wait, free", "cancel, free", "free"};

struct planned {
    int id = -1;
    std::string out;
    double at_ms = 0;
    action what = action::free_only;
    std::string where; // the state or phase seen just before acting
    bool must_remain = false;
    bool while_encoding = false; // the moment is meant for the encode phase
};

std::string where_is(int id) {
    int state = vorlo_status(id);
    if (state == VORLO_STATE_PENDING) {
        return "pending";
    }
    if (state == VORLO_STATE_RUNNING) {
        return encoding(id) ? "encode" : "decode";
    }
    return "ended";
}

// A moment inside one of four windows, taken in turn: at once, decoding,
// encoding, after the end.
double pick_moment(int turn, const timeline& t, std::mt19937_64& rng) {
    double from = 0, to = 0;
    switch (turn % 4) {
    case 0:
        to = 1;
        break;
    case 1:
        to = t.encode_ms;
        break;
    case 2:
        from = t.encode_ms;
        to = t.end_ms;
        break;
    default:
        from = t.end_ms;
        to = t.end_ms * 1.3;
        break;
    }
    return std::uniform_real_distribution<double>(from, to)(rng);
}

// Carries out the action; returns how long vorlo_free() blocked.
double act(planned& p) {
    p.where = where_is(p.id);
    int seen = vorlo_status(p.id);
    if (p.what != action::free_only) {
        vorlo_cancel(p.id);
    }
    if (p.what == action::cancel_then_wait) {
        int state = robust::wait_for_end(p.id, std::chrono::seconds(30));
        // A cancel only turns a running job into "cancelled", or lets it
        // finish the file it is writing; it never makes a job fail.
        EXPECT_TRUE(state == VORLO_STATE_CANCELLED || state == VORLO_STATE_DONE)
            << vorlo_result(p.id);
        if (seen == VORLO_STATE_DONE) {
            EXPECT_EQ(state, VORLO_STATE_DONE);
        }
        p.must_remain = state == VORLO_STATE_DONE;
        if (state == VORLO_STATE_CANCELLED) {
            EXPECT_FALSE(file_exists(p.out)) << "a cancelled job left its GIF";
        }
    }
    p.must_remain = p.must_remain || seen == VORLO_STATE_DONE;
    auto t0 = clock_type::now();
    vorlo_free(p.id);
    double blocked = ms_since(t0);
    EXPECT_EQ(vorlo_status(p.id), VORLO_STATE_INVALID);
    return blocked;
}

// After both frees: exactly the GIFs of jobs that ended done, each whole.
void check_leftovers(const scratch_dir& dir, const std::vector<planned>& jobs) {
    std::vector<std::string> names = list_dir(dir.path());
    for (const auto& p : jobs) {
        std::string base = p.out.substr(p.out.rfind('/') + 1);
        bool present = std::find(names.begin(), names.end(), base) != names.end();
        if (p.must_remain) {
            EXPECT_TRUE(present) << base << " of a done job is missing";
        }
        if (present) {
            gif_info gif = read_gif(p.out);
            EXPECT_TRUE(gif.ok) << base << " (" << ACTION_NAMES[static_cast<int>(p.what)] << " at "
                                << p.where << "): " << gif.error;
            names.erase(std::find(names.begin(), names.end(), base));
            std::remove(p.out.c_str());
        }
    }
    EXPECT_TRUE(names.empty()) << "left behind: " << (names.empty() ? "" : names[0]);
}

TEST(Interrupt, CancelAndFreeAtRandomMomentsOnBothSlots) {
    scratch_dir dir;
    const std::string in = fixture("pattern.mkv");
    timeline t = measure_timeline(in, dir.path() + "/calibration.gif");
    std::remove((dir.path() + "/calibration.gif").c_str());
    std::printf("job beside another: encode from %.1f ms, done at %.1f ms\n", t.encode_ms,
                t.end_ms);

    auto rng = robust::seeded_rng("CancelAndFreeAtRandomMomentsOnBothSlots");
    long rounds = robust::env_count("VORLO_INTERRUPT_ROUNDS", 40);
    std::map<std::string, int> hits;
    double longest_free = 0;
    for (long round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<planned> jobs(2);
        auto t0 = clock_type::now();
        for (int k = 0; k < 2; ++k) {
            planned& p = jobs[static_cast<std::size_t>(k)];
            p.out = dir.path() + (k == 0 ? "/a.gif" : "/b.gif");
            p.id = vorlo_start(in.c_str(), p.out.c_str(), 0, END_MS, WIDTH, FPS);
            ASSERT_GE(p.id, 0) << "slot " << k;
            int turn = static_cast<int>(round) + 2 * k;
            p.at_ms = pick_moment(turn, t, rng);
            p.while_encoding = turn % 4 == 2;
            p.what = static_cast<action>(std::uniform_int_distribution<int>(0, 2)(rng));
        }
        std::vector<planned*> order{&jobs[0], &jobs[1]};
        std::sort(order.begin(), order.end(),
                  [](const planned* a, const planned* b) { return a->at_ms < b->at_ms; });
        for (planned* p : order) {
            double wait = p->at_ms - ms_since(t0);
            if (wait > 0) {
                std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
            }
            // Two jobs share the cores unevenly, so a moment meant for the
            // encode phase waits for it, as long as the job still runs.
            while (p->while_encoding && vorlo_status(p->id) < VORLO_STATE_DONE &&
                   !encoding(p->id) && ms_since(t0) < 30000) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            longest_free = std::max(longest_free, act(*p));
            ++hits[std::string(ACTION_NAMES[static_cast<int>(p->what)]) + " @ " + p->where];
            ++hits[p->where];
        }
        check_leftovers(dir, jobs);
    }
    std::printf("%ld rounds, longest vorlo_free %.1f ms\n", rounds, longest_free);
    for (const auto& h : hits) {
        std::printf("  %-28s %d\n", h.first.c_str(), h.second);
    }
    // One packet or GIF frame of work, or the end of a file, is a few
    // milliseconds here; a second means the worker ignored the cancel. A
    // sanitizer build on two cores takes about half that for a whole job,
    // and a free may wait out work that cannot stop midway, so the bound
    // grows with the job measured beside another.
    EXPECT_LT(longest_free, std::max(1000.0, 4 * t.end_ms));
    EXPECT_GT(hits["decode"], 0) << "no action landed while decoding";
    EXPECT_GT(hits["encode"], 0) << "no action landed while encoding";
}

// A picture that stays on screen for a minute makes the fps stage repeat it
// 1800 times at 30 fps. That work comes one GIF frame at a time, so a free
// in the middle of it, or at the end of the segment, returns promptly.
TEST(Interrupt, FreeIsPromptAcrossALongGap) {
    struct free_case {
        const char* what;
        int64_t end_ms;
        int width;
    } cases[] = {
        {"gap between two frames, one pass", 60000, 160},
        {"gap between two frames, read twice", 60000, 1920},
        {"gap to the segment's end", 59000, 1920},
    };
    scratch_dir dir;
    const std::string in = std::string(VORLO_ROBUST_FIXTURE_DIR) + "/long_gap.mkv";
    for (const free_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = dir.path() + "/gap.gif";
        int id = vorlo_start(in.c_str(), out.c_str(), 0, c.end_ms, c.width, 30);
        ASSERT_GE(id, 0);
        while (vorlo_status(id) < VORLO_STATE_RUNNING) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Both pictures are decoded at once; the repeating then runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(vorlo_status(id), VORLO_STATE_RUNNING) << "the job ended before the free";
        auto t0 = clock_type::now();
        vorlo_free(id);
        double took = ms_since(t0);
        std::printf("%s: vorlo_free took %.1f ms\n", c.what, took);
        // One 1920x1440 frame through scale and the palette's statistics
        // is some 25 ms here; repeating the picture in one call took 45 s.
        EXPECT_LT(took, 2000.0);
        EXPECT_FALSE(file_exists(out));
    }
}

} // namespace
