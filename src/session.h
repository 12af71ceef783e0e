// Private to the library: the table of job slots. Each of its two slots
// holds one session: the record of the job that holds the slot from
// vorlo_start to vorlo_free, shared by the calls and the job's worker
// thread.
#ifndef VORLO_SESSION_H
#define VORLO_SESSION_H

#include "vorlo.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <pthread.h>

namespace vorlo {

// The limits the header promises, taken from its macros so that they are
// stated once.
constexpr int MAX_SESSIONS = VORLO_MAX_JOBS;
constexpr std::size_t MAX_PATH_BYTES = VORLO_MAX_PATH_BYTES;
// Room for the longest path accepted and its NUL, with one byte to spare.
constexpr std::size_t PATH_BUFFER_BYTES = MAX_PATH_BYTES + 2;
constexpr int64_t MAX_SEGMENT_MS = VORLO_MAX_SEGMENT_MS;
constexpr int DEFAULT_WIDTH = VORLO_DEFAULT_WIDTH;
constexpr int MIN_WIDTH = VORLO_MIN_WIDTH;
constexpr int MAX_WIDTH = VORLO_MAX_WIDTH;
constexpr int DEFAULT_FPS = VORLO_DEFAULT_FPS;
constexpr int MAX_FPS = VORLO_MAX_FPS;
// The result report with the longest path, each of its bytes escaped at
// six (\u00XX), and the template's keys and numbers around it.
constexpr std::size_t RESULT_JSON_BYTES = 6 * MAX_PATH_BYTES + 256;

enum job_state : int32_t {
    STATE_PENDING = 0,
    STATE_RUNNING = 2,
    STATE_DONE = 3,
    STATE_CANCELLED = 4,
    STATE_FAILED = 5,
};

enum job_phase : int32_t {
    PHASE_DECODE = 0,
    PHASE_ENCODE = 1,
};

struct session;
class local_input;

// Owned by its slot from thread creation until join.
struct worker_launch {
    pthread_t thread;
    void (*entry)(session*);
    session* arg;
};

// Values of session::in_use. A slot being filled by vorlo_start() is taken
// but not yet visible: the calls treat it as free, and no other start can
// take it.
constexpr int32_t SLOT_FREE = 0;
constexpr int32_t SLOT_IN_USE = 1;
constexpr int32_t SLOT_FILLING = 2;

// One slot's session. The calls write the request before the worker starts; from
// then on the worker alone writes the counters, the error text and state.
// Scalars shared with the worker are atomic; the worker publishes error and
// final counters before a release store of a terminal state. The record has
// no destructor, so a process may exit while a job runs.
struct session {
    std::atomic<int32_t> in_use;
    std::atomic<int32_t> state;
    std::atomic<int32_t> cancel;
    char in_path[PATH_BUFFER_BYTES];
    char out_path[PATH_BUFFER_BYTES];
    int64_t start_ms;
    int64_t end_ms;
    int32_t width;
    int32_t fps;
    std::atomic<int64_t> processed_ms;
    int64_t total_ms;
    std::atomic<int64_t> frames;
    std::atomic<int32_t> phase;
    std::atomic<int32_t> out_width;
    std::atomic<int32_t> out_height;
    std::atomic<int64_t> out_size_bytes;
    std::atomic<int64_t> elapsed_ms;
    char error[256];
    char progress_json[512];
    char result_json[RESULT_JSON_BYTES];
    // Taken by exchange, so that of two racing vorlo_free() calls only one
    // joins the thread.
    std::atomic<worker_launch*> worker;
    // What vorlo_start() opened, when `opened_at_start`: the input, and for a regular
    // or missing output its directory and its name there, or for a
    // descriptor's file that file (both -1 for a direct output, written
    // through out_path). The slot owns the
    // descriptors; vorlo_free() closes them once the worker has stopped. A
    // record filled otherwise (as tests do) leaves `opened_at_start` 0 and the
    // worker opens the paths.
    int32_t opened_at_start;
    int in_fd;
    int out_dir_fd;
    int out_held_fd;
    char out_name[NAME_MAX + 1];
    // Why the output's place could not be found (a missing directory, say),
    // as an AVERROR code, which fails the job at once; 0 when it was.
    int32_t out_place_error;
    // The input as vorlo_start() opened and probed it, which the worker
    // takes and reads on rather than probe it again (tens of ms for 4K
    // H.264); null when the worker opens its own.
    local_input* probed_input;
    // Whether vorlo_start() found the input's timestamps jumping, when it
    // read all its packets to measure its length (JUMPS_UNKNOWN when it did
    // not), and the size and last change of the file before that read: a
    // worker that finds the file as it was knows without reading it again
    // whether to reach the segment by a timestamp seek.
    int32_t in_jumps;
    int64_t in_size_bytes;
    int64_t in_changed_ns;
};

extern session g_sessions[MAX_SESSIONS];

// The slot of a job id, or null when the id is out of range or its slot is
// free.
session* slot_in_use(int32_t id);

} // namespace vorlo

#endif
