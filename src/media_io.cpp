/*
 * Gives FFmpeg plain descriptors to read and write through, so that paths are opened here and not
 * by FFmpeg. An input goes from open() to open_demuxer(), which wraps the descriptor in an I/O
 * context and has FFmpeg identify the format; restart() rewinds the same descriptor and repeats
 * that step. Output collects in a temporary file that commit() renames into place and discard()
 * removes, while an existing target that is not a regular file is written directly. Log scopes
 * count per thread but share one process-wide callback.
 */
#include "media_io.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

namespace vorlo {

namespace {

constexpr int IO_BUFFER_BYTES = 32768;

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
    // Of two threads entering their first scope together, the later one waits here until the
    // callback is set.
    std::call_once(g_log_filter_once, [] {
        av_log_set_callback(filtered_log);
        g_log_filter_installed.store(true);
    });
}

// The descriptor's number itself travels in the pointer, so there is nothing to allocate or free.
void* fd_opaque(int fd) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(fd));
}
int opaque_fd(void* opaque) {
    return static_cast<int>(reinterpret_cast<intptr_t>(opaque));
}

// A short read is passed on as it is. End of file has to be reported as AVERROR_EOF, and a read
// interrupted by a signal is repeated so that the signal does not look like a broken input.
int read_fd(void* opaque, uint8_t* buf, int size) {
    for (;;) {
        ssize_t n = ::read(opaque_fd(opaque), buf, static_cast<size_t>(size));
        if (n > 0) {
            return static_cast<int>(n);
        }
        if (n == 0) {
            return AVERROR_EOF;
        }
        if (errno != EINTR) {
            return AVERROR(errno);
        }
    }
}

// FFmpeg 7 made the buffer of a write callback const.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using write_buffer = const uint8_t*;
#else
using write_buffer = uint8_t*;
#endif

int write_fd(void* opaque, write_buffer buf, int size) {
    int done = 0;
    while (done < size) {
        // A write may take only part: if 60 of 100 bytes go out, the next round sends 40 from buf
        // + 60.
        ssize_t n = ::write(opaque_fd(opaque), buf + done, static_cast<size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return AVERROR(errno);
        }
        done += static_cast<int>(n);
    }
    return size;
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
    int fd = opaque_fd(opaque);
    // FFmpeg asks for the length this way, and the read position must not move.
    if (whence == AVSEEK_SIZE) {
        struct stat st;
        return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is FFmpeg's own flag, which lseek() does not know.
    off_t pos = lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return pos < 0 ? AVERROR(errno) : static_cast<int64_t>(pos);
}

int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// The context only borrows `fd`, which the caller closes later. Leaving out the seek callback is
// what tells FFmpeg that the stream cannot be repositioned.
AVIOContext* fd_io_context(int fd, bool writing, bool seekable) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_BYTES));
    if (!buffer) {
        return nullptr;
    }
    AVIOContext* io = avio_alloc_context(buffer, IO_BUFFER_BYTES, writing ? 1 : 0, fd_opaque(fd),
                                         writing ? nullptr : read_fd, writing ? write_fd : nullptr,
                                         seekable ? seek_fd : nullptr);
    if (!io) {
        av_free(buffer);
    }
    return io;
}

void free_io_context(AVIOContext** io) {
    if (*io) {
        // Freed through the context, since FFmpeg may have swapped the buffer allocated in
        // fd_io_context() for another; avio_context_free() leaves it alone.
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

// ".<name>.<pid>-<n>.vorlo.tmp" beside `path`, with the name part short
// enough that the result stays within a file system's 255-byte name limit.
void temp_path_for(const char* path, char* out, std::size_t cap, unsigned serial) {
    // For "out/a.gif", process 1234 and serial 0, dir_len is 4 and the result
    // "out/.a.gif.1234-0.vorlo.tmp". Without a slash dir_len is 0.
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    int dir_len = static_cast<int>(base - path);
    int base_len = static_cast<int>(std::strlen(base));
    if (base_len > 200) {
        base_len = 200;
    }
    std::snprintf(out, cap, "%.*s.%.*s.%ld-%u.vorlo.tmp", dir_len, path, base_len, base,
                  static_cast<long>(getpid()), serial);
}

std::atomic<unsigned> g_temp_serial{0};

} // namespace

quiet_log_scope::quiet_log_scope() {
    install_log_filter();
    ++t_quiet_depth;
}

quiet_log_scope::~quiet_log_scope() {
    --t_quiet_depth;
}

void restore_default_log() {
    if (g_log_filter_installed.load()) {
        av_log_set_callback(av_log_default_callback);
    }
}

int local_input::open(const char* path) {
    close();
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
        return AVERROR(errno);
    }
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        // Saved because close() may change errno.
        int err = errno;
        close();
        return AVERROR(err);
    }
    if (S_ISDIR(st.st_mode)) {
        close();
        return AVERROR(EISDIR);
    }
    seekable_ = S_ISREG(st.st_mode);
    int rc = open_demuxer(path);
    if (rc < 0) {
        close();
    }
    return rc;
}

int local_input::restart(const char* path) {
    // The old context goes first: its buffer and position belong to the earlier reading. The
    // descriptor's offset has moved too, hence the lseek() below. A refusal leaves the descriptor
    // open until close().
    avformat_close_input(&ctx_);
    free_io_context(&io_);
    if (fd_ < 0 || !seekable_ || lseek(fd_, 0, SEEK_SET) != 0) {
        return AVERROR(ESPIPE);
    }
    return open_demuxer(path);
}

int local_input::open_demuxer(const char* path) {
    io_ = fd_io_context(fd_, false, seekable_);
    ctx_ = avformat_alloc_context();
    if (!io_ || !ctx_) {
        avformat_free_context(ctx_);
        ctx_ = nullptr;
        free_io_context(&io_);
        return AVERROR(ENOMEM);
    }
    ctx_->pb = io_;
    // With this flag avformat_close_input() does not touch io_, so each path here frees it
    // separately.
    ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
    ctx_->io_open = refuse_nested_open;
    // Demuxers that open inputs of their own (concat) inherit this list, so
    // no protocol at all is available to them.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    // The name only helps to guess the format; it is never opened.
    int rc = avformat_open_input(&ctx_, path, nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
        free_io_context(&io_); // a failed open has already freed the context
    }
    return rc;
}

void local_input::close() {
    avformat_close_input(&ctx_);
    free_io_context(&io_);
    close_fd(&fd_);
}

bool output_file::open(const char* out_path) {
    discard();
    std::snprintf(final_path_, sizeof final_path_, "%s", out_path);
    struct stat st;
    // stat() follows links, and a missing target counts as not direct, so it gets a temporary
    // file.
    direct_ = stat(out_path, &st) == 0 && !S_ISREG(st.st_mode);
    if (direct_) {
        fd_ = ::open(out_path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    } else {
        // O_EXCL never opens a file that already exists. A name in use leads to the next serial,
        // while other errors, such as a missing directory, would hit any name and end the loop.
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            temp_path_for(out_path, temp_path_, sizeof temp_path_, g_temp_serial.fetch_add(1));
            fd_ = ::open(temp_path_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd_ < 0 && errno != EEXIST) {
                break;
            }
        }
        if (fd_ < 0) {
            // The last name tried was not created here, so discard() must not unlink it.
            temp_path_[0] = '\0';
        }
    }
    if (fd_ < 0) {
        return false;
    }
    io_ = fd_io_context(fd_, true, !direct_);
    if (!io_) {
        discard();
        return false;
    }
    return true;
}

bool output_file::close_io() {
    bool ok = true;
    if (io_) {
        avio_flush(io_);
        // The context keeps an earlier write error, so one check after the flush covers the whole
        // output.
        ok = io_->error == 0;
        free_io_context(&io_);
    }
    if (fd_ >= 0) {
        // close() stands first so that it runs even when the flush failed.
        ok = ::close(fd_) == 0 && ok;
        fd_ = -1;
    }
    return ok;
}

bool output_file::commit() {
    bool ok = close_io();
    if (ok && !direct_ && temp_path_[0] != '\0') {
        // Both names share a directory, so the rename replaces an existing target in one step.
        ok = std::rename(temp_path_, final_path_) == 0;
        if (ok) {
            // The name is given up, so a later discard() has nothing to remove.
            temp_path_[0] = '\0';
        }
    }
    if (!ok) {
        discard();
    }
    return ok;
}

void output_file::discard() {
    close_io();
    if (!direct_ && temp_path_[0] != '\0') {
        ::unlink(temp_path_);
    }
    temp_path_[0] = '\0';
}

} // namespace vorlo
