// A conversion request for tests that run it on either path, and the plan
// that chooses the path: one pass, or the segment read twice.
#ifndef VORLO_TEST_PATH_REQUEST_H
#define VORLO_TEST_PATH_REQUEST_H

#include "media_check.h"
#include "thread_plan.h"

#include <cstdint>
#include <limits>
#include <string>

// The plan that takes one path for every job started while its scope
// lasts: one pass, or the segment read twice.
inline vorlo::plan_settings path_budget(int64_t bytes) {
    vorlo::plan_settings settings;
    settings.one_pass_budget_bytes = bytes;
    return settings;
}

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
