/*
 * bench_host: the smallest host of the public API, so that the benchmark
 * measures the library and not a host's own work.
 *
 *   bench_host IN OUT START_MS END_MS WIDTH FPS
 *
 * Starts one conversion, polls its state every 20 ms until it ends, prints
 * the result report on stdout and exits 0 only when the job is done.
 */
#define _POSIX_C_SOURCE 200809L

#include "vorlo.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { POLL_INTERVAL_NS = 20 * 1000 * 1000 };

static int parse_int64(const char* text, long long* value) {
    char* end = NULL;
    errno = 0;
    *value = strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

static void sleep_poll_interval(void) {
    struct timespec pause = {0, POLL_INTERVAL_NS};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

static int has_ended(int32_t state) {
    return state == VORLO_STATE_DONE || state == VORLO_STATE_CANCELLED ||
           state == VORLO_STATE_FAILED || state == VORLO_STATE_INVALID;
}

static int32_t wait_for_end(int32_t id) {
    int32_t state = vorlo_status(id);
    while (!has_ended(state)) {
        sleep_poll_interval();
        state = vorlo_status(id);
    }
    return state;
}

int main(int argc, char** argv) {
    long long numbers[4];
    if (argc != 7) {
        fprintf(stderr, "usage: %s IN OUT START_MS END_MS WIDTH FPS\n", argv[0]);
        return 2;
    }
    for (int i = 0; i < 4; ++i) {
        if (!parse_int64(argv[3 + i], &numbers[i])) {
            fprintf(stderr, "bench_host: not an integer: %s\n", argv[3 + i]);
            return 2;
        }
    }
    int32_t id = vorlo_start(argv[1], argv[2], numbers[0], numbers[1], (int32_t)numbers[2],
                             (int32_t)numbers[3]);
    if (id < 0) {
        fprintf(stderr, "bench_host: vorlo_start failed with %d\n", (int)id);
        return 1;
    }
    int32_t state = wait_for_end(id);
    printf("%s\n", vorlo_result(id));
    vorlo_free(id);
    return state == VORLO_STATE_DONE ? 0 : 1;
}
