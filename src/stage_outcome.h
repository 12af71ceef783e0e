// Private to the library: how a stage of a job ends.
#ifndef VORLO_STAGE_OUTCOME_H
#define VORLO_STAGE_OUTCOME_H

#include "reports.h"

#include <atomic>
#include <cstdint>

namespace vorlo {

enum class ending { none, done, cancelled, failed };

// `none` lets the job go on; `failed` carries the job's error phrase.
struct outcome {
    ending how = ending::none;
    const char* phrase = "";

    bool goes_on() const { return how == ending::none; }
};

constexpr outcome proceed{};
constexpr outcome cancelled{ending::cancelled, ""};
constexpr outcome failed(const char* phrase) {
    return {ending::failed, phrase};
}

// A step that failed with `averror`: the resource that ran out, where the
// code says one did ("too many open files", "oom"), else `phrase`.
inline outcome failed_at(int averror, const char* phrase) {
    const char* cause = resource_failure(averror);
    return failed(cause ? cause : phrase);
}

// The ending of a stage that an exception left, to be called inside a
// catch block: memory that ran out is "oom", anything else "internal
// error". A thread the library starts catches at its top and ends its work
// with this, so that no exception ends the host.
outcome exception_outcome() noexcept;

// The job's cancel request, as the stages read it: a stage may stop at it
// but never sets it; vorlo_cancel() and vorlo_free() do.
using cancel_flag = std::atomic<int32_t>;

inline bool cancel_requested(const cancel_flag& cancel) {
    return cancel.load(std::memory_order_relaxed) != 0;
}

} // namespace vorlo

#endif
