// Private to the library: the top of every exported call. The host calls
// through a C interface, which no exception may cross: one that reaches
// the top of a call gives the call's own answer for a failure instead.
#ifndef VORLO_EXPORTED_CALL_H
#define VORLO_EXPORTED_CALL_H

namespace vorlo {

// `body()`, or `on_exception` when an exception leaves it.
template <typename Result, typename Body>
Result exported_call(Result on_exception, Body body) noexcept {
    try {
        return body();
    } catch (...) {
        return on_exception;
    }
}

// `body()`, which returns nothing; an exception that leaves it is dropped.
template <typename Body> void exported_call(Body body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

} // namespace vorlo

#endif
