// Private to the library: how a stored picture becomes the picture a player
// shows: turned upright by the stream's display matrix, stretched to its
// display shape.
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

// The picture's width and height as shown: upright, in square pixels.
void displayed_size(const picture_geometry& g, const orientation& turn, double* w, double* h);

bool square_pixels(AVRational aspect);

// Rounds to the nearest multiple of `step`, and never below `step`.
int round_to(double v, int step);

} // namespace vorlo

#endif
