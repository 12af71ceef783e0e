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

// The point of the fps stage's grid at `fps` that a picture at `pts`, in
// `time_base` from the segment's start, rounds to, as the stage rounds it:
// to the nearest, halves away from zero.
int64_t grid_point(int64_t pts, AVRational time_base, int fps);

} // namespace vorlo

#endif
