#include "time_parse.h"

#include <stddef.h>
#include <string.h>

static bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a run of digits into *value; returns the number of digits read, or
// 0 when there are none or the value passes `limit`.
static size_t read_digits(const char* p, int64_t limit, int64_t* value) {
    size_t n = 0;
    int64_t v = 0;
    while (is_digit(p[n])) {
        int digit = p[n] - '0';
        if (v > (limit - digit) / 10) {
            return 0;
        }
        v = v * 10 + digit;
        ++n;
    }
    *value = v;
    return n;
}

// Reads ".fraction" as milliseconds, rounded to the nearest one; a fourth
// decimal of 5 or more rounds up. Returns the characters read (0 when there
// is no point) or -1 for a point without digits.
static ptrdiff_t read_fraction_ms(const char* p, int64_t* ms) {
    *ms = 0;
    if (*p != '.') {
        return 0;
    }
    ptrdiff_t n = 1;
    int64_t scale = 100;
    while (is_digit(p[n])) {
        int digit = p[n] - '0';
        if (scale > 0) {
            *ms += digit * scale;
            scale /= 10;
        } else if (n == 4 && digit >= 5) {
            *ms += 1;
        }
        ++n;
    }
    return n > 1 ? n : -1;
}

// Reads "<digits>" up to `end` as a count of units of 1/`per_second`
// second, rounded to the nearest millisecond (halves up).
static bool parse_whole_units(const char* text, const char* end, int64_t per_second, int64_t* ms) {
    int64_t value;
    size_t digits = read_digits(text, INT64_MAX, &value);
    if (digits == 0 || text + digits != end) {
        return false;
    }
    int64_t per_ms = per_second / 1000;
    int64_t rounded = value / per_ms + (value % per_ms >= (per_ms + 1) / 2 ? 1 : 0);
    if (rounded > TIME_PARSE_MAX_MS) {
        return false;
    }
    *ms = rounded;
    return true;
}

// Splits "[[h:]m:]s[.f]", which ends at `end`, into its fields and checks
// each one's range.
static bool parse_clock(const char* text, const char* end, int64_t* ms) {
    int64_t fields[3];
    int count = 0;
    const char* p = text;
    for (;;) {
        if (count == 3) {
            return false;
        }
        size_t digits = read_digits(p, TIME_PARSE_MAX_MS, &fields[count]);
        if (digits == 0) {
            return false;
        }
        p += digits;
        ++count;
        if (*p != ':') {
            break;
        }
        ++p;
        // Every field after the first is a two-digit clock field.
        if (!is_digit(p[0]) || (is_digit(p[1]) && is_digit(p[2]))) {
            return false;
        }
    }
    int64_t fraction_ms;
    ptrdiff_t fraction_len = read_fraction_ms(p, &fraction_ms);
    if (fraction_len < 0 || p + fraction_len != end) {
        return false;
    }
    for (int i = 1; i < count; ++i) {
        if (fields[i] >= 60) {
            return false;
        }
    }
    int64_t seconds = 0;
    for (int i = 0; i < count; ++i) {
        if (seconds > (TIME_PARSE_MAX_MS / 1000 - fields[i]) / 60) {
            return false;
        }
        seconds = seconds * (i == 0 ? 1 : 60) + fields[i];
    }
    if (seconds > (TIME_PARSE_MAX_MS - fraction_ms) / 1000) {
        return false;
    }
    *ms = seconds * 1000 + fraction_ms;
    return true;
}

static bool ends_with(const char* text, size_t len, const char* suffix) {
    size_t n = strlen(suffix);
    return len > n && strcmp(text + len - n, suffix) == 0;
}

bool parse_time_ms(const char* text, int64_t* ms) {
    if (!text || !is_digit(text[0])) {
        return false;
    }
    size_t len = strlen(text);
    const char* end = text + len;
    int64_t value;
    bool ok;
    if (ends_with(text, len, "ms")) {
        ok = parse_whole_units(text, end - 2, 1000, &value);
    } else if (ends_with(text, len, "us")) {
        ok = parse_whole_units(text, end - 2, 1000000, &value);
    } else if (ends_with(text, len, "s")) {
        // FFmpeg's "1.5s": seconds with a unit, never a clock time with one.
        ok = memchr(text, ':', len) == NULL && parse_clock(text, end - 1, &value);
    } else {
        ok = parse_clock(text, end, &value);
    }
    if (ok) {
        *ms = value;
    }
    return ok;
}
