// How a stage ends when an exception reaches the top of its thread.
#include "stage_outcome.h"

#include <new>

namespace vorlo {

outcome exception_outcome() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return failed("oom");
    } catch (...) {
        return failed("internal error");
    }
}

} // namespace vorlo
