// The H.264 packets that hold a picture no other picture refers to, and the
// fps stage's grid.
#include "frame_skipping.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace vorlo {

std::atomic<bool> g_skip_unshown{true};
std::atomic<int64_t> g_packets_skipped{0};

namespace {

constexpr int NAL_SLICE = 1;
constexpr int NAL_IDR_SLICE = 5;

// What the NAL units of one picture say so far.
struct picture_units {
    bool any_slice = false;
    bool referenced = false;
    bool unclear = false;

    void add(uint8_t header) {
        int type = header & 0x1f;
        if (type >= NAL_SLICE && type <= NAL_IDR_SLICE) {
            any_slice = true;
            referenced = referenced || type == NAL_IDR_SLICE || (header >> 5) != 0;
        }
    }
    bool unreferenced() const { return any_slice && !referenced && !unclear; }
};

// NAL units each after a big-endian length of `size_bytes`.
picture_units length_prefixed_units(const uint8_t* data, int size, int size_bytes) {
    picture_units units;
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
        units.add(data[at]);
        at += static_cast<int>(length);
    }
    return units;
}

// NAL units each after a 00 00 01 start code.
picture_units start_coded_units(const uint8_t* data, int size) {
    picture_units units;
    for (int i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            units.add(data[i + 3]);
            i += 2;
        }
    }
    return units;
}

} // namespace

bool unreferenced_h264_picture(const AVPacket* packet, const uint8_t* extradata,
                               int extradata_size) {
    if (!packet->data || packet->size <= 0 || (packet->flags & AV_PKT_FLAG_KEY)) {
        return false;
    }
    // avcC starts with its version, 1; Annex B extradata with a start code.
    bool length_prefixed = extradata && extradata_size >= 7 && extradata[0] == 1;
    picture_units units =
        length_prefixed ? length_prefixed_units(packet->data, packet->size, (extradata[4] & 3) + 1)
                        : start_coded_units(packet->data, packet->size);
    return units.unreferenced();
}

int64_t grid_point(int64_t pts, AVRational time_base, int fps) {
    return av_rescale_q_rnd(pts, time_base, AVRational{1, fps}, AV_ROUND_NEAR_INF);
}

} // namespace vorlo
