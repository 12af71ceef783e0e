// Describing a media file, and the version text.
#include "decode_limits.h"
#include "exported_call.h"
#include "input_file.h"
#include "log_scope.h"
#include "reports.h"
#include "timeline.h"
#include "video_stream.h"
#include "vorlo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/stat.h>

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

// Each calling thread has its own text, so that two threads probing at
// once never read each other's report. The buffer is made on a thread's
// first probe and freed when the thread ends; the key is deleted when the
// library is unloaded, so no thread ending later calls into unloaded code
// (the buffers of threads still alive then are left to the process).
pthread_key_t g_probe_key;
bool g_probe_key_made = false;

constexpr const char PROBE_OOM[] = "{\"ok\":false,\"error\":\"oom\"}";

__attribute__((constructor)) void make_probe_key() {
    g_probe_key_made = pthread_key_create(&g_probe_key, std::free) == 0;
}

__attribute__((destructor)) void delete_probe_key() {
    if (g_probe_key_made) {
        pthread_key_delete(g_probe_key);
        g_probe_key_made = false;
    }
}

// This thread's probe text, or null when it cannot be had.
char* thread_probe_text() {
    if (!g_probe_key_made) {
        return nullptr;
    }
    auto* text = static_cast<char*>(pthread_getspecific(g_probe_key));
    if (!text) {
        text = static_cast<char*>(std::malloc(PROBE_BYTES));
        if (text && pthread_setspecific(g_probe_key, text) != 0) {
            std::free(text);
            text = nullptr;
        }
    }
    return text;
}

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
std::size_t append(char* text, std::size_t n, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

std::size_t append(char* text, std::size_t n, const char* fmt, ...) {
    if (n >= PROBE_BYTES - 1) {
        return n;
    }
    va_list args;
    va_start(args, fmt);
    int wrote = std::vsnprintf(text + n, PROBE_BYTES - n, fmt, args);
    va_end(args);
    if (wrote < 0) {
        return n;
    }
    std::size_t end = n + static_cast<std::size_t>(wrote);
    return end < PROBE_BYTES - 1 ? end : PROBE_BYTES - 1;
}

std::size_t append_stream(char* text, std::size_t n, unsigned index, const AVStream* st) {
    const AVCodecParameters* par = st->codecpar;
    const char* codec = avcodec_get_name(par->codec_id);
    AVRational rate = st->avg_frame_rate;
    char fps[32];
    format_fixed(rate.den > 0 ? static_cast<double>(rate.num) / rate.den : 0.0, 3, fps, sizeof fps);
    return append(text, n,
                  "{\"index\":%u,\"type\":\"%s\",\"codec\":\"%s\",\"width\":%d,\"height\":%d,"
                  "\"fps\":%s}",
                  index, stream_type(par->codec_type), codec ? codec : "?", par->width, par->height,
                  fps);
}

// The container's duration; for a file whose format's timestamps may jump,
// the length of its video on the continuous timeline where it did jump, as
// a player plays it through. A pipe is not read to its end for that: its
// writer may never stop.
long long reported_duration_ms(AVFormatContext* ic) {
    long long stated = ic->duration == AV_NOPTS_VALUE ? 0 : ic->duration / 1000;
    bool regular_file = ic->pb && (ic->pb->seekable & AVIO_SEEKABLE_NORMAL);
    int video = may_jump(ic) && regular_file
                    ? av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                    : -1;
    if (video < 0) {
        return stated;
    }
    bool jumped = false;
    int64_t length = continuous_length_ms(ic, video, &jumped);
    return jumped ? length : stated;
}

void describe(AVFormatContext* ic, char* text) {
    long long duration_ms = reported_duration_ms(ic);
    const char* format = ic->iformat && ic->iformat->name ? ic->iformat->name : "";
    std::size_t n =
        append(text, 0, "{\"ok\":true,\"duration_ms\":%lld,\"format\":\"%s\",\"streams\":[",
               duration_ms, format);
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        if (i > 0) {
            n = append(text, n, ",");
        }
        n = append_stream(text, n, i, ic->streams[i]);
        if (n > PROBE_STOP_BYTES) {
            break;
        }
    }
    append(text, n, "]}");
}

// A failure that the system's limits caused is named as such, whatever
// step met it; others get the step's own text.
const char* probe_failure(int rc, const char* otherwise) {
    const char* cause = resource_failure(rc);
    return cause ? cause : otherwise;
}

const char* failure_text(char* text, const char* error) {
    std::snprintf(text, PROBE_BYTES, "{\"ok\":false,\"error\":\"%s\"}", error);
    return text;
}

// Opens `path` for describing it. Only a regular file is read: a FIFO, a
// socket or a device may never send anything, and the probe would wait on
// it for ever. Returns null or the report of the failure.
const char* open_for_probe(local_input& input, const char* path, char* text) {
    int rc = input.open(path, input_rule::regular_only);
    if (rc >= 0) {
        return nullptr;
    }
    // A socket cannot be opened at all (ENXIO), so it is named by what it is.
    struct stat st;
    if (rc == AVERROR(ESPIPE) || (stat(path, &st) == 0 && S_ISSOCK(st.st_mode))) {
        return failure_text(text, "not a regular file");
    }
    if (const char* cause = resource_failure(rc)) {
        return failure_text(text, cause);
    }
    char reason[128];
    av_strerror(rc, reason, sizeof reason);
    char escaped[256];
    json_escape(reason, escaped, sizeof escaped);
    std::snprintf(text, PROBE_BYTES, "{\"ok\":false,\"error\":\"open: %s\"}", escaped);
    return text;
}

} // namespace

} // namespace vorlo

using namespace vorlo;

namespace {

const char* probe_path(const char* path) {
    char* text = thread_probe_text();
    if (!text) {
        return PROBE_OOM;
    }
    if (!path || path[0] == '\0') {
        return failure_text(text, "empty path");
    }
    quiet_log_scope quiet;
    local_input input;
    if (const char* refused = open_for_probe(input, path, text)) {
        return refused;
    }
    if (int rc = find_stream_info_within_limits(input.context()); rc < 0) {
        return failure_text(text, probe_failure(rc, "no stream info"));
    }
    describe(input.context(), text);
    return text;
}

} // namespace

// The text of a probe that ran out of memory is static: memory may have
// run out for the thread's own text too.
extern "C" VORLO_API const char* vorlo_probe(const char* path) {
    return exported_call(PROBE_OOM, [path] { return probe_path(path); });
}

extern "C" VORLO_API const char* vorlo_version(void) {
    return VERSION_TEXT;
}
