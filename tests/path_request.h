// A conversion request for tests that run it on either path, and the scope
// that chooses the path: one pass, or the segment read twice.
#ifndef VORLO_TEST_PATH_REQUEST_H
#define VORLO_TEST_PATH_REQUEST_H

#include "media_check.h"
#include "worker.h"

#include <cstdint>
#include <limits>
#include <string>

// Sets the one-pass budget for one scope; every job started meanwhile
// takes the path it chooses.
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

inline std::string input_of(const request& c) {
    return c.fixture[0] == '/' ? std::string(c.fixture) : fixture(c.fixture);
}

#endif
