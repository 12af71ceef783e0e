/*
 * A small host for the Valgrind run: a finished conversion, cancels while
 * decoding and while encoding, a free while running, a failed write, both
 * slots at once, and probes of good and bad files. Exits 0 when every call
 * answered as documented, so that memcheck's verdict is about memory alone.
 *
 *   valgrind_host FIXTURE_DIR OUT_DIR
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include "vorlo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char* fixtures;
static const char* out_dir;
static int failures;

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static const char* path_in(const char* dir, const char* name) {
    static char buf[4][1024];
    static int next;
    char* p = buf[next++ % 4];
    snprintf(p, sizeof buf[0], "%s/%s", dir, name);
    return p;
}

static void expect(int ok, const char* what, const char* detail) {
    if (!ok) {
        fprintf(stderr, "valgrind_host: %s: %s\n", what, detail ? detail : "");
        ++failures;
    }
}

static int wait_end(int id) {
    int state = vorlo_status(id);
    for (int i = 0; i < 600000 && state >= 0 && state < VORLO_STATE_DONE; ++i) {
        sleep_ms(1);
        state = vorlo_status(id);
    }
    return state;
}

static int wait_phase(int id, const char* phase) {
    char want[32];
    snprintf(want, sizeof want, "\"phase\":\"%s\"", phase);
    for (int i = 0; i < 600000; ++i) {
        if (strstr(vorlo_progress(id), want) &&
            !strstr(vorlo_progress(id), "\"processed_ms\":0,")) {
            return 1;
        }
        if (vorlo_status(id) >= VORLO_STATE_DONE) {
            return 0;
        }
        sleep_ms(1);
    }
    return 0;
}

static void convert_to_done(void) {
    int id =
        vorlo_start(path_in(fixtures, "av.mkv"), path_in(out_dir, "done.gif"), 500, 2500, 160, 10);
    expect(id >= 0, "start", "av.mkv");
    expect(wait_end(id) == VORLO_STATE_DONE, "conversion", vorlo_result(id));
    expect(strstr(vorlo_result(id), "\"ok\":true") != NULL, "result", vorlo_result(id));
    vorlo_free(id);
}

/* Valgrind runs one thread at a time, so a short phase can pass between two
 * polls: the inputs keep each phase long enough to be seen. */
static void cancel_in(const char* phase, int64_t end_ms) {
    int id = vorlo_start(path_in(fixtures, "slow.mkv"), path_in(out_dir, "cancelled.gif"), 0,
                         end_ms, 480, 30);
    expect(id >= 0, "start", "slow.mkv");
    expect(wait_phase(id, phase), "reaching phase", phase);
    vorlo_cancel(id);
    int state = wait_end(id);
    expect(state == VORLO_STATE_CANCELLED || state == VORLO_STATE_DONE, "cancel", vorlo_result(id));
    vorlo_free(id);
}

static void free_while_running(void) {
    int a =
        vorlo_start(path_in(fixtures, "pattern.mkv"), path_in(out_dir, "a.gif"), 0, -1, 160, 10);
    int b = vorlo_start(path_in(fixtures, "bframes.mp4"), path_in(out_dir, "b.gif"), 1000, 3000,
                        160, 10);
    expect(a == 0 && b == 1, "both slots", NULL);
    sleep_ms(100);
    vorlo_free(b);
    vorlo_free(a);
}

static void failed_write(void) {
    int id = vorlo_start(path_in(fixtures, "pattern.mkv"), "/dev/full", 0, 1000, 64, 5);
    expect(id >= 0, "start", "/dev/full");
    expect(wait_end(id) == VORLO_STATE_FAILED, "write to /dev/full", vorlo_result(id));
    vorlo_free(id);
}

static void probes(void) {
    static const char* const names[] = {"pattern.mkv",   "av.mkv",    "cover.mp3",
                                        "not_media.txt", "empty.bin", "no-such-file"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        const char* answer = vorlo_probe(path_in(fixtures, names[i]));
        expect(answer[0] == '{' && answer[strlen(answer) - 1] == '}', "probe", answer);
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s FIXTURE_DIR OUT_DIR\n", argv[0]);
        return 2;
    }
    fixtures = argv[1];
    out_dir = argv[2];
    printf("%s\n", vorlo_version());
    convert_to_done();
    cancel_in("decode", 60000);
    cancel_in("encode", 1000);
    free_while_running();
    failed_write();
    probes();
    printf("valgrind_host: %d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
