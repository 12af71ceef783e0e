// A job decodes and filters on as many threads as its share of the CPUs,
// and decodes on a thread of its own ahead of the graph. These tests pin
// the thread that starts a job (a worker and every thread it starts inherit
// that thread's CPUs) and check that the GIF is the same byte for byte on
// one core and on all of them, that the share follows the CPUs allowed, and
// that a free stays quick while the threads run.
#include "core_share.h"
#include "job_helpers.h"
#include "media_check.h"
#include "palette_mapper.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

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

class budget_scope {
  public:
    explicit budget_scope(int64_t bytes) : saved_(vorlo::g_one_pass_budget_bytes.load()) {
        vorlo::g_one_pass_budget_bytes.store(bytes);
    }
    ~budget_scope() { vorlo::g_one_pass_budget_bytes.store(saved_); }
    budget_scope(const budget_scope&) = delete;
    budget_scope& operator=(const budget_scope&) = delete;

  private:
    int64_t saved_;
};

constexpr int64_t ONE_PASS = std::numeric_limits<int64_t>::max();
constexpr int64_t TWO_PASSES = 0;

struct request {
    const char* name;
    const char* fixture; // a name in the fixture set, or an absolute path
    int64_t start_ms, end_ms;
    int width, fps;
};

struct converted {
    int state = -1;
    std::string result;
    std::vector<uint8_t> bytes;
};

// Converts `c` with its worker on the first `cores` allowed CPUs, mapping
// onto the palette with up to `lanes` instances.
converted convert_on(const request& c, int64_t budget, std::size_t cores, int lanes,
                     const std::string& out) {
    budget_scope scope(budget);
    int saved_lanes = vorlo::g_mapping_lanes.exchange(lanes);
    converted got;
    std::string in = c.fixture[0] == '/' ? std::string(c.fixture) : fixture(c.fixture);
    int id = -1;
    {
        pinned_scope pin(allowed_cpus(), cores);
        EXPECT_TRUE(pin.pinned());
        id = vorlo_start(in.c_str(), out.c_str(), c.start_ms, c.end_ms, c.width, c.fps);
    }
    EXPECT_GE(id, 0) << c.name;
    if (id < 0) {
        vorlo::g_mapping_lanes.store(saved_lanes);
        return got;
    }
    got.state = vorlo_test::wait_for_end(id);
    got.result = vorlo_result(id);
    vorlo_free(id);
    vorlo::g_mapping_lanes.store(saved_lanes);
    got.bytes = file_bytes(out);
    return got;
}

} // namespace

// The share follows the affinity mask of the thread that asks, whatever
// the CPUs of the process, and a job started while others run takes its
// part only.
TEST(CoreShare, FollowsTheAllowedCpusAndTheJobsRunning) {
    std::vector<int> cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    const std::size_t widths[] = {1, 2, cpus.size()};
    for (std::size_t n : widths) {
        if (n > cpus.size()) {
            continue;
        }
        SCOPED_TRACE(std::to_string(n) + " CPUs allowed");
        int usable = 0, alone = 0, second = 0, after = 0;
        std::thread probe([&] {
            pinned_scope pin(cpus, n);
            usable = vorlo::usable_cpus();
            vorlo::core_share first;
            alone = first.threads();
            {
                vorlo::core_share other;
                second = other.threads();
            }
            vorlo::core_share again;
            after = again.threads();
        });
        probe.join();
        // A cgroup quota may allow fewer than the mask.
        int expected = std::min<int>(static_cast<int>(n), vorlo::usable_cpus());
        EXPECT_EQ(usable, expected);
        EXPECT_EQ(alone, std::min(expected, 16));
        EXPECT_EQ(second, std::max(1, std::min(expected, 16) / 2));
        EXPECT_EQ(after, second) << "a share was not given back";
    }
}

// Small pictures take fewer decoder threads than the share.
TEST(CoreShare, DecoderThreadsFollowThePictureSize) {
    struct size_case {
        int share, width, height, threads;
    };
    const size_case cases[] = {
        {8, 160, 120, 1},   {8, 320, 240, 4},     {8, 1920, 1080, 8},
        {1, 1920, 1080, 1}, {16, 3840, 2160, 16}, {8, 0, 0, 8},
    };
    for (const size_case& c : cases) {
        EXPECT_EQ(vorlo::decoder_threads(c.share, c.width, c.height), c.threads)
            << c.width << "x" << c.height << " with a share of " << c.share;
    }
}

// One core or all of them: the same GIF, on both paths, for inputs whose
// decoders FFmpeg runs on frame or slice threads, for the stages that turn
// and square the picture, and for the graph that fits a picture of another
// size into the first one's frame; on all cores with one mapping lane, as
// jobs map, and with four, each taking runs of frames.
TEST(SameBytes, OnOneCoreAndOnAll) {
    std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 2) {
        GTEST_SKIP() << "this process may run on one CPU only";
    }
    const request cases[] = {
        {"H.264 with B-frames", "bframes.mp4", 0, 4000, 320, 15},
        {"H.264 from mid-GOP", "bframes.mp4", 1300, 3700, 240, 10},
        {"H.264 P-frames only, grainy", "ponly.mp4", 500, 3000, 320, 25},
        {"HEVC 10-bit", "hevc10.mkv", 0, 2000, 240, 15},
        {"VP9", "vp9.webm", 0, 2000, 240, 15},
        {"variable rate (VP8)", "vfr.webm", 1000, 7000, 160, 10},
        {"rotated", "rot90.mp4", 0, 2000, 90, 10},
        {"anamorphic", "anamorphic.mpg", 0, 2000, 160, 10},
        {"rotated with non-square pixels", "rot90_sar.mp4", 0, 2000, 90, 10},
        {"720p MPEG-4 part 2", "slow.mkv", 2000, 5000, 480, 15},
        {"picture size changes mid-stream", VORLO_ROBUST_FIXTURE_DIR "/size_change.ts", 0, -1, 64,
         10},
    };
    const int64_t budgets[] = {ONE_PASS, TWO_PASSES};
    scratch_dir dir;
    for (const request& c : cases) {
        for (int64_t budget : budgets) {
            SCOPED_TRACE(std::string(c.name) + (budget == ONE_PASS ? ", one pass" : ", two reads"));
            converted one = convert_on(c, budget, 1, 1, dir.path() + "/one.gif");
            ASSERT_EQ(one.state, VORLO_STATE_DONE) << one.result;
            EXPECT_GT(one.bytes.size(), 0u);
            for (int lanes : {1, 4}) {
                converted all = convert_on(c, budget, cpus.size(), lanes, dir.path() + "/all.gif");
                ASSERT_EQ(all.state, VORLO_STATE_DONE) << all.result;
                EXPECT_TRUE(one.bytes == all.bytes)
                    << one.bytes.size() << " bytes on one core, " << all.bytes.size() << " on "
                    << cpus.size() << " with " << lanes << " mapping lanes";
            }
        }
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
        budget_scope scope(c.budget);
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
