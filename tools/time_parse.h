// Reading the time values given to vorlo-gif's --start, --end and --duration.
#ifndef VORLO_GIF_TIME_PARSE_H
#define VORLO_GIF_TIME_PARSE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Largest value accepted, so that a start plus a duration cannot overflow.
#define TIME_PARSE_MAX_MS (INT64_MAX / 4)

// Parses one time value into milliseconds. Accepted forms:
//   5  4.25  0.0005       seconds, any number of decimals, rounded to the
//                         nearest millisecond (halves up)
//   5s  1.5s              the same with FFmpeg's unit for seconds
//   01:02.5  90:00        minutes:seconds[.fraction], seconds below 60
//   1:00:00  0:01:02.250  hours:minutes:seconds[.fraction], minutes and
//                         seconds below 60
//   5000ms                whole milliseconds
//   250000us              whole microseconds, rounded to the nearest
//                         millisecond (halves up)
// These are the duration forms of FFmpeg's tool without a sign. Nothing
// else is accepted: no sign, no spaces, no other unit or letter case ("5m",
// "5S" are errors, so that a mistyped unit is never read as a number), no
// unit after a clock time, at least one digit on each side of a decimal
// point, and no decimals before "ms" or "us". Returns false, leaving *ms
// untouched, for a malformed value or one above TIME_PARSE_MAX_MS.
bool parse_time_ms(const char* text, int64_t* ms);

#ifdef __cplusplus
}
#endif

#endif
