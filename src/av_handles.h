// Private to the library: owning handles for FFmpeg objects, so that each
// object has one owner that frees it on every path, and a stage starts over
// by assigning a fresh handle.
#ifndef VORLO_AV_HANDLES_H
#define VORLO_AV_HANDLES_H

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
}

namespace vorlo {

struct frame_free {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct packet_free {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct codec_free {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct graph_free {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct muxer_free {
    void operator()(AVFormatContext* f) const { avformat_free_context(f); }
};

using frame_handle = std::unique_ptr<AVFrame, frame_free>;
using packet_handle = std::unique_ptr<AVPacket, packet_free>;
using codec_handle = std::unique_ptr<AVCodecContext, codec_free>;
using graph_handle = std::unique_ptr<AVFilterGraph, graph_free>;
using muxer_handle = std::unique_ptr<AVFormatContext, muxer_free>;

} // namespace vorlo

#endif
