// Private to the library: the conversion worker, the body of a job's
// thread.
#ifndef VORLO_WORKER_H
#define VORLO_WORKER_H

#include "session.h"

namespace vorlo {

// Body of a job's thread: converts the session's request and ends in state
// 3, 4 or 5 with every media object released. No exception leaves it.
void gif_thread(session* s);

} // namespace vorlo

#endif
