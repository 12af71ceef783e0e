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

bool is_attached_picture(const AVStream* st) {
    return (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
}

namespace {

// The file's video streams that are not cover pictures: the first one and
// the first marked default, -1 where there is none.
struct moving_video {
    int first = -1;
    int marked_default = -1;
};

moving_video find_moving_video(const AVFormatContext* ic) {
    moving_video found;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVStream* st = ic->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || is_attached_picture(st)) {
            continue;
        }
        int index = static_cast<int>(i);
        found.first = found.first < 0 ? index : found.first;
        if (found.marked_default < 0 && (st->disposition & AV_DISPOSITION_DEFAULT)) {
            found.marked_default = index;
        }
    }
    return found;
}

int first_video_stream(const AVFormatContext* ic) {
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace

int main_video_stream(AVFormatContext* ic) {
    // av_find_best_stream ranks a cover picture's one frame below the
    // default mark, so a cover marked default would win over the film. The
    // default mark is checked here too, so that every release prefers it.
    // It passes over streams for the hearing or visually impaired, which
    // are still better than none.
    int best = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    moving_video moving = find_moving_video(ic);
    if (best < 0) {
        return moving.first >= 0 ? moving.first : first_video_stream(ic);
    }
    const AVStream* st = ic->streams[best];
    bool marked = (st->disposition & AV_DISPOSITION_DEFAULT) != 0;
    if (moving.first < 0 || (!is_attached_picture(st) && (marked || moving.marked_default < 0))) {
        return best;
    }
    return moving.marked_default >= 0 ? moving.marked_default : moving.first;
}

namespace {

// Matroska's mark of a VP9 stream whose alpha rides in a side track.
bool has_alpha_side_track(const AVStream* st) {
    const AVDictionaryEntry* mode = av_dict_get(st->metadata, "alpha_mode", nullptr, 0);
    return mode && mode->value[0] == '1';
}

} // namespace

const AVCodec* stream_decoder(const AVStream* st) {
    const AVCodecParameters* par = st->codecpar;
    if (par->width <= 0 || par->height <= 0 || par->format < 0) {
        return nullptr;
    }
    if (par->codec_id == AV_CODEC_ID_VP9 && has_alpha_side_track(st)) {
        if (const AVCodec* libvpx = avcodec_find_decoder_by_name("libvpx-vp9")) {
            return libvpx;
        }
    }
    return avcodec_find_decoder(par->codec_id);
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
    int video = main_video_stream(ic);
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
