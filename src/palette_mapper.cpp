// The mapping onto the palette on several threads, and the order the
// frames come back in.
#include "palette_mapper.h"
#include "lane_limits.h"
#include "log_scope.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace vorlo {

std::atomic<int> g_mapping_lanes{2};

namespace {

// Frames that go to one lane in a row, so that the rectangle mode still
// finds the stretches a frame shares with the one before.
constexpr int64_t RUN_FRAMES = 2;

// The palette goes in once, before any frame: paletteuse then maps each
// frame as it arrives.
bool give_palette(const filter_chain& chain, const AVFrame* palette) {
    frame_handle copy(av_frame_clone(palette));
    return copy && av_buffersrc_add_frame_flags(chain.palette_source, copy.get(), 0) >= 0 &&
           av_buffersrc_close(chain.palette_source, palette->pts, 0) >= 0;
}

} // namespace

palette_mapper::palette_mapper() : ordered_lanes(RUN_FRAMES) {}

outcome palette_mapper::start(const palette_graph& graph, const picture_geometry& frames,
                              AVRational time_base, int workers) {
    char description[256];
    if (!describe_palette_mapping(description, sizeof description)) {
        return failed("filter parse failed");
    }
    extra_source palette = graph.palette_input();
    int most = g_mapping_lanes.load(std::memory_order_relaxed);
    int lanes = lanes_for(workers, most);
    for (int i = 0; i < lanes; ++i) {
        auto l = std::make_unique<mapping_lane>();
        l->owner = this;
        // paletteuse does not slice its frames; the lanes are its threads.
        outcome built = build_chain(l->chain, frames, time_base, 1, description, &palette);
        if (!built.goes_on()) {
            return built;
        }
        if (!give_palette(l->chain, graph.palette())) {
            return failed("filter feed failed");
        }
        lanes_.push_back(std::move(l));
    }
    most_held_ = frames_in_flight(lanes, RUN_FRAMES, int64_t{frames.width} * frames.height * 4);
    for (auto& l : lanes_) {
        l->running = pthread_create(&l->thread, nullptr, &palette_mapper::run, l.get()) == 0;
        if (!l->running) {
            return failed("oom");
        }
    }
    return proceed;
}

void* palette_mapper::run(void* l) {
    mapping_lane* self = static_cast<mapping_lane*>(l);
    self->owner->map_all(*self);
    return nullptr;
}

// Feeds one frame (or the end, for null) and collects what comes out.
bool palette_mapper::map_one(mapping_lane& l, AVFrame* frame) {
    if (av_buffersrc_add_frame_flags(l.chain.source, frame, 0) < 0) {
        return false;
    }
    for (;;) {
        frame_handle out(av_frame_alloc());
        if (!out) {
            return false;
        }
        int rc = av_buffersink_get_frame(l.chain.sink, out.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return true;
        }
        if (rc < 0) {
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        l.done.push_back(std::move(out));
        changed_.notify_all();
    }
}

void palette_mapper::map_all(mapping_lane& l) {
    quiet_log_scope quiet;
    std::unique_lock<std::mutex> lock(mutex_);
    bool ok = true;
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || finishing_ || !l.waiting.empty(); });
        if (stopping_) {
            break;
        }
        frame_handle frame;
        if (!l.waiting.empty()) {
            frame = std::move(l.waiting.front());
            l.waiting.pop_front();
        }
        lock.unlock();
        ok = map_one(l, frame.get());
        lock.lock();
        if (!ok || !frame) {
            break;
        }
    }
    l.ended = true;
    changed_.notify_all();
}

outcome palette_mapper::map(AVFrame* frame) {
    frame_handle own(av_frame_alloc());
    if (!own) {
        return failed("oom");
    }
    av_frame_move_ref(own.get(), frame);
    std::lock_guard<std::mutex> lock(mutex_);
    lane_of(handed_++).waiting.push_back(std::move(own));
    changed_.notify_all();
    return proceed;
}

int palette_mapper::next(AVFrame* frame, bool wait) {
    return take_next(wait,
                     [frame](frame_handle& mapped) { av_frame_move_ref(frame, mapped.get()); });
}

} // namespace vorlo
