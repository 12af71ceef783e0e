// Private to the library: how a stored picture becomes the picture a player
// shows (turned upright by the stream's display matrix, stretched to its
// display shape), and the filter stages that make it so.
#ifndef VORLO_PICTURE_SHAPE_H
#define VORLO_PICTURE_SHAPE_H

#include <cstddef>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vorlo {

// A picture as the decoder gives it. `aspect` is its pixels' shape, 1/1 when
// the file does not say.
struct picture_geometry {
    int width = 0;
    int height = 0;
    int format = -1;
    AVRational aspect{1, 1};
};

bool same_geometry(const picture_geometry& a, const picture_geometry& b);

// The pixel shape a player uses for a frame of the stream (the container's
// if it gives one, else the codec's); 1/1 when neither is known.
AVRational display_aspect_of(AVFormatContext* ic, AVStream* st, AVFrame* frame);

// What turns a stored picture upright, as FFmpeg's command-line tool does
// by default. `filters` is empty for an upright picture.
struct orientation {
    char filters[32] = "";
    bool transposed = false; // the upright picture is the stored one on its side
};

orientation stream_orientation(const AVStream* st);

// The largest GIF the library makes: the format counts rows in 16 bits, and
// a frame may hold no more pixels than a 1920-wide GIF of shape 1:2 (a
// portrait 9:16 video at the widest setting fits), so that the frames
// waiting for the palette stay within what the segment's length allows.
constexpr int MAX_GIF_HEIGHT = 65535;
constexpr long long MAX_GIF_PIXELS = 1920LL * 3840;

// Height of the GIF made at `width` from pictures of `in` turned by `turn`,
// as the palette graph's stages make it: even, in the proportion of the
// upright picture in square pixels. 0 when the picture has no size.
long long gif_height(const picture_geometry& in, const orientation& turn, int width);

// Which part of the palette graph runs. A segment is converted in one
// pass, or read twice when its frames would take too much memory while they
// wait for the palette: once to make the palette, once to map its frames
// onto it as they come.
enum class palette_pass {
    single,       // "in" to "out": the GIF's frames
    palette_only, // "in" to "out": one frame, the palette
    mapping,      // "in" and "palette" (that palette) to "out": the frames
};

// The graph that makes a GIF of pictures of `in`: the stages that turn it
// upright and make its pixels square, where it needs them, then resampling
// to `fps`, scaling to `width` and the palette, or the part of it that
// `pass` runs. False if it does not fit in `cap` bytes.
bool describe_palette_graph(char* out, std::size_t cap, const picture_geometry& in,
                            const orientation& turn, int width, int fps, palette_pass pass);

// Stages that scale a picture of `from` into the frame of `into`, keeping
// its displayed proportion and filling the rest, in the format and pixel
// shape of `into`. False if it does not fit in `cap` bytes or the format
// has no name.
bool describe_fit(char* out, std::size_t cap, const picture_geometry& from,
                  const picture_geometry& into);

} // namespace vorlo

#endif
