// The command line, read into a request.
#ifndef VORLO_GIF_OPTIONS_H
#define VORLO_GIF_OPTIONS_H

#include "request.h"

enum parse_outcome { PARSE_OK, PARSE_FINISHED, PARSE_USAGE };

// Reads argv into `r`, which holds the defaults; prints the help, the
// version or a usage error itself. `argv` is modified: FFmpeg's spellings
// are replaced by the long options they stand for.
enum parse_outcome parse_command_line(int argc, char** argv, struct request* r);

#endif
