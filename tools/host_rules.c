/*
 * Parses the built-in JSON rules on first use and answers from them which width and frame rate a
 * request settles to and which text a refusal gets. The public functions call host_rules() before
 * they read anything, since that call fills both g_document and g_rules; the static helpers rely
 * on it having run. Numeric limits are then taken from g_rules, while refusal texts and
 * placeholder values are looked up in the parsed document each time. A required entry that is
 * absent aborts the program, but a refusal code or key that is not listed falls back to "unknown".
 */
#include "host_rules.h"

#include <cJSON.h>

#include <inttypes.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern const char HOST_RULES_TEXT[];

// Stays allocated once parsed, because refusal_key() hands out strings that live inside it.
static cJSON* g_document;
static struct host_rules g_rules;

static void broken_rules(const char* what) {
    fprintf(stderr, "vorlo-gif: the built-in host rules lack %s\n", what);
    abort();
}

// Never returns NULL, since a missing entry aborts, so calls can be nested without checks. Entries
// that may be absent are looked up with cJSON directly.
static const cJSON* member(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!item) {
        broken_rules(name);
    }
    return item;
}

static double number(const cJSON* object, const char* name) {
    const cJSON* item = member(object, name);
    if (!cJSON_IsNumber(item)) {
        broken_rules(name);
    }
    return item->valuedouble;
}

static void read_limits(const cJSON* limits, struct host_limits* out) {
    // A new limit needs a row here as well as a struct field; without the row the field keeps the
    // 0 of the static g_rules.
    const struct {
        const char* name;
        int64_t* field;
    } fields[] = {
        {"max_jobs", &out->max_jobs},
        {"max_path_bytes", &out->max_path_bytes},
        {"max_segment_ms", &out->max_segment_ms},
        {"min_width", &out->min_width},
        {"max_width", &out->max_width},
        {"default_width", &out->default_width},
        {"max_fps", &out->max_fps},
        {"default_fps", &out->default_fps},
    };
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        *fields[i].field = (int64_t)number(limits, fields[i].name);
    }
}

const struct host_rules* host_rules(void) {
    if (!g_document) {
        g_document = cJSON_Parse(HOST_RULES_TEXT);
        if (!g_document) {
            broken_rules("valid JSON");
        }
        read_limits(member(g_document, "limits"), &g_rules.limits);
        const cJSON* progress = member(g_document, "progress");
        g_rules.decode_share = number(progress, "decode_share");
        g_rules.max_unfinished = number(progress, "max_unfinished");
    }
    return &g_rules;
}

int32_t settled_width(int32_t requested) {
    const struct host_limits* l = &host_rules()->limits;
    if (requested <= 0) {
        return (int32_t)l->default_width;
    }
    // Zero and negative requests have already taken the default, so with a minimum of 16 a request
    // for 5 would give 16, not the default.
    if (requested < l->min_width) {
        return (int32_t)l->min_width;
    }
    return requested > l->max_width ? (int32_t)l->max_width : requested;
}

int32_t settled_fps(int32_t requested) {
    const struct host_limits* l = &host_rules()->limits;
    if (requested <= 0) {
        return (int32_t)l->default_fps;
    }
    return requested > l->max_fps ? (int32_t)l->max_fps : requested;
}

const char* refusal_key(int32_t code) {
    char name[16];
    snprintf(name, sizeof name, "%" PRId32, code);
    host_rules();
    const cJSON* refusals = member(g_document, "refusals");
    // Codes are keyed by their decimal text, so -3 looks up "-3". The last step avoids member()
    // because an unlisted code is an expected case that must not abort.
    const cJSON* key = cJSON_GetObjectItemCaseSensitive(member(refusals, "by_code"), name);
    return cJSON_IsString(key) ? key->valuestring : "unknown";
}

// The value for {name}: one the caller gives, else a limit's.
static bool placeholder_value(const char* name, size_t len, const struct rule_value* values,
                              size_t count, char* out, size_t cap) {
    for (size_t i = 0; i < count; ++i) {
        // The name is a slice of the text with no NUL after it, so the lengths are compared first;
        // otherwise "max" would match "max_fps".
        if (strlen(values[i].name) == len && strncmp(values[i].name, name, len) == 0) {
            snprintf(out, cap, "%s", values[i].value);
            return true;
        }
    }
    for (const cJSON* limit = member(g_document, "limits")->child; limit; limit = limit->next) {
        if (strlen(limit->string) == len && strncmp(limit->string, name, len) == 0 &&
            cJSON_IsNumber(limit)) {
            snprintf(out, cap, "%" PRId64, (int64_t)limit->valuedouble);
            return true;
        }
    }
    return false;
}

void fill_rule_text(const char* text, const struct rule_value* values, size_t count, char* out,
                    size_t cap) {
    host_rules();
    size_t n = 0;
    out[0] = '\0';
    for (const char* p = text; *p && n + 1 < cap;) {
        const char* close = *p == '{' ? strchr(p, '}') : NULL;
        char value[256];
        if (close &&
            placeholder_value(p + 1, (size_t)(close - p - 1), values, count, value, sizeof value)) {
            // snprintf() returns the length it wanted, not what it wrote. With cap 10, n 6 and an
            // 8-character value, n becomes 14 and is pulled back to 9, the position of the NUL,
            // which also ends the loop.
            n += (size_t)snprintf(out + n, cap - n, "%s", value);
            n = n < cap ? n : cap - 1;
            p = close + 1;
        } else {
            // An unknown name copies only its brace, and the scan goes on right behind it, so in
            // "{a{max_fps}" the inner placeholder is still filled.
            out[n++] = *p++;
            out[n] = '\0';
        }
    }
}

void refusal_text(const char* key, const struct rule_value* values, size_t count, char* out,
                  size_t cap) {
    host_rules();
    const cJSON* texts = member(member(g_document, "refusals"), "texts");
    const cJSON* text = cJSON_GetObjectItemCaseSensitive(texts, key);
    if (!cJSON_IsString(text)) {
        text = member(texts, "unknown");
    }
    fill_rule_text(text->valuestring, values, count, out, cap);
}
