// What the command line asks for, and the exit statuses and name every
// part of vorlo-gif shares.
#ifndef VORLO_GIF_REQUEST_H
#define VORLO_GIF_REQUEST_H

#include <signal.h>
#include <stdbool.h>
#include <stdint.h>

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

#endif
