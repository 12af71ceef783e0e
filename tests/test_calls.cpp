// The calls as careless hosts make them: from several threads at once,
// across fork(), two jobs on one output, and probes of files that never
// send anything. Each case runs in a child process with a time bound.
#include "child_case.h"
#include "job_helpers.h"
#include "media_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// A child forked while a job runs may start threads of its own, which
// ThreadSanitizer otherwise refuses.
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool UNDER_TSAN = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool UNDER_TSAN = true;
#else
constexpr bool UNDER_TSAN = false;
#endif
#else
constexpr bool UNDER_TSAN = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ASAN = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool UNDER_ASAN = true;
#else
constexpr bool UNDER_ASAN = false;
#endif
#else
constexpr bool UNDER_ASAN = false;
#endif

// A child forked while a job runs holds copies of the parent job's memory
// that nothing in it points to any more; LeakSanitizer would report them
// when it exits.
bool g_forked_host_child = false;

} // namespace

extern "C" int __lsan_is_turned_off() {
    return g_forked_host_child ? 1 : 0;
}

namespace {

using namespace std::chrono_literals;
using vorlo_test::run_case;
using clock_type = std::chrono::steady_clock;

int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

// Waits up to a second for the process to be back to `threads` threads:
// a joined thread may take a moment to leave the count.
bool back_to(int threads) {
    auto deadline = clock_type::now() + 1s;
    while (thread_count() != threads && clock_type::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return thread_count() == threads;
}

// Runs `calls` on one thread each, released together.
void at_once(const std::vector<std::function<void()>>& calls) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const auto& call : calls) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (!go.load()) {
            }
            call();
        });
    }
    while (ready.load() < static_cast<int>(calls.size())) {
    }
    go.store(true);
    for (auto& t : threads) {
        t.join();
    }
}

bool running(const std::string& progress) {
    return progress.find("\"processed_ms\":0,") == std::string::npos;
}

// Three starts at once with both slots free: one gets each slot and the
// third is refused; every round's workers are joined by the frees.
// One job started and freed, so that threads a runtime starts once (a
// sanitizer's) are there before threads are counted.
void warm_up(const std::string& dir) {
    vorlo_test::job j(fixture("pattern.mkv"), dir + "/warm.gif", 0, 200, 64, 5);
    j.wait();
}

void starts_at_once(const std::string& dir) {
    warm_up(dir);
    const int threads = thread_count();
    int got[3] = {0, 0, 0}; // ids 0, 1 and refusals
    for (int round = 0; round < 200; ++round) {
        int32_t ids[3] = {-9, -9, -9};
        std::vector<std::function<void()>> calls;
        for (int k = 0; k < 3; ++k) {
            calls.push_back([&, k] {
                std::string out = dir + "/" + std::to_string(k) + ".gif";
                ids[k] = vorlo_start(fixture("pattern.mkv").c_str(), out.c_str(), 0, 200, 64, 5);
            });
        }
        at_once(calls);
        for (int32_t id : ids) {
            got[0] += id == 0;
            got[1] += id == 1;
            got[2] += id == VORLO_START_BUSY;
        }
        std::sort(ids, ids + 3);
        ASSERT_EQ(ids[0], VORLO_START_BUSY) << "round " << round;
        ASSERT_EQ(ids[1], 0) << "round " << round;
        ASSERT_EQ(ids[2], 1) << "round " << round;
        vorlo_free(0);
        vorlo_free(1);
    }
    EXPECT_EQ(got[0], 200);
    EXPECT_EQ(got[1], 200);
    EXPECT_EQ(got[2], 200);
    EXPECT_TRUE(back_to(threads)) << thread_count() << " threads, " << threads << " before";
}

// Two frees of one running job at once: both return, the slot is free
// once, and the next start gets it again.
void frees_at_once(const std::string& dir) {
    warm_up(dir);
    const int threads = thread_count();
    for (int round = 0; round < 50; ++round) {
        int32_t id =
            vorlo_start(fixture("slow.mkv").c_str(), (dir + "/a.gif").c_str(), 0, 20000, 320, 10);
        ASSERT_EQ(id, 0);
        at_once({[&] { vorlo_free(id); }, [&] { vorlo_free(id); }});
        // Whichever free took the worker has joined it and released the
        // slot by the time both have returned.
        EXPECT_EQ(vorlo_status(id), VORLO_STATE_INVALID) << "round " << round;
    }
    EXPECT_TRUE(back_to(threads)) << thread_count() << " threads, " << threads << " before";
    EXPECT_FALSE(file_exists(dir + "/a.gif"));
}

// Two threads probing different files at once each read their own report.
void probes_at_once(const std::string&) {
    const std::string files[2] = {fixture("av.mkv"), fixture("pattern.mp4")};
    const std::string alone[2] = {vorlo_probe(files[0].c_str()), vorlo_probe(files[1].c_str())};
    ASSERT_NE(alone[0], alone[1]);
    int wrong[2] = {0, 0};
    std::vector<std::function<void()>> calls;
    for (int k = 0; k < 2; ++k) {
        calls.push_back([&, k] {
            for (int round = 0; round < 200; ++round) {
                const char* text = vorlo_probe(files[k].c_str());
                // Read a moment later, when the other thread's probe has
                // had time to write over a shared text.
                std::this_thread::sleep_for(50us);
                wrong[k] += alone[k] != text;
            }
        });
    }
    at_once(calls);
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
}

TEST(Calls, RacingCallsAreHarmless) {
    const struct {
        const char* name;
        void (*body)(const std::string& dir);
    } cases[] = {
        {"three starts at once, 200 rounds", starts_at_once},
        {"two frees of one job at once, 50 rounds", frees_at_once},
        {"two probes at once, 200 each", probes_at_once},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        run_case(c.name, 120s, [&] { c.body(dir.path()); });
    }
}

// What the child of a host that forks while a job runs does.
enum class in_forked_child { exits_at_once, uses_both_slots };

void forked_child(in_forked_child what, int32_t parent_id, const std::string& dir) {
    g_forked_host_child = true;
    if (vorlo_status(parent_id) != VORLO_STATE_INVALID ||
        std::strcmp(vorlo_progress(parent_id), "{\"error\":\"bad id\"}") != 0) {
        _exit(10);
    }
    if (UNDER_TSAN || UNDER_ASAN) {
        // ThreadSanitizer's runtime does not survive the fork of a process
        // with threads: it still counts the parent's threads, refuses a new
        // one that reuses their id, and may hang in exit(). AddressSanitizer's
        // allocator, forked while the decoder's threads allocate, can leave a
        // child whose new jobs never end. Their part here is the parent's
        // side of the fork; the plain build runs the child's jobs.
        vorlo_free(parent_id);
        _exit(vorlo_status(parent_id) == VORLO_STATE_INVALID ? 0 : 13);
    }
    if (what == in_forked_child::uses_both_slots) {
        vorlo_free(parent_id); // not the child's: does nothing
        int32_t a = vorlo_start(fixture("pattern.mkv").c_str(), (dir + "/child0.gif").c_str(), 0,
                                500, 64, 5);
        int32_t b = vorlo_start(fixture("pattern.mkv").c_str(), (dir + "/child1.gif").c_str(), 0,
                                500, 64, 5);
        if (a != 0 || b != 1) {
            _exit(11);
        }
        if (vorlo_test::wait_for_end(a, 30s) != VORLO_STATE_DONE ||
            vorlo_test::wait_for_end(b, 30s) != VORLO_STATE_DONE) {
            _exit(12);
        }
        vorlo_free(a);
        vorlo_free(b);
    }
    // exit() runs the library's unload handler, which must not wait for
    // the parent's worker.
    std::exit(0);
}

void fork_while_running(in_forked_child what, const std::string& dir) {
    const std::string out = dir + "/parent.gif";
    int32_t id = vorlo_start(fixture("slow.mkv").c_str(), out.c_str(), 0, 3000, 320, 10);
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(vorlo_test::wait_until(id, running));
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        forked_child(what, id, dir);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    auto deadline = clock_type::now() + 40s;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && clock_type::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the forked child hung";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the forked child ended with status " << status;
    }
    // The parent's job went on regardless and its file is whole.
    EXPECT_EQ(vorlo_test::wait_for_end(id, 60s), VORLO_STATE_DONE) << vorlo_result(id);
    vorlo_free(id);
    gif_info gif = read_gif(out);
    EXPECT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.frames, 30);
    if (what == in_forked_child::uses_both_slots && !UNDER_TSAN && !UNDER_ASAN) {
        EXPECT_TRUE(read_gif(dir + "/child0.gif").ok);
        EXPECT_TRUE(read_gif(dir + "/child1.gif").ok);
    }
}

TEST(Calls, ForkWhileAJobRuns) {
    const struct {
        const char* name;
        in_forked_child what;
    } cases[] = {
        {"the child exits at once", in_forked_child::exits_at_once},
        {"the child uses both slots, then exits", in_forked_child::uses_both_slots},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        run_case(c.name, 120s, [&] { fork_while_running(c.what, dir.path()); });
    }
}

// How the second job's output is spelled.
enum class spelling { same, link, dot_dot, hard_link, other_name };

// While one job writes an output, a second start for the same file,
// however it is spelled, is refused and changes nothing; another name in
// the same directory is not; once the first has ended, the file is free.
void second_job_on(spelling how, bool exists, const std::string& dir) {
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    const std::string out = dir + "/a.gif";
    if (exists) {
        std::ofstream(out) << "older";
    }
    std::string second = out;
    switch (how) {
    case spelling::same:
        break;
    case spelling::link:
        second = dir + "/link.gif";
        ASSERT_EQ(symlink("a.gif", second.c_str()), 0);
        break;
    case spelling::dot_dot:
        second = dir + "/sub/../a.gif";
        break;
    case spelling::hard_link:
        second = dir + "/sub/same.gif";
        ASSERT_EQ(link(out.c_str(), second.c_str()), 0);
        break;
    case spelling::other_name:
        second = dir + "/b.gif";
        break;
    }
    int32_t first = vorlo_start(fixture("slow.mkv").c_str(), out.c_str(), 0, 20000, 320, 10);
    ASSERT_EQ(first, 0);
    int32_t rc = vorlo_start(fixture("pattern.mkv").c_str(), second.c_str(), 0, 500, 64, 5);
    if (how == spelling::other_name) {
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(vorlo_test::wait_for_end(rc, 30s), VORLO_STATE_DONE);
        vorlo_free(rc);
    } else {
        EXPECT_EQ(rc, VORLO_START_OUTPUT_BUSY);
        EXPECT_EQ(vorlo_status(1), VORLO_STATE_INVALID) << "the refused start took a slot";
    }
    EXPECT_LT(vorlo_status(first), VORLO_STATE_DONE);
    vorlo_cancel(first);
    EXPECT_EQ(vorlo_test::wait_for_end(first, 10s), VORLO_STATE_CANCELLED);
    // Ended, though not yet freed: it writes nothing any more.
    rc = vorlo_start(fixture("pattern.mkv").c_str(), second.c_str(), 0, 500, 64, 5);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(vorlo_test::wait_for_end(rc, 30s), VORLO_STATE_DONE) << vorlo_result(rc);
    vorlo_free(rc);
    vorlo_free(first);
    EXPECT_TRUE(read_gif(second).ok);
}

TEST(Calls, TwoJobsNeverWriteOneFile) {
    const struct {
        const char* name;
        spelling how;
        bool exists;
    } cases[] = {
        {"same path, new file", spelling::same, false},
        {"same path, existing file", spelling::same, true},
        {"through a link", spelling::link, false},
        {"through a link to an existing file", spelling::link, true},
        {"spelled with ..", spelling::dot_dot, false},
        {"a hard link to the file", spelling::hard_link, true},
        {"another name in the same directory", spelling::other_name, false},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        run_case(c.name, 60s, [&] { second_job_on(c.how, c.exists, dir.path()); });
    }
}

// Files that may never send anything.
enum class silent { fifo, fifo_with_writer, socket, device };

void probe_while_job_runs(silent what, const std::string& dir) {
    std::string path = dir + "/in";
    int writer = -1;
    int sock = -1;
    switch (what) {
    case silent::fifo:
    case silent::fifo_with_writer:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        if (what == silent::fifo_with_writer) {
            int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            writer = open(path.c_str(), O_WRONLY);
            close(reader);
            ASSERT_GE(writer, 0);
        }
        break;
    case silent::socket: {
        sock = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(sock, 1), 0);
        break;
    }
    case silent::device:
        path = "/dev/zero";
        break;
    }
    vorlo_test::job j(fixture("slow.mkv"), dir + "/a.gif", 0, 20000, 320, 10);
    ASSERT_EQ(j.id(), 0);
    ASSERT_TRUE(vorlo_test::wait_until(j.id(), running));
    auto t0 = clock_type::now();
    std::string probe = vorlo_probe(path.c_str());
    auto took = clock_type::now() - t0;
    EXPECT_LT(took, 1s);
    EXPECT_EQ(probe, "{\"ok\":false,\"error\":\"not a regular file\"}");
    EXPECT_EQ(vorlo_status(j.id()), VORLO_STATE_RUNNING);
    if (writer >= 0) {
        close(writer);
    }
    if (sock >= 0) {
        close(sock);
    }
}

TEST(Calls, ProbeOfSilentFileReturnsAtOnce) {
    const struct {
        const char* name;
        silent what;
    } cases[] = {
        {"FIFO without a writer", silent::fifo},
        {"FIFO whose writer sends nothing", silent::fifo_with_writer},
        {"listening socket", silent::socket},
        {"character device", silent::device},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        run_case(c.name, 30s, [&] { probe_while_job_runs(c.what, dir.path()); });
    }
}

} // namespace
