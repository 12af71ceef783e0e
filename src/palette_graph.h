// Private to the library: the second stage of a job. The palette filter
// graph resamples the segment's pictures to the GIF's frame rate, scales
// them and makes one palette of them; the chain that maps every frame onto
// that palette is described here and run by the palette mapper.
#ifndef VORLO_PALETTE_GRAPH_H
#define VORLO_PALETTE_GRAPH_H

#include "av_handles.h"
#include "picture_shape.h"
#include "stage_outcome.h"

#include <cstddef>
#include <cstdint>
#include <deque>

namespace vorlo {

// Which part of the palette graph runs. A segment is converted in one
// pass, or in two passes when its frames would take too much memory while they
// wait for the palette: once to make the palette, once to map its frames
// onto it as they come.
enum class palette_pass {
    single,       // "in" to "out": the frames, scaled, and their palette
    palette_only, // "in" to "out": one frame, the palette
    mapping,      // "in" to "out": the frames, scaled, for the palette mapper
};

// The stages ahead of the palette graph that show a picture of `in` as a
// player does, each followed by a comma: deinterlacing, the tone map of HDR
// to standard range or the change of wide-gamut primaries to BT.709, the
// turn upright, and a scale to the GIF's size where
// the graph's own scale cannot give it. Where they scale, they end in RGB.
// Empty for an upright, progressive, standard-range BT.709 picture of
// square pixels. False if they do not fit in `cap` bytes.
bool describe_player_stages(char* out, std::size_t cap, const picture_geometry& in,
                            const orientation& turn, int width);

// The graph that makes a GIF of pictures of `in`: the player stages, where
// it needs them, then resampling to `fps`, scaling to `width` and the
// palette, or the part of it that `pass` runs. False if it does not fit in
// `cap` bytes.
bool describe_palette_graph(char* out, std::size_t cap, const picture_geometry& in,
                            const orientation& turn, int width, int fps, palette_pass pass);

// Stages that scale a picture of `from` into the frame of `into`, keeping
// its displayed proportion and filling the rest, in the format and pixel
// shape of `into`. False if it does not fit in `cap` bytes or the format
// has no name.
bool describe_fit(char* out, std::size_t cap, const picture_geometry& from,
                  const picture_geometry& into);

// What every graph of one job is built for.
struct graph_request {
    AVRational time_base{1, 1}; // of the pictures pushed in
    orientation turn;
    int width = 0;
    int fps = 1;
    // Checked between the pictures that fill a long gap.
    const cancel_flag* cancel = nullptr;
    // Threads the filters may slice their pictures among.
    int threads = 1;
};

// The source of a second input, such as the mapping pass's palette.
struct extra_source {
    const char* name;
    picture_geometry geometry;
    AVRational time_base;
};

// The chain that maps the frames of the mapping pass, from "in", onto the
// palette from "palette". False if it does not fit in `cap` bytes.
bool describe_palette_mapping(char* out, std::size_t cap);

// A filter chain from a "buffer" source to a "buffersink", and for the
// mapping pass a second source named "palette".
struct filter_chain {
    graph_handle graph;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    AVFilterContext* palette_source = nullptr;
};

// Builds `chain` from a "buffer" source for pictures of `in` in `time_base`
// through `description` to a "buffersink", its filters slicing their work
// among `threads`; with `extra`, also from that second source.
outcome build_chain(filter_chain& chain, const picture_geometry& in, AVRational time_base,
                    int threads, const char* description, const extra_source* extra = nullptr);

class palette_graph {
  public:
    // Builds the graph of `pass` for pictures of `in`, replacing any built
    // before. The mapping pass needs the palette that the palette pass gave.
    // Fails with "gif too tall", before building anything, when the GIF
    // would have more rows than the format can state.
    outcome build(const graph_request& request, palette_pass pass, const picture_geometry& in);

    // Pushes a picture whose pts counts from the segment's start. One of
    // another size, format or shape than the graph's is first scaled into
    // the graph's frame, so that the GIF still covers the whole segment.
    outcome push(AVFrame* frame, const picture_geometry& geometry);

    // Ends the input, `length` after the segment's start (in the pictures'
    // time base), where the fps stage ends the last frame.
    outcome close(int64_t length);

    // The next scaled frame out of the graph into `frame`: 0, AVERROR(EAGAIN)
    // or AVERROR_EOF when it has none ready, another negative code on
    // failure. In one pass the frames wait for the palette, and come only
    // once the input is closed.
    int pull(AVFrame* frame);

    // Takes the palette that one pass, or the palette pass, made of its
    // frames, to map them onto; palettegen computes it in this call. False
    // if none came.
    bool take_palette();

    // That palette, as the second input of the chains that map onto it.
    const AVFrame* palette() const { return palette_.get(); }
    extra_source palette_input() const;
    AVRational output_time_base() const;

    const picture_geometry& input() const { return input_; }
    int output_width() const;
    int output_height() const;

  private:
    outcome build_palette_maker();
    outcome collect_scaled();
    outcome build_fit(const picture_geometry& from);
    outcome push_fitted(AVFrame* frame, const picture_geometry& geometry);
    outcome push_to_graph(AVFrame* frame);
    outcome fill_gap(int64_t until);
    outcome push_copy(int64_t pts);

    graph_request request_;
    palette_pass pass_ = palette_pass::single;
    filter_chain chain_;
    picture_geometry input_;
    // Scales pictures of another size into the palette graph's frame.
    filter_chain fit_;
    picture_geometry fit_input_;
    frame_handle fitted_;
    // The latest picture pushed into the graph, and a copy of it retimed.
    frame_handle last_pushed_;
    frame_handle copy_;
    // In one pass: palettegen on its own chain, and the scaled frames that
    // wait for its palette.
    filter_chain palette_maker_;
    std::deque<frame_handle> held_;
    bool closed_ = false;
    // The palette, kept for the mapping.
    frame_handle palette_;
    AVRational palette_time_base_{0, 1};
};

} // namespace vorlo

#endif
