// Helpers for the robustness tests: what a process holds, forked children
// that change their own limits or identity, file copies and seeded
// randomness.
#ifndef VORLO_TEST_ROBUST_SUPPORT_H
#define VORLO_TEST_ROBUST_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

namespace robust {

// Open descriptors, threads and resident memory of this process, read from
// /proc/self.
struct process_usage {
    int fds = 0;
    int threads = 0;
    long rss_kib = 0;
};
process_usage measure_process();

// How a forked child ended. `code` is its exit status, or -1 when it was
// killed (by a signal, or by us at the time limit); `message` is what it
// wrote to describe the outcome.
struct child_outcome {
    int code = -1;
    std::string message;
};

// Exit statuses a child body returns.
constexpr int CHILD_PASS = 0;
constexpr int CHILD_FAIL = 1;
constexpr int CHILD_SKIP = 77;

// Runs `body` in a forked child, which may change its limits, signals or
// user without touching the test process. The body fills in `message` and
// returns one of the CHILD_ codes.
child_outcome run_in_child(const std::function<int(std::string& message)>& body,
                           std::chrono::seconds limit = std::chrono::seconds(120));

void copy_file(const std::string& from, const std::string& to);
std::string read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::string& bytes);

// A count from the environment, or `fallback` when unset or not a number.
long env_count(const char* name, long fallback);

// A generator seeded from VORLO_TEST_SEED, or from the clock; the seed is
// printed so that a failing run can be repeated.
std::mt19937_64 seeded_rng(const char* who);

// Polls until the job ends or `limit` passes; returns the last state.
int wait_for_end(int id, std::chrono::milliseconds limit);

// The "error" member of a failed job's result, or the whole result text.
std::string error_of(int id);

} // namespace robust

#endif
