// Private to the library: the conversion worker, the body of a job's
// thread.
#ifndef VORLO_WORKER_H
#define VORLO_WORKER_H

#include "session.h"

#include <atomic>
#include <cstdint>

namespace vorlo {

// Bytes of scaled frames a job may hold while it waits for the palette;
// a segment that would hold more is read twice instead. Private to the
// library; tests lower it to take the two-pass path on small clips.
extern std::atomic<int64_t> g_one_pass_budget_bytes;

// Body of a job's thread: converts the session's request and ends in state
// 3, 4 or 5 with every media object released.
void gif_thread(session* s);

} // namespace vorlo

#endif
