// The file a job writes its GIF to: an unnamed or hidden file beside the
// target that takes its place only when complete, a private file copied
// into a descriptor's file when complete, or a device, FIFO or descriptor
// written directly.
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
#include <sys/mman.h>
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

// ".<name>.<pid>-<n>.vorlo.tmp", the name part short enough that the
// result stays within a file system's 255-byte name limit.
void temp_name_for(const char* name, char* out, std::size_t cap, unsigned serial) {
    std::snprintf(out, cap, ".%.200s.%ld-%u.vorlo.tmp", name, static_cast<long>(getpid()), serial);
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

// A link in /proc's table of a process's open descriptors
// (/proc/<pid>/fd/N, also reached as /dev/fd/N, /dev/stdout or
// /proc/self/fd/N). Such a link names no file that could be replaced.
struct descriptor_link {
    int own_fd = -1;               // N when the descriptor is this process's
    char info[PATH_MAX + 16] = {}; // its /proc/.../fdinfo/N
};

// Whether the link `path` is a descriptor's, filling `*link` when it is.
bool names_descriptor(const char* path, descriptor_link* link) {
    *link = descriptor_link{};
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
    std::snprintf(link->info, sizeof link->info, "%sinfo/%s", dir, name);
    char* name_end = nullptr;
    long fd = std::strtol(name, &name_end, 10);
    if (pid == static_cast<unsigned long>(getpid()) && name_end != name && *name_end == '\0' &&
        fd >= 0 && fd <= INT_MAX) {
        link->own_fd = static_cast<int>(fd);
    }
    return true;
}

enum class output_kind { replace, held, direct };

// Follows the links at `path` to the file they end at, whose name goes to
// `target` (PATH_MAX bytes). A regular file or a missing one is replaced;
// a regular file behind a descriptor's link is held (`target` is then that
// link); anything else is written directly.
int resolve_output(const char* path, char* target, output_kind* kind, descriptor_link* fd_link) {
    *fd_link = descriptor_link{};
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
        if (names_descriptor(target, fd_link)) {
            struct stat file;
            bool regular = stat(target, &file) == 0 && S_ISREG(file.st_mode);
            *kind = regular ? output_kind::held : output_kind::direct;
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

// The offset and the append flag of a descriptor, as /proc shows them.
struct holder_state {
    off_t offset = 0;
    bool appends = false;
};

holder_state read_holder_state(const char* info_path) {
    holder_state h;
    std::FILE* f = std::fopen(info_path, "re");
    if (!f) {
        return h;
    }
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
        long long pos = 0;
        unsigned long flags = 0;
        if (std::sscanf(line, "pos: %lld", &pos) == 1) {
            h.offset = static_cast<off_t>(pos);
        } else if (std::sscanf(line, "flags: %lo", &flags) == 1) {
            h.appends = (flags & O_APPEND) != 0;
        }
    }
    std::fclose(f);
    return h;
}

// Opens the file behind a descriptor's link for writing, positioned where
// a write through that descriptor would land. Our own descriptor that
// writes is shared (its rights are the host's, whatever the file's mode
// says: a file redirected to a process that could not open it itself);
// another process's, or ours opened only for reading, is opened again
// through the link, at the holder's offset and with its append flag.
int open_held(const char* link, const descriptor_link& fd_link) {
    if (fd_link.own_fd >= 0) {
        int flags = fcntl(fd_link.own_fd, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
            int fd = fcntl(fd_link.own_fd, F_DUPFD_CLOEXEC, 0);
            return fd < 0 ? AVERROR(errno) : fd;
        }
    }
    holder_state h = read_holder_state(fd_link.info);
    int fd = ::open(link, O_WRONLY | O_CLOEXEC | O_NOCTTY | (h.appends ? O_APPEND : 0));
    if (fd < 0) {
        return errno == EACCES || errno == EPERM ? OUTPUT_NOT_WRITABLE : AVERROR(errno);
    }
    if (!h.appends && lseek(fd, h.offset, SEEK_SET) < 0) {
        int err = errno;
        close_fd(&fd);
        return AVERROR(err);
    }
    return fd;
}

// Writes all of `n` bytes, across short writes and signals.
bool write_whole(int fd, const uint8_t* buf, std::size_t n) {
    while (n > 0) {
        ssize_t wrote = ::write(fd, buf, n);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        buf += wrote;
        n -= static_cast<std::size_t>(wrote);
    }
    return true;
}

std::atomic<unsigned> g_temp_serial{0};

// Whether the unnamed file `fd` can be reached through /proc, which is how
// it is given its name: some containers and chroots have no /proc.
bool reachable_through_proc(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    struct stat by_link, by_fd;
    return stat(link, &by_link) == 0 && fstat(fd, &by_fd) == 0 && by_link.st_dev == by_fd.st_dev &&
           by_link.st_ino == by_fd.st_ino;
}

// Gives a replacement the mode, and where the caller may, the owner and
// group of the file it replaces. The owner first: changing it clears the
// set-user-ID and set-group-ID bits that the mode then sets again.
void keep_attributes(int fd, const struct stat& old) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
        (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    (void)!fchmod(fd, old.st_mode & 07777);
}

} // namespace

int find_output_place(const char* out_path, output_place* place) {
    *place = output_place{};
    char target[PATH_MAX];
    output_kind kind = output_kind::replace;
    descriptor_link fd_link;
    if (int rc = resolve_output(out_path, target, &kind, &fd_link); rc < 0) {
        return rc;
    }
    if (kind == output_kind::direct) {
        return 0;
    }
    if (kind == output_kind::held) {
        int fd = open_held(target, fd_link);
        place->held_fd = fd < 0 ? -1 : fd;
        return fd < 0 ? fd : 0;
    }
    const char* slash = std::strrchr(target, '/');
    const char* name = slash ? slash + 1 : target;
    if (std::strlen(name) > NAME_MAX) {
        return AVERROR(ENAMETOOLONG);
    }
    if (name[0] == '\0') {
        return AVERROR(EISDIR);
    }
    char dir[PATH_MAX];
    directory_of(target, dir);
    place->dir_fd = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (place->dir_fd < 0) {
        return AVERROR(errno);
    }
    std::memcpy(place->name, name, std::strlen(name) + 1);
    return 0;
}

void close_output_place(output_place* place) {
    close_fd(&place->dir_fd);
    close_fd(&place->held_fd);
}

int output_file::open(const char* out_path, const output_place* place,
                      const std::atomic<int32_t>* cancel) {
    discard();
    sink_ = sink{};
    sink_.cancel = cancel;
    size_ = 0;
    output_place found;
    if (!place) {
        if (int rc = find_output_place(out_path, &found); rc < 0) {
            return rc;
        }
        place = &found;
    }
    direct_ = place->dir_fd < 0 && place->held_fd < 0;
    int rc = 0;
    if (place->held_fd >= 0) {
        rc = open_private(place->held_fd);
    } else if (!direct_) {
        dir_fd_ = fcntl(place->dir_fd, F_DUPFD_CLOEXEC, 0);
        std::snprintf(name_, sizeof name_, "%s", place->name);
        rc = dir_fd_ < 0 ? AVERROR(errno) : open_replacement();
    } else {
        char target[PATH_MAX];
        output_kind kind = output_kind::direct;
        descriptor_link fd_link;
        rc = resolve_output(out_path, target, &kind, &fd_link);
        if (rc >= 0 && fd_link.own_fd >= 0) {
            // Our own descriptor of a pipe or device is written as it
            // stands, as writing to it would.
            sink_.fd = fcntl(fd_link.own_fd, F_DUPFD_CLOEXEC, 0);
            rc = sink_.fd < 0 ? AVERROR(errno) : 0;
        } else if (rc >= 0) {
            rc = open_direct(target, cancel);
        }
    }
    close_output_place(&found);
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

// An unnamed file in the target's directory, or a hidden named one where
// the file system cannot make unnamed files or /proc cannot name them. An
// existing target must be one the caller could open for writing: renaming
// over it needs only the directory's permission, which would let a job
// replace a read-only file or another user's. (A directory that takes no
// new file fails first, as it would for a missing target.)
int output_file::open_replacement() {
    sink_.fd = openat(dir_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (sink_.fd >= 0 && !reachable_through_proc(sink_.fd)) {
        close_fd(&sink_.fd);
        errno = EOPNOTSUPP;
    }
    int rc = 0;
    if (sink_.fd >= 0) {
        unnamed_ = true;
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        // Kernels and file systems without O_TMPFILE answer with one of
        // these.
        rc = open_named_replacement();
    } else {
        rc = AVERROR(errno);
    }
    struct stat old;
    if (rc < 0 || fstatat(dir_fd_, name_, &old, 0) != 0) {
        return rc;
    }
    if (faccessat(dir_fd_, name_, W_OK, AT_EACCESS) != 0) {
        return errno == EACCES || errno == EPERM ? OUTPUT_NOT_WRITABLE : AVERROR(errno);
    }
    keep_attributes(sink_.fd, old);
    return 0;
}

int output_file::open_named_replacement() {
    unnamed_ = false;
    for (int attempt = 0; attempt < 100 && sink_.fd < 0; ++attempt) {
        temp_name_for(name_, temp_name_, sizeof temp_name_, g_temp_serial.fetch_add(1));
        sink_.fd =
            openat(dir_fd_, temp_name_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (sink_.fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (sink_.fd < 0) {
        int err = errno;
        temp_name_[0] = '\0';
        return AVERROR(err);
    }
    return 0;
}

// The GIF for a descriptor's file is made in an unnamed file of our own:
// beside that file where its directory takes one (the same disk), else in
// /tmp, else in memory.
int output_file::open_private(int held_fd) {
    held_fd_ = fcntl(held_fd, F_DUPFD_CLOEXEC, 0);
    if (held_fd_ < 0) {
        return AVERROR(errno);
    }
    char fd_link[64];
    std::snprintf(fd_link, sizeof fd_link, "/proc/self/fd/%d", held_fd_);
    char held_path[PATH_MAX];
    ssize_t n = readlink(fd_link, held_path, sizeof held_path - 1);
    char dir[PATH_MAX] = "/tmp";
    if (n > 0 && held_path[0] == '/') {
        held_path[n] = '\0';
        directory_of(held_path, dir);
    }
    const char* places[] = {dir, "/tmp"};
    for (const char* place : places) {
        sink_.fd = ::open(place, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (sink_.fd >= 0) {
            return 0;
        }
    }
    sink_.fd = memfd_create("vorlo-gif", MFD_CLOEXEC);
    return sink_.fd < 0 ? AVERROR(errno) : 0;
}

// Copies the finished GIF to the descriptor's file. Appending leaves what
// was there whole; otherwise the file is cut at the offset first, so that
// it ends with the GIF. A copy that fails takes back what it wrote.
bool output_file::copy_to_held() {
    bool appends = (fcntl(held_fd_, F_GETFL) & O_APPEND) != 0;
    struct stat st;
    off_t start =
        appends ? (fstat(held_fd_, &st) == 0 ? st.st_size : -1) : lseek(held_fd_, 0, SEEK_CUR);
    if (start < 0 || (!appends && ftruncate(held_fd_, start) != 0)) {
        return false;
    }
    uint8_t buffer[65536];
    off_t from = 0;
    bool ok = true;
    for (;;) {
        ssize_t n = pread(sink_.fd, buffer, sizeof buffer, from);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!write_whole(held_fd_, buffer, static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
        from += n;
    }
    ok = ok && from == size_;
    if (!ok) {
        (void)!ftruncate(held_fd_, start);
    }
    return ok;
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
        return renameat(dir_fd_, temp_name_, dir_fd_, name_) == 0;
    }
    char fd_link[64];
    std::snprintf(fd_link, sizeof fd_link, "/proc/self/fd/%d", sink_.fd);
    if (linkat(AT_FDCWD, fd_link, dir_fd_, name_, AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_name_for(name_, temp_name_, sizeof temp_name_, g_temp_serial.fetch_add(1));
        if (linkat(AT_FDCWD, fd_link, dir_fd_, temp_name_, AT_SYMLINK_FOLLOW) == 0) {
            return renameat(dir_fd_, temp_name_, dir_fd_, name_) == 0;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    temp_name_[0] = '\0';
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
    if (ok && held_fd_ >= 0) {
        ok = copy_to_held();
        ok = close_fd_checked(&held_fd_) && ok;
    }
    if (ok && !direct_ && unnamed_) {
        ok = put_in_place();
    }
    bool closed = close_fd_checked(&sink_.fd);
    if (!unnamed_) {
        ok = closed && ok;
    }
    if (ok && !direct_ && !unnamed_ && dir_fd_ >= 0) {
        ok = put_in_place();
    }
    if (ok) {
        temp_name_[0] = '\0';
        close_fd(&dir_fd_);
    } else {
        size_ = 0;
        discard();
    }
    return ok;
}

void output_file::discard() {
    close_io();
    close_fd(&sink_.fd);
    if (!direct_ && temp_name_[0] != '\0' && dir_fd_ >= 0) {
        unlinkat(dir_fd_, temp_name_, 0);
    }
    temp_name_[0] = '\0';
    unnamed_ = false;
    close_fd(&dir_fd_);
    close_fd(&held_fd_);
}

} // namespace vorlo
