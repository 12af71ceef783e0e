// Private to the library: how a media file is opened for reading.
#ifndef VORLO_INPUT_FILE_H
#define VORLO_INPUT_FILE_H

#include "fd_io.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace vorlo {

// Which files local_input accepts.
enum class input_rule {
    any_file,     // anything but a directory; no caller: the probe also takes regular files only
    regular_only, // a regular file: a conversion reads it from the start again and seeks
};

// A demuxer over one local file. The file is read through our own I/O
// context on a descriptor we opened, so the path is never taken as a URL,
// and every nested open the demuxer attempts (playlist segments, concat
// entries, external references) is refused. Opening never blocks on a FIFO
// without a writer.
class local_input : single_owner {
  public:
    ~local_input() { close(); }

    // Opens and identifies `path`; returns 0 or a negative AVERROR code
    // (AVERROR(ESPIPE) for a file that `rule` refuses).
    int open(const char* path, input_rule rule);
    // The same on a copy of `fd`, a descriptor opened for reading (by
    // open_start_input, say), read from its first byte; `path` only helps
    // to guess the format.
    int open_descriptor(int fd, const char* path, input_rule rule);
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
    int open_own_descriptor(const char* path, input_rule rule);

    AVFormatContext* ctx_ = nullptr;
    AVIOContext* io_ = nullptr;
    int fd_ = -1;
    bool seekable_ = false;
};

// Opens `path` for reading as a job's input, to be kept for the job's life
// so that whatever happens to the name later (a chdir of the host, a
// rename, a replaced link) the job reads the file named at the start.
// Never blocks on a FIFO. Returns the descriptor, or -1 with errno set
// (ESPIPE for anything but a regular file).
int open_start_input(const char* path);

// The size and last change of an open file, by which a later look tells
// whether it was written to in between.
struct file_mark {
    int64_t size_bytes = -1;
    int64_t changed_ns = -1;
    bool operator==(const file_mark& o) const {
        return size_bytes == o.size_bytes && changed_ns == o.changed_ns;
    }
};

// The mark of the file open on `fd`; the default (which no file has) when
// it cannot be read.
file_mark mark_of(int fd);

} // namespace vorlo

#endif
