// How a stored picture becomes the picture a player shows: the turn its
// display matrix asks for and the shape of its pixels.
#include "picture_shape.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/display.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

namespace vorlo {

namespace {

// The 3x3 display matrix of the stream, or null.
const int32_t* stream_display_matrix(const AVStream* st) {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 31, 100)
    // FFmpeg 6.1 moved stream side data into the codec parameters; FFmpeg 7
    // removed av_stream_get_side_data.
    const AVPacketSideData* sd = av_packet_side_data_get(
        st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
    if (sd) {
        data = sd->data;
        size = sd->size;
    }
#elif LIBAVFORMAT_VERSION_MAJOR >= 59
    // FFmpeg 5 made the size a size_t.
    data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
#else
    int int_size = 0;
    data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &int_size);
    size = int_size > 0 ? static_cast<std::size_t>(int_size) : 0;
#endif
    if (!data || size < 9 * sizeof(int32_t)) {
        return nullptr;
    }
    return reinterpret_cast<const int32_t*>(data);
}

void set_filters(orientation& o, const char* filters, bool transposed) {
    std::snprintf(o.filters, sizeof o.filters, "%s", filters);
    o.transposed = transposed;
}

bool interlaced_order(int field_order) {
    return field_order == AV_FIELD_TT || field_order == AV_FIELD_BB || field_order == AV_FIELD_TB ||
           field_order == AV_FIELD_BT;
}

bool flagged_interlaced(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100) /* FFmpeg 6.1 */
    return (frame->flags & AV_FRAME_FLAG_INTERLACED) != 0;
#else
    return frame->interlaced_frame != 0;
#endif
}

// The frame's value where it states one, else the stream's.
int stated_or(int frame_value, int unspecified, int stream_value) {
    return frame_value != unspecified ? frame_value : stream_value;
}

// Height that scale=W:-2 gives a picture of `w` x `h`: W times its
// proportion, rounded to the nearest even number (0 for a very wide one).
long long even_scaled_height(int width, int w, int h) {
    return av_rescale(width, h, 2LL * w) * 2;
}

} // namespace

picture_signal stream_signal(const AVCodecParameters* par) {
    picture_signal s;
    s.transfer = stored_number(par->color_trc);
    s.primaries = stored_number(par->color_primaries);
    s.matrix = stored_number(par->color_space);
    s.range = stored_number(par->color_range);
    s.interlaced = interlaced_order(stored_number(par->field_order));
    return s;
}

picture_signal frame_signal(const AVFrame* frame, const picture_signal& stream) {
    picture_signal s;
    s.transfer = stated_or(stored_number(frame->color_trc), AVCOL_TRC_UNSPECIFIED, stream.transfer);
    s.primaries =
        stated_or(stored_number(frame->color_primaries), AVCOL_PRI_UNSPECIFIED, stream.primaries);
    s.matrix = stated_or(stored_number(frame->colorspace), AVCOL_SPC_UNSPECIFIED, stream.matrix);
    s.range = stated_or(stored_number(frame->color_range), AVCOL_RANGE_UNSPECIFIED, stream.range);
    s.interlaced = flagged_interlaced(frame) || stream.interlaced;
    return s;
}

bool high_dynamic_range(const picture_signal& s) {
    return s.transfer == AVCOL_TRC_SMPTE2084 || s.transfer == AVCOL_TRC_ARIB_STD_B67;
}

bool wide_gamut(const picture_signal& s) {
    return s.primaries == AVCOL_PRI_BT2020 && !high_dynamic_range(s);
}

void displayed_size(const picture_geometry& g, const orientation& turn, double* w, double* h) {
    double stored_w = static_cast<double>(g.width) * g.aspect.num / g.aspect.den;
    double stored_h = g.height;
    *w = turn.transposed ? stored_h : stored_w;
    *h = turn.transposed ? stored_w : stored_h;
}

bool square_pixels(AVRational aspect) {
    return aspect.num == aspect.den;
}

int round_to(double v, int step) {
    long n = std::lround(v / step);
    return static_cast<int>(n < 1 ? 1 : n) * step;
}

long long gif_height(const picture_geometry& in, const orientation& turn, int width) {
    if (in.width <= 0 || in.height <= 0 || width <= 0) {
        return 0;
    }
    if (!square_pixels(in.aspect)) {
        // The size the stage ahead of the graph scales to.
        double w = 0, h = 0;
        displayed_size(in, turn, &w, &h);
        return round_to(width * h / w, 2);
    }
    int up_w = turn.transposed ? in.height : in.width;
    int up_h = turn.transposed ? in.width : in.height;
    long long h = even_scaled_height(width, up_w, up_h);
    return h < 2 ? 2 : h;
}

bool same_geometry(const picture_geometry& a, const picture_geometry& b) {
    return a.width == b.width && a.height == b.height && a.format == b.format &&
           av_cmp_q(a.aspect, b.aspect) == 0;
}

// Colour facts matter only to the tone map of an HDR picture and to the
// change of primaries of a wide-gamut one; a standard one whose frames
// state facts that its stream leaves open keeps its graph.
bool same_stages(const picture_geometry& a, const picture_geometry& b) {
    const picture_signal& x = a.signal;
    const picture_signal& y = b.signal;
    bool converted = high_dynamic_range(x) || wide_gamut(x);
    bool same_colour = converted == (high_dynamic_range(y) || wide_gamut(y)) &&
                       (!converted || (x.transfer == y.transfer && x.primaries == y.primaries &&
                                       x.matrix == y.matrix && x.range == y.range));
    return same_geometry(a, b) && x.interlaced == y.interlaced && same_colour;
}

bool needs_own_scale(const picture_geometry& in, const orientation& turn, int width) {
    if (!square_pixels(in.aspect)) {
        return true;
    }
    int up_w = turn.transposed ? in.height : in.width;
    int up_h = turn.transposed ? in.width : in.height;
    return up_w > 0 && even_scaled_height(width, up_w, up_h) != gif_height(in, turn, width);
}

AVRational display_aspect_of(AVFormatContext* ic, AVStream* st, AVFrame* frame) {
    AVRational aspect = av_guess_sample_aspect_ratio(ic, st, frame);
    if (aspect.num <= 0 || aspect.den <= 0) {
        return AVRational{1, 1};
    }
    av_reduce(&aspect.num, &aspect.den, aspect.num, aspect.den, INT32_MAX);
    return aspect;
}

namespace {

// The same reading of the matrix as FFmpeg's command-line tool: the angle
// rounded to whole degrees, clockwise, then a transpose for a quarter turn
// (with a flip when the matrix mirrors) or flips for a half turn and a
// mirror. Other angles are left as stored.
orientation matrix_orientation(const int32_t* m) {
    orientation o;
    if (!m) {
        return o;
    }
    double rotation = av_display_rotation_get(m);
    if (std::isnan(rotation)) {
        return o;
    }
    double theta = -std::round(rotation);
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    if (std::fabs(theta - 90) < 1.0) {
        set_filters(o, m[3] > 0 ? "transpose=cclock_flip" : "transpose=clock", true);
    } else if (std::fabs(theta - 180) < 1.0) {
        const char* flips[2][2] = {{"", "vflip"}, {"hflip", "hflip,vflip"}};
        set_filters(o, flips[m[0] < 0][m[4] < 0], false);
    } else if (std::fabs(theta - 270) < 1.0) {
        set_filters(o, m[3] < 0 ? "transpose=clock_flip" : "transpose=cclock", true);
    } else if (std::fabs(theta) < 1.0 && m[4] < 0) {
        set_filters(o, "vflip", false);
    }
    return o;
}

} // namespace

bool has_display_matrix(const AVStream* st) {
    return stream_display_matrix(st) != nullptr;
}

orientation stream_orientation(const AVStream* st) {
    return matrix_orientation(stream_display_matrix(st));
}

orientation frame_orientation(const AVFrame* frame) {
    const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    // FFmpeg 5 made the size a size_t.
    if (!sd || sd->size < static_cast<decltype(sd->size)>(9 * sizeof(int32_t))) {
        return orientation{};
    }
    return matrix_orientation(reinterpret_cast<const int32_t*>(sd->data));
}

} // namespace vorlo
