// Members of the library's JSON reports.
#ifndef VORLO_GIF_REPORT_FIELDS_H
#define VORLO_GIF_REPORT_FIELDS_H

#include <cJSON.h>

#include <stdbool.h>
#include <stdint.h>

// A number member that is a whole number within int64_t.
bool member_int(const cJSON* object, const char* name, int64_t* out);
bool member_double(const cJSON* object, const char* name, double* out);
// A string member's text, or `fallback` when there is none.
const char* member_text(const cJSON* object, const char* name, const char* fallback);
// The input's length as its container states it, 0 when unknown or
// unreadable (vorlo_start() then says why).
int64_t stated_length_ms(const char* input);

#endif
