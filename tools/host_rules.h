// The rules vorlo-gif shares with the library's other hosts: the limits it
// states, how it settles a request's width and frame rate, and the texts of
// a refused job. They come from rules/host_rules.json, built into the
// program, which the Python and Node packages read too.
#ifndef VORLO_GIF_HOST_RULES_H
#define VORLO_GIF_HOST_RULES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct host_limits {
    int64_t max_jobs;
    int64_t max_path_bytes;
    int64_t max_segment_ms;
    int64_t min_width;
    int64_t max_width;
    int64_t default_width;
    int64_t max_fps;
    int64_t default_fps;
};

struct host_rules {
    struct host_limits limits;
    double decode_share;   // the decode phase's share of a job's wall time
    double max_unfinished; // highest estimate before the job is done
};

// The rules, read from the built-in text on first use. A text that does
// not hold them all is a build fault: the program says so and aborts.
const struct host_rules* host_rules(void);

// The GIF width and frame rate the library makes of a requested value.
int32_t settled_width(int32_t requested);
int32_t settled_fps(int32_t requested);

// One value for a text's {name}.
struct rule_value {
    const char* name;
    const char* value;
};

// Writes `text` with each {name} filled in from `values` or the limits; a
// name found in neither stays as written. Cut to fit `cap`.
void fill_rule_text(const char* text, const struct rule_value* values, size_t count, char* out,
                    size_t cap);

// Writes the refusal text named `key` with its {name}s filled in from
// `values` or the limits as fill_rule_text() does. Unknown keys give the
// text for an unknown refusal.
void refusal_text(const char* key, const struct rule_value* values, size_t count, char* out,
                  size_t cap);

// The key of the text for a negative vorlo_start() result ("unknown" for
// a code the rules do not name).
const char* refusal_key(int32_t code);

#ifdef __cplusplus
}
#endif

#endif
