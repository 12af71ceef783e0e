// vorlo-gif: the command-line host of the vorlo library. Converts one
// segment of a video file into an animated GIF, or describes a media file.
//
// Exit status:
//   0    the GIF was written (or the probe succeeded)
//   1    the conversion failed, or the probe could not read the input
//   2    usage error: unknown option, malformed value, missing argument
//   3    the library refused the job (bad arguments, busy, cannot open
//        input, cannot start a thread, no video stream)
//   4    OUTPUT exists and was not replaced (-n, the question declined, or
//        not asked because there is no terminal to ask on)
//   129  cancelled by SIGHUP
//   130  cancelled by SIGINT or SIGTERM
//   141  cancelled by SIGPIPE
//
// Every call into the library is made from this one thread: the library
// takes no locks and expects its calls serialised.
//
// This file owns the conversion: the job's start, its wait and its end,
// the stop signals, the question about an existing OUTPUT, and the
// warnings about the library's limits.
#define _POSIX_C_SOURCE 200809L

#include "formats.h"
#include "host_rules.h"
#include "options.h"
#include "probe_summary.h"
#include "progress_view.h"
#include "refusals.h"
#include "report_fields.h"
#include "request.h"
#include "standard_input.h"
#include "vorlo.h"

#include <cJSON.h>

#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// How often the job's state is checked.
#define POLL_INTERVAL_MS 20

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // A signal cuts the sleep short, which is what the polling loop wants.
    nanosleep(&ts, NULL);
}

// The signal that asked us to stop, 0 until one has.
static volatile sig_atomic_t g_stop_signal = 0;

static void on_stop_signal(int signal_number) {
    if (g_stop_signal == 0) {
        g_stop_signal = signal_number;
    }
}

static int cancelled_status(void) {
    switch (g_stop_signal) {
    case SIGHUP:
        return EXIT_HANGUP;
    case SIGPIPE:
        return EXIT_BROKEN_PIPE;
    default:
        return EXIT_CANCELLED;
    }
}

static void install_stop_handlers(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the signal should wake the polling loop's sleep.
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    // A closed terminal, and a reader of our output that went away (progress
    // piped to head), end the job as cleanly as an interrupt does.
    sigaction(SIGHUP, &action, NULL);
    sigaction(SIGPIPE, &action, NULL);
}

// Polls until the job ends, passing a stop signal on to the library as a
// cancel request, and returns the final state.
static int32_t wait_for_job(int32_t id, const struct request* r) {
    struct progress_view view;
    view_start(&view, r);
    bool cancel_sent = false;
    int32_t state;
    for (;;) {
        if (g_stop_signal != 0 && !cancel_sent) {
            vorlo_cancel(id);
            cancel_sent = true;
        }
        state = vorlo_status(id);
        if (state < 0 || state >= VORLO_STATE_DONE) {
            break;
        }
        view_update(&view, id);
        sleep_ms(POLL_INTERVAL_MS);
    }
    view_finish(&view, id);
    return state;
}

static void print_summary(const struct request* r, const char* text, const cJSON* result,
                          FILE* to) {
    int64_t size = 0, width = 0, height = 0, frames = 0, fps = 0, elapsed_ms = 0;
    if (!member_int(result, "out_size_bytes", &size) || !member_int(result, "width", &width) ||
        !member_int(result, "height", &height) || !member_int(result, "frames", &frames) ||
        !member_int(result, "fps", &fps) || !member_int(result, "elapsed_ms", &elapsed_ms)) {
        fprintf(to, "%s: written (%s)\n", r->output, text);
        return;
    }
    char human[32];
    format_size(size, human, sizeof human);
    fprintf(to,
            "%s: %s, %" PRId64 "x%" PRId64 ", %" PRId64 " frames at %" PRId64
            " fps, made in %.2f s\n",
            r->output, human, width, height, frames, fps, (double)elapsed_ms / 1000.0);
}

static void report_failure(const struct request* r, const cJSON* result) {
    const char* error = member_text(result, "error", "unknown error");
    const char* why =
        strcmp(error, "cannot open output file") == 0 ? output_problem(r->target) : NULL;
    if (why) {
        fprintf(stderr, PROGRAM ": conversion failed: %s (%s)\n", error, why);
    } else {
        fprintf(stderr, PROGRAM ": conversion failed: %s\n", error);
    }
}

static int report_end(int32_t id, int32_t state, const struct request* r, FILE* reports) {
    const char* text = vorlo_result(id);
    cJSON* result = cJSON_Parse(text);
    if (r->json) {
        fprintf(reports, "%s\n", text);
    }
    int status;
    switch (state) {
    case VORLO_STATE_DONE:
        if (!r->json && !r->quiet) {
            print_summary(r, text, result, reports);
        }
        status = EXIT_DONE;
        break;
    case VORLO_STATE_CANCELLED:
        if (!r->quiet) {
            fputs(PROGRAM ": cancelled\n", stderr);
        }
        status = cancelled_status();
        break;
    case VORLO_STATE_FAILED:
        report_failure(r, result);
        status = EXIT_JOB_FAILED;
        break;
    default:
        fprintf(stderr, PROGRAM ": conversion failed: job ended in state %d\n", (int)state);
        status = EXIT_JOB_FAILED;
        break;
    }
    cJSON_Delete(result);
    return status;
}

// Whether OUTPUT is where our standard output goes (/dev/stdout, or the
// file or pipe it is redirected to): the GIF must have it to itself.
static bool output_is_stdout(const char* path) {
    struct stat out, std_out;
    return fstat(STDOUT_FILENO, &std_out) == 0 && stat(path, &out) == 0 &&
           out.st_dev == std_out.st_dev && out.st_ino == std_out.st_ino;
}

// Whether the GIF would replace a file at OUTPUT: an existing regular file,
// links followed. Devices, FIFOs and descriptors are written as they are
// and never replaced, standard output included.
static bool output_exists(const struct request* r) {
    struct stat st;
    if (strncmp(r->target, "/dev/", 5) == 0 || strncmp(r->target, "/proc/", 6) == 0 ||
        output_is_stdout(r->target)) {
        return false;
    }
    return stat(r->target, &st) == 0 && S_ISREG(st.st_mode);
}

// Asks as FFmpeg's tool does; only an answer starting with y is a yes.
static bool user_allows_overwrite(const char* path) {
    fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", path);
    fflush(stderr);
    int c = getchar();
    bool yes = c == 'y' || c == 'Y';
    while (c != '\n' && c != EOF) {
        c = getchar();
    }
    return yes;
}

// An existing OUTPUT is replaced only with -y, or when the user says so on
// a terminal; -n and the lack of a terminal keep it.
static bool may_write_output(const struct request* r) {
    // OUTPUT naming INPUT is refused by the library, before any question.
    if (r->overwrite == OVERWRITE_YES || !output_exists(r) || same_file(r->source, r->target)) {
        return true;
    }
    if (r->overwrite == OVERWRITE_ASK && isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) {
        if (user_allows_overwrite(r->output)) {
            return true;
        }
        fprintf(stderr, PROGRAM ": not overwriting '%s' - exiting\n", r->output);
        return false;
    }
    fprintf(stderr, PROGRAM ": File '%s' already exists. Exiting%s\n", r->output,
            r->overwrite == OVERWRITE_NO ? "." : " (-y replaces it).");
    return false;
}

static void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

static void warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs(PROGRAM ": warning: ", stderr);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

// Whether the segment passes the library's limit on its length, so that
// its end is cut, given the input's length (0: unknown).
static bool segment_is_cut(const struct request* r, int64_t input_ms) {
    int64_t end = r->end_ms >= 0 ? r->end_ms : input_ms;
    if (input_ms > 0 && input_ms < end) {
        end = input_ms;
    }
    return end > 0 && end - r->start_ms > host_rules()->limits.max_segment_ms;
}

// Says which parts of the request the library changes: a width or frame
// rate beyond its limits, and a segment longer than it converts.
static void warn_about_limits(const struct request* r, int64_t input_ms) {
    const struct host_limits* l = &host_rules()->limits;
    int32_t width = settled_width(r->width);
    if (r->width > 0 && width != r->width) {
        warn("--width %d is outside %d..%d: the GIF is %d pixels wide", (int)r->width,
             (int)l->min_width, (int)l->max_width, (int)width);
    }
    int32_t fps = settled_fps(r->fps);
    if (r->fps > 0 && fps != r->fps) {
        warn("--fps %d is above %d: the GIF has %d frames a second", (int)r->fps, (int)l->max_fps,
             (int)fps);
    }
    if (segment_is_cut(r, input_ms)) {
        char from[48], to[48];
        format_clock(r->start_ms, from, sizeof from);
        format_clock(r->start_ms + l->max_segment_ms, to, sizeof to);
        warn("the segment is longer than %d s: only %s to %s is converted",
             (int)(l->max_segment_ms / 1000), from, to);
    }
}

static int run_conversion(const struct request* r) {
    if (strcmp(r->output, "-") == 0 && isatty(STDOUT_FILENO)) {
        fprintf(stderr, PROGRAM ": standard output is a terminal: not writing a GIF to it "
                                "(redirect it, or name a file as OUTPUT)\n");
        return EXIT_USAGE;
    }
    FILE* reports = output_is_stdout(r->target) ? stderr : stdout;
    if (!input_opens(r)) {
        report_refusal(VORLO_START_NO_INPUT, r, reports);
        return EXIT_REFUSED;
    }
    if (!may_write_output(r)) {
        return EXIT_NOT_REPLACED;
    }
    install_stop_handlers();
    bool warnings = !r->quiet;
    int64_t input_ms = 0;
    if (r->verbose || (warnings && (r->end_ms < 0 || segment_is_cut(r, 0)))) {
        input_ms = stated_length_ms(r->source);
    }
    if (r->verbose) {
        show_ffmpeg_messages();
    }
    int32_t id = vorlo_start(r->source, r->target, r->start_ms, r->end_ms, r->width, r->fps);
    if (r->verbose) {
        // In case the probe could not open the input and so did not reach
        // the point where the library installs its callback.
        show_ffmpeg_messages();
    }
    if (id < 0) {
        report_refusal(id, r, reports);
        return EXIT_REFUSED;
    }
    if (warnings) {
        warn_about_limits(r, input_ms);
    }
    int32_t state = wait_for_job(id, r);
    int status = report_end(id, state, r, reports);
    vorlo_free(id);
    return status;
}

int main(int argc, char** argv) {
    struct request r = {.command = COMMAND_CONVERT,
                        .end_ms = -1,
                        .duration_ms = -1,
                        .conversion_option = 0,
                        .start_name = "--start",
                        .end_name = "--end"};
    switch (parse_command_line(argc, argv, &r)) {
    case PARSE_FINISHED:
        return fflush(stdout) == 0 ? EXIT_DONE : EXIT_JOB_FAILED;
    case PARSE_USAGE:
        return EXIT_USAGE;
    case PARSE_OK:
        break;
    }
    if (strcmp(r.input, "-") == 0) {
        int status = take_standard_input(&r);
        if (status != EXIT_DONE) {
            return status;
        }
    }
    int status = r.command == COMMAND_PROBE ? run_probe(&r) : run_conversion(&r);
    if (fflush(stdout) != 0 && status == EXIT_DONE) {
        fprintf(stderr, PROGRAM ": cannot write to standard output: %s\n", strerror(errno));
        return EXIT_JOB_FAILED;
    }
    return status;
}
