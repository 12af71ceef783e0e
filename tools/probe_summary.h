// probe: describes a media file.
#ifndef VORLO_GIF_PROBE_SUMMARY_H
#define VORLO_GIF_PROBE_SUMMARY_H

#include "request.h"

// Prints the summary (or with --json the report) of r->input; returns the
// exit status.
int run_probe(const struct request* r);

#endif
