// The palette filter graph of a job, the descriptions it is built from, and
// the graph that fits pictures of another size into its frame.
#include "palette_graph.h"

#include <cstdio>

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

// The stages ahead of the palette graph that turn the picture upright and
// make its pixels square, each followed by a comma; empty when it needs
// none.
bool describe_player_stages(char* out, std::size_t cap, const picture_geometry& in,
                            const orientation& turn, int width) {
    // The GIF format has square pixels (browsers ignore its aspect byte), so
    // pixels of another shape are scaled to the GIF's size here, which
    // leaves nothing for the scale stage to change.
    char squaring[96] = "";
    if (!square_pixels(in.aspect)) {
        double w = 0, h = 0;
        displayed_size(in, turn, &w, &h);
        std::snprintf(squaring, sizeof squaring, "scale=%d:%d:flags=lanczos,setsar=1", width,
                      round_to(width * h / w, 2));
    }
    int n = std::snprintf(out, cap, "%s%s%s%s", turn.filters, turn.filters[0] ? "," : "", squaring,
                          squaring[0] ? "," : "");
    return fits(n, cap);
}

} // namespace

bool describe_palette_graph(char* out, std::size_t cap, const picture_geometry& in,
                            const orientation& turn, int width, int fps, palette_pass pass) {
    char stages[160];
    char resample[64];
    if (!describe_player_stages(stages, sizeof stages, in, turn, width) ||
        !fits(std::snprintf(resample, sizeof resample, RESAMPLE, fps, width), sizeof resample)) {
        return false;
    }
    int n = 0;
    switch (pass) {
    case palette_pass::single:
        n = std::snprintf(out, cap, "%s%s,split[a][b];[a]%s[p];[b][p]%s", stages, resample,
                          PALETTEGEN, PALETTEUSE);
        break;
    case palette_pass::palette_only:
        n = std::snprintf(out, cap, "%s%s,%s", stages, resample, PALETTEGEN);
        break;
    case palette_pass::mapping:
        n = std::snprintf(out, cap, "[in]%s%s[frames];[frames][palette]%s", stages, resample,
                          PALETTEUSE);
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
    return {p->width, p->height, p->format,
            AVRational{aspect.num, aspect.den > 0 ? aspect.den : 1}};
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

// The source of a second input, such as the mapping pass's palette.
struct extra_source {
    const char* name;
    picture_geometry geometry;
    AVRational time_base;
};

// A chain from a "buffer" source for pictures of `in` through `description`
// to a "buffersink"; with `extra`, also from that second source.
outcome build_chain(filter_chain& chain, const picture_geometry& in, AVRational time_base,
                    const char* description, const extra_source* extra = nullptr) {
    chain = filter_chain{};
    chain.graph.reset(avfilter_graph_alloc());
    if (!chain.graph) {
        return failed("graph alloc");
    }
    AVFilterGraph* graph = chain.graph.get();
    // One filtering thread, like the decoder: a job stays on one core, and
    // two jobs do not start a thread per CPU each for slicing the scale.
    graph->nb_threads = 1;
    const AVFilter* buffer = avfilter_get_by_name("buffer");
    const AVFilter* buffersink = avfilter_get_by_name("buffersink");
    char args[512];
    buffer_args(args, sizeof args, in, time_base);
    if (avfilter_graph_create_filter(&chain.source, buffer, "in", args, nullptr, graph) < 0 ||
        avfilter_graph_create_filter(&chain.sink, buffersink, "out", nullptr, nullptr, graph) < 0) {
        return failed("buffer filters failed");
    }
    if (extra) {
        buffer_args(args, sizeof args, extra->geometry, extra->time_base);
        if (avfilter_graph_create_filter(&chain.palette_source, buffer, extra->name, args, nullptr,
                                         graph) < 0) {
            return failed("buffer filters failed");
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
    int rc = ready ? avfilter_graph_parse_ptr(graph, description, &inputs, &outputs, nullptr) : 0;
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (!ready) {
        return failed("oom");
    }
    if (rc < 0) {
        return failed("filter parse failed");
    }
    if (avfilter_graph_config(graph, nullptr) < 0) {
        return failed("filter config failed");
    }
    return proceed;
}

} // namespace

outcome palette_graph::build(const graph_request& request, palette_pass pass,
                             const picture_geometry& in) {
    request_ = request;
    pass_ = pass;
    input_ = in;
    fit_ = filter_chain{};
    fit_input_ = picture_geometry{};
    char description[512];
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
    if (pass != palette_pass::mapping) {
        return build_chain(chain_, in, request.time_base, description);
    }
    extra_source palette{"palette", palette_geometry(palette_.get()), palette_time_base_};
    outcome built = build_chain(chain_, in, request.time_base, description, &palette);
    return built.goes_on() ? give_palette() : built;
}

// The mapping pass's palette goes in once, before any frame: paletteuse
// then maps each frame as it arrives instead of holding them all.
outcome palette_graph::give_palette() {
    if (av_buffersrc_add_frame_flags(chain_.palette_source, palette_.get(),
                                     AV_BUFFERSRC_FLAG_KEEP_REF) < 0 ||
        av_buffersrc_close(chain_.palette_source, palette_->pts, 0) < 0) {
        return failed("filter feed failed");
    }
    return proceed;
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
    if (av_buffersrc_add_frame_flags(chain_.source, frame,
                                     AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH) < 0) {
        return failed("filter feed failed");
    }
    av_frame_unref(last_pushed_.get());
    return av_frame_ref(last_pushed_.get(), frame) < 0 ? failed("oom") : proceed;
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
    if (av_buffersrc_add_frame_flags(chain_.source, copy_.get(), AV_BUFFERSRC_FLAG_PUSH) < 0) {
        av_frame_unref(copy_.get());
        return failed("filter feed failed");
    }
    return proceed;
}

// Builds the graph that fits pictures of `from` into the palette graph's.
outcome palette_graph::build_fit(const picture_geometry& from) {
    fit_input_ = from;
    char description[256];
    if (!describe_fit(description, sizeof description, from, input_)) {
        return failed("filter parse failed");
    }
    return build_chain(fit_, from, request_.time_base, description);
}

outcome palette_graph::push_fitted(AVFrame* frame, const picture_geometry& geometry) {
    if (!fit_.graph || !same_geometry(geometry, fit_input_)) {
        if (outcome built = build_fit(geometry); !built.goes_on()) {
            return built;
        }
    }
    if (av_buffersrc_add_frame_flags(fit_.source, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) {
        return failed("filter feed failed");
    }
    for (;;) {
        int rc = av_buffersink_get_frame(fit_.sink, fitted_.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return proceed;
        }
        if (rc < 0) {
            return failed("filter feed failed");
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
    return av_buffersrc_close(chain_.source, length, 0) < 0 ? failed("filter feed failed")
                                                            : proceed;
}

int palette_graph::pull(AVFrame* frame) {
    return av_buffersink_get_frame(chain_.sink, frame);
}

bool palette_graph::take_palette() {
    if (av_buffersink_get_frame(chain_.sink, palette_.get()) < 0) {
        return false;
    }
    palette_time_base_ = av_buffersink_get_time_base(chain_.sink);
    return true;
}

int palette_graph::output_width() const {
    return av_buffersink_get_w(chain_.sink);
}

int palette_graph::output_height() const {
    return av_buffersink_get_h(chain_.sink);
}

} // namespace vorlo
