// The progress of a job on stderr.
#ifndef VORLO_GIF_PROGRESS_VIEW_H
#define VORLO_GIF_PROGRESS_VIEW_H

#include "progress_estimate.h"
#include "request.h"

#include <stdbool.h>
#include <stdint.h>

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

void view_start(struct progress_view* v, const struct request* r);
// Shows job `id`'s progress, when it is time to.
void view_update(struct progress_view* v, int32_t id);
// Ends the display: a bar is cleared, and lines end with the final one of
// a done job, the only one at 100%.
void view_finish(struct progress_view* v, int32_t id);

// The library keeps FFmpeg's messages about its jobs to itself through a
// log callback that it installs at its first call that opens media; a
// callback installed after that one replaces it and receives them all
// (vorlo.h, "FFmpeg's log"). This is called after such a call.
void show_ffmpeg_messages(void);

#endif
