// INPUT "-": standard input made into the regular file the library needs.

// For O_TMPFILE.
#define _GNU_SOURCE

#include "standard_input.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// A temporary file that no name leads to, in $TMPDIR or /tmp: unnamed
// where the file system makes such files, else named for a moment.
static int unnamed_temporary(void) {
    const char* dir = getenv("TMPDIR");
    dir = dir && dir[0] == '/' ? dir : "/tmp";
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    char name[4096];
    snprintf(name, sizeof name, "%s/vorlo-gif-stdin-XXXXXX", dir);
    fd = mkstemp(name);
    if (fd >= 0) {
        unlink(name);
    }
    return fd;
}

// Copies all of standard input into `fd`; false with errno set if a read
// or a write failed.
static bool copy_standard_input(int fd) {
    static char buffer[1 << 16];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t wrote = write(fd, buffer + done, (size_t)(n - done));
            if (wrote < 0 && errno != EINTR) {
                return false;
            }
            done += wrote > 0 ? wrote : 0;
        }
    }
}

// INPUT "-": standard input, which the library reads twice and so must be
// a regular file. A file redirected there is read as it is; a pipe's bytes
// are first kept in an unnamed temporary file, which goes away with us.
int take_standard_input(struct request* r) {
    static char path[64];
    struct stat st;
    if (isatty(STDIN_FILENO)) {
        fprintf(stderr, PROGRAM ": standard input is a terminal: not reading a video from it "
                                "(pipe one in, or name a file as INPUT)\n");
        return EXIT_USAGE;
    }
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        r->source = "/proc/self/fd/0";
        return EXIT_DONE;
    }
    int fd = unnamed_temporary();
    if (fd < 0 || !copy_standard_input(fd)) {
        fprintf(stderr, PROGRAM ": cannot keep standard input in a temporary file: %s\n",
                strerror(errno));
        return EXIT_JOB_FAILED;
    }
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    r->source = path;
    return EXIT_DONE;
}
