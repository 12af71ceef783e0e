// Which video stream a job converts, where the file starts, how long it lasts.
#include "video_stream.h"
#include "av_handles.h"
#include "decode_limits.h"
#include "timeline.h"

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

// The video streams of a file that are not cover pictures, as far as a
// fixed table holds them (files have one or two), with the packets of
// each seen while reading ahead.
struct video_candidates {
    static constexpr int MAX = 8;
    int index[MAX] = {};
    int packets[MAX] = {};
    int count = 0;
};

video_candidates video_candidates_of(const AVFormatContext* ic) {
    video_candidates found;
    for (unsigned i = 0; i < ic->nb_streams && found.count < video_candidates::MAX; ++i) {
        const AVStream* st = ic->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !is_attached_picture(st)) {
            found.index[found.count++] = static_cast<int>(i);
        }
    }
    return found;
}

// Packets read ahead at most to tell a one-frame track from a clip.
constexpr int LOOK_AHEAD_PACKETS = 1000;

// Counts the packets of each candidate from where the demuxer stands, until
// every one has shown a second frame, LOOK_AHEAD_PACKETS have been read or
// the input ends.
void count_packets(AVFormatContext* ic, video_candidates& c) {
    AVPacket* packet = av_packet_alloc();
    int moving = 0;
    for (int n = 0; packet && moving < c.count && n < LOOK_AHEAD_PACKETS; ++n) {
        if (av_read_frame(ic, packet) < 0) {
            break;
        }
        for (int k = 0; k < c.count; ++k) {
            if (c.index[k] == packet->stream_index && ++c.packets[k] == 2) {
                ++moving;
            }
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
}

// Leaves out the candidates that showed one frame (a thumbnail track),
// unless none showed more.
void drop_single_frames(video_candidates& c) {
    int kept = 0;
    for (int k = 0; k < c.count; ++k) {
        if (c.packets[k] >= 2) {
            c.index[kept++] = c.index[k];
        }
    }
    c.count = kept > 0 ? kept : c.count;
}

int first_video_stream(const AVFormatContext* ic) {
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool marked_default(const AVFormatContext* ic, int index) {
    return (ic->streams[index]->disposition & AV_DISPOSITION_DEFAULT) != 0;
}

} // namespace

int main_video_stream(AVFormatContext* ic, bool* read_ahead) {
    *read_ahead = false;
    // It passes over streams for the hearing or visually impaired, which
    // are still better than none.
    int best = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    video_candidates c = video_candidates_of(ic);
    if (c.count == 0) {
        return best >= 0 ? best : first_video_stream(ic);
    }
    // av_find_best_stream ranks the default mark above the frames it saw
    // while probing, and a probe that needs one frame of each stream sees
    // a thumbnail track and a clip alike; counting their packets tells
    // them apart. The default mark is checked here too, so that every
    // release prefers it.
    if (c.count > 1) {
        count_packets(ic, c);
        drop_single_frames(c);
        *read_ahead = true;
    }
    int first_default = -1;
    bool best_is_candidate = false;
    for (int k = 0; k < c.count; ++k) {
        best_is_candidate = best_is_candidate || c.index[k] == best;
        if (first_default < 0 && marked_default(ic, c.index[k])) {
            first_default = c.index[k];
        }
    }
    if (best_is_candidate && (first_default < 0 || marked_default(ic, best))) {
        return best;
    }
    return first_default >= 0 ? first_default : c.index[0];
}

namespace {

// Matroska's mark of a VP8 or VP9 stream whose alpha rides in a side
// track.
bool has_alpha_side_track(const AVStream* st) {
    const AVDictionaryEntry* mode = av_dict_get(st->metadata, "alpha_mode", nullptr, 0);
    return mode && mode->value[0] == '1';
}

// The libvpx decoder that reads that side track, or null for other codecs.
const char* alpha_decoder_name(AVCodecID codec) {
    switch (codec) {
    case AV_CODEC_ID_VP8:
        return "libvpx";
    case AV_CODEC_ID_VP9:
        return "libvpx-vp9";
    default:
        return nullptr;
    }
}

} // namespace

const AVCodec* stream_decoder(const AVStream* st) {
    const AVCodecParameters* par = st->codecpar;
    if (par->width <= 0 || par->height <= 0 || par->format < 0) {
        return nullptr;
    }
    const char* alpha_decoder = alpha_decoder_name(par->codec_id);
    if (alpha_decoder && has_alpha_side_track(st)) {
        if (const AVCodec* libvpx = avcodec_find_decoder_by_name(alpha_decoder)) {
            return libvpx;
        }
    }
    return avcodec_find_decoder(par->codec_id);
}

namespace {

bool photo_codec(AVCodecID codec) {
    return codec == AV_CODEC_ID_MJPEG || codec == AV_CODEC_ID_PNG || codec == AV_CODEC_ID_WEBP ||
           codec == AV_CODEC_ID_TIFF;
}

// Packets read at most for the first frame of a photo stream.
constexpr int FIRST_FRAME_PACKETS = 32;

// Decodes the first frame of `video` from where the demuxer stands, with one
// thread, and gives its orientation; upright when no frame comes.
orientation first_frame_orientation(AVFormatContext* ic, int video) {
    const AVStream* st = ic->streams[video];
    const AVCodec* codec = stream_decoder(st);
    codec_handle decoder(codec ? avcodec_alloc_context3(codec) : nullptr);
    frame_handle frame(av_frame_alloc());
    packet_handle packet(av_packet_alloc());
    if (!decoder || !frame || !packet ||
        avcodec_parameters_to_context(decoder.get(), st->codecpar) < 0) {
        return orientation{};
    }
    limit_decoder(decoder.get());
    decoder->thread_count = 1;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        return orientation{};
    }
    bool ended = false;
    for (int n = 0; n < FIRST_FRAME_PACKETS;) {
        int rc = avcodec_receive_frame(decoder.get(), frame.get());
        if (rc >= 0) {
            return frame_orientation(frame.get());
        }
        if (rc != AVERROR(EAGAIN) || ended) {
            break;
        }
        ended = av_read_frame(ic, packet.get()) < 0;
        if (ended) {
            avcodec_send_packet(decoder.get(), nullptr);
        } else if (packet->stream_index == video) {
            avcodec_send_packet(decoder.get(), packet.get());
            ++n;
        }
        av_packet_unref(packet.get());
    }
    return orientation{};
}

} // namespace

orientation picture_orientation(AVFormatContext* ic, int video, bool* read_ahead) {
    const AVStream* st = ic->streams[video];
    if (has_display_matrix(st) || !photo_codec(st->codecpar->codec_id)) {
        return stream_orientation(st);
    }
    *read_ahead = true;
    return first_frame_orientation(ic, video);
}

int64_t file_origin_ts(const AVFormatContext* ic, const AVStream* st) {
    return ic->start_time == AV_NOPTS_VALUE
               ? 0
               : av_rescale_q(ic->start_time, AVRational{1, AV_TIME_BASE}, st->time_base);
}

int64_t video_end_from_ms(AVFormatContext* ic, int video, int64_t from_ms, int64_t until_ms) {
    const AVStream* st = ic->streams[video];
    int64_t origin = file_origin_ts(ic, st);
    int64_t from = origin + av_rescale_q(from_ms, MILLISECONDS, st->time_base);
    int64_t until = origin + av_rescale_q(until_ms, MILLISECONDS, st->time_base);
    packet_handle packet(av_packet_alloc());
    if (!packet || av_seek_frame(ic, video, from, AVSEEK_FLAG_BACKWARD) < 0) {
        return 0;
    }
    int64_t end = AV_NOPTS_VALUE;
    bool reached = false;
    while (av_read_frame(ic, packet.get()) >= 0) {
        int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        // Packets an MP4 edit list cuts away are never shown.
        bool shown = packet->stream_index == video && ts != AV_NOPTS_VALUE &&
                     !(packet->flags & AV_PKT_FLAG_DISCARD);
        int64_t packet_end = ts + std::max<int64_t>(packet->duration, 0);
        av_packet_unref(packet.get());
        if (!shown) {
            continue;
        }
        reached = reached || ts >= from;
        end = end == AV_NOPTS_VALUE ? packet_end : std::max(end, packet_end);
        if (ts >= until) {
            break;
        }
    }
    return !reached || end <= origin ? 0 : av_rescale_q(end - origin, st->time_base, MILLISECONDS);
}

bool duration_stated(const AVFormatContext* ic, int video) {
    if (ic->duration != AV_NOPTS_VALUE) {
        return true;
    }
    const AVStream* st = video < 0 ? nullptr : ic->streams[video];
    return !st || (st->duration != AV_NOPTS_VALUE && st->duration > 0);
}

bool length_reads_packets(const AVFormatContext* ic, int video) {
    return !duration_stated(ic, video) || (video >= 0 && may_jump(ic));
}

int64_t input_duration_ms(AVFormatContext* ic, int video, jump_knowledge* jumps) {
    if (video >= 0 && may_jump(ic)) {
        bool jumped = false;
        int64_t length = continuous_length_ms(ic, video, &jumped);
        if (jumps) {
            *jumps = jumped ? JUMPS_SEEN : JUMPS_NONE;
        }
        if (jumped || ic->duration == AV_NOPTS_VALUE) {
            return length;
        }
    }
    if (ic->duration != AV_NOPTS_VALUE) {
        return ic->duration / 1000;
    }
    if (video < 0) {
        return 0;
    }
    const AVStream* st = ic->streams[video];
    int64_t origin = file_origin_ts(ic, st);
    int64_t end = AV_NOPTS_VALUE;
    if (duration_stated(ic, video)) {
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
