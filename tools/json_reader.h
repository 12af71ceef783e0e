// Just enough JSON reading for the library's reports: find a member of an
// object, walk an array, read a number, a string or a boolean. Works in
// place on a NUL-terminated text, allocates nothing, and returns NULL or
// false for anything malformed instead of reading past the text.
#ifndef VORLO_GIF_JSON_READER_H
#define VORLO_GIF_JSON_READER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Deepest nesting of arrays and objects a value may have.
#define JSON_MAX_DEPTH 64

// Returns the first character after the value starting at `value` (leading
// white space allowed), or NULL if it is not one complete JSON value.
const char* json_skip_value(const char* value);

// Returns the start of the value of member `key` of the object at `object`,
// looking at the object's own members only, or NULL when the object is
// malformed or has no such member. With duplicate keys the first counts.
const char* json_member(const char* object, const char* key);

// Returns the first element of the array at `array`, or NULL when it is
// empty or not an array.
const char* json_first_element(const char* array);

// Given an element returned by json_first_element() or by this call,
// returns the next one, or NULL after the last or when the array is
// malformed.
const char* json_next_element(const char* element);

bool json_read_double(const char* value, double* out);
// Accepts only numbers without fraction or exponent that fit int64_t.
bool json_read_int(const char* value, int64_t* out);
bool json_read_bool(const char* value, bool* out);
// Copies the unescaped string into dst (cap > 0), cut short at a character
// boundary when it does not fit; \uXXXX escapes become UTF-8. A string
// holding \u0000 is refused.
bool json_read_string(const char* value, char* dst, size_t cap);

// json_member() followed by a read; false when the member is missing or of
// another type.
bool json_member_double(const char* object, const char* key, double* out);
bool json_member_int(const char* object, const char* key, int64_t* out);
bool json_member_bool(const char* object, const char* key, bool* out);
bool json_member_string(const char* object, const char* key, char* dst, size_t cap);

#ifdef __cplusplus
}
#endif

#endif
