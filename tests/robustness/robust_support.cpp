/*
 * Lets a test measure its own process, run code in a forked child, and prepare files and random
 * input. A child reports over a pipe: the parent collects text until the pipe closes or time runs
 * out, and only then reaps the child and turns its wait status into an outcome. The process
 * figures come from Linux's /proc/self. The file writers throw when a stream fails, whereas
 * reading a file or an environment count falls back to an empty or default value.
 */
#include "robust_support.h"

#include "vorlo.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace robust {

namespace {

int count_entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
            // Adds 1 for a name that does not start with a dot, which leaves out "." and "..".
            n += e->d_name[0] != '.';
        }
        closedir(d);
    }
    return n;
}

long resident_kib() {
    long pages_total = 0, pages_resident = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages_total >> pages_resident;
    // statm counts in pages: with 4096-byte pages, 2500 resident pages are 10000 KiB.
    return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // A write cut short by a signal is tried again; on another error the rest of the message
        // is dropped.
        if (n <= 0 && errno != EINTR) {
            return;
        }
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

// Reads the child's message until it closes the pipe or the time is up.
bool read_message(int fd, std::chrono::steady_clock::time_point deadline, std::string* out) {
    char buf[4096];
    for (;;) {
        // The time left is worked out anew on each round, so a child that keeps sending small
        // pieces cannot stretch the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the time ran out. What was read before stays in `out` for the caller.
        if (ready <= 0) {
            return false;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            return true;
        }
        out->append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace

namespace {

// A thread can stay listed in /proc/self/task for a moment after
// pthread_join has returned; read until the count holds still.
int settled_thread_count() {
    // Takes a new count every 10 ms until two in a row agree. After 100 rounds, about a second, it
    // returns the latest count even if it is still changing.
    int n = count_entries("/proc/self/task");
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int again = count_entries("/proc/self/task");
        if (again == n) {
            break;
        }
        n = again;
    }
    return n;
}

} // namespace

process_usage measure_process() {
    process_usage u;
    // The directory listing itself holds one descriptor while it runs.
    u.fds = count_entries("/proc/self/fd") - 1;
    u.threads = settled_thread_count();
    u.rss_kib = resident_kib();
    return u;
}

child_outcome run_in_child(const std::function<int(std::string& message)>& body,
                           std::chrono::seconds limit) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string message;
        int code = body(message);
        write_all(pipe_fds[1], message);
        close(pipe_fds[1]);
        // Skips the test process's exit handlers and gtest's output.
        _exit(code);
    }
    // The parent's copy of the write end must go before reading, or the pipe would never report
    // its end, even after the child has exited.
    close(pipe_fds[1]);
    child_outcome out;
    bool in_time =
        read_message(pipe_fds[0], std::chrono::steady_clock::now() + limit, &out.message);
    close(pipe_fds[0]);
    if (!in_time) {
        // After the kill the waitpid below can finish, and it also keeps the child from staying
        // behind as a zombie.
        kill(pid, SIGKILL);
        out.message += " [killed: no answer within " + std::to_string(limit.count()) + " s]";
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that ran out of time keeps code -1, even if it managed to exit just before the kill.
    // A child that crashes closes the pipe by dying, so it is in time but gets the signal note
    // instead of a code.
    if (in_time && WIFEXITED(status)) {
        out.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.message += " [signal " + std::to_string(WTERMSIG(status)) + "]";
    }
    return out;
}

void copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    // Streaming a buffer that yields no characters sets failbit on `out`, so an empty source
    // throws as well.
    out << in.rdbuf();
    if (!in || !out) {
        throw std::runtime_error("cannot copy " + from + " to " + to);
    }
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    if (!f) {
        throw std::runtime_error("cannot write " + path);
    }
}

long env_count(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) {
        return fallback;
    }
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // The whole text must be a positive number: "12x", "0" and "-5" all give the fallback.
    return *end == '\0' && n > 0 ? n : fallback;
}

std::mt19937_64 seeded_rng(const char* who) {
    auto seed = static_cast<std::uint64_t>(env_count("VORLO_TEST_SEED", 0));
    // Zero stands for "not set", so VORLO_TEST_SEED=0 also takes the clock. The modulo keeps the
    // printed seed to at most ten digits.
    if (seed == 0) {
        seed = static_cast<std::uint64_t>(
                   std::chrono::steady_clock::now().time_since_epoch().count()) %
               1000000007u;
    }
    std::printf("%s: seed %llu (repeat with VORLO_TEST_SEED=%llu)\n", who,
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    return std::mt19937_64(seed);
}

int wait_for_end(int id, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int state = vorlo_status(id);
    // A negative status ends the wait at once, as it is not a state that can still progress.
    while (state >= 0 && state < VORLO_STATE_DONE && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state = vorlo_status(id);
    }
    return state;
}

std::string error_of(int id) {
    std::string text = vorlo_result(id);
    // The last argument turns parse exceptions off. Text that is not JSON becomes a discarded
    // value, fails is_object, and is returned as it stands.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_object() && doc.contains("error") && doc["error"].is_string()) {
        return doc["error"].get<std::string>();
    }
    return text;
}

} // namespace robust
