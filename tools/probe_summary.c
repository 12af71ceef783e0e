// probe: a media file's container and streams, as a summary or as the
// library's report.
#define _POSIX_C_SOURCE 200809L

#include "probe_summary.h"
#include "formats.h"
#include "report_fields.h"
#include "vorlo.h"

#include <inttypes.h>
#include <stdio.h>

static void print_stream(const cJSON* stream) {
    int64_t index = -1;
    int64_t width = 0;
    int64_t height = 0;
    double fps = 0.0;
    member_int(stream, "index", &index);
    member_int(stream, "width", &width);
    member_int(stream, "height", &height);
    member_double(stream, "fps", &fps);
    printf("  stream %" PRId64 ": %-5s %s", index, member_text(stream, "type", "?"),
           member_text(stream, "codec", "?"));
    if (width > 0 && height > 0) {
        printf(", %" PRId64 "x%" PRId64, width, height);
    }
    if (fps > 0.0) {
        printf(", %.3f fps", fps);
    }
    putchar('\n');
}

static int print_probe_summary(const char* path, const char* text, const cJSON* report) {
    int64_t duration_ms = 0;
    const char* format = member_text(report, "format", NULL);
    const cJSON* streams = cJSON_GetObjectItemCaseSensitive(report, "streams");
    if (!format || !member_int(report, "duration_ms", &duration_ms) || !cJSON_IsArray(streams)) {
        fprintf(stderr, PROGRAM ": unreadable probe report: %s\n", text);
        return EXIT_JOB_FAILED;
    }
    printf("%s\n  format: %s\n", path, format);
    if (duration_ms > 0) {
        char clock[48];
        format_clock(duration_ms, clock, sizeof clock);
        printf("  duration: %s (%" PRId64 " ms)\n", clock, duration_ms);
    } else {
        // The library reports 0 when the container states no duration.
        printf("  duration: unknown (the container states none)\n");
    }
    const cJSON* stream;
    cJSON_ArrayForEach(stream, streams) {
        print_stream(stream);
    }
    return EXIT_DONE;
}

int run_probe(const struct request* r) {
    const char* text = vorlo_probe(r->source);
    cJSON* report = cJSON_Parse(text);
    if (r->json) {
        printf("%s\n", text);
    }
    int status;
    if (!cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(report, "ok"))) {
        fprintf(stderr, PROGRAM ": cannot probe '%s': %s\n", r->input,
                member_text(report, "error", "unreadable probe report"));
        status = EXIT_JOB_FAILED;
    } else {
        status = r->json ? EXIT_DONE : print_probe_summary(r->input, text, report);
    }
    cJSON_Delete(report);
    return status;
}
