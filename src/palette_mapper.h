// Private to the library: the stage between the palette graph and the GIF
// writer when a segment is read twice. Maps the scaled frames onto the
// palette on several threads, each with a paletteuse of its own, and gives
// them back in their order.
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
#include "palette_graph.h"
#include "stage_outcome.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace vorlo {

// The most lanes a job maps with. One lane, beside the encoder, kept pace
// with it on every request measured (bench/README.md), while each further
// lane keeps a colour cache of its own (tens of MB on grainy footage), so a
// job uses one. Private to the library; tests raise it to check that
// several lanes give the same bytes.
extern std::atomic<int> g_mapping_lanes;

class palette_mapper {
  public:
    ~palette_mapper() { stop(); }

    // Starts up to `workers` threads that map frames of `frames`, in `time_base`,
    // onto the palette that `graph` took.
    outcome start(const palette_graph& graph, const picture_geometry& frames, AVRational time_base,
                  int workers);

    // Hands over the next frame, taking its reference.
    outcome map(AVFrame* frame);

    bool started() const { return !lanes_.empty(); }

    // Enough frames are being mapped: take one out before handing more.
    bool full() const;

    // No more frames come.
    void finish();

    // The next mapped frame in order into `frame`: 0; AVERROR(EAGAIN) when
    // it is not ready and `wait` is false; AVERROR_EOF after the last one
    // once finish() was called; another negative code on failure.
    int next(AVFrame* frame, bool wait);

    // Stops the threads after the frame each maps, and waits for them.
    void stop();

  private:
    // One thread and its own chain from "in" and "palette" to paletteuse.
    struct lane {
        palette_mapper* owner = nullptr;
        filter_chain chain;
        pthread_t thread{};
        bool running = false;
        std::deque<frame_handle> waiting;
        std::deque<frame_handle> mapped;
        bool ended = false;
    };

    static void* run(void* lane);
    void map_all(lane& l);
    bool map_one(lane& l, AVFrame* frame);
    lane& lane_of(int64_t frame_number);

    std::vector<std::unique_ptr<lane>> lanes_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int64_t handed_ = 0;
    int64_t taken_ = 0;
    bool finishing_ = false;
    bool stopping_ = false;
};

} // namespace vorlo

#endif
