// Times and sizes as the messages write them, and the clock they are
// measured by.
#define _POSIX_C_SOURCE 200809L

#include "formats.h"

#include <inttypes.h>
#include <stdio.h>
#include <time.h>

int64_t monotonic_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// "1:02.500" or "1:00:00.000".
void format_clock(int64_t ms, char* out, size_t cap) {
    int64_t hours = ms / 3600000;
    int minutes = (int)(ms / 60000 % 60);
    int seconds = (int)(ms / 1000 % 60);
    int millis = (int)(ms % 1000);
    if (hours > 0) {
        snprintf(out, cap, "%" PRId64 ":%02d:%02d.%03d", hours, minutes, seconds, millis);
    } else {
        snprintf(out, cap, "%d:%02d.%03d", minutes, seconds, millis);
    }
}

void format_size(int64_t bytes, char* out, size_t cap) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        snprintf(out, cap, "%" PRId64 " B", bytes);
        return;
    }
    double value = (double)bytes / 1024.0;
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024.0;
        ++unit;
    }
    snprintf(out, cap, "%.1f %s", value, units[unit]);
}
