// vorlo-gif: the command-line host of the vorlo library. Converts one
// segment of a video file into an animated GIF, or describes a media file.
//
// Exit status:
//   0    the GIF was written (or the probe succeeded)
//   1    the conversion failed, or the probe could not read the input
//   2    usage error: unknown option, malformed value, missing argument
//   3    the library refused the job (bad arguments, busy, cannot open
//        input, cannot start a thread, no video stream)
//   129  cancelled by SIGHUP
//   130  cancelled by SIGINT or SIGTERM
//   141  cancelled by SIGPIPE
//
// Every call into the library is made from this one thread: the library
// takes no locks and expects its calls serialised.
#define _POSIX_C_SOURCE 200809L

#include "host_rules.h"
#include "progress_estimate.h"
#include "time_parse.h"
#include "vorlo.h"

#include <cJSON.h>

#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum exit_status {
    EXIT_DONE = 0,
    EXIT_JOB_FAILED = 1,
    EXIT_USAGE = 2,
    EXIT_REFUSED = 3,
    EXIT_CANCELLED = 130,
    EXIT_HANGUP = 128 + SIGHUP,
    EXIT_BROKEN_PIPE = 128 + SIGPIPE,
};

#define PROGRAM "vorlo-gif"

// How often the job's state is checked, how often the terminal bar is
// redrawn, and the least time between two plain progress lines.
#define POLL_INTERVAL_MS 20
#define BAR_INTERVAL_MS 150
#define LINE_INTERVAL_MS 250
#define BAR_CELLS 24

static const char HELP_TEXT[] =
    "Usage: " PROGRAM " INPUT OUTPUT [options]\n"
    "       " PROGRAM " probe INPUT [--json]\n"
    "       " PROGRAM " --help | --version\n"
    "\n"
    "Turns a segment of a video file into an animated GIF (at most {max_segment_s} s of\n"
    "it). OUTPUT is written as a GIF whatever its extension; it appears only\n"
    "once complete. A link at OUTPUT is followed and stays a link. A pipe,\n"
    "device or descriptor (/dev/stdout, /proc/self/fd/N) is written as it is;\n"
    "when OUTPUT is standard output, the summary and --json go to stderr.\n"
    "INPUT must be a regular file, as it is read twice.\n"
    "\n"
    "Conversion options (--opt VALUE or --opt=VALUE):\n"
    "  --start TIME     where the segment starts (default 0)\n"
    "                   e.g. --start 1:30\n"
    "  --end TIME       where it ends, exclusive (default: the end of the input)\n"
    "                   e.g. --end 95.5\n"
    "  --duration TIME  how long it lasts; not together with --end\n"
    "                   e.g. --duration 4.5\n"
    "  --width N        GIF width in pixels, clamped to {min_width}..{max_width}; 0 means "
    "{default_width}, the\n"
    "                   default. The height keeps the picture's proportions.\n"
    "                   e.g. --width 320\n"
    "  --fps N          GIF frame rate, at most {max_fps}; 0 means {default_fps}, the default\n"
    "                   e.g. --fps 10\n"
    "  --json           print the library's result report (one line of JSON) on\n"
    "                   stdout instead of the summary; a refused job prints\n"
    "                   {\"ok\":false,\"code\":N,\"error\":\"...\"}\n"
    "                   e.g. --json\n"
    "  --quiet          print neither progress nor the summary\n"
    "                   e.g. --quiet\n"
    "  --progress       when stderr is not a terminal, print a progress line\n"
    "                   whenever progress changes, at most 4 a second (on a\n"
    "                   terminal a progress bar is always drawn)\n"
    "                   e.g. --progress\n"
    "\n"
    "TIME is seconds (5, 4.25, or with a unit as FFmpeg writes them: 5s, 1.5s),\n"
    "minutes:seconds (01:02.5), hours:minutes:seconds (1:00:00), whole\n"
    "milliseconds (5000ms) or whole microseconds (250000us). No other unit is\n"
    "accepted: \"5m\" is an error.\n"
    "\n"
    "Other commands:\n"
    "  probe INPUT      describe INPUT's container and streams; with --json print\n"
    "                   the library's probe report as it is. A file named\n"
    "                   \"probe\" is converted when given as ./probe.\n"
    "                   e.g. probe talk.mp4 --json\n"
    "  --version        print the library's version text\n"
    "  -h, --help       print this help\n"
    "\n"
    "Exit status:\n"
    "  0    done\n"
    "  1    the conversion failed (or probe could not read INPUT)\n"
    "  2    usage error\n"
    "  3    the library refused the job: bad arguments, path too long,\n"
    "       busy, cannot open input, no duration, no video stream, or\n"
    "       cannot start a thread\n"
    "  129  cancelled by SIGHUP, 130 by SIGINT or SIGTERM, 141 by SIGPIPE;\n"
    "       nothing is left at OUTPUT\n"
    "\n"
    "Examples:\n"
    "  " PROGRAM " talk.mp4 clip.gif --start 1:30 --duration 4.5 --width 320 --fps 10\n"
    "  " PROGRAM " talk.mp4 clip.gif --start 90 --end 94500ms --json\n"
    "  " PROGRAM " probe talk.mp4\n";

// The help with the limits filled in from the shared rules.
static void print_help(void) {
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%d", (int)(host_rules()->limits.max_segment_ms / 1000));
    struct rule_value value = {"max_segment_s", seconds};
    static char text[sizeof HELP_TEXT + 64];
    fill_rule_text(HELP_TEXT, &value, 1, text, sizeof text);
    fputs(text, stdout);
}

// ---------------------------------------------------------------------------
// Command line

enum command { COMMAND_CONVERT, COMMAND_PROBE };

struct request {
    enum command command;
    const char* input;
    const char* output;
    int64_t start_ms;
    int64_t end_ms;      // -1: the end of the input
    int64_t duration_ms; // -1: not given
    int32_t width;
    int32_t fps;
    bool json;
    bool quiet;
    bool progress;
    const char* conversion_option; // the first one given (its long name), for probe's check
};

enum parse_outcome { PARSE_OK, PARSE_FINISHED, PARSE_USAGE };

static enum parse_outcome usage_error(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

static enum parse_outcome usage_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs(PROGRAM ": ", stderr);
    vfprintf(stderr, format, args);
    va_end(args);
    fputs("\nTry '" PROGRAM " --help' for more information.\n", stderr);
    return PARSE_USAGE;
}

static enum parse_outcome set_time(const char* name, const char* value, int64_t* ms) {
    if (!parse_time_ms(value, ms)) {
        return usage_error("invalid time for %s: '%s' (use seconds like 4.25 or 1.5s, "
                           "mm:ss[.fff], hh:mm:ss[.fff], milliseconds like 5000ms or "
                           "microseconds like 250000us)",
                           name, value);
    }
    return PARSE_OK;
}

static enum parse_outcome set_count(const char* name, const char* value, int32_t* out) {
    int64_t v = 0;
    const char* p = value;
    for (; *p >= '0' && *p <= '9' && v <= INT32_MAX; ++p) {
        v = v * 10 + (*p - '0');
    }
    if (p == value || *p != '\0' || v > INT32_MAX) {
        return usage_error("invalid value for %s: '%s' (expected a whole number, 0 or more)", name,
                           value);
    }
    *out = (int32_t)v;
    return PARSE_OK;
}

// Long options without a short form get values above any character.
enum option_id {
    OPT_HELP = 'h',
    OPT_VERSION = 256,
    OPT_START,
    OPT_END,
    OPT_DURATION,
    OPT_WIDTH,
    OPT_FPS,
    OPT_JSON,
    OPT_QUIET,
    OPT_PROGRESS,
};

static const char SHORT_OPTIONS[] = ":h";

static const struct option LONG_OPTIONS[] = {
    {"help", no_argument, NULL, OPT_HELP},
    {"version", no_argument, NULL, OPT_VERSION},
    {"start", required_argument, NULL, OPT_START},
    {"end", required_argument, NULL, OPT_END},
    {"duration", required_argument, NULL, OPT_DURATION},
    {"width", required_argument, NULL, OPT_WIDTH},
    {"fps", required_argument, NULL, OPT_FPS},
    {"json", no_argument, NULL, OPT_JSON},
    {"quiet", no_argument, NULL, OPT_QUIET},
    {"progress", no_argument, NULL, OPT_PROGRESS},
    {NULL, 0, NULL, 0},
};

static const char* long_name(int id) {
    for (const struct option* o = LONG_OPTIONS; o->name; ++o) {
        if (o->val == id) {
            return o->name;
        }
    }
    return NULL;
}

// "--width" for the option with that id, as the messages name it.
static const char* option_name(int id, char* out, size_t cap) {
    if (long_name(id)) {
        snprintf(out, cap, "--%s", long_name(id));
    } else {
        snprintf(out, cap, "-%c", id);
    }
    return out;
}

// Options that only a conversion takes.
static bool conversion_only(int id) {
    return id != OPT_HELP && id != OPT_VERSION && id != OPT_JSON;
}

static enum parse_outcome apply_option(int id, const char* value, struct request* r) {
    switch (id) {
    case OPT_START:
        return set_time("--start", value, &r->start_ms);
    case OPT_END:
        return set_time("--end", value, &r->end_ms);
    case OPT_DURATION:
        return set_time("--duration", value, &r->duration_ms);
    case OPT_WIDTH:
        return set_count("--width", value, &r->width);
    case OPT_FPS:
        return set_count("--fps", value, &r->fps);
    case OPT_JSON:
        r->json = true;
        return PARSE_OK;
    case OPT_QUIET:
        r->quiet = true;
        return PARSE_OK;
    case OPT_PROGRESS:
        r->progress = true;
        return PARSE_OK;
    default:
        return PARSE_OK;
    }
}

// What getopt_long() refused: an unknown option, a missing value, or a
// value given to an option that takes none.
static enum parse_outcome option_mistake(int outcome, char** argv) {
    char name[64];
    if (outcome == ':') {
        return usage_error("%s needs a value", option_name(optopt, name, sizeof name));
    }
    if (optopt >= OPT_VERSION) {
        return usage_error("%s takes no value", option_name(optopt, name, sizeof name));
    }
    if (optopt != 0) {
        return usage_error("unknown option '-%c'", optopt);
    }
    const char* arg = argv[optind - 1];
    const char* equals = strchr(arg, '=');
    return usage_error("unknown option '%.*s'", (int)(equals ? equals - arg : (long)strlen(arg)),
                       arg);
}

// Turns the positional arguments into the command and its files.
static enum parse_outcome choose_command(const char** positional, int count, struct request* r) {
    if (count >= 1 && strcmp(positional[0], "probe") == 0) {
        if (count != 2) {
            return usage_error("probe takes exactly one INPUT");
        }
        if (r->conversion_option) {
            return usage_error("--%s applies to conversions, not to probe", r->conversion_option);
        }
        r->command = COMMAND_PROBE;
        r->input = positional[1];
        return PARSE_OK;
    }
    if (count != 2) {
        return usage_error(count < 2 ? "expected INPUT and OUTPUT"
                                     : "too many arguments: expected INPUT and OUTPUT");
    }
    r->command = COMMAND_CONVERT;
    r->input = positional[0];
    r->output = positional[1];
    return PARSE_OK;
}

// Works out the segment's end from --end or --duration.
static enum parse_outcome settle_segment(struct request* r) {
    if (r->end_ms >= 0 && r->duration_ms >= 0) {
        return usage_error("--end and --duration cannot be used together");
    }
    if (r->duration_ms == 0) {
        return usage_error("--duration must be more than 0");
    }
    if (r->duration_ms > 0) {
        r->end_ms = r->start_ms + r->duration_ms;
    } else if (r->end_ms >= 0 && r->end_ms <= r->start_ms) {
        return usage_error("--end (%" PRId64 " ms) must be after --start (%" PRId64 " ms)",
                           r->end_ms, r->start_ms);
    }
    return PARSE_OK;
}

static enum parse_outcome parse_command_line(int argc, char** argv, struct request* r) {
    // Messages are our own; GNU getopt still takes options after the files.
    opterr = 0;
    int id;
    while ((id = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, NULL)) != -1) {
        if (id == '?' || id == ':') {
            return option_mistake(id, argv);
        }
        if (id == OPT_HELP) {
            print_help();
            return PARSE_FINISHED;
        }
        if (id == OPT_VERSION) {
            printf("%s\n", vorlo_version());
            return PARSE_FINISHED;
        }
        if (conversion_only(id) && !r->conversion_option) {
            r->conversion_option = long_name(id);
        }
        enum parse_outcome outcome = apply_option(id, optarg, r);
        if (outcome != PARSE_OK) {
            return outcome;
        }
    }
    int count = argc - optind;
    if (count > 3) {
        return usage_error("too many arguments");
    }
    enum parse_outcome outcome = choose_command((const char**)(argv + optind), count, r);
    return outcome == PARSE_OK && r->command == COMMAND_CONVERT ? settle_segment(r) : outcome;
}

// ---------------------------------------------------------------------------
// Formatting

static int64_t monotonic_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // A signal cuts the sleep short, which is what the polling loop wants.
    nanosleep(&ts, NULL);
}

// "1:02.500" or "1:00:00.000".
static void format_clock(int64_t ms, char* out, size_t cap) {
    int64_t hours = ms / 3600000;
    int minutes = (int)(ms / 60000 % 60);
    int seconds = (int)(ms / 1000 % 60);
    int millis = (int)(ms % 1000);
    if (hours > 0) {
        snprintf(out, cap, "%" PRId64 ":%02d:%02d.%03d", hours, minutes, seconds, millis);
    } else {
        snprintf(out, cap, "%d:%02d.%03d", minutes, seconds, millis);
    }
}

static void format_size(int64_t bytes, char* out, size_t cap) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        snprintf(out, cap, "%" PRId64 " B", bytes);
        return;
    }
    double value = (double)bytes / 1024.0;
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024.0;
        ++unit;
    }
    snprintf(out, cap, "%.1f %s", value, units[unit]);
}

// ---------------------------------------------------------------------------
// Reading the library's reports

// A number member that is a whole number within int64_t.
static bool member_int(const cJSON* object, const char* name, int64_t* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsNumber(item) || item->valuedouble != floor(item->valuedouble) ||
        !(fabs(item->valuedouble) < 9.2e18)) {
        return false;
    }
    *out = (int64_t)item->valuedouble;
    return true;
}

static bool member_double(const cJSON* object, const char* name, double* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsNumber(item)) {
        return false;
    }
    *out = item->valuedouble;
    return true;
}

// A string member's text, or `fallback` when there is none.
static const char* member_text(const cJSON* object, const char* name, const char* fallback) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : fallback;
}

// ---------------------------------------------------------------------------
// probe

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
    char clock[48];
    format_clock(duration_ms, clock, sizeof clock);
    printf("%s\n  format: %s\n  duration: %s (%" PRId64 " ms)\n", path, format, clock, duration_ms);
    const cJSON* stream;
    cJSON_ArrayForEach(stream, streams) {
        print_stream(stream);
    }
    return EXIT_DONE;
}

static int run_probe(const struct request* r) {
    const char* text = vorlo_probe(r->input);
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

// ---------------------------------------------------------------------------
// Progress display

enum view_kind { VIEW_NONE, VIEW_BAR, VIEW_LINES };

struct progress_view {
    enum view_kind kind;
    int32_t fps; // as requested, for the frames the segment will give
    int64_t started_ms;
    int64_t last_shown_ms;
    bool drawn; // a bar is on the terminal line
    struct progress_estimate estimate;
    char last_line[128];
};

struct progress_sample {
    int64_t state;
    double percent;
    char phase[16];
    int64_t total_ms;
    int64_t frames;
    // Computed from the report:
    double overall;
    int64_t expected_frames;
};

static bool read_progress(int32_t id, struct progress_view* v, struct progress_sample* s) {
    cJSON* report = cJSON_Parse(vorlo_progress(id));
    const char* phase = member_text(report, "phase", NULL);
    bool ok = member_int(report, "state", &s->state) &&
              member_double(report, "percent", &s->percent) && phase &&
              member_int(report, "total_ms", &s->total_ms) &&
              member_int(report, "frames", &s->frames);
    if (ok) {
        snprintf(s->phase, sizeof s->phase, "%s", phase);
        s->expected_frames = expected_gif_frames(s->total_ms, v->fps);
        s->overall = progress_overall(&v->estimate, s->state == VORLO_STATE_DONE,
                                      strcmp(s->phase, "encode") == 0, s->percent, s->frames,
                                      s->expected_frames);
    }
    cJSON_Delete(report);
    return ok;
}

static void view_start(struct progress_view* v, const struct request* r) {
    memset(v, 0, sizeof *v);
    v->fps = r->fps;
    v->started_ms = monotonic_ms();
    if (r->quiet) {
        v->kind = VIEW_NONE;
    } else if (isatty(STDERR_FILENO)) {
        v->kind = VIEW_BAR;
    } else {
        v->kind = r->progress ? VIEW_LINES : VIEW_NONE;
    }
}

// ", about 0:07 left" from the pace so far, once there is a pace to go by.
static void format_time_left(const struct progress_sample* s, int64_t elapsed_ms, char* out,
                             size_t cap) {
    out[0] = '\0';
    if (s->overall < 1.0 || s->overall >= 100.0 || elapsed_ms < 500) {
        return;
    }
    int64_t left_s =
        (int64_t)((double)elapsed_ms * (100.0 - s->overall) / s->overall / 1000.0 + 0.5);
    snprintf(out, cap, ", about %" PRId64 ":%02d left", left_s / 60, (int)(left_s % 60));
}

static void draw_bar(struct progress_view* v, const struct progress_sample* s, int64_t now) {
    char cells[BAR_CELLS + 1];
    int filled = (int)(s->overall * BAR_CELLS / 100.0);
    for (int i = 0; i < BAR_CELLS; ++i) {
        cells[i] = i < filled ? '#' : '.';
    }
    cells[BAR_CELLS] = '\0';
    char clock[48];
    format_clock(now - v->started_ms, clock, sizeof clock);
    char left[48];
    format_time_left(s, now - v->started_ms, left, sizeof left);
    // \033[K clears what a longer earlier line left on the right.
    fprintf(stderr, "\r[%s] %5.1f%%  %-6s  %" PRId64 "/%" PRId64 " frames  %s%s\033[K", cells,
            s->overall, s->phase, s->frames, s->expected_frames, clock, left);
    fflush(stderr);
    v->drawn = true;
}

// Prints a line when the progress itself changed, not just the clock.
static void print_line(struct progress_view* v, const struct progress_sample* s, int64_t now) {
    char line[sizeof v->last_line];
    snprintf(line, sizeof line, "%.1f%% %s, %" PRId64 " of %" PRId64 " frames", s->overall,
             s->phase, s->frames, s->expected_frames);
    if (strcmp(line, v->last_line) == 0) {
        return;
    }
    memcpy(v->last_line, line, sizeof line);
    char clock[48];
    format_clock(now - v->started_ms, clock, sizeof clock);
    char left[48];
    format_time_left(s, now - v->started_ms, left, sizeof left);
    fprintf(stderr, PROGRAM ": %s, %s elapsed%s\n", line, clock, left);
}

static void view_update(struct progress_view* v, int32_t id) {
    int64_t now = monotonic_ms();
    int64_t interval = v->kind == VIEW_BAR ? BAR_INTERVAL_MS : LINE_INTERVAL_MS;
    struct progress_sample sample;
    if (v->kind == VIEW_NONE || (v->last_shown_ms != 0 && now - v->last_shown_ms < interval) ||
        !read_progress(id, v, &sample)) {
        return;
    }
    v->last_shown_ms = now;
    if (v->kind == VIEW_BAR) {
        draw_bar(v, &sample, now);
    } else {
        print_line(v, &sample, now);
    }
}

// Ends the display: a bar is cleared, and lines end with the final one of
// a done job, the only one at 100%.
static void view_finish(struct progress_view* v, int32_t id) {
    struct progress_sample sample;
    if (v->kind == VIEW_LINES && read_progress(id, v, &sample) &&
        sample.state == VORLO_STATE_DONE) {
        print_line(v, &sample, monotonic_ms());
    }
    if (v->drawn) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
    }
}

// ---------------------------------------------------------------------------
// Conversion

// The signal that asked us to stop, 0 until one has.
static volatile sig_atomic_t g_stop_signal = 0;

static void on_stop_signal(int signal_number) {
    if (g_stop_signal == 0) {
        g_stop_signal = signal_number;
    }
}

static int cancelled_status(void) {
    switch (g_stop_signal) {
    case SIGHUP:
        return EXIT_HANGUP;
    case SIGPIPE:
        return EXIT_BROKEN_PIPE;
    default:
        return EXIT_CANCELLED;
    }
}

static void install_stop_handlers(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the signal should wake the polling loop's sleep.
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    // A closed terminal, and a reader of our output that went away (progress
    // piped to head), end the job as cleanly as an interrupt does.
    sigaction(SIGHUP, &action, NULL);
    sigaction(SIGPIPE, &action, NULL);
}

static bool same_file(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The names the refusal texts give the request's parts here.
static const struct rule_value ARGUMENT_NAMES[] = {
    {"input_name", "INPUT"},
    {"output_name", "OUTPUT"},
    {"start_name", "--start"},
};
#define ARGUMENT_NAME_COUNT (sizeof ARGUMENT_NAMES / sizeof ARGUMENT_NAMES[0])

static void rule_text(const char* key, char* out, size_t cap) {
    refusal_text(key, ARGUMENT_NAMES, ARGUMENT_NAME_COUNT, out, cap);
}

// Why an input that exists as a name could not be opened, as far as we can
// tell ourselves.
static void input_problem(const char* path, char* out, size_t cap) {
    struct stat st;
    if (stat(path, &st) != 0 || (S_ISREG(st.st_mode) && access(path, R_OK) != 0)) {
        struct rule_value reason = {"reason", strerror(errno)};
        refusal_text("input_error", &reason, 1, out, cap);
    } else if (!S_ISREG(st.st_mode)) {
        rule_text("input_not_regular", out, cap);
    } else {
        rule_text("input_not_media", out, cap);
    }
}

static void path_too_long(const char* name, size_t bytes, char* out, size_t cap) {
    char count[32];
    snprintf(count, sizeof count, "%zu", bytes);
    struct rule_value values[] = {{"path_name", name}, {"bytes", count}};
    refusal_text("path_too_long", values, 2, out, cap);
}

// The library refuses a request with one code for several causes; this
// names the one that applies.
static void refusal_reason(int32_t code, const struct request* r, char* out, size_t cap) {
    size_t max_path = (size_t)host_rules()->limits.max_path_bytes;
    switch (code) {
    case VORLO_START_BAD_ARGS:
        if (strlen(r->input) > max_path) {
            path_too_long("INPUT", strlen(r->input), out, cap);
        } else if (strlen(r->output) > max_path) {
            path_too_long("OUTPUT", strlen(r->output), out, cap);
        } else if (same_file(r->input, r->output)) {
            rule_text("same_file", out, cap);
        } else if (r->start_ms > 0) {
            rule_text("start_past_end", out, cap);
        } else {
            rule_text("no_duration", out, cap);
        }
        break;
    case VORLO_START_NO_INPUT:
        input_problem(r->input, out, cap);
        break;
    default: {
        char number[16];
        snprintf(number, sizeof number, "%d", (int)code);
        struct rule_value value = {"code", number};
        refusal_text(refusal_key(code), &value, 1, out, cap);
        break;
    }
    }
}

static void report_refusal(int32_t code, const struct request* r, FILE* reports) {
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
static const char* output_problem(const char* path) {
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

// Polls until the job ends, passing a stop signal on to the library as a
// cancel request, and returns the final state.
static int32_t wait_for_job(int32_t id, const struct request* r) {
    struct progress_view view;
    view_start(&view, r);
    bool cancel_sent = false;
    int32_t state;
    for (;;) {
        if (g_stop_signal != 0 && !cancel_sent) {
            vorlo_cancel(id);
            cancel_sent = true;
        }
        state = vorlo_status(id);
        if (state < 0 || state >= VORLO_STATE_DONE) {
            break;
        }
        view_update(&view, id);
        sleep_ms(POLL_INTERVAL_MS);
    }
    view_finish(&view, id);
    return state;
}

static void print_summary(const struct request* r, const char* text, const cJSON* result,
                          FILE* to) {
    int64_t size = 0, width = 0, height = 0, frames = 0, fps = 0, elapsed_ms = 0;
    if (!member_int(result, "out_size_bytes", &size) || !member_int(result, "width", &width) ||
        !member_int(result, "height", &height) || !member_int(result, "frames", &frames) ||
        !member_int(result, "fps", &fps) || !member_int(result, "elapsed_ms", &elapsed_ms)) {
        fprintf(to, "%s: written (%s)\n", r->output, text);
        return;
    }
    char human[32];
    format_size(size, human, sizeof human);
    fprintf(to,
            "%s: %s, %" PRId64 "x%" PRId64 ", %" PRId64 " frames at %" PRId64
            " fps, made in %.2f s\n",
            r->output, human, width, height, frames, fps, (double)elapsed_ms / 1000.0);
}

static void report_failure(const struct request* r, const cJSON* result) {
    const char* error = member_text(result, "error", "unknown error");
    const char* why =
        strcmp(error, "cannot open output file") == 0 ? output_problem(r->output) : NULL;
    if (why) {
        fprintf(stderr, PROGRAM ": conversion failed: %s (%s)\n", error, why);
    } else {
        fprintf(stderr, PROGRAM ": conversion failed: %s\n", error);
    }
}

static int report_end(int32_t id, int32_t state, const struct request* r, FILE* reports) {
    const char* text = vorlo_result(id);
    cJSON* result = cJSON_Parse(text);
    if (r->json) {
        fprintf(reports, "%s\n", text);
    }
    int status;
    switch (state) {
    case VORLO_STATE_DONE:
        if (!r->json && !r->quiet) {
            print_summary(r, text, result, reports);
        }
        status = EXIT_DONE;
        break;
    case VORLO_STATE_CANCELLED:
        if (!r->quiet) {
            fputs(PROGRAM ": cancelled\n", stderr);
        }
        status = cancelled_status();
        break;
    case VORLO_STATE_FAILED:
        report_failure(r, result);
        status = EXIT_JOB_FAILED;
        break;
    default:
        fprintf(stderr, PROGRAM ": conversion failed: job ended in state %d\n", (int)state);
        status = EXIT_JOB_FAILED;
        break;
    }
    cJSON_Delete(result);
    return status;
}

// Whether OUTPUT is where our standard output goes (/dev/stdout, or the
// file or pipe it is redirected to): the GIF must have it to itself.
static bool output_is_stdout(const char* path) {
    struct stat out, std_out;
    return fstat(STDOUT_FILENO, &std_out) == 0 && stat(path, &out) == 0 &&
           out.st_dev == std_out.st_dev && out.st_ino == std_out.st_ino;
}

static int run_conversion(const struct request* r) {
    install_stop_handlers();
    FILE* reports = output_is_stdout(r->output) ? stderr : stdout;
    int32_t id = vorlo_start(r->input, r->output, r->start_ms, r->end_ms, r->width, r->fps);
    if (id < 0) {
        report_refusal(id, r, reports);
        return EXIT_REFUSED;
    }
    int32_t state = wait_for_job(id, r);
    int status = report_end(id, state, r, reports);
    vorlo_free(id);
    return status;
}

int main(int argc, char** argv) {
    struct request r = {
        .command = COMMAND_CONVERT, .end_ms = -1, .duration_ms = -1, .conversion_option = NULL};
    switch (parse_command_line(argc, argv, &r)) {
    case PARSE_FINISHED:
        return fflush(stdout) == 0 ? EXIT_DONE : EXIT_JOB_FAILED;
    case PARSE_USAGE:
        return EXIT_USAGE;
    case PARSE_OK:
        break;
    }
    int status = r.command == COMMAND_PROBE ? run_probe(&r) : run_conversion(&r);
    if (fflush(stdout) != 0 && status == EXIT_DONE) {
        fprintf(stderr, PROGRAM ": cannot write to standard output: %s\n", strerror(errno));
        return EXIT_JOB_FAILED;
    }
    return status;
}
