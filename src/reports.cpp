// The progress and result reports, and the JSON escaping they share with
// the probe.
#include "reports.h"
#include "exported_call.h"
#include "session.h"
#include "vorlo.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <locale.h>

extern "C" {
#include <libavutil/error.h>
}

namespace vorlo {

namespace {

constexpr const char BAD_ID[] = "{\"error\":\"bad id\"}";

double percent_done(int32_t state, int64_t processed_ms, int64_t start_ms, int64_t total_ms) {
    if (state == STATE_DONE) {
        return 100.0;
    }
    int64_t done = processed_ms - start_ms;
    double d = done < 0 ? 0.0 : static_cast<double>(done);
    double t = total_ms > 0 ? static_cast<double>(total_ms) : 1.0;
    double percent = d * 100.0 / t;
    return percent > 100.0 ? 100.0 : percent;
}

} // namespace

namespace {

// Length of the well-formed UTF-8 character at `s` (shortest form, no
// surrogate, at most U+10FFFF), or 0 when the bytes there are not one. The
// text is NUL-terminated, and a NUL ends every check before reading past it.
std::size_t utf8_character_length(const unsigned char* s) {
    unsigned char lead = s[0];
    unsigned char low = 0x80, high = 0xBF;
    std::size_t length;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return 0;
    }
    if (s[1] < low || s[1] > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if ((s[k] & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

} // namespace

void json_escape(const char* src, char* dst, std::size_t cap) {
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    std::size_t n = 0;
    std::size_t i = 0;
    while (s[i] != '\0') {
        // The first byte always fits; every later one keeps room for a
        // two-byte escape and the NUL.
        if (i > 0 && n + 2 >= cap) {
            break;
        }
        unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            dst[n++] = '\\';
            dst[n++] = static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0x20 && c < 0x80) {
            dst[n++] = static_cast<char>(c);
            ++i;
            continue;
        }
        if (std::size_t length = c >= 0x80 ? utf8_character_length(s + i) : 0; length > 0) {
            // Each byte of the character keeps the room rule above, so a
            // character is written whole or not at all.
            if (n + length + 1 >= cap) {
                break;
            }
            std::memcpy(dst + n, s + i, length);
            n += length;
            i += length;
            continue;
        }
        // A control byte, or a byte that is no part of a UTF-8 character:
        // the character of that number in Latin-1, written whole or not at
        // all.
        if (n + 6 >= cap) {
            break;
        }
        static const char HEX[] = "0123456789abcdef";
        const char escape[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0x0F]};
        std::memcpy(dst + n, escape, sizeof escape);
        n += sizeof escape;
        ++i;
    }
    dst[n] = '\0';
}

const char* resource_failure(int averror) {
    if (averror == AVERROR(EMFILE) || averror == AVERROR(ENFILE)) {
        return "too many open files";
    }
    return averror == AVERROR(ENOMEM) ? "oom" : nullptr;
}

void format_fixed_c_locale(double value, int decimals, char* dst, std::size_t cap) {
    dst[0] = '\0';
    // Switched for this thread only: the host's locale stays as it set it
    // for its other threads.
    locale_t c_numeric = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    if (!c_numeric) {
        return;
    }
    locale_t host = uselocale(c_numeric);
    int n = std::snprintf(dst, cap, "%.*f", decimals, value);
    uselocale(host);
    freelocale(c_numeric);
    if (n < 0 || static_cast<std::size_t>(n) >= cap) {
        dst[0] = '\0';
    }
}

void format_fixed(double value, int decimals, char* dst, std::size_t cap) {
// libstdc++ has floating-point std::to_chars from GCC 11 on, and says so
// with this macro.
#if defined(__cpp_lib_to_chars)
    auto [end, ec] = std::to_chars(dst, dst + cap - 1, value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) {
        end = dst;
    }
    *end = '\0';
#else
    format_fixed_c_locale(value, decimals, dst, cap);
#endif
}

} // namespace vorlo

using namespace vorlo;

namespace {

const char* progress_of(int32_t id) {
    session* s = slot_in_use(id);
    if (!s) {
        return BAD_ID;
    }
    int32_t state = s->state.load(std::memory_order_acquire);
    int64_t processed_ms = s->processed_ms.load(std::memory_order_relaxed);
    int64_t start_ms = s->start_ms;
    int64_t total_ms = s->total_ms;
    int32_t phase = s->phase.load(std::memory_order_relaxed);
    int64_t frames = s->frames.load(std::memory_order_relaxed);

    char percent[32];
    format_fixed(percent_done(state, processed_ms, start_ms, total_ms), 1, percent, sizeof percent);
    std::snprintf(s->progress_json, sizeof s->progress_json,
                  "{\"state\":%d,\"percent\":%s,\"phase\":\"%s\",\"processed_ms\":%lld,"
                  "\"total_ms\":%lld,\"frames\":%lld}",
                  state, percent, phase == PHASE_DECODE ? "decode" : "encode",
                  static_cast<long long>(processed_ms), static_cast<long long>(total_ms),
                  static_cast<long long>(frames));
    return s->progress_json;
}

const char* result_of(int32_t id) {
    session* s = slot_in_use(id);
    if (!s) {
        return BAD_ID;
    }
    int32_t state = s->state.load(std::memory_order_acquire);
    if (state == STATE_FAILED) {
        char error[512];
        json_escape(s->error, error, sizeof error);
        std::snprintf(s->result_json, sizeof s->result_json,
                      "{\"state\":%d,\"ok\":false,\"error\":\"%s\"}", state, error);
        return s->result_json;
    }
    // Room for every byte of the longest path at its widest escape, so the
    // reported path is always the whole real one.
    char out_path[6 * MAX_PATH_BYTES + 1];
    json_escape(s->out_path, out_path, sizeof out_path);
    std::snprintf(s->result_json, sizeof s->result_json,
                  "{\"state\":%d,\"ok\":%s,\"out_path\":\"%s\",\"out_size_bytes\":%lld,"
                  "\"width\":%d,\"height\":%d,\"fps\":%d,\"frames\":%lld,\"duration_ms\":%lld,"
                  "\"elapsed_ms\":%lld}",
                  state, state == STATE_DONE ? "true" : "false", out_path,
                  static_cast<long long>(s->out_size_bytes.load(std::memory_order_relaxed)),
                  s->out_width.load(std::memory_order_relaxed),
                  s->out_height.load(std::memory_order_relaxed), s->fps,
                  static_cast<long long>(s->frames.load(std::memory_order_relaxed)),
                  static_cast<long long>(s->total_ms),
                  static_cast<long long>(s->elapsed_ms.load(std::memory_order_relaxed)));
    return s->result_json;
}

} // namespace

extern "C" VORLO_API const char* vorlo_progress(int32_t id) {
    return exported_call(BAD_ID, [id] { return progress_of(id); });
}

extern "C" VORLO_API const char* vorlo_result(int32_t id) {
    return exported_call(BAD_ID, [id] { return result_of(id); });
}
