// Which video stream a job converts, where the file starts, how long it lasts.
#include "video_stream.h"

#include <algorithm>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace vorlo {

namespace {

constexpr AVRational MILLISECONDS = {1, 1000};

// The latest end of a packet of `video`, in its time base. Live WebM, a
// Matroska file written to a pipe and raw elementary streams have no index
// and no duration to read near the end, and a byte seek into a raw stream
// loses the timestamps, so the packets are read from where the demuxer
// stands to the end. Only demuxing is done, no decoding. Packets of a raw
// stream carry a duration but no timestamp: each one then starts where the
// one before it ended.
int64_t last_packet_end(AVFormatContext* ic, int video, int64_t origin) {
    AVPacket* packet = av_packet_alloc();
    if (!packet) {
        return AV_NOPTS_VALUE;
    }
    int64_t last = AV_NOPTS_VALUE;
    int64_t next = origin;
    while (av_read_frame(ic, packet) >= 0) {
        if (packet->stream_index == video) {
            int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            int64_t end =
                (ts != AV_NOPTS_VALUE ? ts : next) + std::max<int64_t>(packet->duration, 0);
            next = std::max(next, end);
            last = last == AV_NOPTS_VALUE ? end : std::max(last, end);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return last;
}

} // namespace

int first_video_stream(const AVFormatContext* ic) {
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int64_t file_origin_ts(const AVFormatContext* ic, const AVStream* st) {
    return ic->start_time == AV_NOPTS_VALUE
               ? 0
               : av_rescale_q(ic->start_time, AVRational{1, AV_TIME_BASE}, st->time_base);
}

int64_t input_duration_ms(AVFormatContext* ic) {
    if (ic->duration != AV_NOPTS_VALUE) {
        return ic->duration / 1000;
    }
    int video = first_video_stream(ic);
    if (video < 0) {
        return 0;
    }
    const AVStream* st = ic->streams[video];
    int64_t origin = file_origin_ts(ic, st);
    int64_t end = AV_NOPTS_VALUE;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
        end = (st->start_time != AV_NOPTS_VALUE ? st->start_time : origin) + st->duration;
    } else {
        end = last_packet_end(ic, video, origin);
    }
    if (end == AV_NOPTS_VALUE || end <= origin) {
        return 0;
    }
    return av_rescale_q(end - origin, st->time_base, MILLISECONDS);
}

} // namespace vorlo
