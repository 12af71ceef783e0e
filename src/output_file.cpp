// The file a job writes its GIF to: an unnamed or hidden file beside the
// target that takes its place only when complete, or a device, FIFO or
// descriptor written directly.
#include "output_file.h"
#include "fd_io.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlo {

namespace {

// Waits until a pipe, socket or device takes more bytes, looking at the
// cancel request between short waits, so that a reader that stops reading
// cannot hold the job for ever.
int wait_writable(const output_file::sink& s) {
    for (;;) {
        if (s.cancel && s.cancel->load(std::memory_order_relaxed) != 0) {
            return AVERROR_EXIT;
        }
        pollfd p{s.fd, POLLOUT, 0};
        int n = poll(&p, 1, 100);
        if (n < 0 && errno != EINTR) {
            return AVERROR(errno);
        }
        if (n <= 0) {
            continue;
        }
        if (p.revents & POLLOUT) {
            return 0;
        }
        // A pipe whose last reader has gone reports POLLERR.
        return AVERROR((p.revents & POLLNVAL) ? EBADF : EPIPE);
    }
}

// A write to a pipe without readers raises SIGPIPE, which would end a host
// that has not ignored it. The signal is blocked on this thread for the
// write, and one it raised is taken back before unblocking.
ssize_t write_without_sigpipe(int fd, const uint8_t* buf, std::size_t n) {
    sigset_t pipe_only, previous, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    ssize_t wrote = ::write(fd, buf, n);
    int err = errno;
    if (wrote < 0 && err == EPIPE && !already_pending) {
        timespec now{0, 0};
        sigtimedwait(&pipe_only, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = err;
    return wrote;
}

int write_sink(void* opaque, write_buffer buf, int size) {
    auto* s = static_cast<output_file::sink*>(opaque);
    int done = 0;
    while (done < size) {
        auto chunk = static_cast<std::size_t>(size - done);
        ssize_t n;
        if (s->waits) {
            if (int rc = wait_writable(*s); rc < 0) {
                return rc;
            }
            // Once poll() says so, a pipe takes PIPE_BUF bytes without
            // blocking.
            chunk = chunk < PIPE_BUF ? chunk : PIPE_BUF;
            n = write_without_sigpipe(s->fd, buf + done, chunk);
        } else {
            n = ::write(s->fd, buf + done, chunk);
        }
        if (n < 0) {
            if (errno == EINTR || (errno == EAGAIN && s->waits)) {
                continue;
            }
            return AVERROR(errno);
        }
        done += static_cast<int>(n);
        s->written += n;
    }
    return size;
}

int64_t seek_sink(void* opaque, int64_t offset, int whence) {
    return seek_fd(fd_opaque(static_cast<output_file::sink*>(opaque)->fd), offset, whence);
}

// ".<name>.<pid>-<n>.vorlo.tmp" beside `path`, with the name part short
// enough that the result stays within a file system's 255-byte name limit.
void temp_path_for(const char* path, char* out, std::size_t cap, unsigned serial) {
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

// The directory part of `path` into `out` (PATH_MAX bytes): "." for a bare
// name, "/" for a name in the root.
void directory_of(const char* path, char* out) {
    const char* slash = std::strrchr(path, '/');
    if (!slash) {
        std::snprintf(out, PATH_MAX, ".");
        return;
    }
    int length = slash == path ? 1 : static_cast<int>(slash - path);
    std::snprintf(out, PATH_MAX, "%.*s", length, path);
}

// Whether the link `path` is one of /proc's entries for an open descriptor
// (/proc/<pid>/fd/N, also reached as /dev/fd/N, /dev/stdout or
// /proc/self/fd/N). Such a link names no file that could be replaced.
// Sets *own_fd to N when the descriptor is this process's, else to -1.
bool names_descriptor(const char* path, int* own_fd) {
    *own_fd = -1;
    char parent[PATH_MAX];
    char dir[PATH_MAX];
    directory_of(path, parent);
    if (!realpath(parent, dir)) {
        return false;
    }
    unsigned long pid = 0, tid = 0;
    int end = 0;
    bool fd_dir =
        std::sscanf(dir, "/proc/%lu/fd%n", &pid, &end) == 1 && end > 0 && dir[end] == '\0';
    if (!fd_dir) {
        end = 0;
        fd_dir = std::sscanf(dir, "/proc/%lu/task/%lu/fd%n", &pid, &tid, &end) == 2 && end > 0 &&
                 dir[end] == '\0';
    }
    if (!fd_dir) {
        return false;
    }
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    char* name_end = nullptr;
    long fd = std::strtol(name, &name_end, 10);
    if (pid == static_cast<unsigned long>(getpid()) && name_end != name && *name_end == '\0' &&
        fd >= 0 && fd <= INT_MAX) {
        *own_fd = static_cast<int>(fd);
    }
    return true;
}

enum class output_kind { replace, direct };

// Follows the links at `path` to the file they end at, whose name goes to
// `target` (PATH_MAX bytes). A regular file or a missing one is replaced;
// anything else, and any open descriptor on the way, is written directly.
int resolve_output(const char* path, char* target, output_kind* kind, int* own_fd) {
    *own_fd = -1;
    if (std::snprintf(target, PATH_MAX, "%s", path) >= PATH_MAX) {
        return AVERROR(ENAMETOOLONG);
    }
    // The kernel's own limit of links in a row.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (lstat(target, &st) != 0) {
            if (errno != ENOENT) {
                return AVERROR(errno);
            }
            *kind = output_kind::replace;
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            *kind = S_ISREG(st.st_mode) ? output_kind::replace : output_kind::direct;
            return 0;
        }
        if (names_descriptor(target, own_fd)) {
            *kind = output_kind::direct;
            return 0;
        }
        char link[PATH_MAX];
        ssize_t n = readlink(target, link, sizeof link - 1);
        if (n < 0) {
            return AVERROR(errno);
        }
        link[n] = '\0';
        char next[PATH_MAX];
        directory_of(target, next);
        int wrote = link[0] == '/' ? std::snprintf(next, sizeof next, "%s", link)
                                   : std::snprintf(next + std::strlen(next),
                                                   sizeof next - std::strlen(next), "/%s", link);
        if (wrote < 0 || std::strlen(next) + 1 >= sizeof next) {
            return AVERROR(ENAMETOOLONG);
        }
        std::memcpy(target, next, std::strlen(next) + 1);
    }
    return AVERROR(ELOOP);
}

std::atomic<unsigned> g_temp_serial{0};

} // namespace

int output_file::open(const char* out_path, const std::atomic<int32_t>* cancel) {
    discard();
    sink_ = sink{};
    sink_.cancel = cancel;
    size_ = 0;
    output_kind kind = output_kind::replace;
    int own_fd = -1;
    if (int rc = resolve_output(out_path, final_path_, &kind, &own_fd); rc < 0) {
        final_path_[0] = '\0';
        return rc;
    }
    direct_ = kind == output_kind::direct;
    int rc = 0;
    if (!direct_) {
        rc = open_replacement();
    } else if (own_fd >= 0) {
        // Our own descriptor is written as it stands, at its offset and in
        // its mode, as writing to it would: opening /proc's link again
        // would start a file at its first byte.
        sink_.fd = fcntl(own_fd, F_DUPFD_CLOEXEC, 0);
        rc = sink_.fd < 0 ? AVERROR(errno) : 0;
    } else {
        rc = open_direct(final_path_, cancel);
    }
    if (rc < 0) {
        discard();
        return rc;
    }
    struct stat st;
    sink_.waits = fstat(sink_.fd, &st) == 0 && !S_ISREG(st.st_mode);
    io_ = new_io_context(&sink_, nullptr, write_sink, direct_ ? nullptr : seek_sink);
    if (!io_) {
        discard();
        return AVERROR(ENOMEM);
    }
    return 0;
}

// Opens a device, a FIFO or a socket's peer for writing. A FIFO without a
// reader refuses a non-blocking open; waiting for one in short steps keeps
// the wait cancellable.
int output_file::open_direct(const char* path, const std::atomic<int32_t>* cancel) {
    for (;;) {
        sink_.fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (sink_.fd >= 0) {
            return 0;
        }
        int err = errno;
        struct stat st;
        bool fifo = err == ENXIO && stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
        if (err != EINTR && !fifo) {
            return AVERROR(err);
        }
        if (cancel && cancel->load(std::memory_order_relaxed) != 0) {
            return AVERROR_EXIT;
        }
        if (fifo) {
            usleep(20000);
        }
    }
}

// An unnamed file in the target's directory, or a hidden named one where the
// file system cannot make unnamed files.
int output_file::open_replacement() {
    char dir[PATH_MAX];
    directory_of(final_path_, dir);
    sink_.fd = ::open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (sink_.fd >= 0) {
        unnamed_ = true;
        return 0;
    }
    // Kernels and file systems without O_TMPFILE answer with one of these.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return AVERROR(errno);
    }
    unnamed_ = false;
    for (int attempt = 0; attempt < 100 && sink_.fd < 0; ++attempt) {
        temp_path_for(final_path_, temp_path_, sizeof temp_path_, g_temp_serial.fetch_add(1));
        sink_.fd = ::open(temp_path_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (sink_.fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (sink_.fd < 0) {
        int err = errno;
        temp_path_[0] = '\0';
        return AVERROR(err);
    }
    return 0;
}

// Flushes and frees the I/O context; false if any write failed.
bool output_file::close_io() {
    bool ok = true;
    if (io_) {
        avio_flush(io_);
        ok = io_->error == 0;
        free_io_context(&io_);
    }
    return ok;
}

// Gives the finished file the target's name. link() never replaces a
// name, so an existing target is replaced by renaming a second, hidden
// name onto it.
bool output_file::put_in_place() {
    if (!unnamed_) {
        return std::rename(temp_path_, final_path_) == 0;
    }
    char fd_link[64];
    std::snprintf(fd_link, sizeof fd_link, "/proc/self/fd/%d", sink_.fd);
    if (linkat(AT_FDCWD, fd_link, AT_FDCWD, final_path_, AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_path_for(final_path_, temp_path_, sizeof temp_path_, g_temp_serial.fetch_add(1));
        if (linkat(AT_FDCWD, fd_link, AT_FDCWD, temp_path_, AT_SYMLINK_FOLLOW) == 0) {
            return std::rename(temp_path_, final_path_) == 0;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    temp_path_[0] = '\0';
    return false;
}

bool output_file::commit() {
    bool ok = close_io();
    if (ok && direct_) {
        size_ = sink_.written;
    } else if (ok) {
        struct stat st;
        ok = fstat(sink_.fd, &st) == 0;
        size_ = ok ? static_cast<int64_t>(st.st_size) : 0;
    }
    // An unnamed file needs its descriptor to be linked, and once linked it
    // is in place; a named one is closed first, so that a failing close (a
    // full NFS disk) fails the job.
    if (ok && !direct_ && unnamed_) {
        ok = put_in_place();
    }
    bool closed = close_fd_checked(&sink_.fd);
    if (!unnamed_) {
        ok = closed && ok;
    }
    if (ok && !direct_ && !unnamed_) {
        ok = put_in_place();
    }
    if (ok) {
        temp_path_[0] = '\0';
    } else {
        size_ = 0;
        discard();
    }
    return ok;
}

void output_file::discard() {
    close_io();
    close_fd(&sink_.fd);
    if (!direct_ && temp_path_[0] != '\0') {
        ::unlink(temp_path_);
    }
    temp_path_[0] = '\0';
    unnamed_ = false;
}

} // namespace vorlo
