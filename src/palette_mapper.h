// Private to the library: the stage between the palette graph and the GIF
// writer, in one pass and when a segment takes two passes alike. Maps the
// scaled frames onto the palette on several threads, each with a
// paletteuse of its own, and gives them back in their order.
//
// With Bayer dithering a mapped pixel depends only on its position, its
// colour and the palette. paletteuse's rectangle mode maps only the part of
// a frame that differs from the frame before and copies the rest from that
// frame's mapping, which is therefore what mapping it would give: so a
// frame maps to the same pixels whichever frames one instance saw before
// it, and runs of frames can go to different instances.
#ifndef VORLO_PALETTE_MAPPER_H
#define VORLO_PALETTE_MAPPER_H

#include "av_handles.h"
#include "ordered_lanes.h"
#include "palette_graph.h"
#include "stage_outcome.h"
#include "thread_plan.h"

#include <cstdint>
#include <deque>
#include <pthread.h>

namespace vorlo {

// One thread and its own chain from "in" and "palette" to paletteuse.
struct mapping_lane {
    class palette_mapper* owner = nullptr;
    filter_chain chain;
    pthread_t thread{};
    bool running = false;
    std::deque<frame_handle> waiting;
    std::deque<frame_handle> done;
    bool ended = false;
    const char* failure = nullptr;
};

class palette_mapper : public ordered_lanes<mapping_lane> {
  public:
    ~palette_mapper() { stop(); }

    // Starts the plan's mapping lanes for the pass, each on a thread of its own, that
    // map frames of `frames`, in `time_base`, onto the palette that `graph`
    // took; fewer where the system starts fewer threads, and with none one
    // lane that maps on the caller's thread as frames are handed over.
    outcome start(const palette_graph& graph, const picture_geometry& frames, AVRational time_base,
                  const thread_plan& plan, bool second_pass);

    // Hands over the next frame, taking its reference.
    outcome map(AVFrame* frame);

    // No more frames come.
    void finish();

    // The next mapped frame in order into `frame`: 0; AVERROR(EAGAIN) when
    // it is not ready and `wait` is false; AVERROR_EOF after the last one
    // once finish() was called; another negative code on failure.
    int next(AVFrame* frame, bool wait);

  private:
    static void* run(void* lane);
    void map_all(mapping_lane& l);
    int map_one(mapping_lane& l, AVFrame* frame);
};

} // namespace vorlo

#endif
