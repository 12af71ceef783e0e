// FFmpeg I/O contexts over descriptors.
#include "fd_io.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/mem.h>
}

namespace vorlo {

namespace {

constexpr int IO_BUFFER_BYTES = 32768;

} // namespace

// The descriptor travels in the pointer value itself, so nothing is allocated or freed; descriptor
// 0 becomes a null opaque and still converts back.
void* fd_opaque(int fd) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(fd));
}

int opaque_fd(void* opaque) {
    return static_cast<int>(reinterpret_cast<intptr_t>(opaque));
}

int read_fd(void* opaque, uint8_t* buf, int size) {
    for (;;) {
        ssize_t n = ::read(opaque_fd(opaque), buf, static_cast<size_t>(size));
        if (n > 0) {
            return static_cast<int>(n);
        }
        if (n == 0) {
            // FFmpeg expects its own end code here, not read()'s 0.
            return AVERROR_EOF;
        }
        if (errno != EINTR) {
            return AVERROR(errno);
        }
    }
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
    int fd = opaque_fd(opaque);
    // A query for the size, which must leave the position alone.
    if (whence == AVSEEK_SIZE) {
        struct stat st;
        return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is a flag FFmpeg may add to whence; lseek() would reject it.
    off_t pos = lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return pos < 0 ? AVERROR(errno) : static_cast<int64_t>(pos);
}

AVIOContext* new_io_context(void* opaque, read_callback read, write_callback write,
                            seek_callback seek) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_BYTES));
    if (!buffer) {
        return nullptr;
    }
    AVIOContext* io =
        avio_alloc_context(buffer, IO_BUFFER_BYTES, write ? 1 : 0, opaque, read, write, seek);
    if (!io) {
        // Without a context to own it, the buffer is still ours to free.
        av_free(buffer);
    }
    return io;
}

void free_io_context(AVIOContext** io) {
    if (*io) {
        // Freed through the context, since FFmpeg may have replaced the original buffer, and
        // first, since avio_context_free() leaves the buffer behind.
        av_freep(&(*io)->buffer);
        avio_context_free(io);
    }
}

void close_fd(int* fd) {
    if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
    }
}

bool close_fd_checked(int* fd) {
    // Already closed counts as success, so a repeated call does no harm.
    if (*fd < 0) {
        return true;
    }
    bool ok = ::close(*fd) == 0;
    *fd = -1;
    return ok;
}

} // namespace vorlo
