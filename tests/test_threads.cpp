// A job decodes and filters on as many threads as its share of the CPUs,
// and decodes on a thread of its own ahead of the graph. These tests pin
// the thread that starts a job (a worker and every thread it starts inherit
// that thread's CPUs) and check that the GIF is the same byte for byte
// whatever a test forces (one core or all, lanes, decoder threads, one pass
// or two, skipping on or off), that the share follows the CPUs allowed, and
// that a free stays quick while the threads run.
#include "frame_skipping.h"
#include "job_helpers.h"
#include "media_check.h"
#include "path_request.h"
#include "thread_plan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <sched.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

using json = nlohmann::json;
using vorlo_test::job;

namespace {

// The CPUs the calling thread may run on, in order.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) {
                cpus.push_back(c);
            }
        }
    }
    return cpus;
}

// Narrows the calling thread to the first `n` of `cpus` for one scope.
class pinned_scope {
  public:
    pinned_scope(const std::vector<int>& cpus, std::size_t n) {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t i = 0; i < n && i < cpus.size(); ++i) {
            CPU_SET(cpus[i], &set);
        }
        pinned_ = sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~pinned_scope() { sched_setaffinity(0, sizeof saved_, &saved_); }
    pinned_scope(const pinned_scope&) = delete;
    pinned_scope& operator=(const pinned_scope&) = delete;
    bool pinned() const { return pinned_; }

  private:
    cpu_set_t saved_;
    bool pinned_ = false;
};

struct converted {
    int state = -1;
    json result;
    std::vector<uint8_t> bytes;
    int64_t packets_skipped = 0;
};

// What a conversion runs on, each setting a test may force: the path, the
// cores the worker may use, the lanes that map onto the palette and
// encode, the decoder's threads, and whether readers leave out what the
// GIF does not show. 0 lanes or decoder threads: the plan's own.
struct variant {
    const char* name;
    unsigned groups; // the inputs it runs on: see `input_row`
    int64_t budget;
    bool all_cores;
    int mapping_lanes, encoding_lanes;
    int decoder_threads;
    bool skipping;
};

// FFmpeg's frame-threaded decoders never take more.
constexpr int MOST_DECODER_THREADS = 16;

// Forces every test-only setting of `v` on the jobs started, and run,
// while the scope lasts: the plan when the job starts, the skip rule while
// its readers run.
class variant_scope {
  public:
    explicit variant_scope(const variant& v)
        : plan_(settings_of(v)), skipping_saved_(vorlo::g_skip_unshown.exchange(v.skipping)) {}
    ~variant_scope() { vorlo::g_skip_unshown.store(skipping_saved_); }
    variant_scope(const variant_scope&) = delete;
    variant_scope& operator=(const variant_scope&) = delete;

  private:
    static vorlo::plan_settings settings_of(const variant& v) {
        vorlo::plan_settings settings = path_budget(v.budget);
        settings.mapping_lanes = v.mapping_lanes;
        settings.encoding_lanes = v.encoding_lanes;
        settings.decoder_threads = v.decoder_threads;
        return settings;
    }

    vorlo::plan_scope plan_;
    bool skipping_saved_;
};

// Converts `c` as `v` says, with the worker on the first allowed CPU or on
// all of them.
converted convert_as(const request& c, const variant& v, const std::string& out) {
    variant_scope scope(v);
    std::vector<int> cpus = allowed_cpus();
    converted got;
    std::string in = input_of(c);
    int64_t skipped_before = vorlo::g_packets_skipped.load();
    int id = -1;
    {
        pinned_scope pin(cpus, v.all_cores ? cpus.size() : 1);
        EXPECT_TRUE(pin.pinned());
        id = vorlo_start(in.c_str(), out.c_str(), c.start_ms, c.end_ms, c.width, c.fps);
    }
    EXPECT_GE(id, 0) << c.name;
    if (id < 0) {
        return got;
    }
    got.state = vorlo_test::wait_for_end(id);
    got.result = json::parse(vorlo_result(id));
    vorlo_free(id);
    got.packets_skipped = vorlo::g_packets_skipped.load() - skipped_before;
    got.bytes = file_bytes(out);
    return got;
}

// Where the video packets of `path` whose time falls in [from_ms, to_ms)
// lie in the file.
struct byte_range {
    int64_t pos = 0;
    int64_t size = 0;
};

std::vector<byte_range> video_packets_between(const std::string& path, int64_t from_ms,
                                              int64_t to_ms) {
    std::vector<byte_range> ranges;
    AVFormatContext* ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) {
        return ranges;
    }
    int video = avformat_find_stream_info(ic, nullptr) >= 0
                    ? av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                    : -1;
    AVPacket* packet = av_packet_alloc();
    while (video >= 0 && packet && av_read_frame(ic, packet) >= 0) {
        if (packet->stream_index == video && packet->pts != AV_NOPTS_VALUE && packet->pos >= 0) {
            int64_t ms =
                av_rescale_q(packet->pts, ic->streams[video]->time_base, AVRational{1, 1000});
            if (ms >= from_ms && ms < to_ms) {
                ranges.push_back({packet->pos, packet->size});
            }
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&ic);
    return ranges;
}

// A copy of `src` at `dst` whose video packets timed in [from_ms, to_ms)
// have their bytes from the eighth to three quarters of their length
// overwritten, as a damaged download or a bad sector leaves them: their
// first headers, the container and every other packet intact. The number
// of packets damaged.
std::size_t damaged_copy(const std::string& src, const std::string& dst, int64_t from_ms,
                         int64_t to_ms) {
    std::vector<uint8_t> bytes = file_bytes(src);
    std::vector<byte_range> ranges = video_packets_between(src, from_ms, to_ms);
    uint32_t noise = 0x9e3779b9u;
    for (const byte_range& r : ranges) {
        constexpr int64_t KEPT_BYTES = 8;
        for (int64_t at = r.pos + KEPT_BYTES; at < r.pos + r.size * 3 / 4; ++at) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            if (at >= 0 && static_cast<std::size_t>(at) < bytes.size()) {
                bytes[static_cast<std::size_t>(at)] = static_cast<uint8_t>(noise);
            }
        }
    }
    std::FILE* f = std::fopen(dst.c_str(), "wb");
    bool written = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f) {
        std::fclose(f);
    }
    return written ? ranges.size() : 0;
}

// Copies the video of `src` into Matroska at `dst` with every third packet,
// in file order, `early_ms` before its time (where that is not before the
// start), as a broken muxer leaves them.
// The muxer is left to derive decode times from the presentation times,
// over as many packets as it looks back, so that they keep rising.
bool remux_with_early_packets(const std::string& src, const std::string& dst, int64_t early_ms) {
    AVFormatContext* ic = nullptr;
    if (avformat_open_input(&ic, src.c_str(), nullptr, nullptr) < 0) {
        return false;
    }
    AVFormatContext* oc = nullptr;
    int video = avformat_find_stream_info(ic, nullptr) >= 0
                    ? av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                    : -1;
    bool ok =
        video >= 0 && avformat_alloc_output_context2(&oc, nullptr, "matroska", dst.c_str()) >= 0;
    AVStream* out = ok ? avformat_new_stream(oc, nullptr) : nullptr;
    ok = out && avcodec_parameters_copy(out->codecpar, ic->streams[video]->codecpar) >= 0;
    if (ok) {
        constexpr int MOST_REORDERED = 16;
        out->codecpar->codec_tag = 0;
        out->codecpar->video_delay = MOST_REORDERED;
        out->time_base = AVRational{1, 1000};
        ok = avio_open(&oc->pb, dst.c_str(), AVIO_FLAG_WRITE) >= 0 &&
             avformat_write_header(oc, nullptr) >= 0;
    }
    AVPacket* packet = ok ? av_packet_alloc() : nullptr;
    int64_t n = 0;
    while (ok && packet && av_read_frame(ic, packet) >= 0) {
        if (packet->stream_index == video) {
            av_packet_rescale_ts(packet, ic->streams[video]->time_base, out->time_base);
            if (n++ % 3 == 2 && packet->pts != AV_NOPTS_VALUE && packet->pts >= early_ms) {
                packet->pts -= early_ms;
            }
            packet->dts = AV_NOPTS_VALUE;
            packet->stream_index = 0;
            packet->pos = -1;
            ok = av_write_frame(oc, packet) >= 0;
        }
        av_packet_unref(packet);
    }
    ok = ok && packet && av_write_trailer(oc) >= 0;
    av_packet_free(&packet);
    if (oc) {
        avio_closep(&oc->pb);
        avformat_free_context(oc);
    }
    avformat_close_input(&ic);
    return ok;
}

} // namespace

// The plan follows the affinity mask of the thread that asks, whatever the
// CPUs of the process, from 1 to 16 threads.
TEST(ThreadPlan, FollowsTheAllowedCpus) {
    std::vector<int> cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    const std::size_t widths[] = {1, 2, cpus.size()};
    for (std::size_t n : widths) {
        if (n > cpus.size()) {
            continue;
        }
        SCOPED_TRACE(std::to_string(n) + " CPUs allowed");
        int usable = 0;
        vorlo::thread_plan alone;
        std::thread probe([&] {
            pinned_scope pin(cpus, n);
            usable = vorlo::usable_cpus();
            alone = vorlo::plan_job();
        });
        probe.join();
        // A cgroup quota may allow fewer than the mask.
        int expected = std::min<int>(static_cast<int>(n), vorlo::usable_cpus());
        EXPECT_EQ(usable, expected);
        EXPECT_EQ(alone.threads, std::min(expected, 16));
        EXPECT_EQ(alone.filter_threads, alone.threads);
    }
}

// What each stage runs on, by the CPUs a job may use: one lane each below
// 4 threads, mapping lanes with the threads (see below), encoders up to
// 4, and decoder threads by the picture's size.
TEST(ThreadPlan, StagesFollowTheCpusAndThePictureSize) {
    struct plan_case {
        int cpus, threads, mapping, encoding;
    };
    const plan_case plans[] = {
        {1, 1, 1, 1}, {3, 3, 1, 1}, {4, 4, 4, 4}, {6, 6, 6, 4}, {12, 12, 8, 4}, {64, 16, 8, 4},
    };
    for (const plan_case& c : plans) {
        vorlo::thread_plan plan = vorlo::plan_for_cpus(c.cpus);
        EXPECT_EQ(plan.threads, c.threads) << c.cpus << " CPUs";
        EXPECT_EQ(plan.mapping_lanes, c.mapping) << c.cpus << " CPUs";
        EXPECT_EQ(plan.encoding_lanes, c.encoding) << c.cpus << " CPUs";
    }
    struct size_case {
        int cpus, width, height, threads;
    };
    const size_case sizes[] = {
        {8, 160, 120, 1},   {8, 320, 240, 4},     {8, 1920, 1080, 8},
        {1, 1920, 1080, 1}, {16, 3840, 2160, 16}, {8, 0, 0, 8},
    };
    for (const size_case& c : sizes) {
        EXPECT_EQ(vorlo::plan_for_cpus(c.cpus).decoder_threads(c.width, c.height), c.threads)
            << c.width << "x" << c.height << " on " << c.cpus << " CPUs";
    }
    // Mapping lanes: 2 in one pass, which holds every frame already; on a
    // second read by the GIF's size as well, each lane holding frames and
    // a colour cache of its own.
    struct gif_case {
        int cpus, width, height;
        bool second_read;
        int lanes;
    };
    const gif_case gifs[] = {
        {16, 480, 270, false, 2},  {16, 480, 270, true, 8}, {16, 1280, 720, true, 4},
        {16, 1920, 1080, true, 2}, {6, 480, 270, true, 6},  {3, 480, 270, true, 1},
        {3, 480, 270, false, 1},   {16, 0, 0, true, 8},
    };
    for (const gif_case& c : gifs) {
        EXPECT_EQ(vorlo::plan_for_cpus(c.cpus).mapping_lanes_for(c.width, c.height, c.second_read),
                  c.lanes)
            << "a GIF of " << c.width << "x" << c.height << " on " << c.cpus << " CPUs"
            << (c.second_read ? ", read twice" : ", one pass");
    }
}

// A scope forces what it sets over the scopes around it, and gives back
// theirs when it ends.
TEST(ThreadPlan, ScopesNest) {
    vorlo::plan_settings outer;
    outer.mapping_lanes = 3;
    outer.one_pass_budget_bytes = 0;
    vorlo::plan_scope first(outer);
    {
        vorlo::plan_settings inner;
        inner.encoding_lanes = 5;
        inner.decoder_threads = 16;
        vorlo::plan_scope second(inner);
        vorlo::thread_plan plan = vorlo::plan_job();
        EXPECT_EQ(plan.mapping_lanes, 3);
        EXPECT_EQ(plan.encoding_lanes, 5);
        EXPECT_EQ(plan.decoder_threads(160, 120), 16);
        EXPECT_EQ(plan.one_pass_budget_bytes, 0);
    }
    vorlo::thread_plan plan = vorlo::plan_job();
    EXPECT_EQ(plan.mapping_lanes, 3);
    EXPECT_EQ(plan.encoding_lanes, vorlo::plan_for_cpus(plan.threads).encoding_lanes);
    EXPECT_EQ(plan.decoder_threads(160, 120), 1);
}

namespace {

// Which variants an input runs on, by what the input shows: the two paths
// (the frame selection: static stretches, failed seeks, late seek
// landings, late streams, missing timestamps, cover pictures, coarse time
// bases), the threads (decoders FFmpeg runs on frame or slice threads,
// the stages that turn and square the picture, lanes taking runs of
// frames), or the skip rule (pictures nothing refers to that the fps stage
// drops).
enum : unsigned { PATHS = 1, THREADS = 2, SKIPPING = 4 };

// What the readers leave out of an input, where a row says.
enum class left_out { unchecked, some, nothing };

struct input_row {
    input_row(request with, unsigned on, left_out skips = left_out::unchecked)
        : r(with), groups(on), skipped(skips) {}
    request r;
    unsigned groups;
    left_out skipped;
    std::string made; // the file made for the row, else empty
    // False where the decoder gives other pictures of a damaged stream on
    // other numbers of threads: every variant still makes a GIF.
    bool same = true;
};

// Every variant gives the reference's bytes and frames: one core, one
// pass, one lane each, the decoder's own threads, skipping on. Two
// variants that both equal it equal each other, so that each pair of
// settings worth comparing is compared through it, on the inputs of its
// group: one pass against two with the plan's own lanes and decoder
// threads on all cores; one core against all on either path (two passes
// on one core are a variant of their own for that), with one lane each,
// with several (three encoders, so that runs wrap around them unevenly)
// and with more encoders than mappers, the decoder on as many threads as
// FFmpeg's frame threading takes, so that a machine of few cores shows
// what one of many would; and skipping off against on, on all cores with
// one lane each, on either path. A new setting is one more row here; a new
// input, one more row of the table below.
const variant REFERENCE = {"one core, one pass, one lane each", 0, ONE_PASS, false, 1, 1, 0, true};
const variant VARIANTS[] = {
    {"one pass, the plan's own, all cores", PATHS, ONE_PASS, true, 0, 0, 0, true},
    {"two passes, the plan's own, all cores", PATHS, TWO_PASSES, true, 0, 0, 0, true},
    {"two passes, one core", THREADS, TWO_PASSES, false, 1, 1, 0, true},
    {"one pass, all cores, lanes 1+1", THREADS | SKIPPING, ONE_PASS, true, 1, 1,
     MOST_DECODER_THREADS, true},
    {"one pass, all cores, lanes 4+3", THREADS, ONE_PASS, true, 4, 3, MOST_DECODER_THREADS, true},
    {"one pass, all cores, lanes 2+8", THREADS, ONE_PASS, true, 2, 8, MOST_DECODER_THREADS, true},
    {"two passes, all cores, lanes 1+1", THREADS | SKIPPING, TWO_PASSES, true, 1, 1,
     MOST_DECODER_THREADS, true},
    {"two passes, all cores, lanes 4+3", THREADS, TWO_PASSES, true, 4, 3, MOST_DECODER_THREADS,
     true},
    {"two passes, all cores, lanes 2+8", THREADS, TWO_PASSES, true, 2, 8, MOST_DECODER_THREADS,
     true},
    {"one pass, all cores, skipping off", SKIPPING, ONE_PASS, true, 1, 1, MOST_DECODER_THREADS,
     false},
    {"two passes, all cores, skipping off", SKIPPING, TWO_PASSES, true, 1, 1, MOST_DECODER_THREADS,
     false},
};

} // namespace

// The same GIF, byte for byte, on every variant that an input's row runs
// on. Streams that lie about themselves: H.264 coded as fields in a file
// that states it progressive (and the same stated top field first), and
// timestamps that go back. Damaged packets in the segment are lost
// pictures, and the GIF is made from the rest on every variant; the same
// GIF where the decoder gives the same pictures of a damaged stream on any
// number of threads. Leaving out the H.264 and HEVC pictures that nothing
// refers to and that the fps stage would drop: at rates that drop every
// other frame or two in five, from a keyframe and from mid-GOP (where
// pictures before the start are left out but the one held for the start),
// up to an end inside a run of dropped frames, and at the source's own
// rate, where nothing after the start can be left out. Where packets carry
// no presentation time (H.264 in AVI), nothing is left out; nor from a
// stream coded as fields that its file states progressive; and where
// timestamps go back, nothing from the first that does.
TEST(SameBytes, AsTheReferenceOnEveryVariant) {
    if (allowed_cpus().size() < 2) {
        std::printf("this process may run on one CPU only: all cores are one\n");
    }
    scratch_dir dir;
    const left_out some = left_out::some;
    const left_out nothing = left_out::nothing;
    std::vector<input_row> rows = {
        {{"motion", "pattern.mp4", 1000, 3000, 160, 15}, PATHS},
        {{"from the very start", "pattern.mkv", 0, 2000, 120, 10}, PATHS},
        {{"static stretch (VP8, variable rate)", "vfr.webm", 1000, 7000, 160, 10}, PATHS | THREADS},
        {{"wholly inside a static stretch", "vfr.webm", 2500, 5500, 160, 10}, PATHS},
        {{"seek fails, read from the start (MP4)", "seek_fails.mp4", 1000, 3000, 160, 10}, PATHS},
        {{"seek fails, read from the start (Matroska)", "seek_fails.mkv", 1000, 3000, 160, 10},
         PATHS},
        {{"seek lands past the start (long GOP)", "ts_long_gop.ts", 12000, 14000, 160, 10}, PATHS},
        {{"timestamps starting late", "index.ts", 500, 2500, 160, 15}, PATHS},
        {{"turned upright", "rot90.mp4", 0, 2000, 90, 10}, PATHS | THREADS},
        {{"anamorphic", "anamorphic.mpg", 0, 2000, 160, 10}, PATHS | THREADS},
        {{"interlaced, deinterlaced ahead of the graph", "interlaced_tff.ts", 0, -1, 480, 25},
         PATHS},
        {{"HDR, tone-mapped ahead of the graph", "hdr_pq.mp4", 200, 800, 160, 10}, PATHS},
        {{"too wide for the graph's own scale", "wide_4000x16.mkv", 0, 1000, 64, 10}, PATHS},
        {{"running to the end of the input", "index.mkv", 3000, -1, 160, 25}, PATHS},
        {{"raw stream without timestamps, from the start", "raw.h264", 0, 2000, 120, 10}, PATHS},
        {{"live WebM without a duration", "live.webm", 500, 2500, 120, 10}, PATHS},
        {{"cover picture of an MP3, from 1 s", "cover.mp3", 1000, 2500, 120, 10}, PATHS},
        {{"one tick a frame (AVI), off the grid", "index_15fps.avi", 2500, 4500, 160, 10}, PATHS},
        {{"picture size changes mid-stream", VORLO_ROBUST_FIXTURE_DIR "/size_change.ts", 0, -1, 64,
          10},
         PATHS | THREADS},
        {{"H.264 with B-frames", "bframes.mp4", 0, 4000, 320, 15}, THREADS},
        {{"H.264 from mid-GOP", "bframes.mp4", 1300, 3700, 240, 10}, THREADS},
        {{"H.264 P-frames only, grainy", "ponly.mp4", 500, 3000, 320, 25}, THREADS},
        {{"HEVC 10-bit", "hevc10.mkv", 0, 2000, 240, 15}, THREADS},
        {{"VP9", "vp9.webm", 0, 2000, 240, 15}, THREADS},
        {{"rotated with non-square pixels", "rot90_sar.mp4", 0, 2000, 90, 10}, THREADS},
        {{"720p MPEG-4 part 2", "slow.mkv", 2000, 5000, 480, 15}, THREADS},
        {{"VP9 with alpha", "alpha.webm", 0, 2000, 160, 25}, THREADS},
        {{"H.264 coded as fields, stated progressive", "mbaff_progressive.mkv", 0, 2000, 240, 10},
         THREADS},
        {{"H.264 coded as fields, stated top field first", "mbaff_tt.mkv", 0, 2000, 240, 10},
         THREADS},
        {{"H.264 coded as fields, stated progressive, small", "mbaff_progressive.mkv", 0, 2000, 160,
          10},
         SKIPPING,
         nothing},
        {{"B-frames, 25 to 12 fps", "bframes.mp4", 0, 4000, 160, 12}, SKIPPING, some},
        {{"B-frames from mid-GOP, 25 to 10 fps", "bframes.mp4", 1300, 3700, 160, 10},
         SKIPPING,
         some},
        {{"B-frames to an end among dropped frames", "bframes.mp4", 500, 2190, 160, 5},
         SKIPPING,
         some},
        {{"B-frames at the source's rate", "bframes.mp4", 0, 4000, 160, 25}, SKIPPING, nothing},
        {{"mid-GOP at the source's rate, the held picture shown", "bframes.mp4", 1330, 3700, 160,
          25},
         SKIPPING,
         some},
        // The picture at 1360 ms, which nothing refers to, is on screen at
        // the start and shown for it.
        {{"mid-GOP, an unreferenced picture held for the start", "bframes.mp4", 1375, 3000, 160,
          25},
         SKIPPING,
         some},
        {{"B-frames in AVI, no presentation times", "h264_bframes.avi", 0, 4000, 160, 10},
         SKIPPING,
         nothing},
        {{"P-frames only", "ponly.mp4", 0, 3000, 160, 10}, SKIPPING, nothing},
        {{"HEVC 10-bit, 25 to 10 fps", "hevc10.mkv", 0, 2000, 160, 10}, SKIPPING, some},
        {{"HEVC 10-bit from mid-GOP, 25 to 12 fps", "hevc10.mkv", 700, 1900, 160, 12},
         SKIPPING,
         some},
    };
    const std::string early = dir.path() + "/early.mkv";
    ASSERT_TRUE(remux_with_early_packets(fixture("bframes_20fps.mkv"), early, 700));
    rows.push_back({{"H.264 whose timestamps go back", "", 0, 4000, 240, 8}, THREADS});
    rows.back().made = early;
    rows.push_back(
        {{"H.264 whose timestamps go back, small", "", 0, 4000, 160, 8}, SKIPPING, some});
    rows.back().made = early;
    struct damage {
        const char* name;
        std::string from;
        int64_t from_ms, to_ms;
        bool same_on_any_threads;
    };
    const damage damages[] = {
        // FFmpeg's own VP9, H.264 and HEVC decoders conceal damage from
        // the pictures around it, which frame threads have decoded to
        // other points, and libdav1d recovers from it otherwise on one
        // thread than on several; libvpx (VP9 with alpha) gives the same
        // pictures on any number.
        {"damaged VP9", fixture("vp9.webm"), 800, 1200, false},
        {"damaged VP9 with alpha", fixture("alpha.webm"), 800, 1200, true},
        {"damaged AV1", optional_fixture("av1.mkv"), 800, 1200, false},
        {"damaged H.264", fixture("bframes.mp4"), 1500, 1900, false},
        {"damaged HEVC", fixture("hevc10.mkv"), 800, 1200, false},
    };
    for (const damage& d : damages) {
        if (d.from.empty()) {
            std::printf("%s: this build cannot write the stream\n", d.name);
            continue;
        }
        std::string path = dir.path() + "/" + std::to_string(rows.size()) + ".damaged";
        ASSERT_GT(damaged_copy(d.from, path, d.from_ms, d.to_ms), 2u) << d.name;
        rows.push_back({{d.name, "", 0, 2000, 240, 15}, THREADS});
        rows.back().made = path;
        rows.back().same = d.same_on_any_threads;
    }
    for (input_row& row : rows) {
        if (!row.made.empty()) {
            row.r.fixture = row.made.c_str();
        }
        SCOPED_TRACE(row.r.name);
        converted reference = convert_as(row.r, REFERENCE, dir.path() + "/reference.gif");
        ASSERT_EQ(reference.state, VORLO_STATE_DONE) << reference.result;
        EXPECT_GT(reference.bytes.size(), 0u);
        for (const variant& v : VARIANTS) {
            if ((v.groups & row.groups) == 0) {
                continue;
            }
            SCOPED_TRACE(v.name);
            converted got = convert_as(row.r, v, dir.path() + "/variant.gif");
            ASSERT_EQ(got.state, VORLO_STATE_DONE) << got.result;
            EXPECT_GT(got.bytes.size(), 0u);
            EXPECT_EQ(got.result["out_size_bytes"], static_cast<int64_t>(got.bytes.size()));
            if (row.same) {
                EXPECT_TRUE(reference.bytes == got.bytes)
                    << reference.bytes.size() << " bytes on the reference, " << got.bytes.size()
                    << " here, " << got.packets_skipped << " packets left out";
                EXPECT_EQ(reference.result["frames"], got.result["frames"]);
            }
            if (row.skipped != left_out::unchecked && v.skipping) {
                EXPECT_EQ(got.packets_skipped > 0, row.skipped == left_out::some)
                    << got.packets_skipped << " packets left out";
            }
            if (!v.skipping) {
                EXPECT_EQ(got.packets_skipped, 0);
            }
        }
    }
}

// What a stream's parameter sets say of its pictures, read from the
// encoders' own output: x264's progressive and MBAFF streams, in avcC and
// in Annex B, x265's hvcC; and nothing from a cut SPS or another codec.
TEST(SkipFacts, FramesOnlyFromTheParameterSets) {
    struct facts_case {
        const char* fixture;
        bool frames_only;
    };
    const facts_case cases[] = {
        {"bframes.mp4", true}, {"mbaff_progressive.mkv", false},
        {"raw.h264", true},    {"ts_long_gop.ts", true},
        {"hevc10.mkv", true},  {"vp9.webm", false},
    };
    for (const facts_case& c : cases) {
        SCOPED_TRACE(c.fixture);
        AVFormatContext* ic = nullptr;
        ASSERT_GE(avformat_open_input(&ic, fixture(c.fixture).c_str(), nullptr, nullptr), 0);
        ASSERT_GE(avformat_find_stream_info(ic, nullptr), 0);
        const AVCodecParameters* par = ic->streams[0]->codecpar;
        EXPECT_EQ(vorlo::frames_only_stream(par->codec_id, par->extradata, par->extradata_size),
                  c.frames_only);
        if (c.frames_only && par->codec_id == AV_CODEC_ID_H264 && par->extradata[0] == 1) {
            // The avcC with its one SPS cut to its first nine bytes.
            std::vector<uint8_t> cut(par->extradata, par->extradata + 8 + 9);
            cut[6] = 0;
            cut[7] = 9;
            EXPECT_FALSE(
                vorlo::frames_only_stream(par->codec_id, cut.data(), static_cast<int>(cut.size())));
        }
        avformat_close_input(&ic);
    }
}

// Packet times against the order a decoder that reorders by `delay`
// pictures gives them out in: B-frames in decode order pass, a packet
// timed before what already came out, or one without a time, does not.
TEST(SkipFacts, PacketTimesInTheOrderOfPictures) {
    struct order_case {
        const char* name;
        int delay;
        std::vector<int64_t> pts;
        bool in_order;
    };
    const int64_t none = AV_NOPTS_VALUE;
    const order_case cases[] = {
        {"no reordering", 0, {0, 1, 2, 3, 4}, true},
        {"B-frames", 1, {0, 2, 1, 4, 3, 6, 5}, true},
        {"a B-pyramid", 2, {0, 4, 2, 1, 3, 8, 6, 5, 7}, true},
        {"B-frames with no reordering allowed", 0, {0, 2, 1}, false},
        {"a packet far early", 2, {0, 4, 2, 1, 3, 8, 6, 0, 7}, false},
        {"a packet without a time", 1, {0, 2, none, 4}, false},
        {"more reordering than a decoder holds", 17, {0, 1}, false},
    };
    for (const order_case& c : cases) {
        vorlo::reorder_check check(c.delay);
        bool all = true;
        for (int64_t pts : c.pts) {
            all = check.add(pts) && all;
        }
        EXPECT_EQ(all, c.in_order) << c.name;
        EXPECT_EQ(check.in_order(), c.in_order) << c.name;
    }
}

// The worker's own threads and FFmpeg's end within the bound of a free, at
// any moment of either path: the decoder's thread may be waiting for room
// in the queue, inside the decoder, or finished.
TEST(CancelLatency, FreeAtRandomMomentsWithTheThreadsRunning) {
    struct latency_case {
        const char* name;
        int64_t budget;
        int64_t end_ms;
        int width, fps;
    };
    const latency_case cases[] = {
        {"one pass", ONE_PASS, 20000, 480, 15},
        {"two reads", TWO_PASSES, 20000, 480, 15},
        {"two reads, wide", TWO_PASSES, 10000, 1280, 30},
    };
    unsigned seed = static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count() & 0xffffffu);
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    scratch_dir dir;
    const std::string out = dir.path() + "/out.gif";
    double longest = 0;
    for (const latency_case& c : cases) {
        SCOPED_TRACE(c.name);
        vorlo::plan_scope scope(path_budget(c.budget));
        for (int round = 0; round < 6; ++round) {
            job j(fixture("slow.mkv"), out, 0, c.end_ms, c.width, c.fps);
            ASSERT_GE(j.id(), 0);
            int wait_ms = std::uniform_int_distribution<int>(0, 1200)(rng);
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            std::string at = vorlo_progress(j.id());
            auto t0 = std::chrono::steady_clock::now();
            j.release();
            double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            std::printf("%-16s after %4d ms: free took %7.1f ms at %s\n", c.name, wait_ms, ms,
                        at.c_str());
            longest = std::max(longest, ms);
            std::remove(out.c_str());
        }
    }
    // One packet or GIF frame of work is milliseconds here; the palette of
    // 300 frames at these sizes well under a second. A second means a
    // thread went on after the cancel.
    EXPECT_LT(longest, 1000.0);
}
