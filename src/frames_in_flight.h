// Private to the library: how many frames a stage that works on several
// threads may have on their way between the thread that hands them over
// and the one that takes them back.
#ifndef VORLO_FRAMES_IN_FLIGHT_H
#define VORLO_FRAMES_IN_FLIGHT_H

#include <cstdint>

namespace vorlo {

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
