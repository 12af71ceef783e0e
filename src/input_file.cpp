// Opening a media file for reading on our own descriptor, with every nested
// open refused.
#include "input_file.h"
#include "fd_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlo {

namespace {

int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

} // namespace

int local_input::open(const char* path, input_rule rule) {
    close();
    // Without O_NONBLOCK, opening a FIFO waits for a writer, perhaps for ever.
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
        return AVERROR(errno);
    }
    return open_own_descriptor(path, rule);
}

int local_input::open_descriptor(int fd, const char* path, input_rule rule) {
    close();
    fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) {
        return AVERROR(errno);
    }
    // A copy shares its offset with the original: start at the first byte
    // whatever an earlier read left.
    struct stat st;
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && lseek(fd_, 0, SEEK_SET) != 0) {
        int err = errno;
        close();
        return AVERROR(err);
    }
    return open_own_descriptor(path, rule);
}

int local_input::open_own_descriptor(const char* path, input_rule rule) {
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        int err = errno;
        close();
        return AVERROR(err);
    }
    if (S_ISDIR(st.st_mode)) {
        close();
        return AVERROR(EISDIR);
    }
    if (rule == input_rule::regular_only && !S_ISREG(st.st_mode)) {
        close();
        return AVERROR(ESPIPE);
    }
    int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int err = errno;
        close();
        return AVERROR(err);
    }
    seekable_ = S_ISREG(st.st_mode);
    int rc = open_demuxer(path);
    if (rc < 0) {
        close();
    }
    return rc;
}

int local_input::restart(const char* path) {
    avformat_close_input(&ctx_);
    free_io_context(&io_);
    if (fd_ < 0 || !seekable_ || lseek(fd_, 0, SEEK_SET) != 0) {
        return AVERROR(ESPIPE);
    }
    return open_demuxer(path);
}

int local_input::open_demuxer(const char* path) {
    io_ = new_io_context(fd_opaque(fd_), read_fd, nullptr, seekable_ ? seek_fd : nullptr);
    ctx_ = avformat_alloc_context();
    if (!io_ || !ctx_) {
        avformat_free_context(ctx_);
        ctx_ = nullptr;
        free_io_context(&io_);
        return AVERROR(ENOMEM);
    }
    ctx_->pb = io_;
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

int open_start_input(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = fstat(fd, &st) != 0 ? errno : ESPIPE;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

file_mark mark_of(int fd) {
    struct stat st;
    file_mark mark;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        mark.size_bytes = st.st_size;
        mark.changed_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    }
    return mark;
}

void local_input::close() {
    avformat_close_input(&ctx_);
    free_io_context(&io_);
    close_fd(&fd_);
}

} // namespace vorlo
