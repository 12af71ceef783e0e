// What a job does when the system refuses it a thread or memory: the test
// binary puts its own operator new, pthread_create and posix_memalign (the
// allocator under FFmpeg's av_malloc) in front of the library's and
// FFmpeg's, and makes the n-th call of one kind fail. Each case runs in a
// child process, so that a host the failure killed fails the case alone.
// A refused thread for a stage gives the same GIF on fewer threads; memory
// that runs out ends the job with "oom"; either way the host lives and
// nothing is left on disk but a finished GIF.
#include "child_case.h"
#include "job_helpers.h"
#include "media_check.h"
#include "path_request.h"
#include "thread_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavfilter/version.h>
}

namespace {

// Which call fails.
enum class refused {
    nothing,
    // pthread_create for a thread whose start routine is the library's
    // (the worker, the reader, the lanes), or FFmpeg's (its decoder's and
    // filters' threads).
    library_thread,
    ffmpeg_thread,
    // operator new on any thread but the test's own, which are the
    // library's: FFmpeg's C code does not use it.
    new_off_host,
    // The same, throwing what no allocator should, which the library takes
    // for an exception of its own.
    new_throws_other,
    // posix_memalign of 64 KiB or more (pictures and their planes, codec
    // contexts) on the library's threads: what the demuxer, the filters and
    // the encoder allocate there. The decoder's own threads, whose failures
    // reach the job through the decoder's answers, are not counted.
    large_av_malloc,
};

std::atomic<refused> g_refused{refused::nothing};
// Calls of the refused kind still to pass before one fails; the one that
// fails sets g_fired.
std::atomic<int> g_countdown{0};
std::atomic<bool> g_fired{false};
// Every call of the kind from the count on fails, not only the one there.
std::atomic<bool> g_keep_failing{false};
thread_local bool t_host = false;
thread_local bool t_ffmpeg = false;

bool fails_now(refused kind) {
    if (g_refused.load(std::memory_order_relaxed) != kind) {
        return false;
    }
    int left = g_countdown.fetch_sub(1, std::memory_order_relaxed);
    if (left != 1 && !(left < 1 && g_keep_failing.load(std::memory_order_relaxed))) {
        return false;
    }
    g_fired.store(true);
    return true;
}

// Whether `routine` is in this binary, which holds the library's code, or
// in a shared object such as FFmpeg's or the C++ runtime's.
bool in_this_binary(void* routine) {
    Dl_info of_routine{}, of_test{};
    return dladdr(routine, &of_routine) != 0 &&
           dladdr(reinterpret_cast<void*>(&in_this_binary), &of_test) != 0 &&
           of_routine.dli_fbase == of_test.dli_fbase;
}

// What operator new took from malloc goes back to free; out of line, so
// that the compiler does not take the pair for a mismatch.
__attribute__((noinline)) void give_back(void* p) {
    std::free(p);
}

using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// An FFmpeg thread's start, marked as FFmpeg's.
struct ffmpeg_start {
    void* (*routine)(void*);
    void* arg;
};

void* run_marked(void* start) {
    ffmpeg_start s = *static_cast<ffmpeg_start*>(start);
    std::free(start);
    t_ffmpeg = true;
    return s.routine(s.arg);
}

} // namespace

void* operator new(std::size_t size) {
    if (!t_host && fails_now(refused::new_off_host)) {
        throw std::bad_alloc();
    }
    if (!t_host && fails_now(refused::new_throws_other)) {
        throw std::runtime_error("not memory");
    }
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

// The other forms go to the same pair, so that a sanitizer's own forms
// never meet this one's.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size) {
    return operator new(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}

void operator delete(void* p) noexcept {
    give_back(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept {
    give_back(p);
}

void operator delete[](void* p) noexcept {
    give_back(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    give_back(p);
}

void operator delete(void* p, std::size_t) noexcept {
    give_back(p);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*routine)(void*), void* arg) noexcept {
    static create_fn real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    refused kind = in_this_binary(reinterpret_cast<void*>(routine)) ? refused::library_thread
                                                                    : refused::ffmpeg_thread;
    if (fails_now(kind)) {
        return EAGAIN;
    }
    if (kind == refused::library_thread) {
        return real(thread, attr, routine, arg);
    }
    auto* start = static_cast<ffmpeg_start*>(std::malloc(sizeof(ffmpeg_start)));
    if (!start) {
        return EAGAIN;
    }
    *start = {routine, arg};
    int rc = real(thread, attr, &run_marked, start);
    if (rc != 0) {
        std::free(start);
    }
    return rc;
}

// Served by aligned_alloc, which every sanitizer knows as well as the C
// library does, so that what FFmpeg frees with free() came from the same
// allocator.
extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    constexpr std::size_t LARGE = 64 * 1024;
    if (!t_host && !t_ffmpeg && size >= LARGE && fails_now(refused::large_av_malloc)) {
        return ENOMEM;
    }
    std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    void* p = aligned_alloc(alignment, rounded ? rounded : alignment);
    if (!p) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

namespace {

// How a case must end.
enum class expect {
    // The same GIF as with nothing refused.
    same_gif,
    // vorlo_start() gives VORLO_START_NO_THREAD.
    no_worker,
    // Failed with "oom" once the call failed, or done with the same GIF
    // when the count was never reached or FFmpeg got over the failure.
    oom,
    // Failed with "internal error" once the call failed; done with the same
    // GIF when the count was never reached.
    internal_error,
};

struct refusal_case {
    const char* name;
    refused kind;
    int count;
    int64_t budget;
    expect end;
};

// The plan every case runs with, so that the threads come in one order:
// on one pass the worker (1), the reader (2), two mapping lanes (3, 4) and
// three encoders (5 to 7); read twice, the reader twice (2, 3) and the
// lanes after (4 to 8). FFmpeg starts its decoder's three threads first,
// then six for each filter graph (its own slice threads and its scaler's):
// read twice, the graphs of one pass and of the first read (4 to 15), and
// the second read's decoder after them (16 to 18).
vorlo::plan_settings case_plan(int64_t budget) {
    vorlo::plan_settings settings = path_budget(budget);
    settings.threads = 4;
    settings.decoder_threads = 3;
    settings.mapping_lanes = 2;
    settings.encoding_lanes = 3;
    return settings;
}

const request CLIP{"H.264 with B-frames", "bframes.mp4", 0, 3000, 160, 10};

struct ending {
    int start_rc = -1;
    int state = -1;
    std::string result;
    std::vector<uint8_t> bytes;
    std::vector<std::string> left;
};

ending convert_once(const std::string& dir, int64_t budget) {
    ending e;
    vorlo::plan_scope plan(case_plan(budget));
    const std::string out = dir + "/out.gif";
    e.start_rc = vorlo_start(input_of(CLIP).c_str(), out.c_str(), CLIP.start_ms, CLIP.end_ms,
                             CLIP.width, CLIP.fps);
    if (e.start_rc >= 0) {
        e.state = vorlo_test::wait_for_end(e.start_rc);
        e.result = vorlo_result(e.start_rc);
        vorlo_free(e.start_rc);
    }
    e.bytes = file_bytes(out);
    e.left = list_dir(dir);
    return e;
}

void check_ending(const refusal_case& c, const ending& e, const std::vector<uint8_t>& reference) {
    bool fired = g_fired.load();
    switch (c.end) {
    case expect::no_worker:
        EXPECT_TRUE(fired);
        EXPECT_EQ(e.start_rc, VORLO_START_NO_THREAD);
        EXPECT_TRUE(e.left.empty()) << e.left.size() << " files left";
        return;
    case expect::same_gif:
        EXPECT_TRUE(fired) << "the count was never reached";
        break;
    case expect::internal_error:
        if (fired) {
            ASSERT_GE(e.start_rc, 0);
            EXPECT_EQ(e.state, VORLO_STATE_FAILED) << e.result;
            EXPECT_NE(e.result.find("\"error\":\"internal error\""), std::string::npos) << e.result;
            EXPECT_TRUE(e.left.empty()) << e.left.size() << " files left";
            return;
        }
        break;
    case expect::oom:
        // FFmpeg gets over some failed allocations of its own (a filter's
        // picture pool, say); the job then gives the whole GIF.
        if (fired && e.state != VORLO_STATE_DONE) {
            ASSERT_GE(e.start_rc, 0);
            EXPECT_EQ(e.state, VORLO_STATE_FAILED) << e.result;
            EXPECT_NE(e.result.find("\"error\":\"oom\""), std::string::npos) << e.result;
            EXPECT_TRUE(e.left.empty()) << e.left.size() << " files left";
            return;
        }
        break;
    }
    ASSERT_GE(e.start_rc, 0);
    EXPECT_EQ(e.state, VORLO_STATE_DONE) << e.result;
    EXPECT_TRUE(e.bytes == reference)
        << e.bytes.size() << " bytes, " << reference.size() << " with nothing refused";
    EXPECT_EQ(e.left.size(), 1u) << "files besides the GIF";
}

TEST(Refusals, ThreadsAndMemoryTheSystemRefuses) {
    t_host = true;
    const refusal_case cases[] = {
        {"the worker's thread", refused::library_thread, 1, ONE_PASS, expect::no_worker},
        {"the reader's thread", refused::library_thread, 2, ONE_PASS, expect::same_gif},
        {"the first mapping lane", refused::library_thread, 3, ONE_PASS, expect::same_gif},
        {"the second mapping lane", refused::library_thread, 4, ONE_PASS, expect::same_gif},
        {"the first encoder's thread", refused::library_thread, 5, ONE_PASS, expect::same_gif},
        {"the second encoder's thread", refused::library_thread, 6, ONE_PASS, expect::same_gif},
        {"the third encoder's thread", refused::library_thread, 7, ONE_PASS, expect::same_gif},
        {"the second read's reader", refused::library_thread, 3, TWO_PASSES, expect::same_gif},
        {"a mapping lane, read twice", refused::library_thread, 5, TWO_PASSES, expect::same_gif},
        {"the decoder's first thread", refused::ffmpeg_thread, 1, ONE_PASS, expect::same_gif},
        {"the decoder's last thread", refused::ffmpeg_thread, 3, ONE_PASS, expect::same_gif},
        {"the filter graph's first thread", refused::ffmpeg_thread, 4, ONE_PASS, expect::same_gif},
        {"a filter thread, read twice", refused::ffmpeg_thread, 7, TWO_PASSES, expect::same_gif},
#if LIBAVFILTER_VERSION_MAJOR >= 8
        // FFmpeg 4's scaler starts no threads of its own, so fewer come
        // before the second pass's decoder there.
        {"the second read's decoder", refused::ffmpeg_thread, 16, TWO_PASSES, expect::same_gif},
#endif
        {"operator new, 1st", refused::new_off_host, 1, ONE_PASS, expect::oom},
        {"operator new, 2nd", refused::new_off_host, 2, ONE_PASS, expect::oom},
        {"operator new, 5th", refused::new_off_host, 5, ONE_PASS, expect::oom},
        {"operator new, 20th", refused::new_off_host, 20, ONE_PASS, expect::oom},
        {"operator new, 60th", refused::new_off_host, 60, ONE_PASS, expect::oom},
        {"operator new, 3rd, read twice", refused::new_off_host, 3, TWO_PASSES, expect::oom},
        {"operator new, 40th, read twice", refused::new_off_host, 40, TWO_PASSES, expect::oom},
        {"another exception, 1st", refused::new_throws_other, 1, ONE_PASS, expect::internal_error},
        {"another exception, 15th", refused::new_throws_other, 15, ONE_PASS,
         expect::internal_error},
        {"another exception, 30th, read twice", refused::new_throws_other, 30, TWO_PASSES,
         expect::internal_error},
        {"a large av_malloc, 1st", refused::large_av_malloc, 1, ONE_PASS, expect::oom},
        {"a large av_malloc, 10th", refused::large_av_malloc, 10, ONE_PASS, expect::oom},
        {"a large av_malloc, 40th", refused::large_av_malloc, 40, ONE_PASS, expect::oom},
        {"a large av_malloc, 150th", refused::large_av_malloc, 150, ONE_PASS, expect::oom},
        {"a large av_malloc, 30th, read twice", refused::large_av_malloc, 30, TWO_PASSES,
         expect::oom},
    };
    scratch_dir dir;
    std::vector<uint8_t> reference[2];
    for (int64_t budget : {ONE_PASS, TWO_PASSES}) {
        ending e = convert_once(dir.path(), budget);
        ASSERT_EQ(e.state, VORLO_STATE_DONE) << e.result;
        reference[budget == ONE_PASS ? 0 : 1] = e.bytes;
        std::remove((dir.path() + "/out.gif").c_str());
    }
    for (const refusal_case& c : cases) {
        vorlo_test::run_case(c.name, std::chrono::seconds(120), [&] {
            SCOPED_TRACE(c.name);
            g_countdown.store(c.count);
            g_refused.store(c.kind);
            ending e = convert_once(dir.path(), c.budget);
            g_refused.store(refused::nothing);
            check_ending(c, e, reference[c.budget == ONE_PASS ? 0 : 1]);
        });
        std::remove((dir.path() + "/out.gif").c_str());
    }
}

// With every thread after the worker refused, the reader and the mapping
// and encoding run on the worker's thread, and a free at any moment still
// ends the job within the bound a free has with the threads running.
TEST(Refusals, AFreeStaysQuickWithTheStagesOnTheWorkersThread) {
    t_host = true;
    struct free_case {
        const char* name;
        int64_t budget;
        int64_t end_ms;
        int width, fps;
    };
    const free_case cases[] = {
        {"one pass", ONE_PASS, 20000, 480, 15},
        {"two reads", TWO_PASSES, 10000, 1280, 30},
    };
    unsigned seed = static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count() & 0xffffffu);
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    scratch_dir dir;
    const std::string out = dir.path() + "/out.gif";
    for (const free_case& c : cases) {
        for (int round = 0; round < 3; ++round) {
            int wait_ms = std::uniform_int_distribution<int>(50, 1500)(rng);
            std::string name = std::string(c.name) + " after " + std::to_string(wait_ms) + " ms";
            vorlo_test::run_case(name, std::chrono::seconds(120), [&] {
                SCOPED_TRACE(name);
                vorlo::plan_scope plan(path_budget(c.budget));
                g_keep_failing.store(true);
                g_countdown.store(2);
                g_refused.store(refused::library_thread);
                vorlo_test::job j(fixture("slow.mkv"), out, 0, c.end_ms, c.width, c.fps);
                ASSERT_GE(j.id(), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
                std::string at = vorlo_progress(j.id());
                auto t0 = std::chrono::steady_clock::now();
                j.release();
                double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
                std::printf("%-10s after %4d ms: free took %6.1f ms at %s\n", c.name, wait_ms, ms,
                            at.c_str());
                EXPECT_TRUE(g_fired.load()) << "no thread was refused";
                // As in the threaded suite's bound: a second means a stage
                // went on after the cancel.
                EXPECT_LT(ms, 1000.0);
                std::vector<std::string> left = list_dir(dir.path());
                EXPECT_TRUE(left.empty() ||
                            (left.size() == 1 && at.find("\"state\":3") != std::string::npos))
                    << left.size() << " files left";
            });
            std::remove(out.c_str());
        }
    }
}

} // namespace
