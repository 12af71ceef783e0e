// Which stream a job converts and which of its frames, for how long: coarse
// time bases, cover art, files with more than one video stream, alpha, and
// the stored delay of every GIF frame. Each GIF is read back and looked at
// the way a person sees it.
#include "job_helpers.h"
#include "media_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

using json = nlohmann::json;
using vorlo_test::job;

namespace {

// A finished conversion read back: the result report, the GIF as
// libavformat reads it, its pictures and its stored delays.
struct converted {
    bool ok = false;
    json result;
    gif_info gif;
    std::vector<gif_picture> pictures;
    std::vector<int> delays_cs;
};

converted convert(const std::string& in, int64_t start_ms, int64_t end_ms, int width, int fps) {
    converted c;
    scratch_dir dir;
    std::string out = dir.path() + "/out.gif";
    job j(in, out, start_ms, end_ms, width, fps);
    if (j.id() < 0) {
        ADD_FAILURE() << "start refused: " << j.id();
        return c;
    }
    int state = j.wait();
    c.result = json::parse(vorlo_result(j.id()));
    if (state != VORLO_STATE_DONE) {
        ADD_FAILURE() << c.result;
        return c;
    }
    c.gif = read_gif(out);
    std::string error;
    c.pictures = decode_gif(out, &error);
    c.delays_cs = stored_delays_cs(out, &error);
    c.ok = c.gif.ok && !c.pictures.empty() && c.delays_cs.size() == c.pictures.size();
    if (!c.ok) {
        ADD_FAILURE() << c.gif.error << " " << error << ": " << c.pictures.size() << " pictures, "
                      << c.delays_cs.size() << " delays";
        return c;
    }
    EXPECT_EQ(c.result["frames"], c.gif.frames);
    return c;
}

std::vector<int> shown_indices(const std::vector<gif_picture>& pictures) {
    std::vector<int> shown;
    for (const auto& p : pictures) {
        shown.push_back(shown_index(p));
    }
    return shown;
}

// Every stored delay is one frame at `fps` within the rounding to whole
// centiseconds, none is 0, and together they last `frames` frames at `fps`.
// The muxer gives the last frame the delay of the one before it, so the
// total can be off by that frame's rounding (under 1 cs) on top of the
// rounding of the frame times themselves (half a cs).
testing::AssertionResult stored_delays_at_fps(const std::vector<int>& delays, int fps,
                                              int64_t frames) {
    if (static_cast<int64_t>(delays.size()) != frames) {
        return testing::AssertionFailure()
               << delays.size() << " delays stored for " << frames << " frames";
    }
    double one = 100.0 / fps;
    double total = 0;
    for (std::size_t i = 0; i < delays.size(); ++i) {
        if (delays[i] <= 0 || std::fabs(delays[i] - one) >= 1.0) {
            return testing::AssertionFailure() << "frame " << i << " of " << delays.size()
                                               << " waits " << delays[i] << " cs, want " << one;
        }
        total += delays[i];
    }
    if (std::fabs(total - one * static_cast<double>(frames)) >= 1.5) {
        return testing::AssertionFailure()
               << "delays add up to " << total << " cs, want " << one * frames;
    }
    return testing::AssertionSuccess();
}

// In an AVI every tick is a frame. The segment still starts and ends at its
// milliseconds: the GIF has length x fps frames, and frame for frame it
// shows what the same stream copied into Matroska (a millisecond time
// base) gives. Its first frame shows the latest source frame less than half
// a GIF frame after the start, as the fps stage rounds each source time to
// the nearest GIF frame.
TEST(Reading, CoarseTimeBasesFollowTheMilliseconds) {
    struct {
        const char* name;
        const char* avi;
        const char* mkv;
        int64_t start_ms, end_ms;
        int fps;
        int64_t want_frames;
        int want_first;
    } cases[] = {
        // Ticks of 40 ms: 2500 lies inside frame 62 (2480-2520 ms), and
        // frame 63 is 20 ms after the start, under half of 1/15 s.
        {"25 fps, start and end inside a frame", "index_25fps.avi", "index_25fps.mkv", 2500, 4500,
         15, 30, 63},
        {"25 fps at 25, off the grid", "index_25fps.avi", "index_25fps.mkv", 1010, 3010, 25, 50,
         25},
        {"25 fps, on the grid", "index_25fps.avi", "index_25fps.mkv", 1000, 3000, 10, 20, 26},
        // Frames 30 and 31 start at 1001 and 1034.4 ms, frame 32 at 1067.7.
        {"29.97 fps, start just before a frame", "index_2997fps.avi", "index_2997fps.mkv", 1000,
         3000, 10, 20, 31},
        {"29.97 fps at 20", "index_2997fps.avi", "index_2997fps.mkv", 2020, 4020, 20, 40, 61},
        // Ticks of 66.7 ms; 4 s at 15 fps is 60 frames, not 61.
        {"15 fps, 4 s", "index_15fps.avi", "index_15fps.mkv", 1050, 5050, 15, 60, 16},
        {"15 fps, start inside a frame", "index_15fps.avi", "index_15fps.mkv", 2500, 4500, 10, 20,
         38},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        converted avi = convert(fixture(c.avi), c.start_ms, c.end_ms, 160, c.fps);
        converted mkv = convert(fixture(c.mkv), c.start_ms, c.end_ms, 160, c.fps);
        if (!avi.ok || !mkv.ok) {
            continue;
        }
        EXPECT_EQ(avi.gif.frames, c.want_frames);
        EXPECT_EQ(shown_index(avi.pictures[0]), c.want_first);
        EXPECT_EQ(shown_indices(avi.pictures), shown_indices(mkv.pictures));
        EXPECT_TRUE(stored_delays_at_fps(avi.delays_cs, c.fps, avi.gif.frames));
    }
}

// A cover picture is shown for the whole segment, wherever it lies in the
// sound: every frame is the same picture (the pattern, not a blank one),
// and the delays add up to the segment's length.
TEST(Reading, CoverArtLastsTheWholeSegment) {
    struct {
        const char* name;
        const char* fixture;
        bool optional;
        int64_t start_ms, end_ms;
        int fps;
    } cases[] = {
        {"MP3, all of it", "cover.mp3", false, 0, -1, 10},
        {"MP3, from 1 s", "cover.mp3", false, 1000, 2500, 10},
        {"MP3, the last moment", "cover.mp3", false, 2900, -1, 15},
        {"M4A, inside", "cover.m4a", true, 500, 2900, 12},
        {"FLAC, from 2 s to the end", "cover.flac", false, 2000, -1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = c.optional ? optional_fixture(c.fixture) : fixture(c.fixture);
        if (in.empty()) {
            std::printf("note: %s not written by this FFmpeg; case '%s' not run\n", c.fixture,
                        c.name);
            continue;
        }
        converted got = convert(in, c.start_ms, c.end_ms, 160, c.fps);
        if (!got.ok) {
            continue;
        }
        int64_t length_ms = got.result["duration_ms"].get<int64_t>();
        if (c.end_ms > 0) {
            EXPECT_EQ(length_ms, c.end_ms - c.start_ms);
        }
        int64_t want_frames = std::llround(static_cast<double>(length_ms) * c.fps / 1000.0);
        EXPECT_NEAR(static_cast<double>(got.gif.frames), static_cast<double>(want_frames), 1.0);
        EXPECT_TRUE(stored_delays_at_fps(got.delays_cs, c.fps, got.gif.frames));
        int total_cs = 0;
        for (int d : got.delays_cs) {
            total_cs += d;
        }
        EXPECT_NEAR(total_cs, length_ms / 10.0, 100.0 / c.fps);
        const auto& first = got.pictures[0].bgra;
        int lowest = 255, highest = 0;
        for (std::size_t i = 1; i < first.size(); i += 4) {
            lowest = std::min<int>(lowest, first[i]);
            highest = std::max<int>(highest, first[i]);
        }
        EXPECT_GT(highest - lowest, 100) << "the cover is one flat colour";
        for (std::size_t k = 1; k < got.pictures.size(); ++k) {
            EXPECT_EQ(got.pictures[k].bgra, first) << "frame " << k;
        }
    }
}

// The stream converted is the one a player shows. At width 160 the 320x240
// pattern gives 160x120 and moves; the 160x90 bars or a one-frame 160x90
// thumbnail give 160x90. FFmpeg's probe sees one frame of the thumbnail
// and one of the clip, and the thumbnail is the one marked default.
TEST(Reading, TheMainVideoStreamIsConverted) {
    struct {
        const char* name;
        const char* fixture;
        int64_t start_ms, end_ms;
        int want_height;
    } cases[] = {
        {"the second of two marked default", "two_default.mp4", 0, 2000, 120},
        {"a one-frame thumbnail track first, from 1 s", "thumb_first.mkv", 1000, 3000, 120},
        {"a one-frame thumbnail track first, from the start", "thumb_first.mkv", 0, 2000, 120},
        {"the first of two, marked default", "two_video.mkv", 0, 2000, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        converted got = convert(fixture(c.fixture), c.start_ms, c.end_ms, 160, 10);
        if (!got.ok) {
            continue;
        }
        EXPECT_EQ(got.gif.height, c.want_height);
        EXPECT_EQ(got.gif.frames, 20);
        EXPECT_NE(got.pictures.front().bgra, got.pictures.back().bgra)
            << "the picture stands still";
    }
}

// Transparent areas stay transparent: VP8 and VP9 keep their alpha in a
// side track that only libvpx decodes. The fraction of transparent pixels of every
// frame is that of the source, whose left half is transparent.
TEST(Reading, AlphaIsKept) {
    struct {
        const char* name;
        const char* fixture;
        double want_transparent;
    } cases[] = {
        {"VP9 with alpha_mode=1", "alpha.webm", 0.5},
        {"VP8 with alpha_mode=1", "alpha_vp8.webm", 0.5},
        {"VP8 without alpha", "vfr.webm", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        converted got = convert(fixture(c.fixture), 0, 1000, 160, 10);
        if (!got.ok) {
            continue;
        }
        for (std::size_t k = 0; k < got.pictures.size(); ++k) {
            const auto& bgra = got.pictures[k].bgra;
            std::size_t transparent = 0;
            for (std::size_t i = 3; i < bgra.size(); i += 4) {
                transparent += bgra[i] < 128;
            }
            double fraction = static_cast<double>(transparent) / (bgra.size() / 4.0);
            EXPECT_NEAR(fraction, c.want_transparent, 0.03) << "frame " << k;
        }
    }
}

// A file may state a shorter length than it holds (a Matroska recording
// whose Duration was written before it ended: 4 s stated, 10 s held). A
// player shows all of it, and so does the GIF: a segment past the stated
// end is converted, and one to the end of the input runs to its last
// frame. Where the stated length is true, a start at or past it is still
// refused and the end of the input is where it states.
TEST(Reading, AStatedLengthIsAHintWhereTheFileHoldsMore) {
    struct {
        const char* name;
        const char* fixture;
        int64_t start_ms, end_ms;
        int want_first, want_last; // frame numbers; -1 when refused
    } cases[] = {
        {"start past the stated end", "understated.mkv", 6000, 8000, 150, 199},
        {"the whole file", "understated.mkv", 0, -1, 0, 249},
        {"from inside the stated length to the end", "understated.mkv", 3000, -1, 75, 249},
        {"an end past the stated end", "understated.mkv", 2000, 9000, 50, 224},
        {"start at the end it holds", "understated.mkv", 10000, -1, -1, -1},
        {"true length: start at its end", "index.mkv", 4000, -1, -1, -1},
        {"true length: start past its end", "index.mkv", 5000, 6000, -1, -1},
        {"true length: to its end", "index.mkv", 3000, -1, 75, 99},
        {"true length: an end past it", "index.mkv", 3000, 9000, 75, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.want_first < 0) {
            scratch_dir dir;
            job j(fixture(c.fixture), dir.path() + "/out.gif", c.start_ms, c.end_ms, 160, 25);
            EXPECT_EQ(j.id(), VORLO_START_BAD_ARGS);
            continue;
        }
        converted got = convert(fixture(c.fixture), c.start_ms, c.end_ms, 160, 25);
        if (!got.ok) {
            continue;
        }
        int64_t frames = c.want_last - c.want_first + 1;
        EXPECT_EQ(got.gif.frames, frames);
        EXPECT_EQ(got.result["duration_ms"], frames * 40);
        EXPECT_EQ(shown_index(got.pictures.front()), c.want_first);
        EXPECT_EQ(shown_index(got.pictures.back()), c.want_last);
    }
}

// MPEG-TS and MPEG-PS files joined end to end (a recorder restarting, HLS
// segments, DVD VOBs) play straight through in a player: where the
// timestamps jump ahead or start over, the GIF goes on with the next frame,
// the file lasts as long as it plays, and a segment after the jump shows
// the frames played there. The joined halves hold frames 0-74 and 75-149
// at 25 fps. A gap under FFmpeg's 10 s threshold is no jump: players hold
// the last frame before it, and so does the GIF.
TEST(Reading, TimestampJumpsPlayStraightThrough) {
    struct {
        const char* name;
        const char* fixture;
        int64_t start_ms, end_ms;
        int want_first, want_last;
        int held; // GIF frames that frame 74 is held for after its own
    } cases[] = {
        {"TS, 100 s ahead, across the jump", "ts_jump.ts", 2000, 5000, 50, 124, 0},
        {"TS, 100 s ahead, the whole file", "ts_jump.ts", 0, -1, 0, 149, 0},
        {"TS, 100 s ahead, after the jump", "ts_jump.ts", 4000, 6000, 100, 149, 0},
        {"TS, starting over, across the jump", "ts_reset.ts", 2000, 5000, 50, 124, 0},
        {"TS, starting over, the whole file", "ts_reset.ts", 0, -1, 0, 149, 0},
        {"TS, starting over, after the jump", "ts_reset.ts", 4000, -1, 100, 149, 0},
        {"VOB pair, across the jump", "vob_pair.vob", 2000, 5000, 50, 124, 0},
        {"VOB pair, the whole file", "vob_pair.vob", 0, -1, 0, 149, 0},
        {"TS without a jump", "index.ts", 1000, -1, 25, 99, 0},
        {"TS with a 2 s gap", "ts_gap.ts", 2000, 6000, 50, 99, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        converted got = convert(fixture(c.fixture), c.start_ms, c.end_ms, 160, 25);
        if (!got.ok) {
            continue;
        }
        std::vector<int> want;
        for (int k = c.want_first; k <= c.want_last; ++k) {
            want.push_back(k);
            want.insert(want.end(), k == 74 ? c.held : 0, k);
        }
        EXPECT_EQ(got.gif.frames, static_cast<int64_t>(want.size()));
        EXPECT_EQ(got.result["duration_ms"], static_cast<int64_t>(want.size()) * 40);
        EXPECT_EQ(shown_indices(got.pictures), want);
    }
}

// The probe states the length a player plays; a file without a jump keeps
// the one its timestamps give.
TEST(Reading, TheProbeStatesTheLengthPlayed) {
    struct {
        const char* fixture;
        int64_t want_ms;
    } cases[] = {
        {"ts_jump.ts", 6000},
        {"ts_reset.ts", 6000},
        {"vob_pair.vob", 6000},
        {"index.ts", 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        json probe = json::parse(vorlo_probe(fixture(c.fixture).c_str()));
        EXPECT_EQ(probe["duration_ms"], c.want_ms) << probe;
    }
}

// Every frame waits 1/fps, a GIF of one frame too: a delay of 0 is shown as
// fast as a browser can. The delays are read as the file stores them.
TEST(Reading, EveryFrameHasItsDelay) {
    struct {
        const char* name;
        const char* fixture;
        int64_t start_ms, end_ms;
        int fps;
        int64_t want_frames;
    } cases[] = {
        {"a still picture", "still.png", 0, -1, 10, 1},
        {"1 ms before the end", "index.mkv", 3999, -1, 15, 1},
        {"shorter than a GIF frame", "index.mkv", 1000, 1050, 4, 1},
        {"two frames", "index.mkv", 1000, 1200, 10, 2},
        {"7 fps, delays of 14 and 15 cs", "index.mkv", 500, 3500, 7, 21},
        {"30 fps, delays of 3 and 4 cs", "index.mkv", 0, 1000, 30, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        converted got = convert(fixture(c.fixture), c.start_ms, c.end_ms, 160, c.fps);
        if (!got.ok) {
            continue;
        }
        EXPECT_EQ(got.gif.frames, c.want_frames);
        EXPECT_TRUE(stored_delays_at_fps(got.delays_cs, c.fps, got.gif.frames));
    }
}

// A stream this build cannot decode fails the job at once, saying so,
// rather than getting as far as the filters ("buffer filters failed").
// FFmpeg 7.1 and later decode animated WebP.
TEST(Reading, AStreamTheBuildCannotDecodeFailsAtOnce) {
    std::string in = optional_fixture("anim.webp");
    if (in.empty()) {
        GTEST_SKIP() << "this FFmpeg writes no animated WebP";
    }
    scratch_dir dir;
    std::string out = dir.path() + "/out.gif";
    job j(in, out, 0, -1, 160, 10);
    if (j.id() == VORLO_START_NO_INPUT) {
        // The start check finds that probing could not give the picture's
        // size, which no decoder of this build can then give either.
        EXPECT_TRUE(list_dir(dir.path()).empty());
        return;
    }
    ASSERT_GE(j.id(), 0);
    int state = j.wait();
    json r = json::parse(vorlo_result(j.id()));
    if (state == VORLO_STATE_FAILED) {
        EXPECT_EQ(r["error"], "no decoder");
        EXPECT_TRUE(list_dir(dir.path()).empty());
        return;
    }
    ASSERT_EQ(state, VORLO_STATE_DONE) << r;
    gif_info gif = read_gif(out);
    EXPECT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.frames, 10);
}

} // namespace
