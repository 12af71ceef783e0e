// Private to the library: the file a GIF is written to.
#ifndef VORLO_OUTPUT_FILE_H
#define VORLO_OUTPUT_FILE_H

#include "fd_io.h"

#include <atomic>
#include <climits>
#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vorlo {

// Where a GIF is written. Links at `out_path` are followed to their final
// target. A regular or missing target is written to an unnamed file in the
// target's directory (a hidden named one where the file system cannot make
// unnamed files), which takes the target's place only when commit()
// succeeds: until then an existing file stays untouched, and a process
// killed meanwhile leaves nothing. Anything else (a device, a FIFO, a
// socket, or a path naming an open descriptor such as /dev/stdout) is
// written directly and never removed or replaced; writes to it wait only
// while the job is not cancelled.
class output_file : single_owner {
  public:
    ~output_file() { discard(); }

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
