// Why a request cannot be done, named for the user.
#ifndef VORLO_GIF_REFUSALS_H
#define VORLO_GIF_REFUSALS_H

#include "request.h"

#include <stddef.h>
#include <stdio.h>

bool same_file(const char* a, const char* b);
// The shared rules' text `key`, with the request's parts named as typed.
void rule_text(const struct request* r, const char* key, char* out, size_t cap);
// Says why the library refused the request with `code`, on stderr and with
// --json as a report on `reports`.
void report_refusal(int32_t code, const struct request* r, FILE* reports);
// What keeps OUTPUT from being created, as the system tells it; NULL when
// nothing is found.
const char* output_problem(const char* path);
// Whether INPUT opens as a regular file.
bool input_opens(const struct request* r);

#endif
