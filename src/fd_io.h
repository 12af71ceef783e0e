// Private to the library: FFmpeg I/O contexts over descriptors we opened
// ourselves, so that no path is ever taken as a URL.
#ifndef VORLO_FD_IO_H
#define VORLO_FD_IO_H

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vorlo {

// FFmpeg 7 made the buffer of a write callback const.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using write_buffer = const uint8_t*;
#else
using write_buffer = uint8_t*;
#endif

using read_callback = int (*)(void* opaque, uint8_t* buf, int size);
using write_callback = int (*)(void* opaque, write_buffer buf, int size);
using seek_callback = int64_t (*)(void* opaque, int64_t offset, int whence);

// Base of the classes that own a descriptor: they are neither copied nor
// moved, so the descriptor is closed exactly once.
class single_owner {
  protected:
    single_owner() = default;
    ~single_owner() = default;

  public:
    single_owner(const single_owner&) = delete;
    single_owner& operator=(const single_owner&) = delete;
};

void* fd_opaque(int fd);
int opaque_fd(void* opaque);

// Read and seek callbacks for an opaque made by fd_opaque().
int read_fd(void* opaque, uint8_t* buf, int size);
int64_t seek_fd(void* opaque, int64_t offset, int whence);

// An I/O context with its own buffer that reads with `read` or writes with
// `write` (one of them null); `seek` null for a stream that cannot seek.
AVIOContext* new_io_context(void* opaque, read_callback read, write_callback write,
                            seek_callback seek);
// Frees the context and its buffer, and resets the pointer.
void free_io_context(AVIOContext** io);

void close_fd(int* fd);
// Closes and resets `*fd`; false if close() reported an error (a write
// that the file system could not complete).
bool close_fd_checked(int* fd);

} // namespace vorlo

#endif
