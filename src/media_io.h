// Private to the library: how media files are opened and written, and how
// FFmpeg's log is kept away from the host's output.
#ifndef VORLO_MEDIA_IO_H
#define VORLO_MEDIA_IO_H

#include <atomic>
#include <climits>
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

// Which files local_input accepts.
enum class input_rule {
    any_file,     // anything but a directory (describing a file reads it once)
    regular_only, // a regular file: a conversion reads its input twice
};

// A demuxer over one local file. The file is read through our own I/O
// context on a descriptor we opened, so the path is never taken as a URL,
// and every nested open the demuxer attempts (playlist segments, concat
// entries, external references) is refused. Opening never blocks on a FIFO
// without a writer.
class local_input {
  public:
    local_input() = default;
    ~local_input() { close(); }
    local_input(const local_input&) = delete;
    local_input& operator=(const local_input&) = delete;

    // Opens and identifies `path`; returns 0 or a negative AVERROR code
    // (AVERROR(ESPIPE) for a file that `rule` refuses).
    int open(const char* path, input_rule rule);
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

// Index of the first video stream, or -1: the stream a job converts.
int first_video_stream(const AVFormatContext* ic);

// The file's start in the time base of `st`, 0 when the container states
// none. Segment times count from there, as players show them.
int64_t file_origin_ts(const AVFormatContext* ic, const AVStream* st);

// Length of the input in milliseconds from the start of the file: the
// container's duration; without one, the end of the first video stream as
// the stream states it, else as its last packet's timestamp shows, which
// takes reading the packets to the end of the input (the context is left
// there). 0 when nothing tells.
int64_t input_duration_ms(AVFormatContext* ic);

// Where a GIF is written. Links at `out_path` are followed to their final
// target. A regular or missing target is written to an unnamed file in the
// target's directory (a hidden named one where the file system cannot make
// unnamed files), which takes the target's place only when commit()
// succeeds: until then an existing file stays untouched, and a process
// killed meanwhile leaves nothing. Anything else (a device, a FIFO, a
// socket, or a path naming an open descriptor such as /dev/stdout) is
// written directly and never removed or replaced; writes to it wait only
// while the job is not cancelled.
class output_file {
  public:
    output_file() = default;
    ~output_file() { discard(); }
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Creates the file and an I/O context writing to it. Returns 0,
    // AVERROR_EXIT when `cancel` was set while waiting for a FIFO's reader,
    // or another negative AVERROR code.
    int open(const char* out_path, const std::atomic<int32_t>* cancel);
    AVIOContext* io() const { return io_; }
    // Flushes and closes, then puts the file in place; false if any write,
    // the close or the renaming failed (the partial file is removed).
    bool commit();
    // Closes and removes what was written, if anything.
    void discard();
    // Bytes in the committed file: measured on the open file before it is
    // put in place, or counted while writing to a direct output.
    int64_t size() const { return size_; }

    // Where the write callback sends the bytes.
    struct sink {
        int fd = -1;
        bool waits = false; // not a regular file: poll before each write
        int64_t written = 0;
        const std::atomic<int32_t>* cancel = nullptr;
    };

  private:
    int open_direct(const char* path, const std::atomic<int32_t>* cancel);
    int open_replacement();
    bool close_io();
    bool put_in_place();

    AVIOContext* io_ = nullptr;
    sink sink_;
    bool direct_ = false;
    bool unnamed_ = false;
    int64_t size_ = 0;
    char final_path_[PATH_MAX] = {};
    char temp_path_[PATH_MAX + 64] = {};
};

} // namespace vorlo

#endif
