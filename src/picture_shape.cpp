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
const int32_t* display_matrix(const AVStream* st) {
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

} // namespace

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
        // The size the palette graph's squaring stage scales to.
        double w = 0, h = 0;
        displayed_size(in, turn, &w, &h);
        return round_to(width * h / w, 2);
    }
    // What scale=W:-2 makes of the upright picture: W times its proportion,
    // rounded to the nearest even number.
    int up_w = turn.transposed ? in.height : in.width;
    int up_h = turn.transposed ? in.width : in.height;
    return av_rescale(width, up_h, 2LL * up_w) * 2;
}

bool same_geometry(const picture_geometry& a, const picture_geometry& b) {
    return a.width == b.width && a.height == b.height && a.format == b.format &&
           av_cmp_q(a.aspect, b.aspect) == 0;
}

AVRational display_aspect_of(AVFormatContext* ic, AVStream* st, AVFrame* frame) {
    AVRational aspect = av_guess_sample_aspect_ratio(ic, st, frame);
    if (aspect.num <= 0 || aspect.den <= 0) {
        return AVRational{1, 1};
    }
    av_reduce(&aspect.num, &aspect.den, aspect.num, aspect.den, INT32_MAX);
    return aspect;
}

// The same reading of the matrix as FFmpeg's command-line tool: the angle
// rounded to whole degrees, clockwise, then a transpose for a quarter turn
// (with a flip when the matrix mirrors) or flips for a half turn and a
// mirror. Other angles are left as stored.
orientation stream_orientation(const AVStream* st) {
    orientation o;
    const int32_t* m = display_matrix(st);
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

} // namespace vorlo
