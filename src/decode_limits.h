// Private to the library: how far decoding may go on the library's behalf,
// so that a small file cannot make it allocate gigabytes. Shared by the
// start check, the probe and the worker.
#ifndef VORLO_DECODE_LIMITS_H
#define VORLO_DECODE_LIMITS_H

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace vorlo {

// The largest picture the library decodes: DCI 8K (8192x4320) with room for
// coded heights rounded up to whole macroblocks, or a square of 6144x6144.
// A file whose header claims more cannot make a decoder allocate for it.
constexpr int64_t MAX_PICTURE_PIXELS = 8192LL * 4608;

// Gives a decoder the library's picture limit. Call before avcodec_open2.
void limit_decoder(AVCodecContext* decoder);

// Whether a stream's stated picture is within the library's limit (a
// stream that states no size passes: its decoder enforces the limit).
bool picture_within_limit(const AVCodecParameters* par);

// avformat_find_stream_info with every stream's trial decoder held to the
// picture limit and to one thread, and the reading held to what a
// description needs: a file of hundreds of streams, or one picture that
// claims to be huge, then costs megabytes where FFmpeg's defaults cost
// gigabytes. Returns its result.
int find_stream_info_within_limits(AVFormatContext* ic);

} // namespace vorlo

#endif
