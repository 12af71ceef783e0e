// The H.264 and HEVC packets that hold a picture no other picture refers
// to, and the fps stage's grid.
#include "frame_skipping.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace vorlo {

std::atomic<bool> g_skip_unshown{true};
std::atomic<int64_t> g_packets_skipped{0};

namespace {

constexpr int H264_SLICE = 1;
constexpr int H264_IDR_SLICE = 5;
// HEVC's slice types are 0 to 31; the even ones up to 14 (TRAIL_N, TSA_N,
// STSA_N, RADL_N, RASL_N and reserved) are not referred to by pictures of
// their own temporal sub-layer.
constexpr int HEVC_LAST_SLICE = 31;
constexpr int HEVC_LAST_SUB_LAYER_NON_REFERENCE = 14;

// What the NAL units of one picture say so far.
struct picture_units {
    AVCodecID codec = AV_CODEC_ID_H264;
    bool any_slice = false;
    bool referenced = false;
    bool unclear = false;

    void add(const uint8_t* nal, uint32_t length) {
        if (codec == AV_CODEC_ID_H264) {
            add_h264(nal[0]);
        } else if (length < 2) {
            unclear = true;
        } else {
            add_hevc(nal[0]);
        }
    }
    void add_h264(uint8_t header) {
        int type = header & 0x1f;
        if (type >= H264_SLICE && type <= H264_IDR_SLICE) {
            any_slice = true;
            referenced = referenced || type == H264_IDR_SLICE || (header >> 5) != 0;
        }
    }
    void add_hevc(uint8_t header) {
        int type = (header >> 1) & 0x3f;
        if (type <= HEVC_LAST_SLICE) {
            any_slice = true;
            referenced = referenced || type % 2 != 0 || type > HEVC_LAST_SUB_LAYER_NON_REFERENCE;
        }
    }
    bool unreferenced() const { return any_slice && !referenced && !unclear; }
};

// NAL units each after a big-endian length of `size_bytes`.
picture_units length_prefixed_units(AVCodecID codec, const uint8_t* data, int size,
                                    int size_bytes) {
    picture_units units;
    units.codec = codec;
    int at = 0;
    while (at < size) {
        if (size - at < size_bytes) {
            units.unclear = true;
            break;
        }
        uint32_t length = 0;
        for (int i = 0; i < size_bytes; ++i) {
            length = length << 8 | data[at + i];
        }
        at += size_bytes;
        if (length == 0 || length > static_cast<uint32_t>(size - at)) {
            units.unclear = true;
            break;
        }
        units.add(data + at, length);
        at += static_cast<int>(length);
    }
    return units;
}

// H.264 NAL units each after a 00 00 01 start code.
picture_units start_coded_units(const uint8_t* data, int size) {
    picture_units units;
    for (int i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            units.add_h264(data[i + 3]);
            i += 2;
        }
    }
    return units;
}

// avcC: version 1, then the length size in byte 4. Annex B extradata
// starts with a start code.
picture_units h264_units(const AVPacket* packet, const uint8_t* extradata, int extradata_size) {
    bool length_prefixed = extradata && extradata_size >= 7 && extradata[0] == 1;
    return length_prefixed ? length_prefixed_units(AV_CODEC_ID_H264, packet->data, packet->size,
                                                   (extradata[4] & 3) + 1)
                           : start_coded_units(packet->data, packet->size);
}

// hvcC: version 1, then in byte 21 the number of temporal sub-layers and
// the length size. With one sub-layer, a picture that its sub-layer does
// not refer to is referred to by none; with more, or in Annex B, where
// nothing states them up front, nothing is left out.
picture_units hevc_units(const AVPacket* packet, const uint8_t* extradata, int extradata_size) {
    constexpr int HVCC_LAYERS_AND_LENGTH = 21;
    if (!extradata || extradata_size < 23 || extradata[0] != 1 ||
        ((extradata[HVCC_LAYERS_AND_LENGTH] >> 3) & 7) != 1) {
        picture_units unknown;
        unknown.unclear = true;
        return unknown;
    }
    return length_prefixed_units(AV_CODEC_ID_HEVC, packet->data, packet->size,
                                 (extradata[HVCC_LAYERS_AND_LENGTH] & 3) + 1);
}

} // namespace

bool unreferenced_picture(AVCodecID codec, const AVPacket* packet, const uint8_t* extradata,
                          int extradata_size) {
    if (!packet->data || packet->size <= 0 || (packet->flags & AV_PKT_FLAG_KEY)) {
        return false;
    }
    switch (codec) {
    case AV_CODEC_ID_H264:
        return h264_units(packet, extradata, extradata_size).unreferenced();
    case AV_CODEC_ID_HEVC:
        return hevc_units(packet, extradata, extradata_size).unreferenced();
    default:
        return false;
    }
}

int64_t grid_point(int64_t pts, AVRational time_base, int fps) {
    return av_rescale_q_rnd(pts, time_base, AVRational{1, fps}, AV_ROUND_NEAR_INF);
}

} // namespace vorlo
