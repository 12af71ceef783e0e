// Conversions of the fixture set, each GIF read back with libavformat.
#include "child_case.h"
#include "decoded_conversion.h"
#include "job_helpers.h"
#include "media_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using json = nlohmann::json;
using vorlo_test::job;

namespace {

struct conversion_case {
    const char* name;
    const char* fixture;
    int64_t start_ms, end_ms;
    int width, fps;
    // Picture size of the converted stream as shown, for the expected
    // height.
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
    EXPECT_TRUE(delays_at_fps(gif, c.fps)) << c.name;
}

// The GIF is the picture a player shows: turned upright by the display
// matrix and in its display shape, at the requested width. Its frame at the
// segment's start matches FFmpeg's own decode of that moment, turned the
// way FFmpeg's tool turns it and scaled to the same size.
TEST(Conversion, PictureIsShownUprightInItsDisplayShape) {
    struct {
        const char* name;
        const char* fixture;
        int width;
        int want_width, want_height;
        const char* reference; // frame at 1.0 s, want_width x want_height BGRA
    } cases[] = {
        {"upright, square pixels", "pattern.mp4", 160, 160, 120, "pattern_at1s.bgra"},
        {"quarter turn", "rot90.mp4", 90, 90, 160, "rot90_at1s.bgra"},
        {"half turn", "rot180.mp4", 160, 160, 90, "rot180_at1s.bgra"},
        {"quarter turn, 4:3 pixels", "rot90_sar.mp4", 90, 90, 160, "rot90_sar_at1s.bgra"},
        {"upright, 32:27 pixels", "anamorphic.mpg", 160, 160, 90, "anamorphic_at1s.bgra"},
        {"upright, 32:27 pixels, DVD to 480", "anamorphic.mpg", 480, 480, 270, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gif_info gif;
        std::vector<gif_picture> pictures;
        if (!convert_and_decode(c.fixture, 1000, 2000, c.width, 10, &gif, &pictures)) {
            continue;
        }
        EXPECT_EQ(gif.width, c.want_width);
        EXPECT_EQ(gif.height, c.want_height);
        EXPECT_EQ(gif.frames, 10);
        EXPECT_TRUE(delays_at_fps(gif, 10));
        if (c.reference) {
            std::vector<uint8_t> reference = file_bytes(fixture(c.reference));
            // The dithered 256-colour frame of the right picture scores
            // about 20 dB against the undithered decode, as does the GIF
            // FFmpeg's tool writes with the same graph; the picture flipped
            // or turned the wrong way scores 16 or less.
            EXPECT_GT(psnr_db(pictures[0], reference), 18.0);
        }
    }
}

// GIF frame k shows what a player shows at start + k/fps: the latest
// source frame at or before that moment, from the segment's start to its
// end, or to the end of the input's last frame. The fps stage rounds source
// times to its grid, so a frame less than half a GIF frame later takes the
// place of the one before, as in the GIF FFmpeg's tool writes for a clip
// cut at the start. Index fixtures show their frame number.
TEST(Conversion, EveryMomentOfTheSegmentIsShown) {
    struct {
        const char* name;
        const char* fixture;
        int64_t start_ms, end_ms;
        int fps;
        int64_t want_frames;
        int want_first;   // frame number GIF frame 0 shows
        bool one_picture; // every GIF frame shows the first one's picture
        // Frame numbers of every GIF frame, where FFmpeg's tool was asked
        // (ffmpeg -ss START -t LENGTH -i FIXTURE -vf fps=FPS); else they
        // only never go back.
        std::vector<int> want_shown;
    } cases[] = {
        {"inside a static stretch", "vfr.webm", 3000, 5000, 10, 20, 20, true, {}},
        {"inside a static stretch, off the grid", "vfr.webm", 2500, 5500, 10, 30, 20, true, {}},
        {"across the start of a static stretch", "vfr.webm", 1000, 5000, 10, 40, 10, false, {}},
        {"across the end of a static stretch", "vfr.webm", 3000, 7000, 10, 40, 20, false, {}},
        {"at the end of a static stretch", "vfr.webm", 5500, 6500, 10, 10, 20, false, {}},
        {"a frame exactly at the start, 15 fps", "vfr.webm", 500, 1500, 15, 15, 5, false, {}},
        {"between two frames of a constant-rate file",
         "index.mkv",
         1010,
         1030,
         10,
         1,
         25,
         true,
         {}},
        {"shorter than a GIF frame", "index.mkv", 1000, 1050, 10, 1, 26, true, {}},
        {"grid starts at the segment, 2 fps",
         "index.mkv",
         1000,
         3000,
         2,
         4,
         31,
         false,
         {31, 43, 56, 68}},
        {"running to the end of the input",
         "index.mkv",
         3400,
         -1,
         15,
         9,
         85,
         false,
         {85, 87, 89, 90, 92, 94, 95, 97, 99}},
        {"running to the end of the input, off the grid",
         "index.mkv",
         3500,
         -1,
         15,
         8,
         88,
         false,
         {88, 89, 91, 93, 94, 96, 98, 99}},
        {"the last frame of the input", "index.mkv", 3960, -1, 10, 1, 99, true, {}},
        {"MPEG-TS whose timestamps start late",
         "index.ts",
         1000,
         2000,
         10,
         10,
         26,
         false,
         {26, 28, 31, 33, 36, 38, 41, 43, 46, 48}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gif_info gif;
        std::vector<gif_picture> pictures;
        if (!convert_and_decode(c.fixture, c.start_ms, c.end_ms, 160, c.fps, &gif, &pictures)) {
            continue;
        }
        EXPECT_EQ(gif.frames, c.want_frames);
        EXPECT_TRUE(delays_at_fps(gif, c.fps));
        EXPECT_EQ(shown_index(pictures[0]), c.want_first);
        if (!c.want_shown.empty()) {
            std::vector<int> shown;
            for (const auto& p : pictures) {
                shown.push_back(shown_index(p));
            }
            EXPECT_EQ(shown, c.want_shown);
        }
        for (std::size_t k = 1; k < pictures.size(); ++k) {
            int shown = shown_index(pictures[k]);
            if (c.one_picture) {
                EXPECT_EQ(pictures[k].bgra, pictures[0].bgra) << "frame " << k;
                continue;
            }
            EXPECT_GE(shown, shown_index(pictures[k - 1])) << "frame " << k;
        }
    }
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
        {"4:3 pixels give the displayed proportion", "sar43.mkv", 0, 2000, 240, 10, 320, 240, 2000,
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

struct memory_case {
    const char* name;
    int64_t start_ms, end_ms;
    int width, fps;
    long bound_mib; // growth of the peak resident memory above the fork
};

// How far (MiB) the peak resident memory of a child process that converts
// the request from slow.mkv (a minute of 720p30) rose above what it held
// when forked, or -1 when the job did not finish. The child starts with all
// the parent holds, which the suite's earlier jobs make larger.
long peak_mib_of_conversion(const memory_case& c, const std::string& out) {
    int report[2];
    if (pipe(report) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        close(report[0]);
        long forked_kib = vorlo_test::resident_kib_now();
        int id = vorlo_start(fixture("slow.mkv").c_str(), out.c_str(), c.start_ms, c.end_ms,
                             c.width, c.fps);
        int state = vorlo_test::wait_for_end(id, std::chrono::minutes(5));
        vorlo_free(id);
        struct rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        long grown_kib = usage.ru_maxrss - forked_kib;
        bool told = write(report[1], &grown_kib, sizeof grown_kib) == sizeof grown_kib;
        _exit(state == VORLO_STATE_DONE && told ? 0 : 10 + state);
    }
    close(report[1]);
    long grown_kib = -1;
    bool heard = read(report[0], &grown_kib, sizeof grown_kib) == sizeof grown_kib;
    close(report[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !heard) {
        return -1;
    }
    return grown_kib / 1024;
}

// Memory follows the request, not the segment's length at source size:
// decoded frames must not pile up while the palette waits (held at source
// size, a minute of 720p30 is 2.4 GiB; scaled to 64 pixels, 16 MiB), and a
// request whose scaled frames would themselves take too much is read twice
// instead of holding them (6 s at 1920x1080 and 30 fps hold 1.5 GB in one
// pass). The bounds leave room for the sanitizers' own overhead.
TEST(Conversion, MemoryIsBoundedByTheRequest) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps shadow state for every thread's memory, and the
    // decoder's threads multiply it past any bound that means something.
    GTEST_SKIP() << "ThreadSanitizer's own memory hides the job's peak";
#endif
    const memory_case cases[] = {
        {"a minute of 720p scaled to 64 pixels", 0, 60000, 64, 30, 1024},
        {"6 s scaled up to 1920 pixels at 30 fps", 0, 6000, 1920, 30, 768},
    };
    for (const memory_case& c : cases) {
        scratch_dir dir;
        long peak_mib = peak_mib_of_conversion(c, dir.path() + "/out.gif");
        EXPECT_GT(peak_mib, 0) << c.name << ": the conversion failed";
        std::printf("  %s: peak resident memory %ld MiB above the fork\n", c.name, peak_mib);
        EXPECT_LT(peak_mib, c.bound_mib)
            << c.name << ": peak resident memory " << peak_mib << " MiB";
    }
}

} // namespace
