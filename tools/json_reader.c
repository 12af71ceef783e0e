/*
 * Reads values straight out of JSON text by moving a pointer through it, with no tree and no
 * allocation. The scan and skip functions take a position and return the one just after what they
 * recognised, or NULL, so a failure travels up through the callers. Lookups such as json_member()
 * skip over unwanted values and return a pointer into the caller's text, which the json_read
 * functions then decode; the text must therefore outlive those pointers. Only as much is checked
 * as a call has to pass over, so a found member says nothing about the text behind it.
 */
#include "json_reader.h"

#include <string.h>

static const char* skip_space(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
        ++p;
    }
    return p;
}

static bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads the four hex digits of a \u escape; -1 when they are not there.
static long read_hex4(const char* p) {
    long v = 0;
    // Stops at the first character that is no hex digit, the closing NUL included, so a short
    // escape at the end of the text is not read past.
    for (int i = 0; i < 4; ++i) {
        int h = hex_value(p[i]);
        if (h < 0) {
            return -1;
        }
        v = v * 16 + h;
    }
    return v;
}

// Decodes the escape after a backslash at `p` (pointing at the letter) into
// a code point; returns the characters consumed after the backslash, or 0.
static size_t read_escape(const char* p, long* code_point) {
    static const char letters[] = "\"\\/bfnrt";
    static const char values[] = "\"\\/\b\f\n\r\t";
    // strchr() also finds the terminating NUL of its string, so without the first test a backslash
    // at the end of the text would count as a valid escape.
    const char* hit = *p != '\0' ? strchr(letters, *p) : NULL;
    if (hit) {
        *code_point = (unsigned char)values[hit - letters];
        return 1;
    }
    if (*p != 'u') {
        return 0;
    }
    long high = read_hex4(p + 1);
    if (high < 0xD800 || high > 0xDFFF) {
        *code_point = high;
        return high < 0 ? 0 : 5;
    }
    // A high surrogate must be followed by an escaped low one.
    long low = p[5] == '\\' && p[6] == 'u' ? read_hex4(p + 7) : -1;
    // Refuses a low surrogate that comes first as well as a high one without its partner.
    if (high > 0xDBFF || low < 0xDC00 || low > 0xDFFF) {
        return 0;
    }
    *code_point = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
    // The count covers u, four digits, a backslash, u and four digits. For D83D followed by DE00
    // the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return 11;
}

// Expects a code point up to 0x10FFFF, the most read_escape() can produce, and writes no NUL. 0xE9
// takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
static size_t encode_utf8(long cp, char out[4]) {
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

// Bytes in the UTF-8 sequence a byte starts; 0 for a continuation byte.
static size_t utf8_sequence_length(unsigned char c) {
    if ((c & 0xC0) == 0x80) {
        return 0;
    }
    if ((c & 0xE0) == 0xC0) {
        return 2;
    }
    if ((c & 0xF0) == 0xE0) {
        return 3;
    }
    return (c & 0xF8) == 0xF0 ? 4 : 1;
}

// Collects a decoded string, dropping everything from the first character
// that does not fit so that no sequence is cut in half.
struct string_sink {
    char* dst;
    size_t cap;
    size_t len;
    // Once set it stays set, so a shorter character later in the string cannot slip in after a
    // dropped one.
    bool full;
};

static void sink_put(struct string_sink* s, const char* bytes, size_t n) {
    if (!s->dst || s->full) {
        return;
    }
    // One byte is kept back for the NUL that scan_string() adds, which is why a sink with a buffer
    // needs a cap of at least 1.
    if (s->len + n > s->cap - 1) {
        s->full = true;
        return;
    }
    memcpy(s->dst + s->len, bytes, n);
    s->len += n;
}

// Walks the string starting at the quote at `p`, feeding its characters to
// `sink` (which may have no buffer); returns the character after the
// closing quote, or NULL.
static const char* scan_string(const char* p, struct string_sink* sink) {
    if (*p != '"') {
        return NULL;
    }
    ++p;
    while (*p != '"') {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20) {
            return NULL; // raw control characters, and the end of the text
        }
        if (c != '\\') {
            size_t len = utf8_sequence_length(c);
            // Raw bytes are copied one at a time, so the room for a whole sequence is checked at
            // its lead byte. With cap 4, "ab" followed by a two-byte character needs 4 of 3 usable
            // bytes, and the result is "ab". Scanning still goes on to the closing quote.
            if (len > 1 && sink->dst && !sink->full && sink->len + len > sink->cap - 1) {
                sink->full = true;
            }
            sink_put(sink, p, 1);
            ++p;
            continue;
        }
        long cp;
        size_t used = read_escape(p + 1, &cp);
        // A decoded NUL would end the C string early, so it is refused when copying; when the
        // string is only skipped it does no harm.
        if (used == 0 || (cp == 0 && sink->dst)) {
            return NULL;
        }
        char utf8[4];
        sink_put(sink, utf8, encode_utf8(cp, utf8));
        p += 1 + used;
    }
    if (sink->dst) {
        sink->dst[sink->len] = '\0';
    }
    return p + 1;
}

static const char* skip_digits(const char* p) {
    while (is_digit(*p)) {
        ++p;
    }
    return p;
}

// Returns the character after the number at `p`, or NULL.
static const char* scan_number(const char* p) {
    if (*p == '-') {
        ++p;
    }
    // A leading zero ends the integer part, so "01" stops before the 1. The caller then rejects
    // it, as no comma, bracket or white space follows.
    if (*p == '0') {
        ++p;
    } else if (is_digit(*p)) {
        p = skip_digits(p);
    } else {
        return NULL;
    }
    if (*p == '.') {
        if (!is_digit(p[1])) {
            return NULL;
        }
        p = skip_digits(p + 1);
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') {
            ++p;
        }
        if (!is_digit(*p)) {
            return NULL;
        }
        p = skip_digits(p);
    }
    return p;
}

static const char* scan_word(const char* p, const char* word) {
    size_t n = strlen(word);
    return strncmp(p, word, n) == 0 ? p + n : NULL;
}

// True when a number or word read on its own ends at `p`: "01" or "truex"
// are not a number and a word followed by more.
static bool ends_token(const char* p) {
    // Accepts NULL, so the result of a scan can be passed in without a check of its own.
    return p && (*p == '\0' || *p == ',' || *p == '}' || *p == ']' || *p == ' ' || *p == '\t' ||
                 *p == '\n' || *p == '\r');
}

// Declared ahead because objects and arrays call it for their contents while it calls them for
// nested ones.
static const char* skip_value_at(const char* p, int depth);

static const char* skip_object(const char* p, int depth) {
    struct string_sink no_copy = {NULL, 0, 0, false};
    p = skip_space(p + 1);
    if (*p == '}') {
        return p + 1;
    }
    for (;;) {
        p = scan_string(p, &no_copy);
        if (!p || *(p = skip_space(p)) != ':') {
            return NULL;
        }
        p = skip_value_at(p + 1, depth);
        if (!p) {
            return NULL;
        }
        p = skip_space(p);
        if (*p == '}') {
            return p + 1;
        }
        if (*p != ',') {
            return NULL;
        }
        // The next round demands a quote, so a comma right before the closing brace makes the
        // object malformed.
        p = skip_space(p + 1);
    }
}

static const char* skip_array(const char* p, int depth) {
    p = skip_space(p + 1);
    if (*p == ']') {
        return p + 1;
    }
    for (;;) {
        p = skip_value_at(p, depth);
        if (!p) {
            return NULL;
        }
        p = skip_space(p);
        if (*p == ']') {
            return p + 1;
        }
        if (*p != ',') {
            return NULL;
        }
        // A closing bracket after the comma is no value, so skip_value_at() fails on it and a
        // trailing comma is refused.
        ++p;
    }
}

static const char* skip_value_at(const char* p, int depth) {
    struct string_sink no_copy = {NULL, 0, 0, false};
    p = skip_space(p);
    switch (*p) {
    case '{':
        // The limit bounds the recursion, and with it the stack a deeply nested text can use: 64
        // containers inside one another pass, a 65th gives NULL.
        return depth < JSON_MAX_DEPTH ? skip_object(p, depth + 1) : NULL;
    case '[':
        return depth < JSON_MAX_DEPTH ? skip_array(p, depth + 1) : NULL;
    case '"':
        return scan_string(p, &no_copy);
    case 't':
        return scan_word(p, "true");
    case 'f':
        return scan_word(p, "false");
    case 'n':
        return scan_word(p, "null");
    default:
        return scan_number(p);
    }
}

const char* json_skip_value(const char* value) {
    return value ? skip_value_at(value, 0) : NULL;
}

// True when the string at `p` (a quote) decodes to exactly `key`.
static bool key_matches(const char* p, const char* key) {
    char decoded[256];
    struct string_sink sink = {decoded, sizeof decoded, 0, false};
    // A key cut at 255 bytes must not count, or a longer one could match on its first part alone.
    // The full test comes before strcmp() for that reason.
    return scan_string(p, &sink) && !sink.full && strcmp(decoded, key) == 0;
}

const char* json_member(const char* object, const char* key) {
    if (!object || *(object = skip_space(object)) != '{') {
        return NULL;
    }
    struct string_sink no_copy = {NULL, 0, 0, false};
    const char* p = skip_space(object + 1);
    while (*p == '"') {
        // The key is compared in decoded form, so one written with escapes still matches. It is
        // then scanned a second time without a buffer to find its end, which works even when the
        // comparison failed.
        bool wanted = key_matches(p, key);
        p = scan_string(p, &no_copy);
        if (!p || *(p = skip_space(p)) != ':') {
            return NULL;
        }
        p = skip_space(p + 1);
        // Returns before the value is looked at; whether it is well formed is left to the function
        // that reads it.
        if (wanted) {
            return p;
        }
        p = json_skip_value(p);
        if (!p || *(p = skip_space(p)) != ',') {
            return NULL;
        }
        p = skip_space(p + 1);
    }
    return NULL;
}

const char* json_first_element(const char* array) {
    if (!array || *(array = skip_space(array)) != '[') {
        return NULL;
    }
    const char* p = skip_space(array + 1);
    return *p == ']' || *p == '\0' ? NULL : p;
}

const char* json_next_element(const char* element) {
    // Skips the current element from its start, so the caller passes the element pointer itself
    // and not a position behind the value.
    const char* p = json_skip_value(element);
    if (!p || *(p = skip_space(p)) != ',') {
        return NULL;
    }
    p = skip_space(p + 1);
    return *p == ']' || *p == '\0' ? NULL : p;
}

bool json_read_double(const char* value, double* out) {
    // The assignment inside the call moves value past white space, and the parsing below depends
    // on it starting at the sign or first digit. Since the scan has checked the syntax, the loops
    // below need no error cases.
    if (!value || !ends_token(scan_number(value = skip_space(value)))) {
        return false;
    }
    // Built by hand rather than with strtod, which follows the C locale's
    // decimal separator.
    const char* p = value;
    bool negative = *p == '-';
    p += negative;
    double mantissa = 0.0;
    int exponent = 0;
    for (; is_digit(*p); ++p) {
        mantissa = mantissa * 10.0 + (*p - '0');
    }
    if (*p == '.') {
        // Fraction digits join the mantissa and lower the exponent: 12.5 becomes 125 with exponent
        // -1, and 12.5e1 ends at 125 with exponent 0.
        for (++p; is_digit(*p); ++p) {
            mantissa = mantissa * 10.0 + (*p - '0');
            --exponent;
        }
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        bool exp_negative = *p == '-';
        p += *p == '-' || *p == '+';
        int e = 0;
        for (; is_digit(*p); ++p) {
            // Digits stop counting once e reaches 10000, so it never exceeds 99999 and a very long
            // exponent cannot overflow the int.
            e = e < 10000 ? e * 10 + (*p - '0') : e;
        }
        exponent += exp_negative ? -e : e;
    }
    double scale = 1.0;
    for (int i = exponent < 0 ? -exponent : exponent; i > 0 && scale < 1e308; --i) {
        scale *= 10.0;
    }
    double v = exponent < 0 ? mantissa / scale : mantissa * scale;
    *out = negative ? -v : v;
    return true;
}

bool json_read_int(const char* value, int64_t* out) {
    if (!value) {
        return false;
    }
    value = skip_space(value);
    const char* end = scan_number(value);
    if (!ends_token(end)) {
        return false;
    }
    const char* p = value;
    bool negative = *p == '-';
    p += negative;
    // Accumulated as a negative number, which also reaches INT64_MIN.
    int64_t v = 0;
    for (; p < end; ++p) {
        // A dot or an exponent letter inside the scanned number ends up here, so 1.0 and 1e3 are
        // refused although their values are whole.
        if (!is_digit(*p)) {
            return false;
        }
        int digit = *p - '0';
        // Tests before multiplying, as signed overflow is undefined. At v = -922337203685477580 a
        // digit 8 still passes and gives INT64_MIN, while a 9 is refused.
        if (v < (INT64_MIN + digit) / 10) {
            return false;
        }
        v = v * 10 - digit;
    }
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign does not
    // fit and must not reach the negation.
    if (!negative && v == INT64_MIN) {
        return false;
    }
    *out = negative ? v : -v;
    return true;
}

bool json_read_bool(const char* value, bool* out) {
    if (!value) {
        return false;
    }
    value = skip_space(value);
    if (ends_token(scan_word(value, "true"))) {
        *out = true;
        return true;
    }
    if (ends_token(scan_word(value, "false"))) {
        *out = false;
        return true;
    }
    return false;
}

bool json_read_string(const char* value, char* dst, size_t cap) {
    if (!value || !dst || cap == 0) {
        return false;
    }
    struct string_sink sink = {dst, cap, 0, false};
    if (!scan_string(skip_space(value), &sink)) {
        // A failed scan may have left characters without a NUL, so dst is emptied. With a NULL
        // value, as for a missing member, dst is not touched at all.
        dst[0] = '\0';
        return false;
    }
    // A string that was cut to fit still counts as read; the caller is not told about the cut.
    return true;
}

// A lookup that fails passes NULL on, which the read functions answer with false. The same holds
// for the three calls below.
bool json_member_double(const char* object, const char* key, double* out) {
    return json_read_double(json_member(object, key), out);
}

bool json_member_int(const char* object, const char* key, int64_t* out) {
    return json_read_int(json_member(object, key), out);
}

bool json_member_bool(const char* object, const char* key, bool* out) {
    return json_read_bool(json_member(object, key), out);
}

bool json_member_string(const char* object, const char* key, char* dst, size_t cap) {
    return json_read_string(json_member(object, key), dst, cap);
}
