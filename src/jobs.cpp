// The job table and the four calls that start, query, stop and release a
// conversion job.
#include "decode_limits.h"
#include "exported_call.h"
#include "input_file.h"
#include "log_scope.h"
#include "output_claims.h"
#include "output_file.h"
#include "picture_shape.h"
#include "stage_outcome.h"
#include "timeline.h"
#include "video_stream.h"
#include "vorlo.h"
#include "worker.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vorlo {

session g_sessions[MAX_SESSIONS];

session* slot_in_use(int32_t id) {
    // Compared unsigned, so every negative id is out of range too.
    if (static_cast<uint32_t>(id) > MAX_SESSIONS - 1) {
        return nullptr;
    }
    session* s = &g_sessions[id];
    return s->in_use.load(std::memory_order_acquire) == SLOT_IN_USE ? s : nullptr;
}

namespace {

bool path_ok(const char* path) {
    return path && path[0] != '\0' && std::strlen(path) <= MAX_PATH_BYTES;
}

// What vorlo_start() opens before it returns, closed here unless handed
// to a slot.
struct start_files {
    int in_fd = -1;
    output_place out;
    int out_error = 0;

    ~start_files() {
        close_fd(&in_fd);
        close_output_place(&out);
    }
    start_files() = default;
    start_files(const start_files&) = delete;
    start_files& operator=(const start_files&) = delete;

    // Whether the output is the input, judged on what was opened: the
    // output's target in its directory, or for a direct output whatever
    // its path leads to.
    bool output_is_input(const char* out_path) const {
        struct stat in, target;
        if (fstat(in_fd, &in) != 0) {
            return false;
        }
        bool found = out.held_fd >= 0  ? fstat(out.held_fd, &target) == 0
                     : out.dir_fd >= 0 ? fstatat(out.dir_fd, out.name, &target, 0) == 0
                                       : stat(out_path, &target) == 0;
        return found && in.st_dev == target.st_dev && in.st_ino == target.st_ino;
    }
};

// Hands the files vorlo_start() opened to the slot, which owns them from here on.
void give_to_slot(start_files& files, session* s) {
    s->opened_at_start = 1;
    s->in_fd = files.in_fd;
    s->out_dir_fd = files.out.dir_fd;
    s->out_held_fd = files.out.held_fd;
    std::snprintf(s->out_name, sizeof s->out_name, "%s", files.out.name);
    s->out_place_error = files.out_error;
    files.in_fd = -1;
    files.out.dir_fd = -1;
    files.out.held_fd = -1;
}

// Closes what vorlo_start() opened for the slot's job.
void close_start_files(session* s) {
    if (s->opened_at_start) {
        close_fd(&s->in_fd);
        close_fd(&s->out_dir_fd);
        close_fd(&s->out_held_fd);
        s->opened_at_start = 0;
    }
}

int32_t normalised_width(int32_t width) {
    if (width <= 0) {
        return DEFAULT_WIDTH;
    }
    return width < MIN_WIDTH ? MIN_WIDTH : (width > MAX_WIDTH ? MAX_WIDTH : width);
}

int32_t normalised_fps(int32_t fps) {
    if (fps <= 0) {
        return DEFAULT_FPS;
    }
    return fps > MAX_FPS ? MAX_FPS : fps;
}

// Whether the GIF that `width` makes of the stream's pictures, as its
// header states them, fits the format and the library's limit.
bool gif_fits(AVFormatContext* ic, AVStream* st, const orientation& turn, int32_t width) {
    const AVCodecParameters* par = st->codecpar;
    picture_geometry picture{par->width, par->height, par->format,
                             display_aspect_of(ic, st, nullptr), stream_signal(par)};
    long long height = gif_height(picture, turn, width);
    return height <= MAX_GIF_HEIGHT && width * height <= MAX_GIF_PIXELS;
}

// Starts reading the input over from its first byte.
bool read_again(local_input& input, const char* in_path) {
    return input.restart(in_path) >= 0 && find_stream_info_within_limits(input.context()) >= 0;
}

// A segment that reaches the length the file states: one that starts at or
// past it, or runs to the end of the input or beyond.
bool reaches_stated_end(int64_t start_ms, int64_t end_ms, int64_t duration_ms) {
    return start_ms >= duration_ms || end_ms < 0 || end_ms > duration_ms;
}

// The length to clamp [start, end) to. A stated length is a hint where the
// file holds more (a recording whose Duration was written before it ended):
// where the segment reaches it, the video packets from the later of the
// start and the stated end are read, as far as the longest segment goes,
// and the length is where they end if that is later. Sets `*read` when
// that read packets.
int64_t length_for_segment(AVFormatContext* ic, int video, int64_t start_ms, int64_t end_ms,
                           int64_t duration_ms, bool* read) {
    // A length measured on the continuous timeline of a format whose
    // timestamps may jump is what the file holds, and a timestamp seek
    // there may land in another part of it.
    if (may_jump(ic) || !reaches_stated_end(start_ms, end_ms, duration_ms)) {
        return duration_ms;
    }
    *read = true;
    int64_t from_ms = start_ms > duration_ms ? start_ms : duration_ms;
    int64_t held_ms = video_end_from_ms(ic, video, from_ms, start_ms + MAX_SEGMENT_MS);
    return held_ms > duration_ms ? held_ms : duration_ms;
}

// Opens the input on the caller's thread, finds its length for the segment
// [start, end) and checks the size of its pictures and of the GIF. Only a
// regular file can be read again by the worker. Returns 0 or a
// VORLO_START_ code. On success, `*probed` is the opened input for the
// worker to read on, or null where telling the main stream or the length
// read packets, which the worker reads again from the start.
int32_t check_input(int in_fd, const char* in_path, int32_t width, int64_t start_ms, int64_t end_ms,
                    int64_t* duration_ms, jump_knowledge* jumps,
                    std::unique_ptr<local_input>* probed) {
    std::unique_ptr<local_input> input(new (std::nothrow) local_input);
    if (!input || input->open_descriptor(in_fd, in_path, input_rule::regular_only) < 0) {
        return VORLO_START_NO_INPUT;
    }
    AVFormatContext* ic = input->context();
    if (find_stream_info_within_limits(ic) < 0) {
        return VORLO_START_NO_INPUT;
    }
    bool read_ahead = false;
    int video = main_video_stream(ic, &read_ahead);
    if (video < 0) {
        return VORLO_START_NO_VIDEO;
    }
    // A stream whose header states a picture over the limit is refused
    // here; one that states none (a PNG whose picture could not be decoded
    // within the limit while probing, a codec this build cannot decode) is
    // left to the job, whose decoder has the same limit.
    if (!picture_within_limit(ic->streams[video]->codecpar)) {
        return VORLO_START_NO_INPUT;
    }
    bool looked_ahead = false;
    orientation turn = picture_orientation(ic, video, &looked_ahead);
    if (!gif_fits(ic, ic->streams[video], turn, width)) {
        return VORLO_START_BAD_ARGS;
    }
    // The first frame came out of the demuxer: the length is measured from
    // the start again.
    if (looked_ahead && !read_again(*input, in_path)) {
        return VORLO_START_NO_INPUT;
    }
    ic = input->context();
    // Measuring a length that no header states reads the whole input.
    bool read_packets = read_ahead || looked_ahead || length_reads_packets(ic, video);
    *duration_ms = length_for_segment(ic, video, start_ms, end_ms,
                                      input_duration_ms(ic, video, jumps), &read_packets);
    if (!read_packets) {
        *probed = std::move(input);
    }
    return 0;
}

// Clamps [start, end) to the input and to the longest segment; false when
// nothing remains.
bool clamp_segment(int64_t start_ms, int64_t* end_ms, int64_t duration_ms) {
    if (*end_ms < 0 || *end_ms > duration_ms) {
        *end_ms = duration_ms;
    }
    if (*end_ms <= start_ms) {
        return false;
    }
    if (*end_ms - start_ms > MAX_SEGMENT_MS) {
        *end_ms = start_ms + MAX_SEGMENT_MS;
    }
    return true;
}

// Joins and releases the slot's thread, if this caller is the one that
// takes it: a racing caller finds none and returns at once.
void join_worker(session* s) {
    if (worker_launch* w = s->worker.exchange(nullptr)) {
        pthread_join(w->thread, nullptr);
        std::free(w);
    }
}

// Takes the lowest free slot for a start, or returns -1. A slot taken
// here stays invisible to the other calls until it is filled.
int32_t claim_slot() {
    for (int32_t id = 0; id < MAX_SESSIONS; ++id) {
        int32_t expected = SLOT_FREE;
        if (g_sessions[id].in_use.compare_exchange_strong(expected, SLOT_FILLING)) {
            return id;
        }
    }
    return -1;
}

void reset_slot(session* s) {
    s->state.store(STATE_PENDING);
    s->cancel.store(0);
    std::memset(s->in_path, 0, sizeof s->in_path);
    std::memset(s->out_path, 0, sizeof s->out_path);
    s->start_ms = s->end_ms = s->total_ms = 0;
    s->width = s->fps = 0;
    s->processed_ms.store(0);
    s->frames.store(0);
    s->probed_input = nullptr;
    s->in_jumps = JUMPS_UNKNOWN;
    s->in_size_bytes = s->in_changed_ns = -1;
    s->phase.store(PHASE_DECODE);
    s->out_width.store(0);
    s->out_height.store(0);
    s->out_size_bytes.store(0);
    s->elapsed_ms.store(0);
    std::memset(s->error, 0, sizeof s->error);
    std::memset(s->progress_json, 0, sizeof s->progress_json);
    std::memset(s->result_json, 0, sizeof s->result_json);
}

// The worker catches what its stages throw; this is the last stop, which
// still ends a job that some exception left unfinished.
void* run_worker(void* arg) {
    auto* launch = static_cast<worker_launch*>(arg);
    try {
        launch->entry(launch->arg);
    } catch (...) {
        session* s = launch->arg;
        int32_t state = s->state.load(std::memory_order_relaxed);
        if (state != STATE_DONE && state != STATE_CANCELLED && state != STATE_FAILED) {
            std::snprintf(s->error, sizeof s->error, "%s", exception_outcome().phrase);
            s->state.store(STATE_FAILED, std::memory_order_release);
        }
    }
    return nullptr;
}

bool launch_worker(session* s) {
    auto* launch = static_cast<worker_launch*>(std::calloc(1, sizeof(worker_launch)));
    if (!launch) {
        return false;
    }
    launch->entry = gif_thread;
    launch->arg = s;
    if (pthread_create(&launch->thread, nullptr, run_worker, launch) != 0) {
        std::free(launch);
        return false;
    }
    s->worker.store(launch);
    return true;
}

// In a child made by fork() no worker runs: the parent's threads were not
// copied. The child starts with a table of free slots, so the parent's ids
// are invalid there and both slots are the child's own. Nothing is joined
// (the threads are not the child's), removed (the parent's output files
// are the parent's jobs' to finish) or freed (the memory of the parent's
// jobs is only a copy, and freeing it here would not make the child any
// sounder).
void forget_jobs_in_child() {
    for (session& s : g_sessions) {
        s.worker.store(nullptr);
        s.in_use.store(SLOT_FREE);
        // The child's copies of the descriptors; the parent keeps its own.
        close_start_files(&s);
    }
    release_all_outputs();
}

__attribute__((constructor)) void watch_forks() {
    pthread_atfork(nullptr, nullptr, forget_jobs_in_child);
}

// Runs when the library is unloaded or the process exits: a worker must not
// outlive the code it runs, nor leave a partial file behind.
__attribute__((destructor)) void stop_workers_at_unload() {
    for (session& s : g_sessions) {
        s.cancel.store(1);
    }
    for (session& s : g_sessions) {
        join_worker(&s);
        close_start_files(&s);
    }
    restore_default_log();
}

} // namespace

} // namespace vorlo

using namespace vorlo;

namespace {

// vorlo_start() below; `*claimed` is the slot it took while it fills it.
int32_t start_job(const char* in_path, const char* out_path, int64_t start_ms, int64_t end_ms,
                  int32_t width, int32_t fps, int32_t* claimed) {
    if (!path_ok(in_path) || !path_ok(out_path) || start_ms < 0) {
        return VORLO_START_BAD_ARGS;
    }
    // Both ends are opened now, so that nothing the host does with names
    // later (a chdir, a rename, a replaced link) changes what the job reads
    // or writes.
    start_files files;
    files.in_fd = open_start_input(in_path);
    if (files.in_fd < 0) {
        return VORLO_START_NO_INPUT;
    }
    files.out_error = find_output_place(out_path, &files.out);
    // Writing the GIF over its own source would destroy the input.
    if (files.output_is_input(out_path)) {
        return VORLO_START_BAD_ARGS;
    }
    width = normalised_width(width);
    fps = normalised_fps(fps);

    quiet_log_scope quiet;
    int64_t duration_ms = 0;
    std::unique_ptr<local_input> probed;
    // Marked before the read, so that a write during it shows too.
    file_mark mark = mark_of(files.in_fd);
    jump_knowledge jumps = JUMPS_UNKNOWN;
    if (int32_t rc = check_input(files.in_fd, in_path, width, start_ms, end_ms, &duration_ms,
                                 &jumps, &probed);
        rc != 0) {
        return rc;
    }
    if (!clamp_segment(start_ms, &end_ms, duration_ms)) {
        return VORLO_START_BAD_ARGS;
    }

    int32_t id = claim_slot();
    if (id < 0) {
        return VORLO_START_BUSY;
    }
    *claimed = id;
    session* s = &g_sessions[id];
    join_worker(s);
    close_start_files(s);
    reset_slot(s);
    if (output_taken(id, files.out)) {
        s->in_use.store(SLOT_FREE);
        return VORLO_START_OUTPUT_BUSY;
    }
    std::strncpy(s->in_path, in_path, PATH_BUFFER_BYTES - 1);
    std::strncpy(s->out_path, out_path, PATH_BUFFER_BYTES - 1);
    s->end_ms = end_ms;
    s->start_ms = start_ms;
    s->width = width;
    s->total_ms = end_ms - start_ms;
    s->fps = fps;
    give_to_slot(files, s);
    s->probed_input = probed.release();
    s->in_jumps = jumps;
    s->in_size_bytes = mark.size_bytes;
    s->in_changed_ns = mark.changed_ns;

    // Published before the worker starts, so that the worker's first
    // vorlo_status() answer can already be its own.
    s->in_use.store(SLOT_IN_USE, std::memory_order_release);
    if (!launch_worker(s)) {
        delete s->probed_input;
        s->probed_input = nullptr;
        release_output(id);
        close_start_files(s);
        s->in_use.store(SLOT_FREE);
        return VORLO_START_NO_THREAD;
    }
    return id;
}

} // namespace

// An exception can come only from the checks before a slot is filled, whose
// resources are released on the way out; a slot taken is given back. It
// fails the start as an input that cannot be read (memory ran out opening
// it, say).
extern "C" VORLO_API int32_t vorlo_start(const char* in_path, const char* out_path,
                                         int64_t start_ms, int64_t end_ms, int32_t width,
                                         int32_t fps) {
    int32_t claimed = -1;
    int32_t rc = exported_call(INT32_MIN, [&] {
        return start_job(in_path, out_path, start_ms, end_ms, width, fps, &claimed);
    });
    if (rc != INT32_MIN) {
        return rc;
    }
    if (claimed >= 0) {
        int32_t filling = SLOT_FILLING;
        g_sessions[claimed].in_use.compare_exchange_strong(filling, SLOT_FREE);
    }
    return VORLO_START_NO_INPUT;
}

extern "C" VORLO_API int32_t vorlo_status(int32_t id) {
    return exported_call(VORLO_STATE_INVALID, [id] {
        session* s = slot_in_use(id);
        return s ? s->state.load(std::memory_order_acquire) : VORLO_STATE_INVALID;
    });
}

extern "C" VORLO_API void vorlo_cancel(int32_t id) {
    exported_call([id] {
        if (session* s = slot_in_use(id)) {
            s->cancel.store(1);
        }
    });
}

// The worker removes its own unfinished output before it ends, so nothing
// is deleted here: out_path may be a file the job never replaced. Of two
// racing frees, the one that takes the worker releases the slot; the other
// returns at once.
extern "C" VORLO_API void vorlo_free(int32_t id) {
    exported_call([id] {
        session* s = slot_in_use(id);
        if (!s) {
            return;
        }
        s->cancel.store(1);
        if (worker_launch* w = s->worker.exchange(nullptr)) {
            pthread_join(w->thread, nullptr);
            std::free(w);
            release_output(id);
            close_start_files(s);
            s->in_use.store(SLOT_FREE, std::memory_order_release);
        }
    });
}
