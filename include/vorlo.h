/*
 * vorlo: turn a time segment of a video file into an animated GIF.
 *
 * The library converts on background threads. A host starts a job in one of
 * two slots, polls its state, progress and result, may cancel it, and frees
 * the slot when it is done with it. Two further calls describe a media file
 * and return a version text. Everything the host learns comes from return
 * codes and JSON texts; the library prints nothing.
 *
 * Words: a job is one conversion, from the vorlo_start() that returns its
 * id to the vorlo_free() of that id. A slot is one of the library's two
 * places for a job; a job holds one slot for its whole life, and its id is
 * the slot's number (0 or 1), so an id is valid from vorlo_start() to
 * vorlo_free() and may then name the next job in that slot. A pass is
 * one decode of the segment: a job takes one pass, or two (the palette
 * pass, then the mapping pass) where one would hold too much memory;
 * "read" names only reading a file's bytes and packets.
 *
 * Threading
 * ---------
 * None of the calls takes a lock. The host makes them from one thread, or
 * serialises them itself (one mutex around every vorlo_ call is enough):
 * that stays the contract, and a host that keeps it sees no change. Calls
 * that race all the same do no harm: two vorlo_start() calls at once never
 * get the same slot (each gets its own id, or -2 when none is left), of
 * two vorlo_free() calls for one job one waits for it and releases the
 * slot while the other returns at once, and each thread has its own
 * vorlo_probe() text. Only the progress and result texts are kept per job,
 * not per thread: two threads asking for one job's report at the same
 * moment may read each other's text, and a report asked for while another
 * thread frees that job may be of no job at all.
 * Conversions run on the library's own worker threads, at most one per slot;
 * the calls only read what those threads publish, so polling never blocks.
 * vorlo_start() blocks while it opens and probes the input; vorlo_free()
 * blocks until the job's worker has stopped (see there).
 *
 * Fork
 * ----
 * A child made by fork() sees no jobs: the parent's ids are invalid there
 * (status -1, "bad id"), both slots are free for the child's own starts,
 * and the child neither waits for the parent's workers nor removes or
 * touches their files, also when it exits. The parent's jobs go on
 * unaffected. (Only the calling thread is copied into a child, and FFmpeg
 * may have been inside a call on another thread: a child that converts
 * after a fork relies on FFmpeg being fit to run there.)
 *
 * A job's worker may start threads of its own (FFmpeg's decoder threads,
 * and the job's stages on threads of their own); all of them end before the
 * worker does. How many it uses is decided once, when the job starts: the
 * CPUs the process may run on (its affinity mask, at most its cgroup's CPU
 * quota where one is set), from 1 to 16, whatever other job runs; the
 * decoder takes no more than one thread per 16384 pixels of the
 * picture, the mapping onto the palette no more than 2 lanes in one
 * pass and 8 on the second of two passes (fewer for wide GIFs: 2 at
 * width 1920), and the GIF encoder no more than 4 (each 1 below 4). A
 * thread the system refuses makes the job slower, not failed: its stage
 * works on fewer threads, or on the worker's own. Only a worker that
 * cannot start fails vorlo_start() (VORLO_START_NO_THREAD). The library
 * reads no configuration or environment for this; a host narrows it
 * with the process's affinity (taskset, sched_setaffinity). The GIF is
 * the same, byte for byte, whatever the number of threads, for an input
 * that decodes without damage (see vorlo_result for a damaged one).
 *
 * Files
 * -----
 * Paths are local file names, never URLs: "http://x" or "concat:a|b" is a
 * file of that name in the current directory. The only file read is the
 * input itself; references inside it to other files or to the network are
 * refused. The input must be a regular file, since a job reads it from its
 * first byte more than once and seeks in it: vorlo_start() opens and
 * probes it (and reads an input that states no duration through to find
 * its end); the worker reads on from that same open file, or starts over
 * from its first byte where the probe read packets, seeks to the segment's
 * start, and seeks back for a job of two passes. A pipe or device allows
 * none of that, and opening one could block.
 *
 * vorlo_start() opens the input and the output's directory before it
 * returns, and the job reads that input and writes in that directory
 * whatever becomes of the names later: a chdir() of the host, a renamed
 * parent directory or a replaced link changes nothing for a running job.
 *
 * Links at the output path are followed to their final target, which a
 * dangling link gets created as; the links stay links. A regular or missing
 * target is written as an unnamed file in the target's directory and
 * given the target's name only once complete, so a failed or cancelled job
 * leaves an existing file there untouched, and a host killed at any moment
 * leaves nothing behind. A regular file is never written in place: it is
 * replaced whole by a complete GIF, or left as it was; a process that holds
 * it open keeps reading the old file. (Where the file system cannot make
 * unnamed files, or /proc is missing, a hidden ".NAME.PID-N.vorlo.tmp"
 * beside the target takes that part, and a killed host can leave it.)
 *
 * A path naming a process's open descriptor of a regular file
 * (/proc/PID/fd/N, /dev/fd/N, /dev/stdout redirected to a file) is that
 * descriptor's file, named or not (an O_TMPFILE file, a deleted one).
 * vorlo_start() opens it for writing: this process's descriptor, unless it
 * was opened only for reading, is shared, so its rights count, as for a
 * tool writing to its standard output; any other is opened again, which
 * needs write permission on the file ("output not writable" otherwise).
 * The GIF is made in a private unnamed file (beside that file, else in
 * /tmp, else in memory) and copied into it once complete, where a write
 * through the descriptor would put it: at its offset, cutting off what lay
 * beyond, or after what is there for a descriptor opened with O_APPEND, as
 * a shell's ">>" does. This process's descriptor is left past the GIF, as
 * after writing it. A failed or cancelled job leaves the file as it was.
 *
 * An existing file is replaced only if the caller could open it for
 * writing; otherwise (a read-only file, another user's) the job fails at
 * once with "output not writable" and the file stays. The replacement
 * keeps the file's mode, and its owner and group where the caller may set
 * them. It is a new file: other hard links to the old one keep the old
 * content.
 *
 * Anything else (a device, a FIFO, a socket, or a descriptor of one of
 * those such as /dev/stdout on a pipe) is written directly, through the
 * path as it leads when the worker opens it, never replaced and never
 * removed; a FIFO is waited on for a reader, and a reader that stops
 * reading holds the job only until it is cancelled. A write to a pipe whose
 * reader has gone fails the job with "write failed" and raises no SIGPIPE
 * in the host; a write past the process's file size limit (ulimit -f)
 * fails it the same way and raises no SIGXFSZ.
 *
 * Memory
 * ------
 * The palette of a GIF is computed over the whole segment, so in one pass
 * every scaled frame waits for it: frames x width x height x 4 bytes. A job
 * whose segment would hold more than 512 MiB that way (a 60 s segment at
 * width 480 and 15 fps holds 467 MB; 1920x1080 at 30 fps passes the mark
 * after 2 s) takes two passes instead: one to compute the palette, then
 * another to map each frame onto it and write it at once. The GIF is the
 * same byte for byte; the second pass costs decoding time, and the job
 * then holds a few decoded and scaled frames instead of the whole segment
 * (bench/README.md gives measured figures). Progress reports phase
 * "decode" while the first pass runs and "encode" during the second.
 *
 * A job's peak memory is thus bounded by its request: at most 512 MiB of
 * scaled frames waiting for the palette, plus a working set of decoded and
 * filtered frames that grows with the input's picture size and the
 * decoder's threads (bench/README.md gives measured figures). Decoders refuse
 * pictures over 8192x4608 pixels, and a GIF over 65535 rows or over
 * 1920x3840 pixels a frame is refused by vorlo_start(), so no input, however
 * small a file, makes a job hold more. Two jobs hold at most twice that.
 *
 * FFmpeg's log
 * ------------
 * FFmpeg writes its messages through one process-wide callback. The first
 * vorlo call that opens media installs a callback that drops the messages
 * logged on vorlo's own threads and calls and hands every other message to
 * FFmpeg's default callback, so a host's own FFmpeg use keeps logging as
 * before. A host that installs its own callback with av_log_set_callback()
 * afterwards replaces vorlo's and then also receives vorlo's messages; one
 * installed before the first vorlo call is replaced. When the library is
 * unloaded it sets FFmpeg's default callback again, so FFmpeg never calls
 * into unloaded code.
 *
 * Returned texts
 * --------------
 * Every text returned is owned by the library, NUL-terminated, and must not
 * be freed or modified by the caller. Each call documents how long its text
 * stays valid.
 */
#ifndef VORLO_H
#define VORLO_H

#include <stdint.h>

#if defined(VORLO_BUILDING_LIBRARY) && defined(__GNUC__)
#define VORLO_API __attribute__((visibility("default")))
#else
#define VORLO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Library version, also the start of the vorlo_version() text. */
#define VORLO_VERSION_MAJOR 1
#define VORLO_VERSION_MINOR 0
#define VORLO_VERSION_PATCH 0

/* Job states, as returned by vorlo_status() and reported as "state". */
#define VORLO_STATE_INVALID (-1) /* id out of range or slot not in use */
#define VORLO_STATE_PENDING 0    /* slot claimed, worker not yet running */
#define VORLO_STATE_RUNNING 2    /* conversion in progress (1 is never used) */
#define VORLO_STATE_DONE 3       /* GIF written, closed and measured */
#define VORLO_STATE_CANCELLED 4  /* stopped on request, no output left */
#define VORLO_STATE_FAILED 5     /* stopped by an error, no output left */

/* Phases of a running job, reported as "phase". */
#define VORLO_PHASE_DECODE 0 /* "decode": reading and filtering the segment */
#define VORLO_PHASE_ENCODE 1 /* "encode": writing the GIF */

/* Results of vorlo_start() below 0. Never renumbered. */
#define VORLO_START_BAD_ARGS (-1)    /* bad path, start, or empty segment */
#define VORLO_START_BUSY (-2)        /* both slots in use */
#define VORLO_START_NO_INPUT (-3)    /* input cannot be opened or probed */
#define VORLO_START_NO_THREAD (-4)   /* worker thread could not be started */
#define VORLO_START_NO_VIDEO (-5)    /* input has no video stream */
#define VORLO_START_OUTPUT_BUSY (-6) /* another job is writing that output */

/* Limits applied by vorlo_start(). */
#define VORLO_MAX_JOBS 2
#define VORLO_MAX_PATH_BYTES 1198
#define VORLO_MAX_SEGMENT_MS 60000
#define VORLO_MIN_WIDTH 64
#define VORLO_MAX_WIDTH 1920
#define VORLO_DEFAULT_WIDTH 480
#define VORLO_MAX_FPS 30
#define VORLO_DEFAULT_FPS 15

/*
 * vorlo_start: check a request and start converting it on a worker thread.
 *
 * in_path   input media file; NUL-terminated, 1 to 1198 bytes; a regular
 *           file (a FIFO, socket or device is refused at once).
 * out_path  GIF to write; NUL-terminated, 1 to 1198 bytes, not the input.
 *           The GIF muxer is used whatever the extension. See "Files"
 *           above for links, pipes and devices.
 * start_ms  segment start in milliseconds from the start of the file, >= 0.
 * end_ms    segment end (exclusive); < 0 or past the end means the end of
 *           the input. A segment longer than 60000 ms is cut to 60000 ms.
 *           The end of the input is the container's duration; where the
 *           container states none (live WebM, Matroska written to a pipe,
 *           raw .h264), the video stream's own, else the end of its last
 *           packet, for which the input is read through once more.
 * width     GIF width in pixels: <= 0 gives 480, else clamped to 64..1920.
 *           The height follows the picture's proportion and is even.
 * fps       GIF frame rate: <= 0 gives 15, else at most 30.
 *
 * Returns the job id (0 or 1) or one of the VORLO_START_ codes:
 *  -1 also for an input whose length cannot be found at all, and for a GIF
 *     too large to make: the GIF's height (from the video stream's header:
 *     its picture, turned upright and in square pixels, scaled to `width`)
 *     over 65535 rows, the format's limit, or a frame of more than
 *     1920 x 3840 pixels (the widest GIF of shape 1:2; a 9:16 portrait video
 *     fits at every width).
 *  -3 also for a video stream whose header states pictures of more than
 *     8192 x 4608 pixels. No decoder allocates for a larger picture, so a
 *     file whose pictures only decoding shows to be larger fails its job
 *     at once, whatever its header claims.
 *  -6 (VORLO_START_OUTPUT_BUSY) when a job in the other slot that has not
 *     ended writes the same file: the same existing file however the path
 *     leads to it (another spelling, a link, a hard link), or the same name
 *     in the same directory for a file still to be made. Devices, FIFOs and
 *     sockets are not compared. Of two starts racing for one output, at
 *     least one is refused. A job that has ended no longer counts.
 * The input is opened and
 * probed on the calling thread, which this call blocks for. The
 * lower free slot is taken; a slot stays taken, even after its job has ended,
 * until vorlo_free(). Nothing is written and no slot changes on failure.
 */
VORLO_API int32_t vorlo_start(const char* in_path, const char* out_path, int64_t start_ms,
                              int64_t end_ms, int32_t width, int32_t fps);

/*
 * vorlo_status: the job's state, one of the VORLO_STATE_ values, or
 * VORLO_STATE_INVALID (-1) when id is not 0 or 1 or its slot is free.
 * Never blocks.
 */
VORLO_API int32_t vorlo_status(int32_t id);

/*
 * vorlo_cancel: ask the job to stop and return at once. The worker ends in
 * VORLO_STATE_CANCELLED at its next check (after the packet, or the GIF frame,
 * it is working on, or once the palette is computed: see vorlo_free) unless
 * it is already finishing the file, in which case it ends as done. Does
 * nothing for an invalid id, a free slot, or an ended job; calling it twice
 * has no further effect.
 */
VORLO_API void vorlo_cancel(int32_t id);

/*
 * vorlo_free: release the job's slot. A job that is still running is
 * cancelled first; the call blocks until its worker has stopped, which takes
 * at most one packet or GIF frame of work, or the finishing of a file
 * already being finished, with one exception: at the end of the decode
 * phase (or of the first pass, for a job of two passes) FFmpeg computes
 * the palette in one call that cannot be interrupted, and a free or cancel
 * then waits for it. That takes longer the more colours and pixels the
 * segment has: about a second already for 3 s of grainy 1080p at width
 * 1920 and 30 fps, seconds for a long segment of grainy footage at the
 * largest sizes, and well under a second for small GIFs (bench/README.md
 * gives measured figures). A thread the system refused changes none of
 * this: the stage that runs on the worker's thread instead checks the
 * request as often. A job that did not end as done leaves nothing
 * behind; a done job's GIF stays. Afterwards the id is invalid until a
 * vorlo_start() returns it again, and the texts returned for it must no
 * longer be used. Does nothing for an invalid id or a free slot.
 */
VORLO_API void vorlo_free(int32_t id);

/*
 * vorlo_progress: the job's progress as one line of JSON:
 *   {"state":2,"percent":41.5,"phase":"decode","processed_ms":6660,
 *    "total_ms":4000,"frames":0}
 * processed_ms is the time of the latest frame taken into the segment,
 * counted from the start of the file; percent is its share of the segment,
 * 0.0 to 100.0, and 100.0 once the job is done. For an invalid id or a free
 * slot the text is {"error":"bad id"}.
 *
 * The text stays valid until the next vorlo_progress() for the same id, or
 * until the slot is freed. Never blocks.
 */
VORLO_API const char* vorlo_progress(int32_t id);

/*
 * vorlo_result: the job's outcome as one line of JSON. A failed job gives
 *   {"state":5,"ok":false,"error":"decode error"}
 * every other state gives the full form, with "ok":true only when done:
 *   {"state":3,"ok":true,"out_path":"/tmp/a.gif","out_size_bytes":183422,
 *    "width":320,"height":180,"fps":10,"frames":40,"duration_ms":4000,
 *    "elapsed_ms":812}
 * The error is one of "cannot open input", "no stream info", "no video
 * stream", "no decoder", "decoder open failed", "graph alloc", "buffer
 * filters failed", "filter parse failed", "filter config failed", "oom"
 * (memory ran out), "decode error", "filter feed failed", "filter drain
 * failed", "no gif encoder", "gif encoder open failed", "gif too tall"
 * (more rows than a GIF can state), "cannot create output", "new stream
 * failed", "cannot open output file", "output not writable" (an existing
 * file at the output that the caller could not open for writing: see
 * "Files"), "write header failed", "encode failed", "no frames in
 * segment", "write failed", "input changed" (the second of two passes gave
 * other frames than the first), "too many open files" (the process's or
 * the system's descriptor limit stopped a step) and "internal error" (an
 * unexpected exception inside the library: the job ends, the host goes
 * on). Memory that runs out anywhere in a job, in the library or in
 * FFmpeg, is "oom".
 * A damaged input is read as players and FFmpeg's tool read it: a packet
 * the decoder cannot decode is a picture lost, the picture before it stays
 * on screen for its time, and the job goes on. It fails with "decode
 * error" only when the decoder gives nothing but errors, with "oom" when
 * memory runs out, and with "no frames in segment" when no picture of the
 * segment decodes; the result does not count the pictures lost. Which
 * pictures a damaged stretch gives, up to the next keyframe, is the
 * decoder's own, and most decoders conceal or drop damage otherwise on one
 * thread than on several: FFmpeg's H.264, HEVC, VP8, VP9, MPEG-2 and
 * MPEG-4 part 2 decoders and libdav1d (AV1); FFV1's GIF differed too. So
 * the GIF of a damaged segment may differ from one machine to another in
 * the pictures from the damage on (and, as the palette is the segment's,
 * in the colours of every frame), and where the pictures lost are the
 * segment's last, it ends with the last picture decoded, which may come
 * earlier on one machine than on another. libvpx (VP9 with alpha), libaom
 * (AV1), ProRes and MJPEG gave the same GIF on any number of threads.
 * For an invalid id or a free slot the text is {"error":"bad id"}. The
 * output file is created before decoding begins: one that cannot be made
 * fails the job at once with "cannot open output file". out_size_bytes is
 * the size of the file written, or for a pipe or device the number of bytes
 * written to it.
 *
 * out_path is the path given, escaped for JSON: `"` and `\` with a
 * backslash, control bytes as \u00XX, and every byte that is not part of
 * a well-formed UTF-8 character as \u00XX with its own value (the Latin-1
 * character of that number), so the text is always valid UTF-8 JSON. Real
 * characters from U+0080 up are never escaped, so a host reading the text
 * itself that turns each \u0080-\u00ff escape back into one byte gets the
 * exact file name. The report always holds the whole path: it has room
 * for a path of 1198 bytes that are all escaped.
 *
 * The text stays valid until the next vorlo_result() for the same id, or
 * until the slot is freed. Never blocks.
 */
VORLO_API const char* vorlo_result(int32_t id);

/*
 * vorlo_probe: describe a media file without converting it, as one line of
 * JSON:
 *   {"ok":true,"duration_ms":5000,"format":"matroska,webm","streams":[
 *    {"index":0,"type":"video","codec":"h264","width":640,"height":360,
 *     "fps":25.000},{"index":1,"type":"audio",...}]}
 * or {"ok":false,"error":"..."} with "empty path", "not a regular file"
 * (a FIFO, socket or device: refused at once, as one may never send
 * anything), "too many open files" (the process's or the system's
 * descriptor limit), "oom", "open: <reason>" or "no stream info".
 * duration_ms is the container's stated duration, 0 when it states none
 * (vorlo_start() then looks further). A file with very many streams lists
 * as many as fit in 64 KiB; the text always stays complete JSON.
 *
 * Probing decodes little: pictures of at most 8192 x 4608 pixels (a
 * larger one shows width and height 0), and only in the first 16 streams
 * and the first video stream; the others are described by what their
 * header and the timing of their packets say (a stream whose header gives
 * no picture size then shows 0).
 *
 * Blocks while the file is opened and probed. May run while jobs run, and
 * on several threads at once. The text belongs to the calling thread and
 * stays valid until that thread's next vorlo_probe() call or its end.
 */
VORLO_API const char* vorlo_probe(const char* path);

/*
 * vorlo_version: "1.0.0 (libavfilter M.m.u)", naming the libavfilter version
 * the library was built against. The text is static and stays valid for the
 * life of the library.
 */
VORLO_API const char* vorlo_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VORLO_H */
