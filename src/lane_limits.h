// Private to the library: how many lanes a stage that works on several
// threads runs, and how many frames it may have on their way between the
// thread that hands them over and the one that takes them back.
#ifndef VORLO_LANE_LIMITS_H
#define VORLO_LANE_LIMITS_H

#include <atomic>
#include <cstdint>

namespace vorlo {

// Lanes for a stage of a job with `threads`, at most `most`. A job of fewer
// than 4 threads runs each stage on one: on 2 cores, where decoding already
// keeps both busy, a second mapping lane saved 5 % of a 1080p test
// pattern's time at 480/15 and held 70 MiB more (its own colour cache), and
// encoders on threads of their own made a read-twice request 1 to 5 %
// slower (each run's lead-in is a frame encoded twice).
// Private to the library; tests lower it to run several lanes on a
// machine of 2 cores.
inline std::atomic<int> g_threads_for_more_lanes{4};

inline int lanes_for(int threads, int most) {
    int lanes = threads < most ? threads : most;
    bool few = threads < g_threads_for_more_lanes.load(std::memory_order_relaxed);
    return few || lanes < 1 ? 1 : lanes;
}

// Enough for each of `lanes` to have two runs of `run_frames` on their
// way, but no more than 48 MiB of frames of `frame_bytes`, so that a GIF
// of large frames keeps its memory near what one lane would hold, at the
// cost of lanes that wait. At least two.
inline int64_t frames_in_flight(int64_t lanes, int64_t run_frames, int64_t frame_bytes) {
    constexpr int64_t MOST_BYTES = int64_t{48} << 20;
    int64_t most = lanes * run_frames * 2;
    int64_t fit = frame_bytes > 0 ? MOST_BYTES / frame_bytes : most;
    int64_t frames = fit < most ? fit : most;
    return frames < 2 ? 2 : frames;
}

} // namespace vorlo

#endif
