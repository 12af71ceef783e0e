/*
 * bench_host: the smallest host of the public API, so that the benchmark
 * measures the library and not a host's own work.
 *
 *   bench_host IN OUT START_MS END_MS WIDTH FPS [--jobs 2] [--free-at WHEN]
 *
 * Starts one conversion (with --jobs 2, the same request in both slots at
 * once, the second writing OUT.2.gif), polls its state every 20 ms until it
 * ends, prints the result report on stdout and exits 0 only when every job
 * is done.
 *
 * --free-at measures how long vorlo_free blocks when a host gives up on a
 * running job: it polls every millisecond and frees the job the moment the
 * job reaches WHEN, then prints "free blocked N ms (at WHEN: <progress>)".
 * WHEN is "encode" (the phase turns to encode) or "decode-end" (the decode
 * phase has taken in its last frames and then nothing for 300 ms: the
 * worker is inside one long call, such as the palette's computation at the
 * end of a first read), or "palette" (the decode phase has taken in
 * frames to 95 % of the segment and then nothing for 100 ms: inside the
 * palette's computation, for a segment whose last frame falls short of
 * 99.9 %). The exit status is then 0 when the job was freed while
 * running.
 */
#define _POSIX_C_SOURCE 200809L

#include "vorlo.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { POLL_INTERVAL_NS = 20 * 1000 * 1000, FREE_POLL_INTERVAL_NS = 1000 * 1000 };

static int parse_int64(const char* text, long long* value) {
    char* end = NULL;
    errno = 0;
    *value = strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

static void sleep_ns(long ns) {
    struct timespec pause = {0, ns};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static int has_ended(int32_t state) {
    return state == VORLO_STATE_DONE || state == VORLO_STATE_CANCELLED ||
           state == VORLO_STATE_FAILED || state == VORLO_STATE_INVALID;
}

/* A number that follows `key` in a progress report, or -1. */
static double report_number(const char* report, const char* key) {
    const char* at = strstr(report, key);
    return at ? strtod(at + strlen(key), NULL) : -1.0;
}

enum { STALL_MS = 300, PALETTE_STALL_MS = 100 };

/* Whether the job has reached `when`; `still_since_ms` is how long its
 * processed_ms has stood still. */
static int reached(const char* report, const char* when, double still_since_ms) {
    int encoding = strstr(report, "\"phase\":\"encode\"") != NULL;
    if (strcmp(when, "encode") == 0) {
        return encoding;
    }
    if (strcmp(when, "palette") == 0) {
        return !encoding && report_number(report, "\"percent\":") >= 95.0 &&
               still_since_ms >= PALETTE_STALL_MS;
    }
    return encoding ||
           (report_number(report, "\"percent\":") >= 99.9 && still_since_ms >= STALL_MS);
}

static int free_when_reached(int32_t id, const char* when) {
    char report[512];
    double processed = -1;
    double changed_at = now_ms();
    for (;;) {
        int32_t state = vorlo_status(id);
        snprintf(report, sizeof report, "%s", vorlo_progress(id));
        if (has_ended(state)) {
            fprintf(stderr, "bench_host: the job ended before %s: %s\n", when, report);
            vorlo_free(id);
            return 1;
        }
        double now = now_ms();
        double p = report_number(report, "\"processed_ms\":");
        if (p != processed) {
            processed = p;
            changed_at = now;
        }
        if (state == VORLO_STATE_RUNNING && reached(report, when, now - changed_at)) {
            break;
        }
        sleep_ns(FREE_POLL_INTERVAL_NS);
    }
    double before = now_ms();
    vorlo_free(id);
    printf("free blocked %.0f ms (at %s: %s)\n", now_ms() - before, when, report);
    return 0;
}

static int all_ended(const int32_t* ids, int jobs) {
    for (int i = 0; i < jobs; ++i) {
        if (!has_ended(vorlo_status(ids[i]))) {
            return 0;
        }
    }
    return 1;
}

static int usage(const char* self) {
    fprintf(stderr,
            "usage: %s IN OUT START_MS END_MS WIDTH FPS [--jobs 2] "
            "[--free-at encode|decode-end|palette]\n",
            self);
    return 2;
}

int main(int argc, char** argv) {
    long long numbers[4];
    int jobs = 1;
    const char* free_at = NULL;
    if (argc < 7) {
        return usage(argv[0]);
    }
    for (int i = 0; i < 4; ++i) {
        if (!parse_int64(argv[3 + i], &numbers[i])) {
            fprintf(stderr, "bench_host: not an integer: %s\n", argv[3 + i]);
            return 2;
        }
    }
    for (int i = 7; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return usage(argv[0]);
        }
        if (strcmp(argv[i], "--jobs") == 0 && strcmp(argv[i + 1], "2") == 0) {
            jobs = 2;
        } else if (strcmp(argv[i], "--free-at") == 0 &&
                   (strcmp(argv[i + 1], "encode") == 0 || strcmp(argv[i + 1], "decode-end") == 0 ||
                    strcmp(argv[i + 1], "palette") == 0)) {
            free_at = argv[i + 1];
        } else {
            return usage(argv[0]);
        }
    }
    char second_out[4096];
    snprintf(second_out, sizeof second_out, "%s.2.gif", argv[2]);
    const char* outs[2] = {argv[2], second_out};
    int32_t ids[2];
    for (int i = 0; i < jobs; ++i) {
        ids[i] = vorlo_start(argv[1], outs[i], numbers[0], numbers[1], (int32_t)numbers[2],
                             (int32_t)numbers[3]);
        if (ids[i] < 0) {
            fprintf(stderr, "bench_host: vorlo_start failed with %d\n", (int)ids[i]);
            return 1;
        }
    }
    if (free_at) {
        return free_when_reached(ids[0], free_at);
    }
    while (!all_ended(ids, jobs)) {
        sleep_ns(POLL_INTERVAL_NS);
    }
    int ok = 1;
    for (int i = 0; i < jobs; ++i) {
        printf("%s\n", vorlo_result(ids[i]));
        ok = ok && vorlo_status(ids[i]) == VORLO_STATE_DONE;
        vorlo_free(ids[i]);
    }
    return ok ? 0 : 1;
}
