// Private to the library: which packets the reader may leave undecoded.
//
// The fps stage keeps, of the pictures that round to the same point of its
// grid, only the latest, so a picture followed by another of the same grid
// point never reaches the GIF. When no other frame is predicted from it,
// leaving its packet out of the decoder changes no other picture either,
// and the fps stage, which would have dropped it, gives the same frames.
#ifndef VORLO_FRAME_SKIPPING_H
#define VORLO_FRAME_SKIPPING_H

#include "av_handles.h"

#include <atomic>
#include <cstdint>

namespace vorlo {

// Whether readers leave such packets out, and how many they have left out.
// Private to the library; tests compare the GIFs with and without.
extern std::atomic<bool> g_skip_unshown;
extern std::atomic<int64_t> g_packets_skipped;

// The packet holds one picture of `codec` (H.264 or HEVC) that no other
// picture refers to: in H.264 every slice has nal_ref_idc 0, in HEVC every
// slice is of a sub-layer non-reference type and the stream has one
// temporal sub-layer. `extradata` tells the packet's framing (avcC or
// hvcC length prefixes, or H.264's Annex B start codes). False for
// anything it cannot tell for certain.
bool unreferenced_picture(AVCodecID codec, const AVPacket* packet, const uint8_t* extradata,
                          int extradata_size);

// Whether the parameter sets in `extradata` (avcC or hvcC, or H.264's
// Annex B) state that every picture of the stream is one progressive frame
// that the decoder never flags interlaced: in H.264 every SPS has
// frame_mbs_only_flag set and no picture timing (pic_struct_present_flag
// clear, so that no SEI can flag a frame as fields); in HEVC the hvcC's
// general constraint flags state a progressive source coded as frames
// only. False for anything it cannot tell for certain.
bool frames_only_stream(AVCodecID codec, const uint8_t* extradata, int extradata_size);

// Whether the packet holds a parameter set that may change what
// frames_only_stream() said: an H.264 SPS that is not frames only, or any
// HEVC SPS.
bool changes_to_fields(AVCodecID codec, const AVPacket* packet, const uint8_t* extradata,
                       int extradata_size);

// Packet times in decode order, each checked against the order in which a
// decoder that holds `delay` pictures back to reorder them gives them out:
// a well-timed stream comes out with rising times. Once a packet has no
// time or comes out before the one given out before it, the stream's
// times are not those of its pictures' order, and stay so.
class reorder_check {
  public:
    reorder_check() = default;
    explicit reorder_check(int delay);
    // Adds the next packet's pts; false from the first that breaks the order.
    bool add(int64_t pts);
    bool in_order() const { return in_order_; }

  private:
    static constexpr int MOST_HELD = 17;
    int64_t held_[MOST_HELD] = {};
    int holding_ = 0;
    int delay_ = 0;
    int64_t last_out_ = AV_NOPTS_VALUE;
    bool in_order_ = true;
};

// The point of the fps stage's grid at `fps` that a picture at `pts`, in
// `time_base` from the segment's start, rounds to, as the stage rounds it:
// to the nearest, halves away from zero.
int64_t grid_point(int64_t pts, AVRational time_base, int fps);

} // namespace vorlo

#endif
