// INPUT "-": standard input.
#ifndef VORLO_GIF_STANDARD_INPUT_H
#define VORLO_GIF_STANDARD_INPUT_H

#include "request.h"

// Sets r->source to a path of standard input's bytes that can be read
// twice; returns EXIT_DONE, or the exit status after saying why not.
int take_standard_input(struct request* r);

#endif
