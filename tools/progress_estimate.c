#include "progress_estimate.h"

#include "host_rules.h"

static double clamped_fraction(double value) {
    // NaN from a damaged report counts as no progress.
    if (!(value > 0.0)) {
        return 0.0;
    }
    return value < 1.0 ? value : 1.0;
}

int64_t expected_gif_frames(int64_t total_ms, int32_t requested_fps) {
    int64_t fps = settled_fps(requested_fps);
    int64_t max_ms = host_rules()->limits.max_segment_ms;
    // Reports never give more than the longest segment; a nonsense value
    // still gives a usable count.
    if (total_ms < 0) {
        total_ms = 0;
    } else if (total_ms > max_ms) {
        total_ms = max_ms;
    }
    int64_t frames = (total_ms * fps + 500) / 1000;
    return frames > 0 ? frames : 1;
}

double progress_overall(struct progress_estimate* e, bool done, bool encoding, double percent,
                        int64_t frames, int64_t expected_frames) {
    const struct host_rules* rules = host_rules();
    double estimate;
    if (done) {
        estimate = 100.0;
    } else {
        // Once encoding, the decode phase is over whatever its last
        // percentage was (an input that ends early never reaches 100).
        double decoded = encoding ? 1.0 : clamped_fraction(percent / 100.0);
        double encoded =
            expected_frames > 0 ? clamped_fraction((double)frames / (double)expected_frames) : 0.0;
        double share = rules->decode_share;
        estimate = 100.0 * (share * decoded + (1.0 - share) * encoded);
        if (estimate > rules->max_unfinished) {
            estimate = rules->max_unfinished;
        }
    }
    if (estimate > e->overall) {
        e->overall = estimate;
    }
    return e->overall;
}
