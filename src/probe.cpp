// Describing a media file, and the version text.
#include "input_file.h"
#include "log_scope.h"
#include "reports.h"
#include "video_stream.h"
#include "vorlo.h"

#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/version.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/macros.h>
}

namespace vorlo {

namespace {

constexpr std::size_t PROBE_BYTES = 65536;
// Past this length no further stream entry is added, which leaves room for
// one more entry of any size and the closing "]}".
constexpr std::size_t PROBE_STOP_BYTES = PROBE_BYTES - 513;

char g_probe_json[PROBE_BYTES];

// Built at compile time: the numbers are the libavfilter we were built
// against, not the one loaded at run time.
constexpr const char VERSION_TEXT[] =
    AV_STRINGIFY(VORLO_VERSION_MAJOR) "." AV_STRINGIFY(VORLO_VERSION_MINOR) "." AV_STRINGIFY(VORLO_VERSION_PATCH) " (libavfilter " AV_STRINGIFY(
        LIBAVFILTER_VERSION_MAJOR) "." AV_STRINGIFY(LIBAVFILTER_VERSION_MINOR) "." AV_STRINGIFY(LIBAVFILTER_VERSION_MICRO) ")";

const char* stream_type(AVMediaType type) {
    switch (type) {
    case AVMEDIA_TYPE_VIDEO:
        return "video";
    case AVMEDIA_TYPE_AUDIO:
        return "audio";
    default:
        return "other";
    }
}

// Appends with a bound; returns the length the text would have taken, as
// snprintf does, clamped so the running length never passes the buffer.
std::size_t append(std::size_t n, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

std::size_t append(std::size_t n, const char* fmt, ...) {
    if (n >= PROBE_BYTES - 1) {
        return n;
    }
    va_list args;
    va_start(args, fmt);
    int wrote = std::vsnprintf(g_probe_json + n, PROBE_BYTES - n, fmt, args);
    va_end(args);
    if (wrote < 0) {
        return n;
    }
    std::size_t end = n + static_cast<std::size_t>(wrote);
    return end < PROBE_BYTES - 1 ? end : PROBE_BYTES - 1;
}

std::size_t append_stream(std::size_t n, unsigned index, const AVStream* st) {
    const AVCodecParameters* par = st->codecpar;
    const char* codec = avcodec_get_name(par->codec_id);
    AVRational rate = st->avg_frame_rate;
    char fps[32];
    format_fixed(rate.den > 0 ? static_cast<double>(rate.num) / rate.den : 0.0, 3, fps, sizeof fps);
    return append(n,
                  "{\"index\":%u,\"type\":\"%s\",\"codec\":\"%s\",\"width\":%d,\"height\":%d,"
                  "\"fps\":%s}",
                  index, stream_type(par->codec_type), codec ? codec : "?", par->width, par->height,
                  fps);
}

void describe(AVFormatContext* ic) {
    long long duration_ms = ic->duration == AV_NOPTS_VALUE ? 0 : ic->duration / 1000;
    const char* format = ic->iformat && ic->iformat->name ? ic->iformat->name : "";
    std::size_t n = append(0, "{\"ok\":true,\"duration_ms\":%lld,\"format\":\"%s\",\"streams\":[",
                           duration_ms, format);
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        if (i > 0) {
            n = append(n, ",");
        }
        n = append_stream(n, i, ic->streams[i]);
        if (n > PROBE_STOP_BYTES) {
            break;
        }
    }
    append(n, "]}");
}

} // namespace

} // namespace vorlo

using namespace vorlo;

extern "C" VORLO_API const char* vorlo_probe(const char* path) {
    if (!path || path[0] == '\0') {
        std::snprintf(g_probe_json, sizeof g_probe_json, "{\"ok\":false,\"error\":\"empty path\"}");
        return g_probe_json;
    }
    quiet_log_scope quiet;
    local_input input;
    if (int rc = input.open(path, input_rule::any_file); rc < 0) {
        char reason[128];
        av_strerror(rc, reason, sizeof reason);
        char escaped[256];
        json_escape(reason, escaped, sizeof escaped);
        std::snprintf(g_probe_json, sizeof g_probe_json, "{\"ok\":false,\"error\":\"open: %s\"}",
                      escaped);
        return g_probe_json;
    }
    if (avformat_find_stream_info(input.context(), nullptr) < 0) {
        std::snprintf(g_probe_json, sizeof g_probe_json,
                      "{\"ok\":false,\"error\":\"no stream info\"}");
        return g_probe_json;
    }
    describe(input.context());
    return g_probe_json;
}

extern "C" VORLO_API const char* vorlo_version(void) {
    return VERSION_TEXT;
}
