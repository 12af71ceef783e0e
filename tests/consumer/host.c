/* A minimal outside host of the installed library: converts the first two
 * seconds of INPUT into OUTPUT, polls until the job ends, prints the result
 * report and exits 0 only if the GIF was written. */
#define _POSIX_C_SOURCE 200809L

#include <vorlo.h>

#include <stdio.h>
#include <time.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    printf("vorlo %s\n", vorlo_version());
    int32_t id = vorlo_start(argv[1], argv[2], 0, 2000, 160, 10);
    if (id < 0) {
        fprintf(stderr, "vorlo_start refused the job: %d\n", (int)id);
        return 1;
    }
    const struct timespec tick = {0, 10 * 1000000L};
    int32_t state = vorlo_status(id);
    for (int waited_ms = 0; state >= 0 && state < VORLO_STATE_DONE && waited_ms < 120000;
         waited_ms += 10) {
        nanosleep(&tick, NULL);
        state = vorlo_status(id);
    }
    printf("%s\n", vorlo_result(id));
    vorlo_free(id);
    return state == VORLO_STATE_DONE ? 0 : 1;
}
