// Conversions of the fixture set, each GIF read back with libavformat.
#include "job_helpers.h"
#include "media_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

using json = nlohmann::json;
using vorlo_test::job;

namespace {

struct conversion_case {
    const char* name;
    const char* fixture;
    int64_t start_ms, end_ms;
    int width, fps;
    // Picture size of the converted stream, for the expected height.
    int source_width, source_height;
    // Expected length of video in the segment; 0 when the job must fail.
    int64_t video_ms;
    const char* error;
};

void check_conversion(const conversion_case& c) {
    scratch_dir dir;
    std::string out = dir.path() + "/out.gif";
    job j(fixture(c.fixture), out, c.start_ms, c.end_ms, c.width, c.fps);
    ASSERT_GE(j.id(), 0) << c.name;
    int state = j.wait();
    json r = json::parse(vorlo_result(j.id()));
    if (c.error) {
        EXPECT_EQ(state, VORLO_STATE_FAILED) << c.name;
        EXPECT_EQ(r["error"], c.error) << c.name;
        EXPECT_TRUE(list_dir(dir.path()).empty()) << c.name;
        return;
    }
    ASSERT_EQ(state, VORLO_STATE_DONE) << c.name << ": " << r;
    gif_info gif = read_gif(out);
    ASSERT_TRUE(gif.ok) << c.name << ": " << gif.error;
    EXPECT_EQ(gif.width, c.width) << c.name;
    EXPECT_EQ(gif.height % 2, 0) << c.name;
    double proportional = static_cast<double>(c.width) * c.source_height / c.source_width;
    EXPECT_LE(std::fabs(gif.height - proportional), 2.0) << c.name;
    int64_t want_frames = c.video_ms * c.fps / 1000;
    EXPECT_NEAR(static_cast<double>(gif.frames), static_cast<double>(want_frames), 1.0) << c.name;
    EXPECT_EQ(r["frames"], gif.frames) << c.name;
    EXPECT_EQ(r["width"], gif.width) << c.name;
    EXPECT_EQ(r["height"], gif.height) << c.name;
    EXPECT_EQ(r["out_size_bytes"], gif.file_size) << c.name;
    EXPECT_TRUE(consecutive_at_fps(gif, c.fps)) << c.name;
}

TEST(Conversion, Fixtures) {
    const conversion_case cases[] = {
        {"mkv from the start", "pattern.mkv", 0, 4000, 320, 10, 320, 240, 4000, nullptr},
        {"mp4 inner segment", "pattern.mp4", 1000, 3000, 160, 15, 320, 240, 2000, nullptr},
        {"avi, odd height rounded to even", "pattern.avi", 500, 2500, 100, 10, 320, 240, 2000,
         nullptr},
        {"b-frames", "bframes.mp4", 1000, 3000, 160, 10, 320, 240, 2000, nullptr},
        {"frames without pts (h264 in avi)", "h264_bframes.avi", 1000, 3000, 160, 10, 320, 240,
         2000, nullptr},
        {"timestamps starting an hour in", "ts_offset.ts", 0, 2000, 160, 10, 320, 240, 2000,
         nullptr},
        {"timestamps starting an hour in, inner", "ts_offset.ts", 1000, 3000, 160, 10, 320, 240,
         2000, nullptr},
        {"timestamp seek far past the keyframe", "ts_long_gop.ts", 12000, 14000, 160, 10, 160, 120,
         2000, nullptr},
        {"timestamp seek before the first keyframe", "ts_long_gop.ts", 3000, 5000, 160, 10, 160,
         120, 2000, nullptr},
        {"unknown aspect ratio", "sar0.mkv", 0, 2000, 160, 10, 320, 240, 2000, nullptr},
        {"4:3 pixels keep the stored proportion", "sar43.mkv", 0, 2000, 240, 10, 240, 240, 2000,
         nullptr},
        {"first of two video streams", "two_video.mkv", 0, 2000, 320, 10, 320, 240, 2000, nullptr},
        {"video ends before the container", "long_audio.mkv", 0, -1, 160, 10, 320, 240, 2000,
         nullptr},
        {"segment after the last video frame", "long_audio.mkv", 3000, 5000, 160, 10, 320, 240, 0,
         "no frames in segment"},
        {"failed seek leaving the demuxer at the end", "seek_fails.mp4", 1000, 3000, 160, 10, 320,
         240, 2000, nullptr},
        {"failed seek leaving the demuxer past the start", "seek_fails.mkv", 1000, 3000, 160, 10,
         320, 240, 2000, nullptr},
    };
    for (const auto& c : cases) {
        check_conversion(c);
    }
}

// Live WebM, Matroska written to a pipe and raw H.264 state no duration:
// the probe says 0 as the container does, and a conversion finds the
// length from the stream itself and clamps the segment to it.
TEST(Conversion, RecordingsWithoutStatedDuration) {
    const struct {
        const char* fixture;
        int64_t start_ms, end_ms, want_ms;
    } cases[] = {
        {"live.webm", 0, -1, 3000},      {"live.webm", 1000, 10000, 2000},
        {"piped.mkv", 0, -1, 3000},      {"piped.mkv", 2000, -1, 1000},
        {"raw.h264", 0, -1, 3000},       {"raw.h264", 1000, 2000, 1000},
        {"raw.h264", 1500, 60000, 1500},
    };
    for (const auto& c : cases) {
        std::string name = std::string(c.fixture) + " from " + std::to_string(c.start_ms);
        json probe = json::parse(vorlo_probe(fixture(c.fixture).c_str()));
        EXPECT_EQ(probe["duration_ms"], 0) << name;
        scratch_dir dir;
        std::string out = dir.path() + "/out.gif";
        job j(fixture(c.fixture), out, c.start_ms, c.end_ms, 80, 10);
        ASSERT_GE(j.id(), 0) << name;
        ASSERT_EQ(j.wait(), VORLO_STATE_DONE) << name << ": " << vorlo_result(j.id());
        json r = json::parse(vorlo_result(j.id()));
        EXPECT_NEAR(r["duration_ms"].get<double>(), static_cast<double>(c.want_ms), 40.0) << name;
        gif_info gif = read_gif(out);
        ASSERT_TRUE(gif.ok) << name << ": " << gif.error;
        EXPECT_NEAR(static_cast<double>(gif.frames), c.want_ms / 100.0, 1.0) << name;
        EXPECT_TRUE(consecutive_at_fps(gif, 10)) << name;
    }
    // Past the end found, nothing is left to convert.
    EXPECT_EQ(vorlo_start(fixture("raw.h264").c_str(), "/tmp/unused.gif", 3000, -1, 80, 10),
              VORLO_START_BAD_ARGS);
}

TEST(Conversion, CoverArtIsConverted) {
    scratch_dir dir;
    std::string out = dir.path() + "/cover.gif";
    job j(fixture("cover.mp3"), out, 0, -1, 64, 5);
    ASSERT_GE(j.id(), 0);
    ASSERT_EQ(j.wait(), VORLO_STATE_DONE) << vorlo_result(j.id());
    gif_info gif = read_gif(out);
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.width, 64);
    EXPECT_GE(gif.frames, 1);
}

// Damaged input must end the job cleanly, never take the host down.
TEST(Conversion, DamagedInputEndsCleanly) {
    for (const char* name : {"corrupt_middle.mkv", "truncated.mkv"}) {
        scratch_dir dir;
        std::string out = dir.path() + "/out.gif";
        job j(fixture(name), out, 0, -1, 64, 5);
        if (j.id() < 0) {
            EXPECT_EQ(j.id(), VORLO_START_NO_INPUT) << name;
            continue;
        }
        int state = j.wait();
        EXPECT_TRUE(state == VORLO_STATE_DONE || state == VORLO_STATE_FAILED) << name;
        if (state == VORLO_STATE_DONE) {
            EXPECT_TRUE(read_gif(out).ok) << name;
        } else {
            EXPECT_TRUE(list_dir(dir.path()).empty()) << name;
        }
    }
}

// Decoded frames must not pile up at source size while the palette waits:
// a minute of 720p is gigabytes decoded, megabytes once scaled down.
TEST(Conversion, MemoryIsBoundedByTheScaledFrames) {
    scratch_dir dir;
    std::string out = dir.path() + "/out.gif";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int id = vorlo_start(fixture("slow.mkv").c_str(), out.c_str(), 0, 60000, 64, 30);
        int state = vorlo_test::wait_for_end(id, std::chrono::minutes(5));
        vorlo_free(id);
        _exit(state == VORLO_STATE_DONE ? 0 : 10 + state);
    }
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Held at source size, the segment's 1800 decoded frames alone take
    // 2.4 GiB; scaled to 64 pixels, 16 MiB. The bound leaves room for the
    // sanitizers' own overhead.
    long peak_mib = usage.ru_maxrss / 1024;
    EXPECT_LT(peak_mib, 1024) << "peak resident memory " << peak_mib << " MiB";
}

} // namespace
