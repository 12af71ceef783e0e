// Runs one test case in a child process with a time bound, so that a case
// that hangs or crashes fails alone and the suite goes on.
#ifndef VORLO_TEST_CHILD_CASE_H
#define VORLO_TEST_CHILD_CASE_H

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vorlo_test {

// How a child case ended.
struct child_end {
    bool finished = false; // exited within the bound
    int status = -1;       // its exit status: 0 when no expectation failed
    long peak_rss_kb = 0;  // how far its peak resident memory rose above the fork
};

// This process's resident memory now, in KiB.
inline long resident_kib_now() {
    long pages_total = 0, pages_resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) {
            pages_resident = 0;
        }
        std::fclose(statm);
    }
    return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `body` in a child; the child exits 0 when none of its expectations
// failed, 1 otherwise, and is killed when `limit` passes.
template <class F> child_end in_child(std::chrono::milliseconds limit, F body) {
    std::fflush(stdout);
    std::fflush(stderr);
    child_end end;
    // The child starts with every page the parent holds (the suite's
    // earlier jobs make that larger); it tells how much that was.
    int forked[2];
    if (pipe(forked) != 0) {
        ADD_FAILURE() << "pipe failed";
        return end;
    }
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        close(forked[0]);
        close(forked[1]);
        return end;
    }
    if (pid == 0) {
        close(forked[0]);
        long forked_kib = resident_kib_now();
        if (write(forked[1], &forked_kib, sizeof forked_kib) != sizeof forked_kib) {
            _exit(1);
        }
        close(forked[1]);
        // The child inherits the parent's record of the test so far: only
        // failures added from here on are the case's.
        const testing::TestResult* result =
            testing::UnitTest::GetInstance()->current_test_info()->result();
        int before = result->total_part_count();
        body();
        std::fflush(stdout);
        bool failed = false;
        for (int i = before; i < result->total_part_count(); ++i) {
            failed = failed || result->GetTestPartResult(i).failed();
        }
        _exit(failed ? 1 : 0);
    }
    close(forked[1]);
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    struct rusage usage {};
    pid_t done = 0;
    while ((done = wait4(pid, &status, WNOHANG, &usage)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
        close(forked[0]);
        return end;
    }
    long forked_kib = 0;
    if (read(forked[0], &forked_kib, sizeof forked_kib) != sizeof forked_kib) {
        forked_kib = 0;
    }
    close(forked[0]);
    end.finished = WIFEXITED(status);
    end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    end.peak_rss_kb = usage.ru_maxrss - forked_kib;
    return end;
}

// Runs a case with `in_child` and fails the calling test, naming the case,
// when it hangs, crashes or fails.
template <class F>
child_end run_case(const std::string& name, std::chrono::milliseconds limit, F body) {
    child_end end = in_child(limit, body);
    EXPECT_TRUE(end.finished) << name << ": did not end within " << limit.count() << " ms (status "
                              << end.status << ")";
    EXPECT_EQ(end.status, 0) << name << ": failed in its child";
    return end;
}

} // namespace vorlo_test

#endif
