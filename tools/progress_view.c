// The progress of a job as the user sees it: a bar redrawn on a terminal's
// line, fitted to its width, or plain lines; and FFmpeg's messages for -v,
// which clear the bar first.
#define _POSIX_C_SOURCE 200809L

#include "progress_view.h"
#include "formats.h"
#include "report_fields.h"
#include "vorlo.h"

#include <cJSON.h>
#include <libavutil/log.h>

#include <inttypes.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

// How often the terminal bar is redrawn, and the least time between two
// plain progress lines.
#define BAR_INTERVAL_MS 150
#define LINE_INTERVAL_MS 250
#define BAR_CELLS 24
#define BAR_MIN_CELLS 10

// Whether the bar is drawn on the terminal's current line, for the messages
// of -v written from the library's threads, which clear it first.
static atomic_bool g_bar_on_line;

struct progress_sample {
    int64_t state;
    double percent;
    char phase[16];
    int64_t total_ms;
    int64_t frames;
    // Computed from the report:
    double overall;
    int64_t expected_frames;
};

static bool read_progress(int32_t id, struct progress_view* v, struct progress_sample* s) {
    cJSON* report = cJSON_Parse(vorlo_progress(id));
    const char* phase = member_text(report, "phase", NULL);
    bool ok = member_int(report, "state", &s->state) &&
              member_double(report, "percent", &s->percent) && phase &&
              member_int(report, "total_ms", &s->total_ms) &&
              member_int(report, "frames", &s->frames);
    if (ok) {
        snprintf(s->phase, sizeof s->phase, "%s", phase);
        s->expected_frames = expected_gif_frames(s->total_ms, v->fps);
        s->overall = progress_overall(&v->estimate, s->state == VORLO_STATE_DONE,
                                      strcmp(s->phase, "encode") == 0, s->percent, s->frames,
                                      s->expected_frames);
    }
    cJSON_Delete(report);
    return ok;
}

void view_start(struct progress_view* v, const struct request* r) {
    memset(v, 0, sizeof *v);
    v->fps = r->fps;
    v->started_ms = monotonic_ms();
    const char* term = getenv("TERM");
    if (r->quiet) {
        v->kind = VIEW_NONE;
    } else if (isatty(STDERR_FILENO)) {
        // A terminal that cannot go back along a line gets the plain lines.
        v->kind = term && strcmp(term, "dumb") == 0 ? VIEW_LINES : VIEW_BAR;
    } else {
        v->kind = r->progress ? VIEW_LINES : VIEW_NONE;
    }
}

// ", about 0:07 left" from the pace so far, once there is a pace to go by.
static void format_time_left(const struct progress_sample* s, int64_t elapsed_ms, char* out,
                             size_t cap) {
    out[0] = '\0';
    if (s->overall < 1.0 || s->overall >= 100.0 || elapsed_ms < 500) {
        return;
    }
    int64_t left_s =
        (int64_t)((double)elapsed_ms * (100.0 - s->overall) / s->overall / 1000.0 + 0.5);
    snprintf(out, cap, ", about %" PRId64 ":%02d left", left_s / 60, (int)(left_s % 60));
}

// The terminal's width in columns: the window's own, else $COLUMNS, else 80.
static int terminal_columns(void) {
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    const char* columns = getenv("COLUMNS");
    int n = columns ? atoi(columns) : 0;
    return n > 0 ? n : 80;
}

// The bar's line, at most `room` characters: "[####....] 45.3%  decode
// 12/120 frames  0:01.250, about 0:02 left", giving up the time left, the
// clock, the frames and the phase in turn, then bar cells, when the
// terminal is narrower.
static void fit_bar_line(const struct progress_sample* s, const char* clock, const char* left,
                         int room, char* out, size_t cap) {
    char percent[16], phase[24], frames[48];
    snprintf(percent, sizeof percent, " %5.1f%%", s->overall);
    snprintf(phase, sizeof phase, "  %-6s", s->phase);
    snprintf(frames, sizeof frames, "  %" PRId64 "/%" PRId64 " frames", s->frames,
             s->expected_frames);
    const char* parts[] = {percent, phase, frames, "  ", clock, left};
    size_t kept = sizeof parts / sizeof parts[0];
    char tail[160];
    int cells = 0;
    for (;;) {
        tail[0] = '\0';
        for (size_t i = 0; i < kept; ++i) {
            strncat(tail, parts[i], sizeof tail - strlen(tail) - 1);
        }
        cells = room - 2 - (int)strlen(tail);
        if (cells >= BAR_MIN_CELLS || kept == 1) {
            break;
        }
        // The clock goes with the two spaces before it.
        kept -= kept == 5 ? 2 : 1;
    }
    cells = cells > BAR_CELLS ? BAR_CELLS : cells;
    size_t n = 0;
    if (cells > 0) {
        int filled = (int)(s->overall * cells / 100.0);
        out[n++] = '[';
        for (int i = 0; i < cells && n + 2 < cap; ++i) {
            out[n++] = i < filled ? '#' : '.';
        }
        out[n++] = ']';
        snprintf(out + n, cap - n, "%s", tail);
    } else {
        // Too narrow for a bar: the percentage alone, without its padding.
        snprintf(out, cap, "%.1f%%", s->overall);
    }
    if (room >= 0 && strlen(out) > (size_t)room) {
        out[room] = '\0';
    }
}

static void draw_bar(struct progress_view* v, const struct progress_sample* s, int64_t now) {
    char clock[48];
    format_clock(now - v->started_ms, clock, sizeof clock);
    char left[48];
    format_time_left(s, now - v->started_ms, left, sizeof left);
    // One column stays free: a character in the last one makes some
    // terminals wrap, and every redraw would then add a row.
    char line[256];
    fit_bar_line(s, clock, left, terminal_columns() - 1, line, sizeof line);
    // \r goes back to the start of the line, \033[K clears what a longer
    // earlier line left on the right.
    fprintf(stderr, "\r%s\033[K", line);
    fflush(stderr);
    v->drawn = true;
    atomic_store(&g_bar_on_line, true);
}

// Prints a line when the progress itself changed, not just the clock.
static void print_line(struct progress_view* v, const struct progress_sample* s, int64_t now) {
    char line[sizeof v->last_line];
    snprintf(line, sizeof line, "%.1f%% %s, %" PRId64 " of %" PRId64 " frames", s->overall,
             s->phase, s->frames, s->expected_frames);
    if (strcmp(line, v->last_line) == 0) {
        return;
    }
    memcpy(v->last_line, line, sizeof line);
    char clock[48];
    format_clock(now - v->started_ms, clock, sizeof clock);
    char left[48];
    format_time_left(s, now - v->started_ms, left, sizeof left);
    fprintf(stderr, PROGRAM ": %s, %s elapsed%s\n", line, clock, left);
}

void view_update(struct progress_view* v, int32_t id) {
    int64_t now = monotonic_ms();
    int64_t interval = v->kind == VIEW_BAR ? BAR_INTERVAL_MS : LINE_INTERVAL_MS;
    struct progress_sample sample;
    if (v->kind == VIEW_NONE || (v->last_shown_ms != 0 && now - v->last_shown_ms < interval) ||
        !read_progress(id, v, &sample)) {
        return;
    }
    v->last_shown_ms = now;
    if (v->kind == VIEW_BAR) {
        draw_bar(v, &sample, now);
    } else {
        print_line(v, &sample, now);
    }
}

// Ends the display: a bar is cleared, and lines end with the final one of
// a done job, the only one at 100%.
void view_finish(struct progress_view* v, int32_t id) {
    struct progress_sample sample;
    if (v->kind == VIEW_LINES && read_progress(id, v, &sample) &&
        sample.state == VORLO_STATE_DONE) {
        print_line(v, &sample, monotonic_ms());
    }
    if (v->drawn) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
        atomic_store(&g_bar_on_line, false);
    }
}

// FFmpeg's messages for -v, called on any thread: on the library's worker
// as much as on this one. Each goes out in one write, clearing the bar
// first.
static _Thread_local int t_line_start = 1;

static void show_ffmpeg_message(void* context, int level, const char* format, va_list args) {
    if (level > av_log_get_level()) {
        return;
    }
    char line[1024];
    av_log_format_line2(context, level, format, args, line, sizeof line, &t_line_start);
    flockfile(stderr);
    if (atomic_exchange(&g_bar_on_line, false)) {
        fputs("\r\033[K", stderr);
    }
    fputs(line, stderr);
    fflush(stderr);
    funlockfile(stderr);
}

// The library keeps FFmpeg's messages about its jobs to itself through a
// log callback that it installs at its first call that opens media; a
// callback installed after that one replaces it and receives them all
// (vorlo.h, "FFmpeg's log"). This is called after such a call.
void show_ffmpeg_messages(void) {
    av_log_set_callback(show_ffmpeg_message);
}
