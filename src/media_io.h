// Private to the library: how media files are opened and written, and how
// FFmpeg's log is kept away from the host's output.
#ifndef VORLO_MEDIA_IO_H
#define VORLO_MEDIA_IO_H

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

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

// A demuxer over one local file. The file is read through our own I/O
// context on a descriptor we opened, so the path is never taken as a URL,
// and every nested open the demuxer attempts (playlist segments, concat
// entries, external references) is refused.
class local_input {
  public:
    local_input() = default;
    ~local_input() { close(); }
    local_input(const local_input&) = delete;
    local_input& operator=(const local_input&) = delete;

    // Opens and identifies `path`; returns 0 or a negative AVERROR code.
    int open(const char* path);
    // Opens the demuxer again from the first byte of the same open file, so
    // reading starts over on what the first open read even if `path` has
    // since been removed or replaced; `path` only helps to guess the
    // format. On failure the demuxer is closed.
    int restart(const char* path);
    // Closes the demuxer, then its I/O context and descriptor.
    void close();
    AVFormatContext* context() const { return ctx_; }

  private:
    int open_demuxer(const char* path);

    AVFormatContext* ctx_ = nullptr;
    AVIOContext* io_ = nullptr;
    int fd_ = -1;
    bool seekable_ = false;
};

// Where a GIF is written. A regular or missing `out_path` is written to a
// fresh hidden file in the same directory, which replaces `out_path` only
// when commit() succeeds; until then an existing file stays untouched. An
// existing non-regular file (a device, a FIFO) is written directly and
// never removed.
class output_file {
  public:
    output_file() = default;
    ~output_file() { discard(); }
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Creates the file and an I/O context writing to it; false on failure.
    bool open(const char* out_path);
    AVIOContext* io() const { return io_; }
    // Flushes and closes, then renames onto the final path; false if any
    // write, the close or the rename failed (the partial file is removed).
    bool commit();
    // Closes and removes what was written, if anything.
    void discard();

  private:
    bool close_io();

    AVIOContext* io_ = nullptr;
    int fd_ = -1;
    bool direct_ = false;
    char final_path_[1200] = {};
    char temp_path_[1300] = {};
};

} // namespace vorlo

#endif
