// The palette filter graph of a job, the descriptions it is built from, and
// the graph that fits pictures of another size into its frame.
#include "palette_graph.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/pixdesc.h>
}

namespace vorlo {

namespace {

// The pieces every pass shares, so that the passes run the same stages
// with the same options, the same frames reach palettegen and paletteuse,
// and one pass and two give the same GIF byte for byte.
constexpr const char* RESAMPLE = "fps=%d,scale=%d:-2:flags=lanczos";
constexpr const char* PALETTEGEN = "palettegen=stats_mode=diff";
constexpr const char* PALETTEUSE = "paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle";

bool fits(int n, std::size_t cap) {
    return n >= 0 && static_cast<std::size_t>(n) < cap;
}

// Frames flagged interlaced hold two fields of different moments; each
// becomes one picture of its first field's moment, one frame out for every
// frame in, so that the fps stage times them as before. Frames that are
// not flagged pass untouched, and the field order comes from each frame.
constexpr const char* DEINTERLACE = "bwdif=mode=send_frame:deint=interlaced";

// HDR to standard range: to linear light in BT.709 primaries with the
// HDR reference white (203 cd/m2, where HLG puts 75 % signal) at 1.0, so
// that colours within the standard range keep their values and only what
// is brighter than reference white is clipped; then the BT.709 transfer,
// in planar RGB at full colour resolution. On flat patches this stays
// closer to the standard-range colours than mobius, reinhard or hable,
// and desaturation at its default lifts colours near white, so it is off
// (docs/pipeline.md has the measurements). The first zscale also scales the
// picture to the GIF's size (in square pixels, before any turn), so that
// the float stages work on the GIF's pixels, not the source's, which for
// 4K HLG at width 480 costs a fraction of the time (bench/README.md).
constexpr const char* TONE_MAP =
    "zscale=w=%d:h=%lld:filter=lanczos:tin=%s:pin=%s:min=%s:rin=%s:t=linear:p=bt709:m=gbr:"
    "r=full:npl=203,format=gbrpf32le,tonemap=clip:desat=0,"
    "zscale=tin=linear:pin=bt709:min=gbr:rin=full:t=bt709:p=bt709:m=gbr:r=full,format=gbrp,"
    "setsar=1";

// The tone map needs zscale, which only builds with libzimg have (Debian
// 11's FFmpeg 4.3 has none); without it HDR pictures go to the graph as
// they are.
bool can_tone_map() {
    return avfilter_get_by_name("zscale") && avfilter_get_by_name("tonemap");
}

// Standard-range pictures in BT.2020 primaries to the BT.709 primaries of
// a standard display, keeping their transfer: zscale goes through linear
// light for the change of primaries, and colours inside BT.709 keep their
// values. It also scales the picture to the GIF's size, as the tone map
// does, and ends in planar RGB.
constexpr const char* TO_BT709_PRIMARIES =
    "zscale=w=%d:h=%lld:filter=lanczos:tin=%s:pin=bt2020:min=%s:rin=%s:t=%s:p=bt709:m=gbr:r=full,"
    "format=%s,setsar=1";

// Without zscale (Debian 11's FFmpeg 4.3) such pictures go to the graph as
// they are.
bool can_convert_primaries() {
    return avfilter_get_by_name("zscale") != nullptr;
}

// zscale's names for the colour facts of an HDR picture, with what HDR
// video states where a fact is missing or unusual.
const char* zscale_transfer(int trc) {
    return trc == AVCOL_TRC_SMPTE2084 ? "smpte2084" : "arib-std-b67";
}

const char* zscale_primaries(int primaries) {
    return primaries == AVCOL_PRI_BT709 ? "bt709" : "bt2020";
}

const char* zscale_matrix(int matrix) {
    switch (matrix) {
    case AVCOL_SPC_RGB:
        return "gbr";
    case AVCOL_SPC_BT709:
        return "bt709";
    case AVCOL_SPC_BT2020_CL:
        return "bt2020c";
    default:
        return "bt2020nc";
    }
}

const char* zscale_range(int range) {
    return range == AVCOL_RANGE_JPEG ? "full" : "limited";
}

// zscale's name for a standard-range transfer; an unstated one is taken as
// BT.709's, as players take it.
const char* zscale_sdr_transfer(int trc) {
    switch (trc) {
    case AVCOL_TRC_BT2020_10:
        return "2020_10";
    case AVCOL_TRC_BT2020_12:
        return "2020_12";
    case AVCOL_TRC_SMPTE170M:
        return "601";
    case AVCOL_TRC_IEC61966_2_1:
        return "iec61966-2-1";
    case AVCOL_TRC_LINEAR:
        return "linear";
    default:
        return "bt709";
    }
}

// The tone map of pictures with `s`, scaled to `w` x `h`.
bool describe_tone_map(char* out, std::size_t cap, const picture_signal& s, int w, long long h) {
    return fits(std::snprintf(out, cap, TONE_MAP, w, h, zscale_transfer(s.transfer),
                              zscale_primaries(s.primaries), zscale_matrix(s.matrix),
                              zscale_range(s.range)),
                cap);
}

// Where a stage scales, it ends in planar RGB, so that every pixel of the
// new size gets its own colour: scaled in the source's 4:2:0 format, the
// colour would be kept at half the new size, a second halving after the
// one the source was stored with. (swscale interpolates the colour in full
// for planar RGB; packed RGB would need full_chroma_int for that.)
const char* full_colour_format(int format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return d && (d->flags & AV_PIX_FMT_FLAG_ALPHA) ? "gbrap" : "gbrp";
}

// The change of primaries of pictures with `s` and `format`, scaled to
// `w` x `h`.
bool describe_to_bt709_primaries(char* out, std::size_t cap, const picture_signal& s, int format,
                                 int w, long long h) {
    const char* trc = zscale_sdr_transfer(s.transfer);
    return fits(std::snprintf(out, cap, TO_BT709_PRIMARIES, w, h, trc, zscale_matrix(s.matrix),
                              zscale_range(s.range), trc, full_colour_format(format)),
                cap);
}

// Appends `stage` and a comma to the stages in `out` so far.
bool append_stage(char* out, std::size_t cap, const char* stage) {
    std::size_t used = std::strlen(out);
    return stage[0] == '\0' ||
           fits(std::snprintf(out + used, cap - used, "%s,", stage), cap - used);
}

} // namespace

bool describe_player_stages(char* out, std::size_t cap, const picture_geometry& in,
                            const orientation& turn, int width) {
    if (cap == 0) {
        return false;
    }
    out[0] = '\0';
    // The GIF format has square pixels (browsers ignore its aspect byte), so
    // pixels of another shape are scaled to the GIF's size ahead of the
    // graph, which leaves nothing for the scale stage to change; so is a
    // picture so wide that the scale stage's rounding would leave it no
    // rows, and an HDR or wide-gamut picture, which the colour stage
    // scales.
    long long height = gif_height(in, turn, width);
    char colour[512] = "";
    char own_scale[96] = "";
    int stored_w = turn.transposed ? static_cast<int>(height) : width;
    long long stored_h = turn.transposed ? width : height;
    if (high_dynamic_range(in.signal) && can_tone_map()) {
        if (!describe_tone_map(colour, sizeof colour, in.signal, stored_w, stored_h)) {
            return false;
        }
    } else if (wide_gamut(in.signal) && can_convert_primaries()) {
        if (!describe_to_bt709_primaries(colour, sizeof colour, in.signal, in.format, stored_w,
                                         stored_h)) {
            return false;
        }
    } else if (needs_own_scale(in, turn, width)) {
        std::snprintf(own_scale, sizeof own_scale, "scale=%d:%lld:flags=lanczos,format=%s,setsar=1",
                      width, height, full_colour_format(in.format));
    }
    return append_stage(out, cap, in.signal.interlaced ? DEINTERLACE : "") &&
           append_stage(out, cap, colour) && append_stage(out, cap, turn.filters) &&
           append_stage(out, cap, own_scale);
}

bool describe_palette_graph(char* out, std::size_t cap, const picture_geometry& in,
                            const orientation& turn, int width, int fps, palette_pass pass) {
    char stages[768];
    char resample[64];
    if (!describe_player_stages(stages, sizeof stages, in, turn, width) ||
        !fits(std::snprintf(resample, sizeof resample, RESAMPLE, fps, width), sizeof resample)) {
        return false;
    }
    int n = 0;
    switch (pass) {
    case palette_pass::single:
    case palette_pass::mapping:
        // The frames as palettegen and paletteuse take them, so that scale
        // converts them to their format in one step, as it does when they
        // follow it in one graph.
        n = std::snprintf(out, cap, "%s%s,format=%s", stages, resample,
                          av_get_pix_fmt_name(AV_PIX_FMT_RGB32));
        break;
    case palette_pass::palette_only:
        n = std::snprintf(out, cap, "%s%s,%s", stages, resample, PALETTEGEN);
        break;
    }
    return fits(n, cap);
}

bool describe_fit(char* out, std::size_t cap, const picture_geometry& from,
                  const picture_geometry& into) {
    const char* format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(into.format));
    if (!format || from.width <= 0 || from.height <= 0 || into.width <= 0 || into.height <= 0) {
        return false;
    }
    // The width-to-height ratio, in the pixels of `into`, of the picture
    // `from` shows.
    double ratio = static_cast<double>(from.width) * from.aspect.num * into.aspect.den /
                   (static_cast<double>(from.height) * from.aspect.den * into.aspect.num);
    int step_w = into.width % 2 == 0 ? 2 : 1;
    int step_h = into.height % 2 == 0 ? 2 : 1;
    int w = into.width;
    int h = into.height;
    if (ratio * into.height >= into.width) {
        h = round_to(into.width / ratio, step_h);
    } else {
        w = round_to(into.height * ratio, step_w);
    }
    w = w > into.width ? into.width : w;
    h = h > into.height ? into.height : h;
    int n = std::snprintf(out, cap,
                          "scale=%d:%d:flags=lanczos,pad=%d:%d:(ow-iw)/2:(oh-ih)/2,format=%s,"
                          "setsar=%d/%d",
                          w, h, into.width, into.height, format, into.aspect.num, into.aspect.den);
    return fits(n, cap);
}

namespace {

// The arguments of a "buffer" source for frames of `g` in `time_base`.
void buffer_args(char* out, std::size_t cap, const picture_geometry& g, AVRational time_base) {
    std::snprintf(out, cap, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
                  g.width, g.height, g.format, time_base.num, time_base.den, g.aspect.num,
                  g.aspect.den);
}

// The palette frame as a "buffer" source describes it.
picture_geometry palette_geometry(const AVFrame* p) {
    AVRational aspect = p->sample_aspect_ratio;
    return {p->width, p->height, p->format, AVRational{aspect.num, aspect.den > 0 ? aspect.den : 1},
            picture_signal{}};
}

AVFilterInOut* new_inout(const char* name, AVFilterContext* filter, AVFilterInOut* next) {
    AVFilterInOut* io = avfilter_inout_alloc();
    if (!io) {
        avfilter_inout_free(&next);
        return nullptr;
    }
    io->name = av_strdup(name);
    io->filter_ctx = filter;
    io->next = next;
    if (!io->name) {
        avfilter_inout_free(&io);
    }
    return io;
}

} // namespace

bool describe_palette_mapping(char* out, std::size_t cap) {
    return fits(std::snprintf(out, cap, "[in][palette]%s", PALETTEUSE), cap);
}

namespace {

outcome build_chain_on(filter_chain& chain, const picture_geometry& in, AVRational time_base,
                       int threads, const char* description, const extra_source* extra,
                       bool* thread_refused) {
    chain = filter_chain{};
    chain.graph.reset(avfilter_graph_alloc());
    if (!chain.graph) {
        return failed("graph alloc");
    }
    AVFilterGraph* graph = chain.graph.get();
    // Without a count FFmpeg would start a thread per CPU for each graph,
    // whatever the job's share. Sliced scaling computes every output line
    // as one thread does, so the pictures stay the same.
    graph->nb_threads = threads;
    const AVFilter* buffer = avfilter_get_by_name("buffer");
    const AVFilter* buffersink = avfilter_get_by_name("buffersink");
    char args[512];
    buffer_args(args, sizeof args, in, time_base);
    int rc = avfilter_graph_create_filter(&chain.source, buffer, "in", args, nullptr, graph);
    *thread_refused = rc < 0;
    if (rc >= 0) {
        rc = avfilter_graph_create_filter(&chain.sink, buffersink, "out", nullptr, nullptr, graph);
    }
    if (rc < 0) {
        return failed_at(rc, "buffer filters failed");
    }
    if (extra) {
        buffer_args(args, sizeof args, extra->geometry, extra->time_base);
        rc = avfilter_graph_create_filter(&chain.palette_source, buffer, extra->name, args, nullptr,
                                          graph);
        if (rc < 0) {
            return failed_at(rc, "buffer filters failed");
        }
    }
    AVFilterInOut* outputs =
        extra ? new_inout(extra->name, chain.palette_source, nullptr) : nullptr;
    bool ready = !extra || outputs;
    if (ready) {
        outputs = new_inout("in", chain.source, outputs);
        ready = outputs != nullptr;
    }
    AVFilterInOut* inputs = new_inout("out", chain.sink, nullptr);
    ready = ready && inputs;
    rc = ready ? avfilter_graph_parse_ptr(graph, description, &inputs, &outputs, nullptr) : 0;
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (!ready) {
        return failed("oom");
    }
    if (rc < 0) {
        return failed_at(rc, "filter parse failed");
    }
    if (int configured = avfilter_graph_config(graph, nullptr); configured < 0) {
        *thread_refused = configured == AVERROR(EAGAIN);
        return failed_at(configured, "filter config failed");
    }
    return proceed;
}

} // namespace

// A graph whose threads the system refused is built again on one thread:
// sliced filtering gives the same pictures. The graph starts its threads
// with its first filter, whose failure FFmpeg reports as ENOMEM, and the
// scaler its own as the graph is configured, which then fails with EAGAIN.
outcome build_chain(filter_chain& chain, const picture_geometry& in, AVRational time_base,
                    int threads, const char* description, const extra_source* extra) {
    bool thread_refused = false;
    outcome built =
        build_chain_on(chain, in, time_base, threads, description, extra, &thread_refused);
    if (!built.goes_on() && threads > 1 && thread_refused) {
        built = build_chain_on(chain, in, time_base, 1, description, extra, &thread_refused);
    }
    return built;
}

outcome palette_graph::build(const graph_request& request, palette_pass pass,
                             const picture_geometry& in) {
    request_ = request;
    pass_ = pass;
    input_ = in;
    fit_ = filter_chain{};
    fit_input_ = picture_geometry{};
    if (gif_height(in, request.turn, request.width) > MAX_GIF_HEIGHT) {
        return failed("gif too tall");
    }
    char description[1024];
    if (!describe_palette_graph(description, sizeof description, in, request.turn, request.width,
                                request.fps, pass)) {
        return failed("filter parse failed");
    }
    if (!fitted_) {
        fitted_.reset(av_frame_alloc());
        palette_.reset(av_frame_alloc());
        last_pushed_.reset(av_frame_alloc());
        copy_.reset(av_frame_alloc());
        if (!fitted_ || !palette_ || !last_pushed_ || !copy_) {
            return failed("oom");
        }
    }
    av_frame_unref(last_pushed_.get());
    held_.clear();
    closed_ = false;
    palette_maker_ = filter_chain{};
    outcome built = build_chain(chain_, in, request.time_base, request.threads, description);
    return built.goes_on() && pass == palette_pass::single ? build_palette_maker() : built;
}

// In one pass the scaled frames go to palettegen on a chain of its own and
// wait here for the palette, to be mapped by the palette mapper.
outcome palette_graph::build_palette_maker() {
    AVFilterContext* sink = chain_.sink;
    AVRational aspect = av_buffersink_get_sample_aspect_ratio(sink);
    picture_geometry scaled{
        av_buffersink_get_w(sink), av_buffersink_get_h(sink), av_buffersink_get_format(sink),
        AVRational{aspect.num, aspect.den > 0 ? aspect.den : 1}, picture_signal{}};
    return build_chain(palette_maker_, scaled, av_buffersink_get_time_base(sink), 1, PALETTEGEN);
}

// Takes the scaled frames out of the chain as they come: palettegen counts
// their colours at once, and the frames wait for the palette.
outcome palette_graph::collect_scaled() {
    if (pass_ != palette_pass::single) {
        return proceed;
    }
    for (;;) {
        frame_handle scaled(av_frame_alloc());
        if (!scaled) {
            return failed("oom");
        }
        int rc = av_buffersink_get_frame(chain_.sink, scaled.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return proceed;
        }
        if (rc >= 0) {
            rc = av_buffersrc_add_frame_flags(palette_maker_.source, scaled.get(),
                                              AV_BUFFERSRC_FLAG_KEEP_REF);
        }
        if (rc < 0) {
            return failed_at(rc, "filter feed failed");
        }
        held_.push_back(std::move(scaled));
    }
}

outcome palette_graph::push(AVFrame* frame, const picture_geometry& geometry) {
    return same_geometry(geometry, input_) ? push_to_graph(frame) : push_fitted(frame, geometry);
}

// Adds a picture of the graph's size and format to it. The stages after the
// scale cannot follow a change of size (paletteuse then reads past its
// frames), so anything else is left out.
outcome palette_graph::push_to_graph(AVFrame* frame) {
    if (frame->width != input_.width || frame->height != input_.height ||
        frame->format != input_.format) {
        return proceed;
    }
    if (outcome filled = fill_gap(frame->pts); !filled.goes_on()) {
        return filled;
    }
    // Pushing runs fps and scale as each frame arrives, so only the small
    // scaled frames wait for the palette, not the decoded ones.
    int pushed = av_buffersrc_add_frame_flags(chain_.source, frame,
                                              AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
    if (pushed < 0) {
        return failed_at(pushed, "filter feed failed");
    }
    av_frame_unref(last_pushed_.get());
    return av_frame_ref(last_pushed_.get(), frame) < 0 ? failed("oom") : collect_scaled();
}

// The fps stage repeats a picture at every point of its grid until the
// next picture, all inside the one call that pushes that picture (or, at
// the end, the one that takes the palette). Across a long gap (a recording
// that writes frames only when the screen changes, a still picture) that
// is seconds of scaling that a cancel cannot stop. So across a gap of more
// than two grid points the latest picture is pushed again at each of them
// first, one call each: the fps stage then gives the same pictures, and
// each call does one GIF frame's work.
outcome palette_graph::fill_gap(int64_t until) {
    const AVFrame* last = last_pushed_.get();
    if (!last->buf[0] || last->pts == AV_NOPTS_VALUE || until == AV_NOPTS_VALUE) {
        return proceed;
    }
    AVRational grid = {1, request_.fps};
    AVRational tb = request_.time_base;
    int64_t from = av_rescale_q_rnd(last->pts, tb, grid, AV_ROUND_DOWN);
    if (av_rescale_q_rnd(until, tb, grid, AV_ROUND_UP) - from <= 2) {
        return proceed;
    }
    int64_t after = last->pts;
    for (int64_t k = from + 1;; ++k) {
        int64_t pts = av_rescale_q_rnd(k, grid, tb, AV_ROUND_UP);
        if (pts >= until) {
            return proceed;
        }
        if (pts <= after) {
            continue;
        }
        if (request_.cancel && cancel_requested(*request_.cancel)) {
            return cancelled;
        }
        if (outcome pushed = push_copy(pts); !pushed.goes_on()) {
            return pushed;
        }
        after = pts;
    }
}

outcome palette_graph::push_copy(int64_t pts) {
    if (av_frame_ref(copy_.get(), last_pushed_.get()) < 0) {
        return failed("oom");
    }
    copy_->pts = pts;
    // The source takes this reference; the latest picture keeps its own.
    if (int pushed =
            av_buffersrc_add_frame_flags(chain_.source, copy_.get(), AV_BUFFERSRC_FLAG_PUSH);
        pushed < 0) {
        av_frame_unref(copy_.get());
        return failed_at(pushed, "filter feed failed");
    }
    return collect_scaled();
}

// Builds the graph that fits pictures of `from` into the palette graph's.
outcome palette_graph::build_fit(const picture_geometry& from) {
    fit_input_ = from;
    char description[256];
    if (!describe_fit(description, sizeof description, from, input_)) {
        return failed("filter parse failed");
    }
    return build_chain(fit_, from, request_.time_base, request_.threads, description);
}

outcome palette_graph::push_fitted(AVFrame* frame, const picture_geometry& geometry) {
    if (!fit_.graph || !same_geometry(geometry, fit_input_)) {
        if (outcome built = build_fit(geometry); !built.goes_on()) {
            return built;
        }
    }
    if (int fed = av_buffersrc_add_frame_flags(fit_.source, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
        fed < 0) {
        return failed_at(fed, "filter feed failed");
    }
    for (;;) {
        int rc = av_buffersink_get_frame(fit_.sink, fitted_.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return proceed;
        }
        if (rc < 0) {
            return failed_at(rc, "filter feed failed");
        }
        outcome pushed = push_to_graph(fitted_.get());
        av_frame_unref(fitted_.get());
        if (!pushed.goes_on()) {
            return pushed;
        }
    }
}

outcome palette_graph::close(int64_t length) {
    if (outcome filled = fill_gap(length); !filled.goes_on()) {
        return filled;
    }
    if (int rc = av_buffersrc_close(chain_.source, length, 0); rc < 0) {
        return failed_at(rc, "filter feed failed");
    }
    closed_ = true;
    if (pass_ != palette_pass::single) {
        return proceed;
    }
    outcome collected = collect_scaled();
    if (!collected.goes_on()) {
        return collected;
    }
    int rc = av_buffersrc_add_frame_flags(palette_maker_.source, nullptr, 0);
    return rc < 0 ? failed_at(rc, "filter feed failed") : proceed;
}

int palette_graph::pull(AVFrame* frame) {
    if (pass_ != palette_pass::single) {
        return av_buffersink_get_frame(chain_.sink, frame);
    }
    if (held_.empty()) {
        return closed_ ? AVERROR_EOF : AVERROR(EAGAIN);
    }
    av_frame_move_ref(frame, held_.front().get());
    held_.pop_front();
    return 0;
}

bool palette_graph::take_palette() {
    AVFilterContext* sink = pass_ == palette_pass::single ? palette_maker_.sink : chain_.sink;
    if (av_buffersink_get_frame(sink, palette_.get()) < 0) {
        return false;
    }
    palette_time_base_ = av_buffersink_get_time_base(sink);
    // palettegen's colour counts (tens of MB on grainy footage) are no
    // longer needed once it gave the palette, and the mapping's colour
    // caches grow next.
    palette_maker_ = filter_chain{};
    return true;
}

extra_source palette_graph::palette_input() const {
    return {"palette", palette_geometry(palette_.get()), palette_time_base_};
}

AVRational palette_graph::output_time_base() const {
    return av_buffersink_get_time_base(chain_.sink);
}

int palette_graph::output_width() const {
    return av_buffersink_get_w(chain_.sink);
}

int palette_graph::output_height() const {
    return av_buffersink_get_h(chain_.sink);
}

} // namespace vorlo
