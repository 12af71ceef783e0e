// The GIF encoder and muxer of a job, writing to its output file.
#include "gif_writer.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace vorlo {

outcome gif_writer::open_file(const char* out_path, const output_place* place, int fps,
                              const thread_plan& plan, const cancel_flag& cancel) {
    out_path_ = out_path;
    fps_ = fps;
    plan_ = plan;
    cancel_ = &cancel;
    packet_.reset(av_packet_alloc());
    if (!packet_) {
        return failed("oom");
    }
    int rc = file_.open(out_path, place, &cancel);
    if (rc == AVERROR_EXIT) {
        return cancelled;
    }
    if (rc == OUTPUT_NOT_WRITABLE) {
        return failed("output not writable");
    }
    return rc < 0 ? failed_at(rc, "cannot open output file") : proceed;
}

outcome gif_writer::open_muxer() {
    AVFormatContext* muxer = nullptr;
    int rc = avformat_alloc_output_context2(&muxer, nullptr, "gif", out_path_);
    if (rc < 0 || !muxer) {
        return failed_at(rc, "cannot create output");
    }
    muxer_.reset(muxer);
    AVStream* st = avformat_new_stream(muxer, nullptr);
    if (!st) {
        return failed("new stream failed");
    }
    avcodec_parameters_from_context(st->codecpar, encoder_.context());
    st->time_base = encoder_.context()->time_base;
    if (!(muxer->oformat->flags & AVFMT_NOFILE)) {
        muxer->pb = file_.io();
        muxer->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    if (rc = avformat_write_header(muxer, nullptr); rc < 0) {
        return failed_at(rc, "write header failed");
    }
    muxer_open_ = true;
    return proceed;
}

// A write to a pipe also stops waiting for its reader when the job is
// cancelled.
outcome gif_writer::write_failed() const {
    return cancel_requested(*cancel_) ? cancelled : failed("write failed");
}

// Writes the packets the encoder has ready, and while it holds its most,
// the next one; with `to_end`, every one still to come.
outcome gif_writer::write_encoded_packets(bool to_end) {
    AVPacket* packet = packet_.get();
    for (;;) {
        int got = encoder_.next(packet, to_end || encoder_.full());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
            return proceed;
        }
        if (got < 0) {
            const char* lane_failure = encoder_.failure();
            return failed(lane_failure ? lane_failure : "encode failed");
        }
        // Every packet is one frame of 1/fps. The muxer takes a frame's
        // delay from the next packet, and for the last one newer muxers
        // read the duration; without it they write the shortest delay.
        packet->duration = 1;
        av_packet_rescale_ts(packet, encoder_.context()->time_base, muxer_->streams[0]->time_base);
        int rc = av_interleaved_write_frame(muxer_.get(), packet);
        av_packet_unref(packet);
        if (rc < 0) {
            return write_failed();
        }
        ++frames_;
    }
}

outcome gif_writer::write(AVFrame* frame) {
    if (!encoder_.opened()) {
        outcome opened = encoder_.open(frame, fps_, plan_);
        if (opened.goes_on()) {
            opened = open_muxer();
        }
        if (!opened.goes_on()) {
            av_frame_unref(frame);
            return opened;
        }
    }
    frame->pts = handed_++;
    outcome encoded = encoder_.encode(frame);
    return encoded.goes_on() ? write_encoded_packets(false) : encoded;
}

// The muxer gives each frame the time until the next one, and the last
// one the delay of the frame before it (FFmpeg 5.1) or its packet's
// duration (newer muxers). A lone frame has no frame before it, and older
// muxers write delay 0, which browsers show as fast as they can; it is
// given its 1/fps outright. Longer GIFs keep the muxer's own last delay,
// as FFmpeg's tool writes it.
void gif_writer::time_last_frame() {
    if (frames_ == 1) {
        av_opt_set_int(muxer_->priv_data, "final_delay", av_rescale(1, 100, fps_), 0);
    }
}

// Ends the muxer; false when the trailer could not be written.
bool gif_writer::close_muxer() {
    bool ok = true;
    if (muxer_open_) {
        muxer_open_ = false;
        ok = av_write_trailer(muxer_.get()) >= 0;
    }
    if (muxer_) {
        muxer_->pb = nullptr;
    }
    return ok;
}

outcome gif_writer::finish() {
    if (!encoder_.opened()) {
        return failed("no frames in segment");
    }
    encoder_.finish();
    if (outcome written = write_encoded_packets(true); !written.goes_on()) {
        return written;
    }
    time_last_frame();
    if (!close_muxer() || !file_.commit()) {
        return write_failed();
    }
    return {ending::done, ""};
}

void gif_writer::abandon() {
    encoder_.stop();
    close_muxer();
    file_.discard();
}

} // namespace vorlo
