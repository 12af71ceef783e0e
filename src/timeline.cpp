// A continuous timeline over timestamp discontinuities, and the length of a
// stream measured on it.
#include "timeline.h"
#include "av_handles.h"
#include "video_stream.h"

#include <algorithm>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace vorlo {

namespace {

constexpr AVRational MICROSECONDS = {1, AV_TIME_BASE};
constexpr int64_t JUMP_THRESHOLD_US = 10 * int64_t{AV_TIME_BASE};
constexpr int64_t BEHIND_US = AV_TIME_BASE / 10;

// One frame of the stream in its time base, for packets that state no
// duration; at least 1.
int64_t frame_interval_of(const AVStream* st) {
    AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) {
        return 1;
    }
    int64_t interval = av_rescale_q(1, av_inv_q(rate), st->time_base);
    return interval > 0 ? interval : 1;
}

} // namespace

bool may_jump(const AVFormatContext* ic) {
    return ic->iformat && (ic->iformat->flags & AVFMT_TS_DISCONT) != 0;
}

void continuous_timeline::reset(AVRational time_base, int64_t interval) {
    *this = continuous_timeline{};
    threshold_ = av_rescale_q(JUMP_THRESHOLD_US, MICROSECONDS, time_base);
    behind_ = av_rescale_q(BEHIND_US, MICROSECONDS, time_base);
    interval_ = interval > 0 ? interval : 1;
}

void continuous_timeline::place(AVPacket* packet) {
    int64_t stated = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (stated == AV_NOPTS_VALUE) {
        return;
    }
    int64_t dts = stated + offset_;
    if (next_dts_ != AV_NOPTS_VALUE) {
        int64_t delta = dts - next_dts_;
        if (delta > threshold_ || delta < -threshold_ || dts + behind_ < last_dts_) {
            offset_ -= delta;
            dts -= delta;
            jumped_ = true;
        }
    }
    if (packet->dts != AV_NOPTS_VALUE) {
        packet->dts += offset_;
    }
    if (packet->pts != AV_NOPTS_VALUE) {
        packet->pts += offset_;
    }
    next_dts_ = dts + (packet->duration > 0 ? packet->duration : interval_);
    last_dts_ = last_dts_ == AV_NOPTS_VALUE ? dts : std::max(last_dts_, dts);
}

void reset_for_stream(continuous_timeline& timeline, const AVStream* st) {
    timeline.reset(st->time_base, frame_interval_of(st));
}

int64_t continuous_length_ms(AVFormatContext* ic, int video, bool* jumped,
                             const cancel_flag* cancel) {
    *jumped = false;
    const AVStream* st = ic->streams[video];
    continuous_timeline timeline;
    reset_for_stream(timeline, st);
    int64_t interval = frame_interval_of(st);
    packet_handle packet(av_packet_alloc());
    // MPEG-PS gives most packets a decode time only: their pictures are
    // shown as much later as the stream's first picture is after its first
    // decode time. One without any time starts where the one before it
    // ended.
    int64_t end = AV_NOPTS_VALUE;
    int64_t next = AV_NOPTS_VALUE;
    int64_t delay = AV_NOPTS_VALUE;
    while (packet && !(cancel && cancel_requested(*cancel)) &&
           av_read_frame(ic, packet.get()) >= 0) {
        if (packet->stream_index == video) {
            timeline.place(packet.get());
            if (delay == AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE) {
                delay = st->start_time != AV_NOPTS_VALUE && st->start_time > packet->dts
                            ? st->start_time - packet->dts
                            : 0;
            }
            int64_t ts = packet->pts;
            if (ts == AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE) {
                ts = packet->dts + delay;
            }
            ts = ts != AV_NOPTS_VALUE ? ts : next;
            if (ts != AV_NOPTS_VALUE) {
                next = ts + (packet->duration > 0 ? packet->duration : interval);
                end = end == AV_NOPTS_VALUE ? next : std::max(end, next);
            }
        }
        av_packet_unref(packet.get());
    }
    *jumped = timeline.jumped();
    int64_t origin = file_origin_ts(ic, st);
    return end == AV_NOPTS_VALUE || end <= origin
               ? 0
               : av_rescale_q(end - origin, st->time_base, AVRational{1, 1000});
}

} // namespace vorlo
