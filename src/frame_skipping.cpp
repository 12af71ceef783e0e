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

constexpr int H264_SPS = 7;
constexpr int HEVC_SPS = 33;

// The bits of a NAL unit's payload, its emulation prevention bytes
// removed. Reading past its end sets `overrun` and gives zeros.
class rbsp_bits {
  public:
    rbsp_bits(const uint8_t* nal, int size) {
        int zeros = 0;
        for (int i = 0; i < size && length_ < MOST_BYTES; ++i) {
            if (zeros >= 2 && nal[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = nal[i] == 0 ? zeros + 1 : 0;
            bytes_[length_++] = nal[i];
        }
        overrun = size > 0 && length_ == MOST_BYTES;
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            v = v << 1 | bit();
        }
        return v;
    }
    uint32_t bit() {
        if (at_ >= length_ * 8) {
            overrun = true;
            return 0;
        }
        uint32_t b = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1;
        ++at_;
        return b;
    }
    // Exp-Golomb codes, at most 31 leading zeros.
    uint32_t ue() {
        int zeros = 0;
        while (bit() == 0 && !overrun) {
            if (++zeros > 31) {
                overrun = true;
                return 0;
            }
        }
        return zeros == 0 ? 0 : (uint32_t{1} << zeros) - 1 + bits(zeros);
    }
    int32_t se() {
        uint32_t v = ue();
        return v % 2 ? static_cast<int32_t>((v + 1) / 2) : -static_cast<int32_t>(v / 2);
    }
    bool overrun = false;

  private:
    static constexpr int MOST_BYTES = 1024;
    uint8_t bytes_[MOST_BYTES] = {};
    int length_ = 0;
    int at_ = 0;
};

void skip_scaling_list(rbsp_bits& r, int size) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < size && !r.overrun; ++j) {
        if (next != 0) {
            next = (last + r.se() + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// The profiles whose SPS states chroma format, bit depths and scaling.
bool high_profile(uint32_t profile) {
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

void skip_hrd_parameters(rbsp_bits& r) {
    uint32_t count = r.ue() + 1;
    if (count > 32) {
        r.overrun = true;
        return;
    }
    r.bits(8); // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i < count && !r.overrun; ++i) {
        r.ue();
        r.ue();
        r.bit();
    }
    r.bits(20);
}

// Whether the VUI states picture timing (pic_struct_present_flag).
bool states_picture_timing(rbsp_bits& r) {
    if (r.bit()) { // aspect_ratio_info_present_flag
        constexpr uint32_t EXTENDED_SAR = 255;
        if (r.bits(8) == EXTENDED_SAR) {
            r.bits(32);
        }
    }
    if (r.bit()) { // overscan_info_present_flag
        r.bit();
    }
    if (r.bit()) { // video_signal_type_present_flag
        r.bits(4);
        if (r.bit()) {
            r.bits(24);
        }
    }
    if (r.bit()) { // chroma_loc_info_present_flag
        r.ue();
        r.ue();
    }
    if (r.bit()) { // timing_info_present_flag
        r.bits(32);
        r.bits(32);
        r.bit();
    }
    bool nal_hrd = r.bit();
    if (nal_hrd) {
        skip_hrd_parameters(r);
    }
    bool vcl_hrd = r.bit();
    if (vcl_hrd) {
        skip_hrd_parameters(r);
    }
    if (nal_hrd || vcl_hrd) {
        r.bit(); // low_delay_hrd_flag
    }
    return r.bit();
}

// An H.264 SPS (NAL header included) whose pictures are all frames, none
// flagged interlaced by picture timing.
bool h264_frames_only(const uint8_t* nal, int size) {
    rbsp_bits r(nal + 1, size - 1);
    uint32_t profile = r.bits(8);
    r.bits(16); // constraint flags, level
    r.ue();     // seq_parameter_set_id
    if (high_profile(profile)) {
        uint32_t chroma_format = r.ue();
        if (chroma_format == 3) {
            r.bit();
        }
        r.ue();
        r.ue();
        r.bit();
        if (r.bit()) { // seq_scaling_matrix_present_flag
            for (int i = 0; i < (chroma_format != 3 ? 8 : 12); ++i) {
                if (r.bit()) {
                    skip_scaling_list(r, i < 6 ? 16 : 64);
                }
            }
        }
    }
    r.ue(); // log2_max_frame_num_minus4
    uint32_t poc_type = r.ue();
    if (poc_type == 0) {
        r.ue();
    } else if (poc_type == 1) {
        r.bit();
        r.se();
        r.se();
        uint32_t cycle = r.ue();
        if (cycle > 255) {
            return false;
        }
        for (uint32_t i = 0; i < cycle; ++i) {
            r.se();
        }
    }
    r.ue();  // max_num_ref_frames
    r.bit(); // gaps_in_frame_num_value_allowed_flag
    r.ue();
    r.ue();
    if (!r.bit() || r.overrun) { // frame_mbs_only_flag
        return false;
    }
    r.bit();       // direct_8x8_inference_flag
    if (r.bit()) { // frame_cropping_flag
        r.ue();
        r.ue();
        r.ue();
        r.ue();
    }
    bool timing = r.bit() && states_picture_timing(r);
    return !timing && !r.overrun;
}

// Calls `each` with every SPS of H.264 extradata, avcC or Annex B; false
// when the extradata holds none or cannot be read.
template <class Each> bool each_h264_sps(const uint8_t* data, int size, Each each) {
    int found = 0;
    if (size >= 7 && data[0] == 1) {
        int count = data[5] & 0x1f;
        int at = 6;
        for (int i = 0; i < count; ++i) {
            if (at + 2 > size) {
                return false;
            }
            int length = data[at] << 8 | data[at + 1];
            at += 2;
            if (length < 1 || at + length > size) {
                return false;
            }
            each(data + at, length);
            ++found;
            at += length;
        }
        return found > 0;
    }
    // Annex B: the parser reads no further than the SPS's own fields.
    for (int i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 &&
            (data[i + 3] & 0x1f) == H264_SPS) {
            each(data + i + 3, size - i - 3);
            ++found;
        }
    }
    return found > 0;
}

// hvcC's general constraint flags, from byte 6: progressive source,
// interlaced source, non-packed, frame only.
bool hevc_frames_only(const uint8_t* data, int size) {
    constexpr int HVCC_CONSTRAINTS = 6;
    if (size < 23 || data[0] != 1) {
        return false;
    }
    uint8_t flags = data[HVCC_CONSTRAINTS];
    bool progressive = flags & 0x80;
    bool interlaced = flags & 0x40;
    bool frame_only = flags & 0x10;
    return progressive && !interlaced && frame_only;
}

// Calls `each` with every NAL unit of the packet, in its framing.
template <class Each>
void each_packet_unit(AVCodecID codec, const AVPacket* packet, const uint8_t* extradata,
                      int extradata_size, Each each) {
    const uint8_t* data = packet->data;
    int size = packet->size;
    bool hvcc = codec == AV_CODEC_ID_HEVC && extradata && extradata_size >= 23 && extradata[0] == 1;
    bool avcc = codec == AV_CODEC_ID_H264 && extradata && extradata_size >= 7 && extradata[0] == 1;
    if (!hvcc && !avcc) {
        for (int i = 0; i + 3 < size; ++i) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
                each(data + i + 3, size - i - 3);
                i += 2;
            }
        }
        return;
    }
    int size_bytes = hvcc ? (extradata[21] & 3) + 1 : (extradata[4] & 3) + 1;
    int at = 0;
    while (at + size_bytes <= size) {
        uint32_t length = 0;
        for (int i = 0; i < size_bytes; ++i) {
            length = length << 8 | data[at + i];
        }
        at += size_bytes;
        if (length == 0 || length > static_cast<uint32_t>(size - at)) {
            return;
        }
        each(data + at, static_cast<int>(length));
        at += static_cast<int>(length);
    }
}

} // namespace

bool frames_only_stream(AVCodecID codec, const uint8_t* extradata, int extradata_size) {
    if (!extradata || extradata_size <= 0) {
        return false;
    }
    if (codec == AV_CODEC_ID_HEVC) {
        return hevc_frames_only(extradata, extradata_size);
    }
    if (codec != AV_CODEC_ID_H264) {
        return false;
    }
    bool all = true;
    bool any = each_h264_sps(extradata, extradata_size, [&](const uint8_t* nal, int size) {
        all = all && h264_frames_only(nal, size);
    });
    return any && all;
}

bool changes_to_fields(AVCodecID codec, const AVPacket* packet, const uint8_t* extradata,
                       int extradata_size) {
    bool changes = false;
    if (!packet->data || packet->size <= 0) {
        return false;
    }
    each_packet_unit(codec, packet, extradata, extradata_size, [&](const uint8_t* nal, int size) {
        if (size < 1) {
            return;
        }
        if (codec == AV_CODEC_ID_H264) {
            changes = changes || ((nal[0] & 0x1f) == H264_SPS && !h264_frames_only(nal, size));
        } else if (codec == AV_CODEC_ID_HEVC) {
            changes = changes || ((nal[0] >> 1) & 0x3f) == HEVC_SPS;
        }
    });
    return changes;
}

reorder_check::reorder_check(int delay) : delay_(delay < 0 ? 0 : delay) {
    in_order_ = delay_ < MOST_HELD;
}

bool reorder_check::add(int64_t pts) {
    if (!in_order_) {
        return false;
    }
    if (pts == AV_NOPTS_VALUE) {
        in_order_ = false;
        return false;
    }
    // Held sorted; the least goes out once more than `delay_` are held.
    int i = holding_++;
    while (i > 0 && held_[i - 1] > pts) {
        held_[i] = held_[i - 1];
        --i;
    }
    held_[i] = pts;
    if (holding_ > delay_) {
        int64_t out = held_[0];
        for (int k = 1; k < holding_; ++k) {
            held_[k - 1] = held_[k];
        }
        --holding_;
        in_order_ = last_out_ == AV_NOPTS_VALUE || out > last_out_;
        last_out_ = out;
    }
    return in_order_;
}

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
