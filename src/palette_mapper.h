// Private to the library: the stage between the palette graph and the GIF
// writer, in one pass and when a segment is read twice alike. Maps the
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

#include <atomic>
#include <cstdint>
#include <deque>
#include <pthread.h>

namespace vorlo {

// The most lanes a job maps with. Two kept pace with the encoders on every
// request measured (bench/README.md), while each lane keeps a colour cache
// of its own (tens of MB on grainy footage), so a job uses no more, and a
// job of fewer than 4 threads one. Private to the library; tests change it
// to check that any number of lanes gives the same bytes.
extern std::atomic<int> g_mapping_lanes;

// One thread and its own chain from "in" and "palette" to paletteuse.
struct mapping_lane {
    class palette_mapper* owner = nullptr;
    filter_chain chain;
    pthread_t thread{};
    bool running = false;
    std::deque<frame_handle> waiting;
    std::deque<frame_handle> done;
    bool ended = false;
};

class palette_mapper : public ordered_lanes<mapping_lane> {
  public:
    palette_mapper();
    ~palette_mapper() { stop(); }

    // Starts up to `workers` threads that map frames of `frames`, in `time_base`,
    // onto the palette that `graph` took.
    outcome start(const palette_graph& graph, const picture_geometry& frames, AVRational time_base,
                  int workers);

    // Hands over the next frame, taking its reference.
    outcome map(AVFrame* frame);

    // The next mapped frame in order into `frame`: 0; AVERROR(EAGAIN) when
    // it is not ready and `wait` is false; AVERROR_EOF after the last one
    // once finish() was called; another negative code on failure.
    int next(AVFrame* frame, bool wait);

  private:
    static void* run(void* lane);
    void map_all(mapping_lane& l);
    bool map_one(mapping_lane& l, AVFrame* frame);
};

} // namespace vorlo

#endif
