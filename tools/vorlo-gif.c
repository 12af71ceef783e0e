// vorlo-gif: the command-line host of the vorlo library. Converts one
// segment of a video file into an animated GIF, or describes a media file.
//
// Exit status:
//   0    the GIF was written (or the probe succeeded)
//   1    the conversion failed, or the probe could not read the input
//   2    usage error: unknown option, malformed value, missing argument
//   3    the library refused the job (bad arguments, busy, cannot open
//        input, cannot start a thread, no video stream)
//   4    OUTPUT exists and was not replaced (-n, the question declined, or
//        not asked because there is no terminal to ask on)
//   129  cancelled by SIGHUP
//   130  cancelled by SIGINT or SIGTERM
//   141  cancelled by SIGPIPE
//
// Every call into the library is made from this one thread: the library
// takes no locks and expects its calls serialised.
// O_TMPFILE, for standard input kept in an unnamed file.
#define _GNU_SOURCE

#include "host_rules.h"
#include "progress_estimate.h"
#include "time_parse.h"
#include "vorlo.h"

#include <cJSON.h>
#include <libavutil/log.h>

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <inttypes.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum exit_status {
    EXIT_DONE = 0,
    EXIT_JOB_FAILED = 1,
    EXIT_USAGE = 2,
    EXIT_REFUSED = 3,
    EXIT_NOT_REPLACED = 4,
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
#define BAR_MIN_CELLS 10

static const char HELP_TEXT[] =
    "Usage: " PROGRAM " INPUT OUTPUT [options]\n"
    "       " PROGRAM " probe INPUT [--json]\n"
    "       " PROGRAM " --help | --version\n"
    "\n"
    "Turns a segment of a video file into an animated GIF (at most {max_segment_s} s of\n"
    "it). OUTPUT is written as a GIF whatever its extension; it appears only\n"
    "once complete. An existing OUTPUT is replaced only with -y, or when you\n"
    "say so when asked on a terminal. OUTPUT \"-\" is standard output (a file\n"
    "named \"-\" is ./-). A link at OUTPUT is followed and stays a link. A pipe,\n"
    "device or descriptor (/dev/stdout, /proc/self/fd/N) is written as it is;\n"
    "when OUTPUT is standard output, the summary and --json go to stderr.\n"
    "INPUT must be a regular file, as it is read twice; INPUT \"-\" is standard\n"
    "input, kept first in an unnamed temporary file unless it is a file.\n"
    "\n"
    "Conversion options (-x VALUE, --opt VALUE or --opt=VALUE):\n"
    "  -s, --start TIME     where the segment starts (default 0); also -ss\n"
    "                       e.g. --start 1:30\n"
    "  -e, --end TIME       where it ends, exclusive (default: the end of the input);\n"
    "                       also -to, e.g. --end 95.5\n"
    "  -t, --duration TIME  how long it lasts; not together with --end\n"
    "                       e.g. -t 4.5\n"
    "  -w, --width N        GIF width in pixels, clamped to {min_width}..{max_width}; 0 means\n"
    "                       {default_width}, the default. The height keeps the picture's\n"
    "                       proportions. e.g. -w 320\n"
    "  -r, --fps N          GIF frame rate, at most {max_fps}; 0 means {default_fps}, the default\n"
    "                       e.g. -r 10\n"
    "  -y, --overwrite      replace an existing OUTPUT without asking\n"
    "                       e.g. -y\n"
    "  -n, --no-overwrite   never replace an existing OUTPUT: exit with status 4\n"
    "                       e.g. -n\n"
    "  -j, --json           print the library's result report (one line of JSON) on\n"
    "                       stdout instead of the summary; a refused job prints\n"
    "                       {\"ok\":false,\"code\":N,\"error\":\"...\"}\n"
    "                       e.g. --json\n"
    "  -q, --quiet          print neither progress, warnings nor the summary\n"
    "                       e.g. -q\n"
    "  -p, --progress       when stderr is not a terminal, print a progress line\n"
    "                       whenever progress changes, at most 4 a second (on a\n"
    "                       terminal a bar is drawn, fitted to its width; with\n"
    "                       TERM=dumb the lines instead)\n"
    "                       e.g. --progress\n"
    "  -v, --verbose        show FFmpeg's messages about the job on stderr\n"
    "                       e.g. -v\n"
    "\n"
    "A request beyond the library's limits (width, frame rate, segment length)\n"
    "is converted within them, with a warning on stderr.\n"
    "\n"
    "TIME is seconds (5, 4.25, or with a unit as FFmpeg writes them: 5s, 1.5s),\n"
    "minutes:seconds (01:02.5), hours:minutes:seconds (1:00:00), whole\n"
    "milliseconds (5000ms) or whole microseconds (250000us). No other unit is\n"
    "accepted: \"5m\" is an error.\n"
    "\n"
    "Other commands:\n"
    "  probe INPUT          describe INPUT's container and streams; with --json\n"
    "                       print the library's probe report as it is. A file\n"
    "                       named \"probe\" is converted when given as ./probe.\n"
    "                       e.g. probe talk.mp4 --json\n"
    "  -V, --version        print the program's and the library's versions\n"
    "  -h, --help           print this help\n"
    "\n"
    "Exit status:\n"
    "  0    done\n"
    "  1    the conversion failed (or probe could not read INPUT)\n"
    "  2    usage error\n"
    "  3    the library refused the job: bad arguments, path too long,\n"
    "       busy, cannot open input, no duration, no video stream, or\n"
    "       cannot start a thread\n"
    "  4    OUTPUT exists and was not replaced: -n, the question answered no,\n"
    "       or no terminal to ask on\n"
    "  129  cancelled by SIGHUP, 130 by SIGINT or SIGTERM, 141 by SIGPIPE;\n"
    "       nothing is left at OUTPUT\n"
    "\n"
    "Examples:\n"
    "  " PROGRAM " talk.mp4 clip.gif -s 1:30 -t 4.5 -w 320 -r 10\n"
    "  " PROGRAM " talk.mp4 clip.gif --start 90 --end 94500ms --json -y\n"
    "  " PROGRAM " talk.mp4 - -t 3 > clip.gif\n"
    "  " PROGRAM " - clip.gif -ss 90 -to 94.5 < talk.mp4\n"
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

// What to do when OUTPUT is an existing file: ask (on a terminal, else
// refuse), replace it (-y), or never replace it (-n).
enum overwrite { OVERWRITE_ASK, OVERWRITE_YES, OVERWRITE_NO };

struct request {
    enum command command;
    const char* input;  // as given, for messages
    const char* source; // the path handed to the library: a copy of stdin for "-"
    const char* output; // as given, for messages
    const char* target; // the path handed to the library: /dev/stdout for "-"
    int64_t start_ms;
    int64_t end_ms;      // -1: the end of the input
    int64_t duration_ms; // -1: not given
    int32_t width;
    int32_t fps;
    bool json;
    bool quiet;
    bool progress;
    bool verbose;
    enum overwrite overwrite;
    int conversion_option; // the first one given (its id, 0 for none), for probe's check
    // How the start and the end were given (--start or -ss, --end or -to),
    // as the messages name them.
    const char* start_name;
    const char* end_name;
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

// Options with a short form are known by its letter, the others by values
// above any character.
enum option_id {
    OPT_HELP = 'h',
    OPT_START = 's',
    OPT_END = 'e',
    OPT_DURATION = 't',
    OPT_WIDTH = 'w',
    OPT_FPS = 'r',
    OPT_JSON = 'j',
    OPT_QUIET = 'q',
    OPT_PROGRESS = 'p',
    OPT_VERBOSE = 'v',
    OPT_OVERWRITE = 'y',
    OPT_NO_OVERWRITE = 'n',
    OPT_VERSION = 'V',
};

// The leading ':' has getopt_long() tell a missing value from an unknown
// option.
static const char SHORT_OPTIONS[] = ":hs:e:t:w:r:jqpvynV";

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
    {"verbose", no_argument, NULL, OPT_VERBOSE},
    {"overwrite", no_argument, NULL, OPT_OVERWRITE},
    {"no-overwrite", no_argument, NULL, OPT_NO_OVERWRITE},
    {NULL, 0, NULL, 0},
};

// The long name of the option known by `id`, or NULL for none.
static const char* long_name(int id) {
    for (const struct option* o = LONG_OPTIONS; o->name; ++o) {
        if (o->val == id) {
            return o->name;
        }
    }
    return NULL;
}

// "--width" for the option known by `id`, as the messages name it.
static const char* option_name(int id, char* out, size_t cap) {
    snprintf(out, cap, "--%s", long_name(id) ? long_name(id) : "?");
    return out;
}

// The option known by `id` as the user typed it: -ss and -to as such.
static const char* typed_name(int id, const struct request* r, char* out, size_t cap) {
    if (id == OPT_START || id == OPT_END) {
        return id == OPT_START ? r->start_name : r->end_name;
    }
    return option_name(id, out, cap);
}

// Options that only a conversion takes.
static bool conversion_only(int id) {
    return id != OPT_HELP && id != OPT_VERSION && id != OPT_JSON && id != OPT_VERBOSE;
}

static enum parse_outcome apply_option(int id, const char* value, struct request* r) {
    switch (id) {
    case OPT_START:
        return set_time(r->start_name, value, &r->start_ms);
    case OPT_END:
        return set_time(r->end_name, value, &r->end_ms);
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
    case OPT_VERBOSE:
        r->verbose = true;
        return PARSE_OK;
    case OPT_OVERWRITE:
    case OPT_NO_OVERWRITE: {
        enum overwrite wanted = id == OPT_OVERWRITE ? OVERWRITE_YES : OVERWRITE_NO;
        if (r->overwrite != OVERWRITE_ASK && r->overwrite != wanted) {
            return usage_error("-y (--overwrite) and -n (--no-overwrite) cannot be used together");
        }
        r->overwrite = wanted;
        return PARSE_OK;
    }
    default:
        return PARSE_OK;
    }
}

// FFmpeg's spellings of --start and --end. getopt_long() would read "-ss 5"
// as -s with the value "s", so each is put in its long option's place
// before parsing (up to a "--", after which everything is a file), and the
// request remembers the spelling for its messages.
static char g_start_option[] = "--start";
static char g_end_option[] = "--end";

static void take_ffmpeg_spellings(int argc, char** argv, struct request* r) {
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "-ss") == 0) {
            argv[i] = g_start_option;
            r->start_name = "-ss";
        } else if (strcmp(argv[i], "-to") == 0) {
            argv[i] = g_end_option;
            r->end_name = "-to";
        }
    }
}

// What getopt_long() refused: an unknown option, a missing value, or a
// value given to an option that takes none.
static enum parse_outcome option_mistake(int outcome, char** argv, const struct request* r) {
    char name[64];
    if (outcome == ':') {
        // The option needing a value is the last argument.
        const char* arg = argv[optind - 1];
        if (arg == g_start_option || arg == g_end_option) {
            snprintf(name, sizeof name, "%s", arg == g_start_option ? r->start_name : r->end_name);
        } else if (strncmp(arg, "--", 2) == 0) {
            option_name(optopt, name, sizeof name);
        } else {
            snprintf(name, sizeof name, "-%c", optopt);
        }
        return usage_error("%s needs a value", name);
    }
    if (optopt != 0 && long_name(optopt)) {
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
            char name[64];
            return usage_error("%s applies to conversions, not to probe",
                               typed_name(r->conversion_option, r, name, sizeof name));
        }
        r->command = COMMAND_PROBE;
        r->input = positional[1];
        r->source = r->input;
        return PARSE_OK;
    }
    if (count != 2) {
        return usage_error(count < 2 ? "expected INPUT and OUTPUT"
                                     : "too many arguments: expected INPUT and OUTPUT");
    }
    r->command = COMMAND_CONVERT;
    r->input = positional[0];
    r->source = r->input;
    r->output = positional[1];
    // "-" is standard output, as for FFmpeg's tool; a file named "-" is ./-.
    r->target = strcmp(r->output, "-") == 0 ? "/dev/stdout" : r->output;
    return PARSE_OK;
}

static void rule_text(const struct request* r, const char* key, char* out, size_t cap);

// Works out the segment's end from --end or --duration.
static enum parse_outcome settle_segment(struct request* r) {
    char text[256];
    if (r->end_ms >= 0 && r->duration_ms >= 0) {
        rule_text(r, "end_and_duration", text, sizeof text);
        return usage_error("%s", text);
    }
    if (r->duration_ms == 0) {
        rule_text(r, "empty_duration", text, sizeof text);
        return usage_error("%s", text);
    }
    if (r->duration_ms > 0) {
        r->end_ms = r->start_ms + r->duration_ms;
    } else if (r->end_ms >= 0 && r->end_ms <= r->start_ms) {
        rule_text(r, "empty_segment", text, sizeof text);
        return usage_error("%s (%s %" PRId64 " ms, %s %" PRId64 " ms)", text, r->end_name,
                           r->end_ms, r->start_name, r->start_ms);
    }
    return PARSE_OK;
}

static enum parse_outcome parse_command_line(int argc, char** argv, struct request* r) {
    // Messages are our own; GNU getopt still takes options after the files.
    opterr = 0;
    take_ffmpeg_spellings(argc, argv, r);
    int id;
    while ((id = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, NULL)) != -1) {
        if (id == '?' || id == ':') {
            return option_mistake(id, argv, r);
        }
        if (id == OPT_HELP) {
            print_help();
            return PARSE_FINISHED;
        }
        if (id == OPT_VERSION) {
            printf(PROGRAM " %s\nlibvorlo %s\n", VORLO_GIF_VERSION, vorlo_version());
            return PARSE_FINISHED;
        }
        if (conversion_only(id) && !r->conversion_option) {
            r->conversion_option = id;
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

static int run_probe(const struct request* r) {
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

// Whether the bar is drawn on the terminal's current line, for the messages
// of -v written from the library's threads, which clear it first.
static atomic_bool g_bar_on_line;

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
    const char* term = getenv("TERM");
    if (r->quiet) {
        v->kind = VIEW_NONE;
    } else if (isatty(STDERR_FILENO)) {
        // A terminal that cannot go back along a line gets the plain lines.
        v->kind = term && strcmp(term, "dumb") == 0 ? VIEW_LINES : VIEW_BAR;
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

// The terminal's width in columns: the window's own, else $COLUMNS, else 80.
static int terminal_columns(void) {
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    const char* columns = getenv("COLUMNS");
    int n = columns ? atoi(columns) : 0;
    return n > 0 ? n : 80;
}

// The bar's line, at most `room` characters: "[####....] 45.3%  decode
// 12/120 frames  0:01.250, about 0:02 left", giving up the time left, the
// clock, the frames and the phase in turn, then bar cells, when the
// terminal is narrower.
static void fit_bar_line(const struct progress_sample* s, const char* clock, const char* left,
                         int room, char* out, size_t cap) {
    char percent[16], phase[24], frames[48];
    snprintf(percent, sizeof percent, " %5.1f%%", s->overall);
    snprintf(phase, sizeof phase, "  %-6s", s->phase);
    snprintf(frames, sizeof frames, "  %" PRId64 "/%" PRId64 " frames", s->frames,
             s->expected_frames);
    const char* parts[] = {percent, phase, frames, "  ", clock, left};
    size_t kept = sizeof parts / sizeof parts[0];
    char tail[160];
    int cells = 0;
    for (;;) {
        tail[0] = '\0';
        for (size_t i = 0; i < kept; ++i) {
            strncat(tail, parts[i], sizeof tail - strlen(tail) - 1);
        }
        cells = room - 2 - (int)strlen(tail);
        if (cells >= BAR_MIN_CELLS || kept == 1) {
            break;
        }
        // The clock goes with the two spaces before it.
        kept -= kept == 5 ? 2 : 1;
    }
    cells = cells > BAR_CELLS ? BAR_CELLS : cells;
    size_t n = 0;
    if (cells > 0) {
        int filled = (int)(s->overall * cells / 100.0);
        out[n++] = '[';
        for (int i = 0; i < cells && n + 2 < cap; ++i) {
            out[n++] = i < filled ? '#' : '.';
        }
        out[n++] = ']';
        snprintf(out + n, cap - n, "%s", tail);
    } else {
        // Too narrow for a bar: the percentage alone, without its padding.
        snprintf(out, cap, "%.1f%%", s->overall);
    }
    if (room >= 0 && strlen(out) > (size_t)room) {
        out[room] = '\0';
    }
}

static void draw_bar(struct progress_view* v, const struct progress_sample* s, int64_t now) {
    char clock[48];
    format_clock(now - v->started_ms, clock, sizeof clock);
    char left[48];
    format_time_left(s, now - v->started_ms, left, sizeof left);
    // One column stays free: a character in the last one makes some
    // terminals wrap, and every redraw would then add a row.
    char line[256];
    fit_bar_line(s, clock, left, terminal_columns() - 1, line, sizeof line);
    // \r goes back to the start of the line, \033[K clears what a longer
    // earlier line left on the right.
    fprintf(stderr, "\r%s\033[K", line);
    fflush(stderr);
    v->drawn = true;
    atomic_store(&g_bar_on_line, true);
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
        atomic_store(&g_bar_on_line, false);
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

static void rule_text(const struct request* r, const char* key, char* out, size_t cap) {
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

static int64_t stated_length_ms(const char* input);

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
        strcmp(error, "cannot open output file") == 0 ? output_problem(r->target) : NULL;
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

// Whether the GIF would replace a file at OUTPUT: an existing regular file,
// links followed. Devices, FIFOs and descriptors are written as they are
// and never replaced, standard output included.
static bool output_exists(const struct request* r) {
    struct stat st;
    if (strncmp(r->target, "/dev/", 5) == 0 || strncmp(r->target, "/proc/", 6) == 0 ||
        output_is_stdout(r->target)) {
        return false;
    }
    return stat(r->target, &st) == 0 && S_ISREG(st.st_mode);
}

// Asks as FFmpeg's tool does; only an answer starting with y is a yes.
static bool user_allows_overwrite(const char* path) {
    fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", path);
    fflush(stderr);
    int c = getchar();
    bool yes = c == 'y' || c == 'Y';
    while (c != '\n' && c != EOF) {
        c = getchar();
    }
    return yes;
}

// An existing OUTPUT is replaced only with -y, or when the user says so on
// a terminal; -n and the lack of a terminal keep it.
static bool may_write_output(const struct request* r) {
    // OUTPUT naming INPUT is refused by the library, before any question.
    if (r->overwrite == OVERWRITE_YES || !output_exists(r) || same_file(r->source, r->target)) {
        return true;
    }
    if (r->overwrite == OVERWRITE_ASK && isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) {
        if (user_allows_overwrite(r->output)) {
            return true;
        }
        fprintf(stderr, PROGRAM ": not overwriting '%s' - exiting\n", r->output);
        return false;
    }
    fprintf(stderr, PROGRAM ": File '%s' already exists. Exiting%s\n", r->output,
            r->overwrite == OVERWRITE_NO ? "." : " (-y replaces it).");
    return false;
}

// The input's length as its container states it, 0 when unknown or
// unreadable (vorlo_start() then says why).
static int64_t stated_length_ms(const char* input) {
    cJSON* report = cJSON_Parse(vorlo_probe(input));
    int64_t ms = 0;
    member_int(report, "duration_ms", &ms);
    cJSON_Delete(report);
    return ms;
}

static void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

static void warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs(PROGRAM ": warning: ", stderr);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

// Whether the segment passes the library's limit on its length, so that
// its end is cut, given the input's length (0: unknown).
static bool segment_is_cut(const struct request* r, int64_t input_ms) {
    int64_t end = r->end_ms >= 0 ? r->end_ms : input_ms;
    if (input_ms > 0 && input_ms < end) {
        end = input_ms;
    }
    return end > 0 && end - r->start_ms > host_rules()->limits.max_segment_ms;
}

// Says which parts of the request the library changes: a width or frame
// rate beyond its limits, and a segment longer than it converts.
static void warn_about_limits(const struct request* r, int64_t input_ms) {
    const struct host_limits* l = &host_rules()->limits;
    int32_t width = settled_width(r->width);
    if (r->width > 0 && width != r->width) {
        warn("--width %d is outside %d..%d: the GIF is %d pixels wide", (int)r->width,
             (int)l->min_width, (int)l->max_width, (int)width);
    }
    int32_t fps = settled_fps(r->fps);
    if (r->fps > 0 && fps != r->fps) {
        warn("--fps %d is above %d: the GIF has %d frames a second", (int)r->fps, (int)l->max_fps,
             (int)fps);
    }
    if (segment_is_cut(r, input_ms)) {
        char from[48], to[48];
        format_clock(r->start_ms, from, sizeof from);
        format_clock(r->start_ms + l->max_segment_ms, to, sizeof to);
        warn("the segment is longer than %d s: only %s to %s is converted",
             (int)(l->max_segment_ms / 1000), from, to);
    }
}

// FFmpeg's messages for -v, called on any thread: on the library's worker
// as much as on this one. Each goes out in one write, clearing the bar
// first.
static _Thread_local int t_line_start = 1;

static void show_ffmpeg_message(void* context, int level, const char* format, va_list args) {
    if (level > av_log_get_level()) {
        return;
    }
    char line[1024];
    av_log_format_line2(context, level, format, args, line, sizeof line, &t_line_start);
    flockfile(stderr);
    if (atomic_exchange(&g_bar_on_line, false)) {
        fputs("\r\033[K", stderr);
    }
    fputs(line, stderr);
    fflush(stderr);
    funlockfile(stderr);
}

// The library keeps FFmpeg's messages about its jobs to itself through a
// log callback that it installs at its first call that opens media; a
// callback installed after that one replaces it and receives them all
// (vorlo.h, "FFmpeg's log"). This is called after such a call.
static void show_ffmpeg_messages(void) {
    av_log_set_callback(show_ffmpeg_message);
}

// Whether INPUT opens as a regular file, checked before anything is asked
// about OUTPUT, as FFmpeg's tool checks its inputs first. Paths the library
// refuses for their length are left to it. A FIFO is opened without
// waiting for a writer.
static bool input_opens(const struct request* r) {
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

static int run_conversion(const struct request* r) {
    if (strcmp(r->output, "-") == 0 && isatty(STDOUT_FILENO)) {
        fprintf(stderr, PROGRAM ": standard output is a terminal: not writing a GIF to it "
                                "(redirect it, or name a file as OUTPUT)\n");
        return EXIT_USAGE;
    }
    FILE* reports = output_is_stdout(r->target) ? stderr : stdout;
    if (!input_opens(r)) {
        report_refusal(VORLO_START_NO_INPUT, r, reports);
        return EXIT_REFUSED;
    }
    if (!may_write_output(r)) {
        return EXIT_NOT_REPLACED;
    }
    install_stop_handlers();
    bool warnings = !r->quiet;
    int64_t input_ms = 0;
    if (r->verbose || (warnings && (r->end_ms < 0 || segment_is_cut(r, 0)))) {
        input_ms = stated_length_ms(r->source);
    }
    if (r->verbose) {
        show_ffmpeg_messages();
    }
    int32_t id = vorlo_start(r->source, r->target, r->start_ms, r->end_ms, r->width, r->fps);
    if (r->verbose) {
        // In case the probe could not open the input and so did not reach
        // the point where the library installs its callback.
        show_ffmpeg_messages();
    }
    if (id < 0) {
        report_refusal(id, r, reports);
        return EXIT_REFUSED;
    }
    if (warnings) {
        warn_about_limits(r, input_ms);
    }
    int32_t state = wait_for_job(id, r);
    int status = report_end(id, state, r, reports);
    vorlo_free(id);
    return status;
}

// A temporary file that no name leads to, in $TMPDIR or /tmp: unnamed
// where the file system makes such files, else named for a moment.
static int unnamed_temporary(void) {
    const char* dir = getenv("TMPDIR");
    dir = dir && dir[0] == '/' ? dir : "/tmp";
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    char name[4096];
    snprintf(name, sizeof name, "%s/vorlo-gif-stdin-XXXXXX", dir);
    fd = mkstemp(name);
    if (fd >= 0) {
        unlink(name);
    }
    return fd;
}

// Copies all of standard input into `fd`; false with errno set if a read
// or a write failed.
static bool copy_standard_input(int fd) {
    static char buffer[1 << 16];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t wrote = write(fd, buffer + done, (size_t)(n - done));
            if (wrote < 0 && errno != EINTR) {
                return false;
            }
            done += wrote > 0 ? wrote : 0;
        }
    }
}

// INPUT "-": standard input, which the library reads twice and so must be
// a regular file. A file redirected there is read as it is; a pipe's bytes
// are first kept in an unnamed temporary file, which goes away with us.
static int take_standard_input(struct request* r) {
    static char path[64];
    struct stat st;
    if (isatty(STDIN_FILENO)) {
        fprintf(stderr, PROGRAM ": standard input is a terminal: not reading a video from it "
                                "(pipe one in, or name a file as INPUT)\n");
        return EXIT_USAGE;
    }
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        r->source = "/proc/self/fd/0";
        return EXIT_DONE;
    }
    int fd = unnamed_temporary();
    if (fd < 0 || !copy_standard_input(fd)) {
        fprintf(stderr, PROGRAM ": cannot keep standard input in a temporary file: %s\n",
                strerror(errno));
        return EXIT_JOB_FAILED;
    }
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    r->source = path;
    return EXIT_DONE;
}

int main(int argc, char** argv) {
    struct request r = {.command = COMMAND_CONVERT,
                        .end_ms = -1,
                        .duration_ms = -1,
                        .conversion_option = 0,
                        .start_name = "--start",
                        .end_name = "--end"};
    switch (parse_command_line(argc, argv, &r)) {
    case PARSE_FINISHED:
        return fflush(stdout) == 0 ? EXIT_DONE : EXIT_JOB_FAILED;
    case PARSE_USAGE:
        return EXIT_USAGE;
    case PARSE_OK:
        break;
    }
    if (strcmp(r.input, "-") == 0) {
        int status = take_standard_input(&r);
        if (status != EXIT_DONE) {
            return status;
        }
    }
    int status = r.command == COMMAND_PROBE ? run_probe(&r) : run_conversion(&r);
    if (fflush(stdout) != 0 && status == EXIT_DONE) {
        fprintf(stderr, PROGRAM ": cannot write to standard output: %s\n", strerror(errno));
        return EXIT_JOB_FAILED;
    }
    return status;
}
