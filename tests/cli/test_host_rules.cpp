// The rules vorlo-gif shares with the Python and Node hosts, run on the
// cases all three hosts' tests run (rules/host_rules_cases.json).
#include "host_rules.h"
#include "progress_estimate.h"
#include "vorlo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// Reads the file in binary mode so that a comparison sees the bytes as stored, line endings
// included. A file that cannot be opened gives an empty string, not an error, so callers have to
// notice that themselves.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parsed once, on the first call, and shared by the tests below. If the case file cannot be read
// the text is empty, and json::parse throws, so the calling test fails instead of looping over no
// cases.
const json& cases() {
    static const json all = json::parse(file_text(VORLO_RULES_DIR "/host_rules_cases.json"));
    return all;
}

// The rules restate the library's header; a change to either must reach
// the other.
TEST(HostRules, LimitsAreTheLibrarys) {
    const host_limits& l = host_rules()->limits;
    EXPECT_EQ(l.max_jobs, VORLO_MAX_JOBS);
    EXPECT_EQ(l.max_path_bytes, VORLO_MAX_PATH_BYTES);
    EXPECT_EQ(l.max_segment_ms, VORLO_MAX_SEGMENT_MS);
    EXPECT_EQ(l.min_width, VORLO_MIN_WIDTH);
    EXPECT_EQ(l.max_width, VORLO_MAX_WIDTH);
    EXPECT_EQ(l.default_width, VORLO_DEFAULT_WIDTH);
    EXPECT_EQ(l.max_fps, VORLO_MAX_FPS);
    EXPECT_EQ(l.default_fps, VORLO_DEFAULT_FPS);
}

TEST(HostRules, SettledWidthAndFps) {
    for (const json& c : cases()["settled_width"]) {
        // Each case is a pair: the value asked for, then the value it settles to.
        EXPECT_EQ(settled_width(c[0].get<int32_t>()), c[1].get<int32_t>()) << c;
    }
    for (const json& c : cases()["settled_fps"]) {
        EXPECT_EQ(settled_fps(c[0].get<int32_t>()), c[1].get<int32_t>()) << c;
    }
}

TEST(HostRules, ExpectedFrames) {
    for (const json& c : cases()["expected_frames"]["cases"]) {
        // A case holds the length in milliseconds, the frame rate, and the frame count wanted.
        EXPECT_EQ(expected_gif_frames(c[0].get<int64_t>(), c[1].get<int32_t>()),
                  c[2].get<int64_t>())
            << c;
    }
}

TEST(HostRules, OverallEstimate) {
    for (const json& job : cases()["overall"]["cases"]) {
        // One zeroed estimate serves all reports of a job, in order, because progress_overall
        // carries state from one report to the next.
        progress_estimate estimate{};
        std::string name = job["name"];
        int32_t fps = job["fps"];
        for (const json& r : job["reports"]) {
            // JSON cannot write NaN, so the case file uses null for a percentage that is not a
            // number.
            double percent =
                r[2].is_null() ? std::numeric_limits<double>::quiet_NaN() : r[2].get<double>();
            // A report is laid out as state, phase, percentage, total milliseconds, frames so far,
            // and the estimate wanted. The expected frame count is worked out anew for each report
            // because the total belongs to the report, while fps belongs to the job.
            double got = progress_overall(&estimate, r[0] == VORLO_STATE_DONE, r[1] == "encode",
                                          percent, r[4].get<int64_t>(),
                                          expected_gif_frames(r[3].get<int64_t>(), fps));
            EXPECT_NEAR(got, r[5].get<double>(), 1e-9) << name << ": " << r;
        }
    }
}

TEST(HostRules, RefusalTexts) {
    for (const json& c : cases()["refusals"]["cases"]) {
        std::vector<std::string> names, values;
        for (const auto& [name, value] : c[1].items()) {
            names.push_back(name);
            values.push_back(value.get<std::string>());
        }
        // Filled in a second loop, once names and values have stopped growing: a push_back that
        // reallocates would move the strings and leave earlier c_str() pointers dangling.
        std::vector<rule_value> given;
        for (std::size_t i = 0; i < names.size(); ++i) {
            given.push_back({names[i].c_str(), values[i].c_str()});
        }
        // A case names its refusal either by a numeric code, which refusal_key turns into a key,
        // or by the key itself.
        std::string key =
            c[0].is_number() ? refusal_key(c[0].get<int32_t>()) : c[0].get<std::string>();
        char text[512];
        refusal_text(key.c_str(), given.data(), given.size(), text, sizeof text);
        EXPECT_EQ(std::string(text), c[2].get<std::string>()) << c;
    }
}

// A text longer than the room given is cut, never overrun.
TEST(HostRules, TextsAreCutToTheRoomGiven) {
    char text[12];
    std::memset(text, 'x', sizeof text);
    rule_value name{"path_name", "OUTPUT"};
    // The room passed is 8 although the array has 12 bytes, so an overrun would land on the 'x'
    // fill where it can be seen. Seven characters, "path to", and the terminator use up the 8,
    // which makes text[8] the first byte that must keep its 'x'.
    refusal_text("path_too_long", &name, 1, text, 8);
    EXPECT_EQ(std::string(text), "path to");
    EXPECT_EQ(text[8], 'x');
}

} // namespace
