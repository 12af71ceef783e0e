// The command line: the help, the options (with FFmpeg's spellings -ss and
// -to), the files, and the segment they ask for.
#define _POSIX_C_SOURCE 200809L

#include "options.h"
#include "host_rules.h"
#include "refusals.h"
#include "time_parse.h"
#include "vorlo.h"

#include <getopt.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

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

enum parse_outcome parse_command_line(int argc, char** argv, struct request* r) {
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
