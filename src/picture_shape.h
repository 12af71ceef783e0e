// Private to the library: how a stored picture becomes the picture a player
// shows: its fields woven into one picture, its light mapped to the
// standard range, turned upright by the stream's display matrix, stretched
// to its display shape.
#ifndef VORLO_PICTURE_SHAPE_H
#define VORLO_PICTURE_SHAPE_H

#include <cstddef>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vorlo {

// The number an enum field of FFmpeg's holds. Demuxers copy colour facts
// and field orders from the file as they stand, numbers that no enumerator
// names among them (primaries 205, say), and a load through the enum's own
// type of such a number is undefined; read as the int it is stored as, it
// is only a value that matches nothing.
template <typename Enum> int stored_number(const Enum& field) {
    static_assert(sizeof(Enum) == sizeof(int), "FFmpeg's enums are stored as int");
    int number = 0;
    std::memcpy(&number, &field, sizeof number);
    return number;
}

// How a picture's values are to be read, as far as a player treats them
// before showing it: the colour facts (AVColor* values) and whether the
// picture holds two fields of different moments.
struct picture_signal {
    int transfer = AVCOL_TRC_UNSPECIFIED;
    int primaries = AVCOL_PRI_UNSPECIFIED;
    int matrix = AVCOL_SPC_UNSPECIFIED;
    int range = AVCOL_RANGE_UNSPECIFIED;
    bool interlaced = false;
};

// A picture as the decoder gives it. `aspect` is its pixels' shape, 1/1 when
// the file does not say.
struct picture_geometry {
    int width = 0;
    int height = 0;
    int format = -1;
    AVRational aspect{1, 1};
    picture_signal signal;
};

// Same size, format and pixel shape: the signal may change from frame to
// frame (a broadcast mixes interlaced and progressive frames) without
// making another picture.
bool same_geometry(const picture_geometry& a, const picture_geometry& b);

// Same geometry, and the same stages ahead of the palette graph.
bool same_stages(const picture_geometry& a, const picture_geometry& b);

// The stream's signal as its parameters state it.
picture_signal stream_signal(const AVCodecParameters* par);

// A frame's signal: the colour facts it carries, else the stream's, and
// interlaced when it is flagged so or the stream's field order says so.
picture_signal frame_signal(const AVFrame* frame, const picture_signal& stream);

// Whether the transfer is one of high dynamic range (PQ or HLG).
bool high_dynamic_range(const picture_signal& s);

// Standard-range pictures in BT.2020 primaries, which a standard display
// shows only once they are converted to its BT.709 primaries.
bool wide_gamut(const picture_signal& s);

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

// Whether the stream states a display matrix.
bool has_display_matrix(const AVStream* st);

// The same for a decoded frame's display matrix: the orientation a photo's
// EXIF data gives, which FFmpeg's JPEG decoder exports that way.
orientation frame_orientation(const AVFrame* frame);

// The largest GIF the library makes: the format counts rows in 16 bits, and
// a frame may hold no more pixels than a 1920-wide GIF of shape 1:2 (a
// portrait 9:16 video at the widest setting fits), so that the frames
// waiting for the palette stay within what the segment's length allows.
constexpr int MAX_GIF_HEIGHT = 65535;
constexpr long long MAX_GIF_PIXELS = 1920LL * 3840;

// Height of the GIF made at `width` from pictures of `in` turned by `turn`,
// as the palette graph's stages make it: even, in the proportion of the
// upright picture in square pixels, and at least 2. 0 when the picture has
// no size. The one rule for the graph and for the checks made before it.
long long gif_height(const picture_geometry& in, const orientation& turn, int width);

// The picture's width and height as shown: upright, in square pixels.
void displayed_size(const picture_geometry& g, const orientation& turn, double* w, double* h);

bool square_pixels(AVRational aspect);

// Rounds to the nearest multiple of `step`, and never below `step`.
int round_to(double v, int step);

// Whether the picture reaches the palette graph's scale in a shape that it
// cannot scale to gif_height() by itself (pixels that are not square, or a
// picture so wide that its rounding would leave no rows), so that a stage
// ahead of it scales the picture to the GIF's size.
bool needs_own_scale(const picture_geometry& in, const orientation& turn, int width);

} // namespace vorlo

#endif
