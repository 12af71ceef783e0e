// Scratch files for the fuzzers that hand vorlo a path.
#ifndef VORLO_FUZZ_SUPPORT_H
#define VORLO_FUZZ_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fuzz_support {

// abort runs no destructors, so a scratch directory stays on disk after a failed check.
[[noreturn]] inline void die(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
}

// A directory of our own for this process, removed at exit.
class scratch_dir {
  public:
    explicit scratch_dir(const char* tag) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + ".XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated
        // copy.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            die("mkdtemp failed for " + templ);
        }
        path_ = buf.data();
    }
    // entries() has closed the directory and returned its list before the first unlink, so
    // deleting does not disturb the reading. The files must go first because rmdir removes only an
    // empty directory.
    ~scratch_dir() {
        for (const auto& name : entries()) {
            unlink((path_ + "/" + name).c_str());
        }
        rmdir(path_.c_str());
    }
    // A copy's destructor would delete the directory while the other object still used it.
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    std::string file(const char* name) const { return path_ + "/" + name; }

    // Every name in the directory but "." and "..", hidden ones included.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") {
                    names.push_back(n);
                }
            }
            closedir(d);
        }
        return names;
    }

  private:
    std::string path_;
};

inline void write_file(const std::string& path, const uint8_t* data, size_t size) {
    // O_TRUNC drops the tail of a longer earlier input at the same path; with size 0 the result is
    // an empty file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        die("cannot create " + path);
    }
    size_t done = 0;
    while (done < size) {
        // write may take fewer bytes than asked: if it takes 4 of 10, the next call starts at data
        // + 4 with 6 left.
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            die("cannot write " + path);
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

} // namespace fuzz_support

#endif
