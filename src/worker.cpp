// The conversion worker: decodes the segment, runs it through the palette
// filter graph and writes the GIF.
#include "worker.h"
#include "input_file.h"
#include "log_scope.h"
#include "output_file.h"
#include "picture_shape.h"
#include "video_stream.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
}

namespace vorlo {

namespace {

constexpr AVRational MILLISECONDS = {1, 1000};

// Every media object of one run. The destructor releases them in a fixed
// order on every way out of the run.
struct run_resources {
    local_input input;
    output_file output_io;
    AVFormatContext* output = nullptr;
    AVCodecContext* decoder = nullptr;
    AVCodecContext* encoder = nullptr;
    AVFilterGraph* graph = nullptr;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    // The second pass's palette source, fed the first pass's palette.
    AVFilterContext* palette_source = nullptr;
    // Scales pictures of another size into the palette graph's frame.
    AVFilterGraph* fit_graph = nullptr;
    AVFilterContext* fit_source = nullptr;
    AVFilterContext* fit_sink = nullptr;
    AVFrame* decoded = nullptr;
    // The latest picture before the segment: what is on screen at its start.
    AVFrame* held = nullptr;
    AVFrame* fitted = nullptr;
    AVFrame* filtered = nullptr;
    // The first pass's palette, while the second pass maps onto it.
    AVFrame* palette = nullptr;
    AVPacket* in_packet = nullptr;
    AVPacket* out_packet = nullptr;
    int video_index = -1;
    // Stream timestamp of the file's start, so that segment times count
    // from the start of the file as players show them.
    int64_t origin_ts = 0;
    // The segment in stream timestamps, the start rounded down and the end
    // up, so that comparing a frame's timestamp with them is exact.
    int64_t start_ts = 0;
    int64_t end_ts = 0;
    orientation turn;
    // Where the last seek aimed (ms), and whether the first frame decoded
    // after it has been checked against the segment's start.
    int64_t seek_target_ms = 0;
    bool landing_checked = true;
    int reseeks = 0;
    // Between a written header and the trailer. The GIF muxer frees its
    // held-back packet only in the trailer, so every way out writes one.
    bool muxer_open = false;
    // The pictures the graphs are configured for.
    picture_geometry graph_input;
    picture_geometry fit_input;
    bool holding = false;
    int64_t held_ts = 0;
    bool fed_any = false;
    // Timestamp of the latest frame fed to the graph, and where its own
    // duration ends.
    int64_t last_fed_ts = AV_NOPTS_VALUE;
    int64_t fed_until_ts = 0;
    // A frame at or past the segment's end was decoded.
    bool input_past_end = false;
    // Where the next decoded frame would start, for frames that come
    // without any timestamp (raw elementary streams).
    int64_t predicted_ts = AV_NOPTS_VALUE;
    // Which part of the palette graph runs, and what the first of two
    // passes fed, which the second must feed again.
    palette_pass pass = palette_pass::single;
    int64_t fed_frames = 0;
    int64_t first_pass_frames = 0;
    int64_t first_pass_last_ts = AV_NOPTS_VALUE;
    AVRational palette_time_base{0, 1};

    run_resources() = default;
    run_resources(const run_resources&) = delete;
    run_resources& operator=(const run_resources&) = delete;

    ~run_resources() {
        av_frame_free(&decoded);
        av_frame_free(&held);
        av_frame_free(&fitted);
        av_frame_free(&filtered);
        av_frame_free(&palette);
        av_packet_free(&in_packet);
        av_packet_free(&out_packet);
        avfilter_graph_free(&fit_graph);
        avfilter_graph_free(&graph);
        avcodec_free_context(&decoder);
        avcodec_free_context(&encoder);
        avformat_free_context(output);
        output = nullptr;
        input.close();
    }

    AVStream* video() const { return input.context()->streams[video_index]; }
};

enum class ending { none, done, cancelled, failed };

// How a stage ended: `none` lets the run continue.
struct outcome {
    ending how = ending::none;
    const char* phrase = "";
};

constexpr outcome proceed{};
constexpr outcome cancelled{ending::cancelled, ""};
constexpr outcome failed(const char* phrase) {
    return {ending::failed, phrase};
}

bool cancel_requested(const session& s) {
    return s.cancel.load(std::memory_order_relaxed) != 0;
}

// Opens the input, or once it is open, starts reading it over from its
// first byte on the same descriptor, so that every read of a job reads the
// same file.
outcome open_input(run_resources& r, const session& s) {
    bool first = !r.input.context();
    if ((first ? r.input.open(s.in_path, input_rule::regular_only) : r.input.restart(s.in_path)) <
        0) {
        return failed("cannot open input");
    }
    if (avformat_find_stream_info(r.input.context(), nullptr) < 0) {
        return failed("no stream info");
    }
    return proceed;
}

outcome choose_video_stream(run_resources& r) {
    r.video_index = first_video_stream(r.input.context());
    if (r.video_index < 0) {
        return failed("no video stream");
    }
    r.origin_ts = file_origin_ts(r.input.context(), r.video());
    r.turn = stream_orientation(r.video());
    return proceed;
}

void place_segment(run_resources& r, const session& s) {
    AVRational tb = r.video()->time_base;
    r.start_ts = r.origin_ts + av_rescale_q_rnd(s.start_ms, MILLISECONDS, tb, AV_ROUND_DOWN);
    r.end_ts = r.origin_ts + av_rescale_q_rnd(s.end_ms, MILLISECONDS, tb, AV_ROUND_UP);
}

outcome open_decoder(run_resources& r) {
    const AVCodecParameters* par = r.video()->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) {
        return failed("no decoder");
    }
    r.decoder = avcodec_alloc_context3(codec);
    if (!r.decoder) {
        return failed("oom");
    }
    avcodec_parameters_to_context(r.decoder, par);
    if (avcodec_open2(r.decoder, codec, nullptr) < 0) {
        return failed("decoder open failed");
    }
    return proceed;
}

// A picture held from before a seek is not the one before the segment
// once reading starts again elsewhere.
void drop_held(run_resources& r) {
    r.holding = false;
    if (r.held) {
        av_frame_unref(r.held);
    }
}

// Starts reading over from the very beginning of the input.
outcome reopen_input(run_resources& r, const session& s) {
    drop_held(r);
    r.seek_target_ms = 0;
    r.predicted_ts = AV_NOPTS_VALUE;
    r.landing_checked = true;
    return open_input(r, s);
}

// Seeks backward to the keyframe at or before `target_ms`. Some demuxers
// refuse any seek and are left standing at the end of the input; reopening
// starts over from the beginning, and the early frames are dropped while
// decoding.
outcome seek_to(run_resources& r, const session& s, int64_t target_ms) {
    drop_held(r);
    r.seek_target_ms = target_ms;
    r.landing_checked = false;
    r.predicted_ts = AV_NOPTS_VALUE;
    AVStream* st = r.video();
    int64_t target = r.origin_ts + av_rescale_q(target_ms, MILLISECONDS, st->time_base);
    if (av_seek_frame(r.input.context(), r.video_index, target, AVSEEK_FLAG_BACKWARD) >= 0) {
        return proceed;
    }
    return reopen_input(r, s);
}

outcome seek_to_start(run_resources& r, const session& s) {
    return s.start_ms > 0 ? seek_to(r, s, s.start_ms) : proceed;
}

// Demuxers without an index (MPEG-TS, raw streams) seek by timestamp to any
// packet, not to a keyframe, and the decoder then skips ahead to the next
// keyframe: the first frame lands after the segment's start. Seeking again
// from further back recovers the frames in between.
constexpr int MAX_RESEEKS = 3;

bool landed_late(run_resources& r, const session& s, int64_t t) {
    if (r.landing_checked) {
        return false;
    }
    r.landing_checked = true;
    return t > s.start_ms && r.seek_target_ms > 0 && r.reseeks < MAX_RESEEKS;
}

outcome seek_further_back(run_resources& r, const session& s, int64_t landed_ms) {
    static constexpr int64_t STEP_MS[MAX_RESEEKS] = {1000, 5000, 30000};
    int64_t target_ms = r.seek_target_ms - (landed_ms - s.start_ms) - STEP_MS[r.reseeks++];
    avcodec_flush_buffers(r.decoder);
    // A timestamp seek to the very start can still land past the first
    // keyframe; reading from the beginning cannot.
    return target_ms > 0 ? seek_to(r, s, target_ms) : reopen_input(r, s);
}

picture_geometry geometry_of(run_resources& r, AVFrame* frame) {
    return {frame->width, frame->height, frame->format,
            display_aspect_of(r.input.context(), r.video(), frame)};
}

picture_geometry decoder_geometry(run_resources& r) {
    return {r.decoder->width, r.decoder->height, r.decoder->pix_fmt,
            display_aspect_of(r.input.context(), r.video(), nullptr)};
}

// A second "buffer" source of the mapping pass, named "palette": one frame
// shaped as the first pass's palette came out of its graph.
struct palette_input {
    const AVFrame* frame;
    AVRational time_base;
    AVFilterContext** source;
};

// A graph from a "buffer" source for pictures of `in`, in the stream's time
// base, through `description` to a "buffersink"; with `palette`, also from
// the palette's source.
outcome build_filter_chain(run_resources& r, const picture_geometry& in, const char* description,
                           AVFilterGraph** graph, AVFilterContext** source, AVFilterContext** sink,
                           const palette_input* palette = nullptr) {
    AVStream* st = r.video();
    char source_args[512];
    std::snprintf(source_args, sizeof source_args,
                  "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", in.width,
                  in.height, in.format, st->time_base.num, st->time_base.den, in.aspect.num,
                  in.aspect.den);

    *graph = avfilter_graph_alloc();
    if (!*graph) {
        return failed("graph alloc");
    }
    // One filtering thread, like the decoder: a job stays on one core, and
    // two jobs do not start a thread per CPU each for slicing the scale.
    (*graph)->nb_threads = 1;
    const AVFilter* buffer = avfilter_get_by_name("buffer");
    const AVFilter* buffersink = avfilter_get_by_name("buffersink");
    if (avfilter_graph_create_filter(source, buffer, "in", source_args, nullptr, *graph) < 0 ||
        avfilter_graph_create_filter(sink, buffersink, "out", nullptr, nullptr, *graph) < 0) {
        return failed("buffer filters failed");
    }
    if (palette) {
        const AVFrame* p = palette->frame;
        char palette_args[256];
        std::snprintf(palette_args, sizeof palette_args,
                      "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", p->width,
                      p->height, p->format, palette->time_base.num, palette->time_base.den,
                      p->sample_aspect_ratio.num,
                      p->sample_aspect_ratio.den > 0 ? p->sample_aspect_ratio.den : 1);
        if (avfilter_graph_create_filter(palette->source, buffer, "palette", palette_args, nullptr,
                                         *graph) < 0) {
            return failed("buffer filters failed");
        }
    }

    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    AVFilterInOut* palette_output = palette ? avfilter_inout_alloc() : nullptr;
    if (outputs) {
        outputs->name = av_strdup("in");
        outputs->filter_ctx = *source;
        outputs->next = palette_output;
    }
    if (inputs) {
        inputs->name = av_strdup("out");
        inputs->filter_ctx = *sink;
    }
    if (palette_output) {
        palette_output->name = av_strdup("palette");
        palette_output->filter_ctx = *palette->source;
    }
    int rc = -1;
    bool built = outputs && inputs && outputs->name && inputs->name &&
                 (!palette || (palette_output && palette_output->name));
    if (!outputs) {
        avfilter_inout_free(&palette_output);
    }
    if (built) {
        rc = avfilter_graph_parse_ptr(*graph, description, &inputs, &outputs, nullptr);
    }
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (!built) {
        return failed("oom");
    }
    if (rc < 0) {
        return failed("filter parse failed");
    }
    if (avfilter_graph_config(*graph, nullptr) < 0) {
        return failed("filter config failed");
    }
    return proceed;
}

// The mapping pass's palette goes in once, before any frame: paletteuse
// then maps each frame as it arrives instead of holding them all.
outcome give_palette(run_resources& r) {
    if (av_buffersrc_add_frame_flags(r.palette_source, r.palette, AV_BUFFERSRC_FLAG_KEEP_REF) < 0 ||
        av_buffersrc_close(r.palette_source, r.palette->pts, 0) < 0) {
        return failed("filter feed failed");
    }
    return proceed;
}

// Builds the palette graph, or the part of it this pass runs, for pictures
// of `in`, replacing any built before.
outcome build_graph(run_resources& r, const session& s, const picture_geometry& in) {
    avfilter_graph_free(&r.graph);
    r.source = r.sink = r.palette_source = nullptr;
    r.graph_input = in;
    char description[512];
    if (!describe_palette_graph(description, sizeof description, in, r.turn, s.width, s.fps,
                                r.pass)) {
        return failed("filter parse failed");
    }
    if (r.pass != palette_pass::mapping) {
        return build_filter_chain(r, in, description, &r.graph, &r.source, &r.sink);
    }
    palette_input palette{r.palette, r.palette_time_base, &r.palette_source};
    outcome built = build_filter_chain(r, in, description, &r.graph, &r.source, &r.sink, &palette);
    return built.how == ending::none ? give_palette(r) : built;
}

// Builds the graph that fits pictures of `from` into the palette graph's.
outcome build_fit_graph(run_resources& r, const picture_geometry& from) {
    avfilter_graph_free(&r.fit_graph);
    r.fit_source = r.fit_sink = nullptr;
    r.fit_input = from;
    char description[256];
    if (!describe_fit(description, sizeof description, from, r.graph_input)) {
        return failed("filter parse failed");
    }
    return build_filter_chain(r, from, description, &r.fit_graph, &r.fit_source, &r.fit_sink);
}

outcome allocate_frames(run_resources& r) {
    r.decoded = av_frame_alloc();
    r.held = av_frame_alloc();
    r.fitted = av_frame_alloc();
    r.filtered = av_frame_alloc();
    r.palette = av_frame_alloc();
    r.in_packet = av_packet_alloc();
    r.out_packet = av_packet_alloc();
    if (!r.decoded || !r.held || !r.fitted || !r.filtered || !r.palette || !r.in_packet ||
        !r.out_packet) {
        return failed("oom");
    }
    return proceed;
}

// One frame interval of the video in its time base, at least 1.
int64_t frame_interval(const run_resources& r, const session& s) {
    AVStream* st = r.video();
    AVRational rate = st->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) {
        rate = AVRational{s.fps, 1};
    }
    int64_t span = av_rescale_q(1, av_inv_q(rate), st->time_base);
    return span > 0 ? span : 1;
}

// The frame's timestamp in the stream's time base. Many files carry only
// decode timestamps (H.264 in AVI), which the decoder turns into a best
// effort presentation time. A raw elementary stream (.h264) carries none at
// all: its frames follow one another at the stream's frame rate from the
// start of the file, or from the last frame that had a timestamp.
int64_t frame_timestamp(run_resources& r, const session& s, const AVFrame* frame) {
    int64_t ts = frame->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) {
        ts = frame->pts;
    }
    if (ts == AV_NOPTS_VALUE) {
        ts = r.predicted_ts != AV_NOPTS_VALUE ? r.predicted_ts : r.origin_ts;
    }
    r.predicted_ts = ts + frame_interval(r, s);
    return ts;
}

int64_t frame_duration(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    // FFmpeg 6 added AVFrame.duration; FFmpeg 7 removed pkt_duration.
    return frame->duration;
#else
    return frame->pkt_duration;
#endif
}

// How long a frame is shown when nothing follows it: its own duration, else
// the stream's frame interval.
int64_t frame_span(const run_resources& r, const session& s, const AVFrame* frame) {
    int64_t duration = frame_duration(frame);
    return duration > 0 ? duration : frame_interval(r, s);
}

// Adds a picture of the palette graph's size and format to it. The stages
// after the scale cannot follow a change of size (paletteuse then reads
// past its frames), so anything else is left out.
outcome push_to_graph(run_resources& r, AVFrame* frame) {
    if (frame->width != r.graph_input.width || frame->height != r.graph_input.height ||
        frame->format != r.graph_input.format) {
        return proceed;
    }
    // Pushing runs fps and scale as each frame arrives, so only the small
    // scaled frames wait for the palette, not the decoded ones.
    if (av_buffersrc_add_frame_flags(r.source, frame,
                                     AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH) < 0) {
        return failed("filter feed failed");
    }
    return proceed;
}

// A picture whose size, format or shape differs from the segment's first
// is scaled into the first one's frame, so that the GIF still covers the
// whole segment.
outcome push_fitted(run_resources& r, AVFrame* frame, const picture_geometry& g) {
    if (!r.fit_graph || !same_geometry(g, r.fit_input)) {
        if (outcome built = build_fit_graph(r, g); built.how != ending::none) {
            return built;
        }
    }
    if (av_buffersrc_add_frame_flags(r.fit_source, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) {
        return failed("filter feed failed");
    }
    for (;;) {
        int rc = av_buffersink_get_frame(r.fit_sink, r.fitted);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return proceed;
        }
        if (rc < 0) {
            return failed("filter feed failed");
        }
        outcome pushed = push_to_graph(r, r.fitted);
        av_frame_unref(r.fitted);
        if (pushed.how != ending::none) {
            return pushed;
        }
    }
}

// Hands a decoded frame (timestamp `frame_ts`) to the palette graph as the
// picture shown from `shown_ts` on. The graph counts time from the
// segment's start, so the fps stage's grid starts there. The segment's
// first picture sets the size the graph works at.
outcome feed_picture(run_resources& r, session& s, AVFrame* frame, int64_t frame_ts,
                     int64_t shown_ts) {
    picture_geometry g = geometry_of(r, frame);
    if (!r.fed_any && !same_geometry(g, r.graph_input)) {
        if (outcome built = build_graph(r, s, g); built.how != ending::none) {
            return built;
        }
    }
    AVRational tb = r.video()->time_base;
    int64_t t = av_rescale_q(shown_ts - r.origin_ts, tb, MILLISECONDS);
    if (t < s.start_ms) {
        t = s.start_ms;
    }
    if (t > s.processed_ms.load(std::memory_order_relaxed)) {
        s.processed_ms.store(t, std::memory_order_relaxed);
    }
    if (r.last_fed_ts == AV_NOPTS_VALUE || frame_ts >= r.last_fed_ts) {
        r.last_fed_ts = frame_ts;
        r.fed_until_ts = frame_ts + frame_span(r, s, frame);
    }
    r.fed_any = true;
    ++r.fed_frames;
    frame->pts = shown_ts - r.start_ts;
    return same_geometry(g, r.graph_input) ? push_to_graph(r, frame) : push_fitted(r, frame, g);
}

// The held picture opens the GIF as the frame at the segment's start.
outcome feed_held(run_resources& r, session& s) {
    r.holding = false;
    outcome fed = feed_picture(r, s, r.held, r.held_ts, r.start_ts);
    av_frame_unref(r.held);
    return fed;
}

// At the end of the segment's frames, a picture still held is the one on
// screen for the whole segment, unless the input ended and its own
// duration ended before the segment began.
outcome finish_selection(run_resources& r, session& s) {
    if (!r.holding) {
        return proceed;
    }
    if (r.input_past_end || r.held_ts + frame_span(r, s, r.held) > r.start_ts) {
        return feed_held(r, s);
    }
    drop_held(r);
    return proceed;
}

enum class read_result { packet, drained, cancelled };

// Reads up to the next packet of the video stream and hands it to the
// decoder; at the end of the input (or a read error) starts draining it.
read_result feed_decoder(run_resources& r, const session& s) {
    for (;;) {
        if (av_read_frame(r.input.context(), r.in_packet) < 0) {
            avcodec_send_packet(r.decoder, nullptr);
            return read_result::drained;
        }
        if (r.in_packet->stream_index == r.video_index) {
            // A corrupt packet is skipped; the decoder reports lasting
            // trouble through avcodec_receive_frame.
            avcodec_send_packet(r.decoder, r.in_packet);
            av_packet_unref(r.in_packet);
            return read_result::packet;
        }
        av_packet_unref(r.in_packet);
        if (cancel_requested(s)) {
            return read_result::cancelled;
        }
    }
}

enum class frames_result { need_input, segment_end, reseeked, stop };

// Takes every frame the decoder has ready and feeds those inside the
// segment to the graph.
frames_result take_decoded_frames(run_resources& r, session& s, bool drained, outcome* out) {
    AVRational tb = r.video()->time_base;
    for (;;) {
        int rc = avcodec_receive_frame(r.decoder, r.decoded);
        if (rc == AVERROR_EOF || (rc == AVERROR(EAGAIN) && drained)) {
            // The input ended before any frame came out after the seek.
            if (landed_late(r, s, s.start_ms + 1)) {
                *out = seek_further_back(r, s, s.start_ms);
                return out->how == ending::none ? frames_result::reseeked : frames_result::stop;
            }
            return frames_result::segment_end;
        }
        if (rc == AVERROR(EAGAIN)) {
            return frames_result::need_input;
        }
        if (rc < 0) {
            *out = failed("decode error");
            return frames_result::stop;
        }
        int64_t ts = frame_timestamp(r, s, r.decoded);
        int64_t t = av_rescale_q(ts - r.origin_ts, tb, MILLISECONDS);
        if (landed_late(r, s, t)) {
            av_frame_unref(r.decoded);
            *out = seek_further_back(r, s, t);
            return out->how == ending::none ? frames_result::reseeked : frames_result::stop;
        }
        if (ts >= r.end_ts) {
            av_frame_unref(r.decoded);
            r.input_past_end = true;
            return frames_result::segment_end;
        }
        if (ts <= r.start_ts) {
            // Until the segment's frames begin, the latest one is kept;
            // after that an earlier one is out of order and left out.
            if (!r.fed_any) {
                av_frame_unref(r.held);
                av_frame_move_ref(r.held, r.decoded);
                r.held_ts = ts;
                r.holding = true;
            }
            av_frame_unref(r.decoded);
            continue;
        }
        outcome fed = r.holding ? feed_held(r, s) : proceed;
        if (fed.how == ending::none) {
            fed = feed_picture(r, s, r.decoded, ts, ts);
        }
        av_frame_unref(r.decoded);
        if (fed.how != ending::none) {
            *out = fed;
            return frames_result::stop;
        }
    }
}

outcome encode_ready_frames(run_resources& r, session& s);

outcome decode_segment(run_resources& r, session& s) {
    for (;;) {
        if (cancel_requested(s)) {
            return cancelled;
        }
        read_result read = feed_decoder(r, s);
        if (read == read_result::cancelled) {
            return cancelled;
        }
        outcome stopped;
        frames_result frames = take_decoded_frames(r, s, read == read_result::drained, &stopped);
        if (frames == frames_result::stop) {
            return stopped;
        }
        if (frames == frames_result::segment_end) {
            return finish_selection(r, s);
        }
        if (r.pass == palette_pass::mapping) {
            if (outcome encoded = encode_ready_frames(r, s); encoded.how != ending::none) {
                return encoded;
            }
        }
    }
}

outcome open_encoder_and_output(run_resources& r, session& s) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_GIF);
    if (!codec) {
        return failed("no gif encoder");
    }
    r.encoder = avcodec_alloc_context3(codec);
    if (!r.encoder) {
        return failed("oom");
    }
    r.encoder->width = r.filtered->width;
    r.encoder->height = r.filtered->height;
    r.encoder->pix_fmt = static_cast<AVPixelFormat>(r.filtered->format);
    r.encoder->time_base = AVRational{1, s.fps};
    if (avcodec_open2(r.encoder, codec, nullptr) < 0) {
        return failed("gif encoder open failed");
    }
    s.out_width.store(r.encoder->width, std::memory_order_relaxed);
    s.out_height.store(r.encoder->height, std::memory_order_relaxed);

    if (avformat_alloc_output_context2(&r.output, nullptr, "gif", s.out_path) < 0 || !r.output) {
        return failed("cannot create output");
    }
    AVStream* st = avformat_new_stream(r.output, nullptr);
    if (!st) {
        return failed("new stream failed");
    }
    avcodec_parameters_from_context(st->codecpar, r.encoder);
    st->time_base = r.encoder->time_base;
    if (!(r.output->oformat->flags & AVFMT_NOFILE)) {
        r.output->pb = r.output_io.io();
        r.output->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    if (avformat_write_header(r.output, nullptr) < 0) {
        return failed("write header failed");
    }
    r.muxer_open = true;
    return proceed;
}

// A write to a pipe also stops waiting for its reader when the job is
// cancelled.
outcome write_failed(const session& s) {
    return cancel_requested(s) ? cancelled : failed("write failed");
}

outcome write_encoded_packets(run_resources& r, const session& s) {
    while (avcodec_receive_packet(r.encoder, r.out_packet) == 0) {
        // Every packet is one frame of 1/fps. The muxer takes a frame's
        // delay from the next packet, and for the last one newer muxers
        // read the duration; without it they write the shortest delay.
        r.out_packet->duration = 1;
        av_packet_rescale_ts(r.out_packet, r.encoder->time_base, r.output->streams[0]->time_base);
        int rc = av_interleaved_write_frame(r.output, r.out_packet);
        av_packet_unref(r.out_packet);
        if (rc < 0) {
            return write_failed(s);
        }
    }
    return proceed;
}

outcome encode_frame(run_resources& r, session& s) {
    r.filtered->pts = s.frames.load(std::memory_order_relaxed);
    int rc = avcodec_send_frame(r.encoder, r.filtered);
    av_frame_unref(r.filtered);
    if (rc < 0) {
        return failed("encode failed");
    }
    if (outcome written = write_encoded_packets(r, s); written.how != ending::none) {
        return written;
    }
    s.frames.fetch_add(1, std::memory_order_relaxed);
    return cancel_requested(s) ? cancelled : proceed;
}

// Ends the muxer and its file. The file replaces out_path only when `keep`
// is set and everything was written; otherwise it is removed, so an
// existing file at out_path stays as it was. False when a write failed.
bool close_output(run_resources& r, bool keep) {
    bool ok = true;
    if (r.muxer_open) {
        r.muxer_open = false;
        ok = av_write_trailer(r.output) >= 0;
    }
    if (r.output) {
        r.output->pb = nullptr;
    }
    if (keep && ok) {
        return r.output_io.commit();
    }
    r.output_io.discard();
    return ok;
}

// Flushes the encoder, ends the file and puts it in place. A write that
// failed anywhere fails the job rather than leave a truncated GIF.
outcome finish_output(run_resources& r, session& s) {
    if (!r.encoder) {
        return failed("no frames in segment");
    }
    avcodec_send_frame(r.encoder, nullptr);
    if (outcome written = write_encoded_packets(r, s); written.how != ending::none) {
        return written;
    }
    if (!close_output(r, true)) {
        return write_failed(s);
    }
    s.out_size_bytes.store(r.output_io.size(), std::memory_order_relaxed);
    return {ending::done, ""};
}

// Encodes every frame the graph has ready.
outcome encode_ready_frames(run_resources& r, session& s) {
    for (;;) {
        int rc = av_buffersink_get_frame(r.sink, r.filtered);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return proceed;
        }
        if (rc < 0) {
            return failed("filter drain failed");
        }
        if (!r.encoder) {
            if (outcome opened = open_encoder_and_output(r, s); opened.how != ending::none) {
                av_frame_unref(r.filtered);
                return opened;
            }
        }
        if (outcome encoded = encode_frame(r, s); encoded.how != ending::none) {
            return encoded;
        }
    }
}

outcome encode_phase(run_resources& r, session& s) {
    outcome o = encode_ready_frames(r, s);
    return o.how == ending::none ? finish_output(r, s) : o;
}

// Where the fed video ends, counted from the segment's start: at the
// segment's end when the input goes on past it, else where the last
// frame's own duration ends. A segment that shows a picture lasts at least
// one GIF frame, so the fps stage gives at least one. Without an end the
// fps stage would drop the last frame, and a lone picture (cover art)
// would give no frame at all.
int64_t end_of_fed_video(const run_resources& r, const session& s) {
    if (!r.fed_any) {
        return 0;
    }
    AVStream* st = r.video();
    int64_t segment_end = r.origin_ts + av_rescale_q(s.end_ms, MILLISECONDS, st->time_base);
    int64_t end = r.input_past_end || r.fed_until_ts > segment_end ? segment_end : r.fed_until_ts;
    int64_t one_frame = av_rescale_q_rnd(1, AVRational{1, s.fps}, st->time_base, AV_ROUND_UP);
    int64_t length = end - r.start_ts;
    return length > one_frame ? length : one_frame;
}

// Opens the input and its decoder and goes to the segment's start.
outcome open_segment(run_resources& r, session& s) {
    outcome o = open_input(r, s);
    if (o.how == ending::none) {
        o = choose_video_stream(r);
    }
    if (o.how == ending::none) {
        place_segment(r, s);
        o = open_decoder(r);
    }
    if (o.how == ending::none) {
        o = seek_to_start(r, s);
    }
    return o;
}

outcome set_up(run_resources& r, session& s) {
    outcome o = open_segment(r, s);
    if (o.how == ending::none) {
        o = build_graph(r, s, decoder_geometry(r));
    }
    if (o.how == ending::none) {
        o = allocate_frames(r);
    }
    return o;
}

// The file is made before any decoding, so that an output that cannot be
// written fails the job at once rather than after the whole segment.
outcome open_output_file(run_resources& r, const session& s) {
    int rc = r.output_io.open(s.out_path, &s.cancel);
    if (rc == AVERROR_EXIT) {
        return cancelled;
    }
    return rc < 0 ? failed("cannot open output file") : proceed;
}

// Scaled frames that one pass would hold at once, in bytes, above which the
// segment is read twice. palettegen gives its palette only at the end of
// its input, so in one pass paletteuse holds every scaled frame until then:
// frames x width x height x 4 bytes. The largest request (60 s at 1920x1080
// and 30 fps) would hold some 15 GB. 512 MiB keeps a 60 s segment at width
// 480 and 15 fps (900 frames of 480x270, 467 MB) on the faster single pass;
// wider or longer GIFs pay a second decode instead of their memory.
constexpr int64_t ONE_PASS_BUDGET_BYTES = int64_t{512} << 20;

} // namespace

std::atomic<int64_t> g_one_pass_budget_bytes{ONE_PASS_BUDGET_BYTES};

namespace {

// What one pass would hold, from the GIF's size as the configured graph
// gives it and the frames the segment gives at `fps` (one more for the
// rounding at its ends).
int64_t one_pass_bytes(const run_resources& r, const session& s) {
    int64_t frames = (s.end_ms - s.start_ms) * s.fps / 1000 + 2;
    int64_t picture = int64_t{av_buffersink_get_w(r.sink)} * av_buffersink_get_h(r.sink) * 4;
    return frames * picture;
}

outcome convert_in_one_pass(run_resources& r, session& s) {
    outcome o = decode_segment(r, s);
    if (o.how != ending::none) {
        return o;
    }
    // palettegen emits its palette only at the end of its input, so the
    // whole segment goes in before anything is taken out.
    // A graph that refuses end of stream yields no frames, which the
    // encode phase reports as an empty segment.
    [[maybe_unused]] int eof = av_buffersrc_close(r.source, end_of_fed_video(r, s), 0);
    s.phase.store(PHASE_ENCODE, std::memory_order_relaxed);
    if (cancel_requested(s)) {
        return cancelled;
    }
    return encode_phase(r, s);
}

// The first of two passes: the segment through fps, scale and palettegen,
// keeping only the palette and what was fed.
outcome make_palette(run_resources& r, session& s) {
    r.pass = palette_pass::palette_only;
    outcome o = build_graph(r, s, r.graph_input);
    if (o.how == ending::none) {
        o = decode_segment(r, s);
    }
    if (o.how != ending::none) {
        return o;
    }
    if (av_buffersrc_close(r.source, end_of_fed_video(r, s), 0) < 0) {
        return failed("filter feed failed");
    }
    if (cancel_requested(s)) {
        return cancelled;
    }
    // palettegen computes the palette here, in one call.
    if (av_buffersink_get_frame(r.sink, r.palette) < 0) {
        return failed("no frames in segment");
    }
    r.palette_time_base = av_buffersink_get_time_base(r.sink);
    r.first_pass_frames = r.fed_frames;
    r.first_pass_last_ts = r.last_fed_ts;
    return cancel_requested(s) ? cancelled : proceed;
}

// Forgets what the first pass read, so that the second reads the segment
// from the same start in the same way.
void forget_first_pass(run_resources& r) {
    drop_held(r);
    avfilter_graph_free(&r.fit_graph);
    r.fit_source = r.fit_sink = nullptr;
    avcodec_free_context(&r.decoder);
    r.fed_any = false;
    r.fed_frames = 0;
    r.last_fed_ts = AV_NOPTS_VALUE;
    r.fed_until_ts = 0;
    r.input_past_end = false;
    r.reseeks = 0;
    r.seek_target_ms = 0;
    r.landing_checked = true;
    r.predicted_ts = AV_NOPTS_VALUE;
}

// The second pass: the segment again, each frame mapped onto the palette
// and encoded as it comes. An input that changed since the first pass
// gives other frames than that pass counted, which fails the job rather
// than give a GIF of another segment.
outcome map_onto_palette(run_resources& r, session& s) {
    s.phase.store(PHASE_ENCODE, std::memory_order_relaxed);
    forget_first_pass(r);
    r.pass = palette_pass::mapping;
    outcome o = open_segment(r, s);
    if (o.how == ending::none) {
        o = build_graph(r, s, decoder_geometry(r));
    }
    if (o.how == ending::none) {
        o = decode_segment(r, s);
    }
    if (o.how != ending::none) {
        return o;
    }
    if (r.fed_frames != r.first_pass_frames || r.last_fed_ts != r.first_pass_last_ts) {
        return failed("input changed");
    }
    if (av_buffersrc_close(r.source, end_of_fed_video(r, s), 0) < 0) {
        return failed("filter feed failed");
    }
    return encode_phase(r, s);
}

outcome convert(run_resources& r, session& s) {
    outcome o = open_output_file(r, s);
    if (o.how == ending::none) {
        o = set_up(r, s);
    }
    if (o.how != ending::none) {
        return o;
    }
    if (one_pass_bytes(r, s) <= g_one_pass_budget_bytes.load(std::memory_order_relaxed)) {
        return convert_in_one_pass(r, s);
    }
    o = make_palette(r, s);
    return o.how == ending::none ? map_onto_palette(r, s) : o;
}

// Publishes the job's end. The error text and final counters are written
// before the release store of the terminal state that readers acquire.
void publish_end(session& s, const outcome& o, int64_t started_us) {
    switch (o.how) {
    case ending::done:
        s.elapsed_ms.store((av_gettime() - started_us) / 1000, std::memory_order_relaxed);
        s.state.store(STATE_DONE, std::memory_order_release);
        break;
    case ending::cancelled:
        s.state.store(STATE_CANCELLED, std::memory_order_release);
        break;
    default:
        std::snprintf(s.error, sizeof s.error, "%s", o.phrase);
        s.state.store(STATE_FAILED, std::memory_order_release);
        break;
    }
}

} // namespace

void gif_thread(session* s) {
    quiet_log_scope quiet;
    s->state.store(STATE_RUNNING, std::memory_order_relaxed);
    int64_t started_us = av_gettime();
    run_resources r;
    outcome o = convert(r, *s);
    if (o.how != ending::done) {
        close_output(r, false);
    }
    publish_end(*s, o, started_us);
}

} // namespace vorlo
