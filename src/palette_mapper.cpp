// The mapping onto the palette on several threads, and the order the
// frames come back in.
#include "palette_mapper.h"
#include "log_scope.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace vorlo {

std::atomic<int> g_mapping_lanes{1};

namespace {

// Frames that go to one lane in a row, so that the rectangle mode still
// finds the stretches a frame shares with the one before; and how many runs
// of them may be on their way at once, which bounds the frames held.
constexpr int64_t RUN_FRAMES = 2;
constexpr int64_t RUNS_PER_LANE = 2;

// The palette goes in once, before any frame: paletteuse then maps each
// frame as it arrives.
bool give_palette(const filter_chain& chain, const AVFrame* palette) {
    frame_handle copy(av_frame_clone(palette));
    return copy && av_buffersrc_add_frame_flags(chain.palette_source, copy.get(), 0) >= 0 &&
           av_buffersrc_close(chain.palette_source, palette->pts, 0) >= 0;
}

} // namespace

outcome palette_mapper::start(const palette_graph& graph, const picture_geometry& frames,
                              AVRational time_base, int workers) {
    char description[256];
    if (!describe_palette_mapping(description, sizeof description)) {
        return failed("filter parse failed");
    }
    extra_source palette = graph.palette_input();
    int most = g_mapping_lanes.load(std::memory_order_relaxed);
    int lanes = workers < most ? workers : most;
    for (int i = 0; i < lanes; ++i) {
        auto l = std::make_unique<lane>();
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
    for (auto& l : lanes_) {
        l->running = pthread_create(&l->thread, nullptr, &palette_mapper::run, l.get()) == 0;
        if (!l->running) {
            return failed("oom");
        }
    }
    return proceed;
}

void* palette_mapper::run(void* l) {
    lane* self = static_cast<lane*>(l);
    self->owner->map_all(*self);
    return nullptr;
}

// Feeds one frame (or the end, for null) and collects what comes out.
bool palette_mapper::map_one(lane& l, AVFrame* frame) {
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
        l.mapped.push_back(std::move(out));
        changed_.notify_all();
    }
}

void palette_mapper::map_all(lane& l) {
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

palette_mapper::lane& palette_mapper::lane_of(int64_t frame_number) {
    int64_t lanes = static_cast<int64_t>(lanes_.size());
    return *lanes_[static_cast<std::size_t>(frame_number / RUN_FRAMES % lanes)];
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

bool palette_mapper::full() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t lanes = static_cast<int64_t>(lanes_.size());
    return handed_ - taken_ >= lanes * RUN_FRAMES * RUNS_PER_LANE;
}

void palette_mapper::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
    changed_.notify_all();
}

int palette_mapper::next(AVFrame* frame, bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (taken_ == handed_ && finishing_) {
        return AVERROR_EOF;
    }
    if (taken_ == handed_) {
        return AVERROR(EAGAIN);
    }
    lane& l = lane_of(taken_);
    auto ready = [&] { return !l.mapped.empty() || l.ended; };
    if (!ready() && !wait) {
        return AVERROR(EAGAIN);
    }
    changed_.wait(lock, ready);
    if (l.mapped.empty()) {
        // A lane that ended gave every frame it was handed, or failed.
        return AVERROR_EXTERNAL;
    }
    av_frame_move_ref(frame, l.mapped.front().get());
    l.mapped.pop_front();
    ++taken_;
    return 0;
}

void palette_mapper::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    for (auto& l : lanes_) {
        if (l->running) {
            pthread_join(l->thread, nullptr);
            l->running = false;
        }
    }
    lanes_.clear();
}

} // namespace vorlo
