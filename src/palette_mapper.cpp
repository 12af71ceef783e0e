// The mapping onto the palette on several threads, and the order the
// frames come back in.
#include "palette_mapper.h"
#include "log_scope.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace vorlo {

namespace {

// The palette goes in once, before any frame: paletteuse then maps each
// frame as it arrives.
bool give_palette(const filter_chain& chain, const AVFrame* palette) {
    frame_handle copy(av_frame_clone(palette));
    return copy && av_buffersrc_add_frame_flags(chain.palette_source, copy.get(), 0) >= 0 &&
           av_buffersrc_close(chain.palette_source, palette->pts, 0) >= 0;
}

} // namespace

outcome palette_mapper::start(const palette_graph& graph, const picture_geometry& frames,
                              AVRational time_base, const thread_plan& plan, bool second_pass) {
    char description[256];
    if (!describe_palette_mapping(description, sizeof description)) {
        return failed("filter parse failed");
    }
    extra_source palette = graph.palette_input();
    int lanes = plan.mapping_lanes_for(frames.width, frames.height, second_pass);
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
    start_lanes(&palette_mapper::run, plan.mapping_run_frames, 1);
    most_held_ = plan.frames_in_flight(static_cast<int64_t>(lanes_.size()), plan.mapping_run_frames,
                                       int64_t{frames.width} * frames.height * 4);
    return proceed;
}

void* palette_mapper::run(void* l) {
    mapping_lane* self = static_cast<mapping_lane*>(l);
    try {
        self->owner->map_all(*self);
    } catch (...) {
        self->owner->end_lane(*self, exception_outcome().phrase);
    }
    return nullptr;
}

// Feeds one frame (or the end, for null) and collects what comes out;
// returns 0 or the AVERROR code of the failure.
int palette_mapper::map_one(mapping_lane& l, AVFrame* frame) {
    if (int added = av_buffersrc_add_frame_flags(l.chain.source, frame, 0); added < 0) {
        return added;
    }
    for (;;) {
        frame_handle out(av_frame_alloc());
        if (!out) {
            return AVERROR(ENOMEM);
        }
        int rc = av_buffersink_get_frame(l.chain.sink, out.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return 0;
        }
        if (rc < 0) {
            return rc;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        l.done.push_back(std::move(out));
        changed_.notify_all();
    }
}

void palette_mapper::map_all(mapping_lane& l) {
    quiet_log_scope quiet;
    std::unique_lock<std::mutex> lock(mutex_);
    const char* failure = nullptr;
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
        int rc = map_one(l, frame.get());
        lock.lock();
        if (rc < 0) {
            failure = failed_at(rc, "filter drain failed").phrase;
            break;
        }
        if (!frame) {
            break;
        }
    }
    lock.unlock();
    end_lane(l, failure);
}

outcome palette_mapper::map(AVFrame* frame) {
    frame_handle own(av_frame_alloc());
    if (!own) {
        return failed("oom");
    }
    av_frame_move_ref(own.get(), frame);
    mapping_lane& only = *lanes_.front();
    if (!only.running) {
        ++handed_;
        int rc = map_one(only, own.get());
        return rc < 0 ? failed_at(rc, "filter drain failed") : proceed;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    lane_of(handed_++).waiting.push_back(std::move(own));
    changed_.notify_all();
    return proceed;
}

void palette_mapper::finish() {
    if (started() && !lanes_.front()->running) {
        // The caller's own lane gives what paletteuse still holds.
        int rc = map_one(*lanes_.front(), nullptr);
        end_lane(*lanes_.front(), rc < 0 ? failed_at(rc, "filter drain failed").phrase : nullptr);
    }
    ordered_lanes::finish();
}

int palette_mapper::next(AVFrame* frame, bool wait) {
    return take_next(wait,
                     [frame](frame_handle& mapped) { av_frame_move_ref(frame, mapped.get()); });
}

} // namespace vorlo
