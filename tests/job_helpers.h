// Small helpers for tests that drive jobs through the public calls.
#ifndef VORLO_TEST_JOB_HELPERS_H
#define VORLO_TEST_JOB_HELPERS_H

#include "vorlo.h"

#include <chrono>
#include <string>
#include <thread>

namespace vorlo_test {

// Polls until the job has ended (state 3, 4 or 5) and returns that state,
// or returns the last state seen when `limit` passes.
inline int wait_for_end(int id, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int state = vorlo_status(id);
    while (state >= 0 && state < VORLO_STATE_DONE && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state = vorlo_status(id);
    }
    return state;
}

// Polls until `ready` holds for the job's progress text or the job ends.
template <class Pred>
bool wait_until(int id, Pred ready, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int state = vorlo_status(id);
        if (ready(std::string(vorlo_progress(id)))) {
            return true;
        }
        if (state >= VORLO_STATE_DONE || state < 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Starts a job and frees it when the scope ends, so a failing assertion
// never leaves a slot taken for the next test.
class job {
  public:
    job(const std::string& in, const std::string& out, int64_t start_ms = 0, int64_t end_ms = -1,
        int width = 0, int fps = 0)
        : id_(vorlo_start(in.c_str(), out.c_str(), start_ms, end_ms, width, fps)) {}
    ~job() { release(); }
    job(const job&) = delete;
    job& operator=(const job&) = delete;
    int id() const { return id_; }
    int wait() const { return wait_for_end(id_); }
    void release() {
        if (id_ >= 0) {
            vorlo_free(id_);
            id_ = -1;
        }
    }

  private:
    int id_;
};

} // namespace vorlo_test

#endif
