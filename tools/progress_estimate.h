// The whole-job progress estimate ("overall") that vorlo-gif shows. The
// library's own percentage follows only the decode phase; this one also
// counts the GIF frames written in the encode phase. The Python and Node
// modules compute the same figure from the same rules (host_rules.h,
// README "Progress").
#ifndef VORLO_GIF_PROGRESS_ESTIMATE_H
#define VORLO_GIF_PROGRESS_ESTIMATE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One job's estimate; starts zeroed.
struct progress_estimate {
    double overall; // highest value given so far, 0..100
};

// The GIF frames a segment of total_ms at the requested frame rate gives,
// with the library's default and limit applied to fps; at least 1.
int64_t expected_gif_frames(int64_t total_ms, int32_t requested_fps);

// Takes one progress report's values and returns the whole-job estimate,
// 0 to 100: the decode phase counts by percent (the library's share of the
// segment decoded), the encode phase by frames of expected_frames, each
// weighted by its share of the job (the rules' decode_share). Never lower than an earlier value for
// the same estimate; 100 exactly when done is true.
double progress_overall(struct progress_estimate* e, bool done, bool encoding, double percent,
                        int64_t frames, int64_t expected_frames);

#ifdef __cplusplus
}
#endif

#endif
