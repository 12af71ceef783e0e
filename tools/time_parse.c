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

static bool parse_milliseconds(const char* text, size_t len, int64_t* ms) {
    int64_t value;
    size_t digits = read_digits(text, TIME_PARSE_MAX_MS, &value);
    if (digits == 0 || digits != len - 2) {
        return false;
    }
    *ms = value;
    return true;
}

// Splits "[[h:]m:]s[.f]" into its fields and checks each one's range.
static bool parse_clock(const char* text, int64_t* ms) {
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
    if (fraction_len < 0 || p[fraction_len] != '\0') {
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

bool parse_time_ms(const char* text, int64_t* ms) {
    if (!text || !is_digit(text[0])) {
        return false;
    }
    size_t len = strlen(text);
    int64_t value;
    bool ok = len > 2 && strcmp(text + len - 2, "ms") == 0 ? parse_milliseconds(text, len, &value)
                                                           : parse_clock(text, &value);
    if (ok) {
        *ms = value;
    }
    return ok;
}
