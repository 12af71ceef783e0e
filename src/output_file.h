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

// Where a job's GIF goes, found once when the job starts. Links at the path
// are followed to their final target. For a regular or missing target the
// target's directory is kept open and the GIF is made in it under the
// target's name, so a later chdir, a renamed parent directory or a replaced
// link cannot send it elsewhere. A path naming a process's open descriptor
// of a regular file (/proc/PID/fd/N, /dev/stdout redirected to a file) is
// that descriptor's file, which may have no name at all: it is held open
// for writing, and receives the GIF where a write through the descriptor
// would put it. Anything else (a device, a FIFO, a socket, or a descriptor
// of one of those) is written directly, through the path.
struct output_place {
    int dir_fd = -1;              // the target's directory; -1 for a direct output
    char name[NAME_MAX + 1] = {}; // the target's name in it
    int held_fd = -1;             // a descriptor's file, open for writing; else -1
};

// Finds `out_path`'s place, opening the directory into place->dir_fd or
// the descriptor's file into place->held_fd (the caller closes them).
// Returns 0, OUTPUT_NOT_WRITABLE, or another negative AVERROR code.
int find_output_place(const char* out_path, output_place* place);

// Closes what find_output_place() opened.
void close_output_place(output_place* place);

// What output_file::open() returns for an existing file that the caller
// could not open for writing (a read-only file, another user's).
constexpr int OUTPUT_NOT_WRITABLE = FFERRTAG('V', 'N', 'W', 'R');

// The file a GIF is written to. A regular or missing target is written to
// an unnamed file in its directory (a hidden named one where the file
// system cannot make unnamed files or /proc is missing), which takes the
// target's place only when commit() succeeds: until then an existing file
// stays untouched, and a process killed meanwhile leaves nothing. An
// existing file is replaced only if the caller could open it for writing,
// and its replacement keeps its mode, and its owner and group where the
// caller may set them. A direct output is written in place and never
// removed or replaced; writes to it wait only while the job is not
// cancelled. A descriptor's file is written to a private unnamed file
// first, and commit() copies the finished GIF into it: at the descriptor's
// offset, cutting off what lay beyond (as a new GIF written through it
// from there would), or at its end for a descriptor opened to append.
// Until then, and after a failed or cancelled job, it is untouched.
class output_file : single_owner {
  public:
    ~output_file() { discard(); }

    // Creates the file and an I/O context writing to it, at `place` (see
    // find_output_place; the directory descriptor stays the caller's), or
    // where `out_path` leads now when `place` is null. Returns 0,
    // AVERROR_EXIT when `cancel` was set while waiting for a FIFO's reader,
    // OUTPUT_NOT_WRITABLE, or another negative AVERROR code.
    int open(const char* out_path, const output_place* place, const std::atomic<int32_t>* cancel);
    AVIOContext* io() const { return io_; }
    // Flushes and closes, then puts the file in place; false if any write,
    // the close or the renaming failed (the partial file is removed).
    bool commit();
    // Closes and removes what was written, if anything.
    void discard();
    // Bytes of the committed GIF: measured on the open file before it is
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
    int open_named_replacement();
    int open_private(int held_fd);
    bool close_io();
    bool put_in_place();
    bool copy_to_held();

    AVIOContext* io_ = nullptr;
    sink sink_;
    bool direct_ = false;
    bool unnamed_ = false;
    int64_t size_ = 0;
    int dir_fd_ = -1;
    int held_fd_ = -1;
    char name_[NAME_MAX + 1] = {};
    char temp_name_[NAME_MAX + 1] = {};
};

} // namespace vorlo

#endif
