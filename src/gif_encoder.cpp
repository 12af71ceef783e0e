// The GIF encoders of a job, the runs of frames they take in turn, and the
// order their packets come back in.
#include "gif_encoder.h"
#include "log_scope.h"

namespace vorlo {

namespace {

// An encoder for frames like `first` into `*encoder`; 0 or the AVERROR
// code of the failure.
int open_encoder(const AVCodec* codec, const AVFrame* first, int fps, codec_handle* encoder) {
    encoder->reset(avcodec_alloc_context3(codec));
    if (!*encoder) {
        return AVERROR(ENOMEM);
    }
    AVCodecContext* e = encoder->get();
    e->width = first->width;
    e->height = first->height;
    e->pix_fmt = static_cast<AVPixelFormat>(first->format);
    e->time_base = AVRational{1, fps};
    int opened = avcodec_open2(e, codec, nullptr);
    if (opened < 0) {
        encoder->reset();
    }
    return opened;
}

} // namespace

outcome gif_encoder::open(const AVFrame* first, int fps, const thread_plan& plan) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_GIF);
    if (!codec) {
        return failed("no gif encoder");
    }
    previous_.reset(av_frame_alloc());
    if (!previous_) {
        return failed("oom");
    }
    run_frames_ = plan.encoding_run_frames;
    for (int i = 0; i < plan.encoding_lanes; ++i) {
        auto l = std::make_unique<encoding_lane>();
        l->owner = this;
        if (int opened = open_encoder(codec, first, fps, &l->encoder); opened < 0) {
            stop();
            return failed_at(opened, "gif encoder open failed");
        }
        lanes_.push_back(std::move(l));
    }
    // One encoder works on the caller's thread, as do several that the
    // system gives fewer than two threads.
    if (lanes_.size() > 1) {
        start_lanes(&gif_encoder::run, run_frames_, 2);
    }
    most_held_ = plan.frames_in_flight(static_cast<int64_t>(lanes_.size()), run_frames_,
                                       int64_t{first->width} * first->height);
    return proceed;
}

void* gif_encoder::run(void* l) {
    encoding_lane* self = static_cast<encoding_lane*>(l);
    try {
        self->owner->encode_all(*self);
    } catch (...) {
        self->owner->end_lane(*self, exception_outcome().phrase);
    }
    return nullptr;
}

// Encodes one frame; the packet it gives joins `coded` unless the frame
// only leads in. The GIF encoder gives one packet for every frame, which
// is what keeps the packets in the frames' order. Returns 0 or the
// AVERROR code of the failure.
int gif_encoder::encode_one(encoding_lane& l, encoding_task& t, std::deque<packet_handle>* coded) {
    if (int sent = avcodec_send_frame(l.encoder.get(), t.frame.get()); sent < 0) {
        return sent;
    }
    t.frame.reset();
    int packets = 0;
    for (;;) {
        packet_handle packet(av_packet_alloc());
        if (!packet) {
            return AVERROR(ENOMEM);
        }
        int rc = avcodec_receive_packet(l.encoder.get(), packet.get());
        if (rc == AVERROR(EAGAIN)) {
            return packets == 1 ? 0 : AVERROR_BUG;
        }
        if (rc < 0) {
            return rc;
        }
        ++packets;
        if (!t.lead_in) {
            coded->push_back(std::move(packet));
        }
    }
}

void gif_encoder::encode_all(encoding_lane& l) {
    quiet_log_scope quiet;
    std::unique_lock<std::mutex> lock(mutex_);
    const char* failure = nullptr;
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || finishing_ || !l.waiting.empty(); });
        if (stopping_ || l.waiting.empty()) {
            break;
        }
        encoding_task t = std::move(l.waiting.front());
        l.waiting.pop_front();
        lock.unlock();
        std::deque<packet_handle> coded;
        int rc = encode_one(l, t, &coded);
        lock.lock();
        for (auto& packet : coded) {
            l.done.push_back(std::move(packet));
        }
        changed_.notify_all();
        if (rc < 0) {
            failure = failed_at(rc, "encode failed").phrase;
            break;
        }
    }
    lock.unlock();
    end_lane(l, failure);
}

// A run after the first starts with the frame before it, for its encoder
// to code the run against.
outcome gif_encoder::hand_to_lane(frame_handle frame) {
    frame_handle lead_in;
    if (handed_ > 0 && handed_ % run_frames_ == 0) {
        lead_in.reset(av_frame_clone(previous_.get()));
        if (!lead_in) {
            return failed("oom");
        }
    }
    av_frame_unref(previous_.get());
    if (av_frame_ref(previous_.get(), frame.get()) < 0) {
        return failed("oom");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    encoding_lane& l = lane_of(handed_++);
    if (lead_in) {
        l.waiting.push_back({std::move(lead_in), true});
    }
    l.waiting.push_back({std::move(frame), false});
    changed_.notify_all();
    return proceed;
}

outcome gif_encoder::encode(AVFrame* frame) {
    frame_handle own(av_frame_alloc());
    if (!own) {
        av_frame_unref(frame);
        return failed("oom");
    }
    av_frame_move_ref(own.get(), frame);
    if (lanes_.size() > 1) {
        return hand_to_lane(std::move(own));
    }
    encoding_lane& only = *lanes_.front();
    encoding_task t{std::move(own), false};
    std::deque<packet_handle> coded;
    int rc = encode_one(only, t, &coded);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& packet : coded) {
        only.done.push_back(std::move(packet));
    }
    if (rc < 0) {
        return failed_at(rc, "encode failed");
    }
    ++handed_;
    return proceed;
}

void gif_encoder::finish() {
    if (started() && !lanes_.front()->running) {
        // The caller's own lane took its last frame.
        end_lane(*lanes_.front(), nullptr);
    }
    ordered_lanes::finish();
}

int gif_encoder::next(AVPacket* packet, bool wait) {
    return take_next(wait,
                     [packet](packet_handle& coded) { av_packet_move_ref(packet, coded.get()); });
}

} // namespace vorlo
