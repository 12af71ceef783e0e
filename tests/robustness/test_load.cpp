// Load and soak: probes while both slots convert, and many start, cancel
// and free cycles at random moments, after which the process holds the same
// descriptors, threads and (within a small allowance) memory as before.
#include "job_helpers.h"
#include "media_check.h"
#include "robust_support.h"
#include "vorlo.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

// Width of the cycles' GIFs: wide enough that a frame lost per job shows in
// resident memory, small enough for a thousand cycles in about a minute.
constexpr int CYCLE_WIDTH = 160;

struct probe_case {
    std::string path;
    bool ok;
    std::size_t streams;
};

// Both slots stay busy converting a long, heavy clip while vorlo_probe()
// runs again and again on the test thread: every answer is valid JSON and
// the same as the one given while nothing else ran.
TEST(Load, ProbesWhileBothSlotsConvert) {
    const probe_case cases[] = {
        {fixture("pattern.mkv"), true, 1},   {fixture("av.mkv"), true, 2},
        {fixture("cover.mp3"), true, 2},     {fixture("not_media.txt"), false, 0},
        {fixture("empty.bin"), false, 0},    {fixture("pattern.mkv") + ".missing", false, 0},
        {fixture("truncated.mp4"), true, 1},
    };
    std::vector<std::string> quiet_answers;
    for (const auto& c : cases) {
        quiet_answers.push_back(vorlo_probe(c.path.c_str()));
        auto doc = json::parse(quiet_answers.back());
        ASSERT_EQ(doc["ok"], c.ok) << c.path << ": " << quiet_answers.back();
        if (c.ok) {
            ASSERT_EQ(doc["streams"].size(), c.streams) << c.path;
        }
    }

    scratch_dir dir;
    int ids[2];
    for (int k = 0; k < 2; ++k) {
        std::string out = dir.path() + "/busy" + std::to_string(k) + ".gif";
        ids[k] = vorlo_start(fixture("slow.mkv").c_str(), out.c_str(), 0, 60000, 320, 15);
        ASSERT_EQ(ids[k], k);
    }
    long probes = robust::env_count("VORLO_LOAD_PROBES", 1000);
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < probes; ++i) {
        std::size_t k = static_cast<std::size_t>(i) % (sizeof cases / sizeof cases[0]);
        std::string answer = vorlo_probe(cases[k].path.c_str());
        ASSERT_TRUE(json::accept(answer)) << answer;
        ASSERT_EQ(answer, quiet_answers[k]) << "probe " << i << " of " << cases[k].path;
        for (int id : ids) {
            ASSERT_LT(vorlo_status(id), VORLO_STATE_DONE)
                << "a busy job ended during probe " << i << ": " << vorlo_result(id);
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%ld probes in %.2f s while both slots converted\n", probes, seconds);
    for (int id : ids) {
        vorlo_free(id);
    }
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

enum class ending { free_at_once, cancel_then_free, wait_then_free, cancel_while_encoding };

struct cycle_job {
    int id = -1;
    std::string out;
    ending how = ending::free_at_once;
    bool done = false;
};

bool encoding(const std::string& progress) {
    return progress.find("\"phase\":\"encode\"") != std::string::npos;
}

// One cycle: one or two jobs, a random pause, then each job ends one of
// four ways. Returns false (with a failure recorded) if anything is left
// behind that should not be.
bool run_cycle(const scratch_dir& dir, const std::string& in, std::mt19937_64& rng) {
    int count = std::uniform_int_distribution<int>(1, 2)(rng);
    std::vector<cycle_job> jobs(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        cycle_job& j = jobs[static_cast<std::size_t>(k)];
        j.out = dir.path() + "/" + std::to_string(k) + ".gif";
        j.id = vorlo_start(in.c_str(), j.out.c_str(), 0, 1000, CYCLE_WIDTH, 5);
        EXPECT_EQ(j.id, k) << vorlo_result(k);
        if (j.id < 0) {
            return false;
        }
        j.how = static_cast<ending>(std::uniform_int_distribution<int>(0, 3)(rng));
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
    for (cycle_job& j : jobs) {
        if (j.how == ending::cancel_then_free) {
            vorlo_cancel(j.id);
        }
        if (j.how == ending::cancel_while_encoding) {
            // A GIF frame has been written by then: the muxer holds state
            // that only a trailer releases.
            vorlo_test::wait_until(j.id, encoding);
            vorlo_cancel(j.id);
        }
        if (j.how == ending::wait_then_free) {
            int state = robust::wait_for_end(j.id, std::chrono::seconds(30));
            EXPECT_EQ(state, VORLO_STATE_DONE) << vorlo_result(j.id);
        }
        j.done = vorlo_status(j.id) == VORLO_STATE_DONE;
        vorlo_free(j.id);
    }
    std::vector<std::string> names = list_dir(dir.path());
    bool clean = true;
    for (const cycle_job& j : jobs) {
        std::string base = j.out.substr(j.out.rfind('/') + 1);
        auto at = std::find(names.begin(), names.end(), base);
        if (at == names.end()) {
            EXPECT_FALSE(j.done) << base << " of a done job is missing";
            clean = clean && !j.done;
            continue;
        }
        names.erase(at);
        std::remove(j.out.c_str());
    }
    EXPECT_TRUE(names.empty()) << "left behind: " << (names.empty() ? "" : names[0]);
    return clean && names.empty();
}

// Resident memory grows while FFmpeg's and the C library's caches and
// per-thread arenas warm up, which the warm-up cycles absorb. After that,
// 970 cycles were measured to add 20 to 40 KiB. A library that lost the GIF
// muxer's held-back packet with every job cancelled while encoding (a
// quarter of the jobs here) grew by 2.8 MiB over the same cycles, 1.4 MiB
// in each half. Now and then the heap still grows once by about a megabyte
// well after the warm-up (seen on glibc 2.31 and 2.41 in the same run, and
// in no rerun), so the cycles are measured in two halves: such a step shows
// in one of them, a leak in both.
constexpr long RSS_ALLOWANCE_KIB = 1024;

bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

// Bytes the C library's allocator has handed out and not had back, in KiB;
// -1 where it does not count them (glibc before 2.33 has no mallinfo2).
long heap_in_use_kib() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
#else
    return -1;
#endif
}

// Narrows this thread's CPUs, which the library's jobs take their share
// from, to the first two it may use.
void keep_two_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return;
    }
    cpu_set_t two;
    CPU_ZERO(&two);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++kept;
        }
    }
    sched_setaffinity(0, sizeof two, &two);
}

TEST(Load, StartCancelFreeCyclesLeaveNothingBehind) {
    // glibc gives threads arenas of their own, up to eight per core, and an
    // arena keeps what was freed in it. A job's decoder threads come and go
    // with every cycle, so on a machine of many cores the arenas in use
    // grow for a long while (66 MiB over 500 cycles on 15 cores) with no
    // byte leaked. Two arenas for the threads to come, and the free memory
    // of every arena handed back before each measure, leave only what a
    // leak would add.
    mallopt(M_ARENA_MAX, 2);
    // glibc also keeps up to 40 MiB of ended threads' stacks for reuse, and a
    // job on many cores starts many decoder threads. Two CPUs keep a job's
    // threads, and what glibc keeps of them, as few as on a small machine.
    keep_two_cpus();
    struct usage {
        robust::process_usage process;
        long heap_kib; // allocated and not freed: what a leak adds to
    };
    auto measure = [] {
        malloc_trim(0);
        return usage{robust::measure_process(), heap_in_use_kib()};
    };
    scratch_dir dir;
    const std::string in = fixture("pattern.mkv");
    auto rng = robust::seeded_rng("StartCancelFreeCyclesLeaveNothingBehind");
    long cycles = robust::env_count("VORLO_SOAK_CYCLES", 130);
    long warm_up = std::min(30L, cycles / 4);
    for (long i = 0; i < warm_up; ++i) {
        ASSERT_TRUE(run_cycle(dir, in, rng)) << "warm-up cycle " << i;
    }
    usage before = measure();
    auto t0 = std::chrono::steady_clock::now();
    long halfway = warm_up + (cycles - warm_up) / 2;
    usage middle = before;
    for (long i = warm_up; i < cycles; ++i) {
        if (i == halfway) {
            middle = measure();
        }
        ASSERT_TRUE(run_cycle(dir, in, rng)) << "cycle " << i;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    usage after = measure();
    long measured = cycles - warm_up;
    std::printf("%ld cycles (%ld measured) in %.1f s: fds %d -> %d, threads %d -> %d, "
                "RSS %ld -> %ld -> %ld KiB, heap in use %ld -> %ld -> %ld KiB\n",
                cycles, measured, seconds, before.process.fds, after.process.fds,
                before.process.threads, after.process.threads, before.process.rss_kib,
                middle.process.rss_kib, after.process.rss_kib, before.heap_kib, middle.heap_kib,
                after.heap_kib);
    EXPECT_EQ(after.process.fds, before.process.fds);
    EXPECT_EQ(after.process.threads, before.process.threads);
    if (sanitized_build()) {
        std::printf("RSS not compared: the sanitizer's own allocator holds freed memory\n");
        return;
    }
    // The heap's bytes in use where the C library counts them; else the
    // resident size, which also holds what the allocator keeps of freed
    // memory and of ended threads' stacks.
    auto grown = [](const usage& from, const usage& to) {
        return from.heap_kib >= 0 ? to.heap_kib - from.heap_kib
                                  : to.process.rss_kib - from.process.rss_kib;
    };
    long growth = std::min(grown(before, middle), grown(middle, after));
    EXPECT_LE(growth, RSS_ALLOWANCE_KIB) << "resident memory grew in both halves";
}

} // namespace
