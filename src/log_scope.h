// Private to the library: keeps FFmpeg's log away from the host's output.
#ifndef VORLO_LOG_SCOPE_H
#define VORLO_LOG_SCOPE_H

namespace vorlo {

// While one of these lives on a thread, FFmpeg messages logged on that
// thread are dropped. Other threads' messages reach FFmpeg's default
// callback as before.
class quiet_log_scope {
  public:
    quiet_log_scope();
    ~quiet_log_scope();
    quiet_log_scope(const quiet_log_scope&) = delete;
    quiet_log_scope& operator=(const quiet_log_scope&) = delete;
};

// Hands FFmpeg's log back to its default callback, if we replaced it.
void restore_default_log();

} // namespace vorlo

#endif
