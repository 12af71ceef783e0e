// Keeping FFmpeg's messages off the host's output while vorlo works.
#include "log_scope.h"

#include <atomic>
#include <cstdarg>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace vorlo {

namespace {

// A count rather than a flag, so that scopes can nest: with two alive and one ended it is 1, and
// this thread stays quiet.
thread_local int t_quiet_depth = 0;
std::once_flag g_log_filter_once;
std::atomic<bool> g_log_filter_installed{false};

void filtered_log(void* avcl, int level, const char* fmt, va_list args) {
    if (t_quiet_depth > 0) {
        return;
    }
    av_log_default_callback(avcl, level, fmt, args);
}

void install_log_filter() {
    std::call_once(g_log_filter_once, [] {
        av_log_set_callback(filtered_log);
        g_log_filter_installed.store(true);
    });
}

} // namespace

quiet_log_scope::quiet_log_scope() {
    install_log_filter();
    ++t_quiet_depth;
}

quiet_log_scope::~quiet_log_scope() {
    --t_quiet_depth;
}

void restore_default_log() {
    // The callback belongs to the whole process, so it is reset only if a scope ever installed the
    // filter; otherwise one set by the host stays.
    if (g_log_filter_installed.load()) {
        av_log_set_callback(av_log_default_callback);
    }
}
} // namespace vorlo
