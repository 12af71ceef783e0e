// Times and sizes as the messages write them.
#ifndef VORLO_GIF_FORMATS_H
#define VORLO_GIF_FORMATS_H

#include <stddef.h>
#include <stdint.h>

int64_t monotonic_ms(void);
// "1:02.500" or "1:00:00.000".
void format_clock(int64_t ms, char* out, size_t cap);
// "512 B", "1.5 KiB", "3.2 MiB".
void format_size(int64_t bytes, char* out, size_t cap);

#endif
