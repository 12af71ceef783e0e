// Why a request cannot be done, named for the user: the library refuses
// several causes with one code, and a failed output has the system's
// reason; and the input's check made before anything is asked.
#define _POSIX_C_SOURCE 200809L

#include "refusals.h"
#include "host_rules.h"
#include "report_fields.h"
#include "vorlo.h"

#include <cJSON.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

bool same_file(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The names the refusal texts give the request's parts here, the start
// and the end as they were typed.
#define ARGUMENT_NAME_COUNT 5

static void argument_names(const struct request* r, struct rule_value* names) {
    const struct rule_value all[ARGUMENT_NAME_COUNT] = {
        {"input_name", "INPUT"},   {"output_name", "OUTPUT"},       {"start_name", r->start_name},
        {"end_name", r->end_name}, {"duration_name", "--duration"},
    };
    memcpy(names, all, sizeof all);
}

void rule_text(const struct request* r, const char* key, char* out, size_t cap) {
    struct rule_value names[ARGUMENT_NAME_COUNT];
    argument_names(r, names);
    refusal_text(key, names, ARGUMENT_NAME_COUNT, out, cap);
}

// Why an input that exists as a name could not be opened, as far as we can
// tell ourselves. A directory is named as the system names it, as the
// other hosts do.
static void input_problem(const struct request* r, char* out, size_t cap) {
    struct stat st;
    const char* path = r->source;
    bool found = stat(path, &st) == 0;
    bool directory = found && S_ISDIR(st.st_mode);
    if (!found || directory || (S_ISREG(st.st_mode) && access(path, R_OK) != 0)) {
        struct rule_value reason = {"reason", strerror(directory ? EISDIR : errno)};
        refusal_text("input_error", &reason, 1, out, cap);
    } else if (!S_ISREG(st.st_mode)) {
        rule_text(r, "input_not_regular", out, cap);
    } else {
        rule_text(r, "input_not_media", out, cap);
    }
}

// An empty path, or one longer than the library takes; false for neither.
static bool path_problem(const char* name, const char* path, char* out, size_t cap) {
    size_t bytes = strlen(path);
    if (bytes != 0 && bytes <= (size_t)host_rules()->limits.max_path_bytes) {
        return false;
    }
    char count[32];
    snprintf(count, sizeof count, "%zu", bytes);
    struct rule_value values[] = {{"path_name", name}, {"bytes", count}};
    refusal_text(bytes == 0 ? "empty_path" : "path_too_long", values, 2, out, cap);
    return true;
}

// Of the causes left once the paths are sound and distinct: the start at
// or past the input's end, no length found at all, or a GIF too large to
// make. The container's stated length tells them apart; without one, the
// library's own search for the end is not repeated here.
static const char* segment_cause(const struct request* r) {
    int64_t length_ms = stated_length_ms(r->source);
    if (length_ms > 0) {
        return r->start_ms >= length_ms ? "start_past_end" : "gif_too_large";
    }
    return r->start_ms > 0 ? "start_past_end" : "no_duration";
}

// The library refuses a request with one code for several causes; this
// names the one that applies.
static void refusal_reason(int32_t code, const struct request* r, char* out, size_t cap) {
    switch (code) {
    case VORLO_START_BAD_ARGS:
        if (path_problem("INPUT", r->source, out, cap) ||
            path_problem("OUTPUT", r->target, out, cap)) {
            break;
        }
        rule_text(r, same_file(r->source, r->target) ? "same_file" : segment_cause(r), out, cap);
        break;
    case VORLO_START_NO_INPUT:
        input_problem(r, out, cap);
        break;
    default: {
        char number[16];
        snprintf(number, sizeof number, "%d", (int)code);
        struct rule_value values[ARGUMENT_NAME_COUNT + 1] = {{"code", number}};
        argument_names(r, values + 1);
        refusal_text(refusal_key(code), values, ARGUMENT_NAME_COUNT + 1, out, cap);
        break;
    }
    }
}

void report_refusal(int32_t code, const struct request* r, FILE* reports) {
    char reason[256];
    refusal_reason(code, r, reason, sizeof reason);
    if (r->json) {
        cJSON* report = cJSON_CreateObject();
        cJSON_AddFalseToObject(report, "ok");
        cJSON_AddNumberToObject(report, "code", code);
        cJSON_AddStringToObject(report, "error", reason);
        char* text = cJSON_PrintUnformatted(report);
        fprintf(reports, "%s\n", text ? text : "{\"ok\":false}");
        cJSON_free(text);
        cJSON_Delete(report);
    }
    fprintf(stderr, PROGRAM ": job refused for '%s': %s (code %d)\n", r->input, reason, (int)code);
}

// What keeps OUTPUT from being created, as the system tells it: the path
// itself, or the directory its links end in.
const char* output_problem(const char* path) {
    char at[4096];
    snprintf(at, sizeof at, "%s", path);
    struct stat st;
    for (int hop = 0; hop < 40 && lstat(at, &st) == 0 && S_ISLNK(st.st_mode); ++hop) {
        char link[4096];
        ssize_t n = readlink(at, link, sizeof link - 1);
        if (n < 0) {
            return strerror(errno);
        }
        link[n] = '\0';
        char* slash = strrchr(at, '/');
        if (link[0] == '/' || !slash) {
            snprintf(at, sizeof at, "%s", link);
        } else {
            slash[1] = '\0';
            size_t kept = strlen(at);
            snprintf(at + kept, sizeof at - kept, "%s", link);
        }
    }
    if (stat(at, &st) == 0 && S_ISDIR(st.st_mode)) {
        return strerror(EISDIR);
    }
    char dir[4096];
    snprintf(dir, sizeof dir, "%s", at);
    char* slash = strrchr(dir, '/');
    if (!slash) {
        snprintf(dir, sizeof dir, ".");
    } else {
        slash[slash == dir ? 1 : 0] = '\0';
    }
    if (stat(dir, &st) != 0) {
        return strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return strerror(ENOTDIR);
    }
    if (access(dir, W_OK | X_OK) != 0) {
        return strerror(errno);
    }
    return NULL;
}

// Whether INPUT opens as a regular file, checked before anything is asked
// about OUTPUT, as FFmpeg's tool checks its inputs first. Paths the library
// refuses for their length are left to it. A FIFO is opened without
// waiting for a writer.
bool input_opens(const struct request* r) {
    char unused[256];
    if (path_problem("INPUT", r->source, unused, sizeof unused)) {
        return true;
    }
    int fd = open(r->source, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (fd >= 0) {
        close(fd);
    }
    return regular;
}
