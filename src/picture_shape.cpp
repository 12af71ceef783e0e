// How a stored picture becomes the picture a player shows, and the filter
// stages that turn and stretch it so.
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

// The picture's width and height as shown: upright, in square pixels.
void displayed_size(const picture_geometry& g, const orientation& turn, double* w, double* h) {
    double stored_w = static_cast<double>(g.width) * g.aspect.num / g.aspect.den;
    double stored_h = g.height;
    *w = turn.transposed ? stored_h : stored_w;
    *h = turn.transposed ? stored_w : stored_h;
}

bool square(AVRational aspect) {
    return aspect.num == aspect.den;
}

// Rounds to the nearest multiple of `step`, and never below `step`.
int round_to(double v, int step) {
    long n = std::lround(v / step);
    return static_cast<int>(n < 1 ? 1 : n) * step;
}

} // namespace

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

long long gif_height(const picture_geometry& in, const orientation& turn, int width) {
    if (in.width <= 0 || in.height <= 0 || width <= 0) {
        return 0;
    }
    if (!square(in.aspect)) {
        // The squaring stage's own size.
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

bool describe_palette_graph(char* out, std::size_t cap, const picture_geometry& in,
                            const orientation& turn, int width, int fps, palette_pass pass) {
    // The GIF format has square pixels (browsers ignore its aspect byte), so
    // pixels of another shape are scaled to the GIF's size here, which
    // leaves nothing for the scale stage below to change.
    char squaring[96] = "";
    if (!square(in.aspect)) {
        std::snprintf(squaring, sizeof squaring, "scale=%d:%lld:flags=lanczos,setsar=1", width,
                      gif_height(in, turn, width));
    }
    char stages[160] = "";
    std::snprintf(stages, sizeof stages, "%s%s%s%s", turn.filters, turn.filters[0] ? "," : "",
                  squaring, squaring[0] ? "," : "");
    // The two passes run the same stages and options as the single one, so
    // the same frames reach palettegen and paletteuse and the GIF is the
    // same byte for byte.
    int n = 0;
    switch (pass) {
    case palette_pass::single:
        n = std::snprintf(
            out, cap,
            "%sfps=%d,scale=%d:-2:flags=lanczos,split[a][b];[a]palettegen=stats_mode=diff[p];"
            "[b][p]paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle",
            stages, fps, width);
        break;
    case palette_pass::palette_only:
        n = std::snprintf(out, cap, "%sfps=%d,scale=%d:-2:flags=lanczos,palettegen=stats_mode=diff",
                          stages, fps, width);
        break;
    case palette_pass::mapping:
        n = std::snprintf(
            out, cap,
            "[in]%sfps=%d,scale=%d:-2:flags=lanczos[frames];"
            "[frames][palette]paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle",
            stages, fps, width);
        break;
    }
    return n > 0 && static_cast<std::size_t>(n) < cap;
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
    return n > 0 && static_cast<std::size_t>(n) < cap;
}

} // namespace vorlo
