// What a job reads and writes is fixed when it starts, and a file is only
// ever replaced whole, only as far as the caller may: hosts that change
// directory, outputs named through a process's descriptor, files the
// caller could not write, and a system without /proc. Each case runs in a
// child process with a time bound.
#include "child_case.h"
#include "job_helpers.h"
#include "media_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using vorlo_test::run_case;

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

void copy_file(const std::string& from, const std::string& to) {
    std::ofstream(to, std::ios::binary) << read_all(from);
}

// What a host does with names once vorlo_start() has returned.
enum class after_start { chdir, rename_parent, replace_link };

// The GIF is made of the input named at the start and lands where the
// output path led at the start: in directory A, converting "v.mkv" to
// "../B/v.mkv" and then moving to B must not read B's video and replace it
// with a GIF of itself.
void names_change(after_start what, const std::string& d) {
    ASSERT_EQ(mkdir((d + "/A").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/B").c_str(), 0755), 0);
    // Visibly different videos: 320x240 in A, 320x180 in B.
    copy_file(fixture("pattern.mkv"), d + "/A/v.mkv");
    copy_file(fixture("short.mkv"), d + "/B/v.mkv");
    const std::string a_video = read_all(d + "/A/v.mkv");
    ASSERT_EQ(chdir((d + "/A").c_str()), 0);
    std::string gif;
    int32_t id = -1;
    switch (what) {
    case after_start::chdir:
        id = vorlo_start("v.mkv", "../B/v.mkv", 0, 1000, 320, 5);
        ASSERT_EQ(chdir((d + "/B").c_str()), 0);
        gif = d + "/B/v.mkv";
        break;
    case after_start::rename_parent:
        ASSERT_EQ(mkdir((d + "/B/sub").c_str(), 0755), 0);
        id = vorlo_start("v.mkv", "../B/sub/a.gif", 0, 1000, 320, 5);
        ASSERT_EQ(rename((d + "/B/sub").c_str(), (d + "/B/moved").c_str()), 0);
        ASSERT_EQ(mkdir((d + "/B/sub").c_str(), 0755), 0);
        gif = d + "/B/moved/a.gif";
        break;
    case after_start::replace_link:
        ASSERT_EQ(mkdir((d + "/B/one").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((d + "/B/two").c_str(), 0755), 0);
        ASSERT_EQ(symlink("one", (d + "/B/out").c_str()), 0);
        id = vorlo_start("v.mkv", "../B/out/a.gif", 0, 1000, 320, 5);
        ASSERT_EQ(unlink((d + "/B/out").c_str()), 0);
        ASSERT_EQ(symlink("two", (d + "/B/out").c_str()), 0);
        gif = d + "/B/one/a.gif";
        break;
    }
    ASSERT_EQ(id, 0);
    ASSERT_EQ(vorlo_test::wait_for_end(id, 30s), VORLO_STATE_DONE) << vorlo_result(id);
    vorlo_free(id);
    gif_info info = read_gif(gif);
    ASSERT_TRUE(info.ok) << gif << ": " << info.error;
    EXPECT_EQ(info.height, 240) << "the GIF is not of A's video";
    EXPECT_TRUE(read_all(d + "/A/v.mkv") == a_video) << "the input was changed";
    if (what == after_start::rename_parent) {
        EXPECT_TRUE(list_dir(d + "/B/sub").empty());
    }
    if (what == after_start::replace_link) {
        EXPECT_TRUE(list_dir(d + "/B/two").empty());
    }
}

TEST(StartFiles, NamesChangedAfterStartChangeNothing) {
    const struct {
        const char* name;
        after_start what;
    } cases[] = {
        {"chdir to the output's directory", after_start::chdir},
        {"output's parent directory renamed", after_start::rename_parent},
        {"link on the output's path replaced", after_start::replace_link},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        run_case(c.name, 60s, [&] { names_change(c.what, dir.path()); });
    }
}

// 200,000 numbered lines.
std::string known_lines() {
    std::string text;
    for (int i = 0; i < 200000; ++i) {
        text += "line " + std::to_string(i) + "\n";
    }
    return text;
}

constexpr uid_t NOBODY = 65534;

// A regular file named through a process's descriptor of it (/proc/PID/fd/N
// or /dev/stdout), as hosts hand them over.
enum class holder {
    unnamed,        // O_TMPFILE, as Python's tempfile.TemporaryFile() makes it
    unlinked,       // a temporary file already deleted
    named,          // a named temporary file with older content
    appending,      // a log this process holds open for appending
    appending_peer, // the same log, held by another process
    stdout_own,     // nobody's own file, opened as a shell's `>` does, in root's directory
    stdout_given,   // root's file, opened by root's shell and handed to nobody
};

enum class ending { done, failed, cancelled };

struct held_case {
    holder who;
    ending how;
};

bool runs_as_nobody(holder who) {
    return who == holder::stdout_own || who == holder::stdout_given;
}

bool appends(holder who) {
    return who == holder::appending || who == holder::appending_peer;
}

// What the file held before the job.
std::string content_before(holder who) {
    if (appends(who)) {
        return known_lines();
    }
    return who == holder::unnamed || who == holder::unlinked ? std::string() : "older";
}

// The file's whole content now, read through the holder's descriptor where
// it reads, else through a new one of the same file.
std::string content_of(int fd) {
    int own = fd;
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
        own = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY);
    }
    std::string text;
    char buffer[65536];
    ssize_t n;
    for (off_t at = 0; (n = pread(own, buffer, sizeof buffer, at)) > 0; at += n) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (own != fd) {
        close(own);
    }
    return text;
}

// Opens the holder's file, `before` in it, as the host would.
int open_held_file(holder who, const std::string& d, const std::string& before) {
    int fd = -1;
    switch (who) {
    case holder::unnamed:
        fd = open(d.c_str(), O_TMPFILE | O_RDWR, 0600);
        break;
    case holder::unlinked:
        fd = open((d + "/gone.gif").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        unlink((d + "/gone.gif").c_str());
        break;
    case holder::named:
    case holder::stdout_own:
    case holder::stdout_given:
        std::ofstream(d + "/out.gif", std::ios::binary) << before;
        fd = open((d + "/out.gif").c_str(), O_RDWR);
        break;
    case holder::appending:
    case holder::appending_peer:
        std::ofstream(d + "/log.txt", std::ios::binary) << before;
        fd = open((d + "/log.txt").c_str(), O_WRONLY | O_APPEND);
        break;
    }
    return fd;
}

// Makes the rest of this child nobody, holding the file in a directory it
// may not write, and returns the input it can read. (The descriptor is
// named as /dev/fd/N, the same link as /dev/stdout: the test's own
// messages go to standard output.)
std::string become_nobody(holder who, int fd, const std::string& d, const std::string& in) {
    const std::string readable = d + "/in.mkv";
    copy_file(in, readable);
    EXPECT_EQ(chmod(readable.c_str(), 0644), 0);
    EXPECT_EQ(chmod(d.c_str(), 0755), 0);
    if (who == holder::stdout_own) {
        EXPECT_EQ(fchown(fd, NOBODY, NOBODY), 0);
    }
    EXPECT_EQ(setgid(NOBODY), 0);
    EXPECT_EQ(setuid(NOBODY), 0);
    return readable;
}

// The GIF lands in the descriptor's own file, where a write through the
// descriptor would put it: from its offset (0 here) for a file opened to
// write, after what is there for one opened to append. The holder's own
// descriptor reads it. A failed or cancelled job leaves the file as it
// was, and no job leaves any other file behind.
void held_file(const held_case& c, const std::string& d) {
    const std::string before = content_before(c.who);
    int fd = open_held_file(c.who, d, before);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string in = fixture(c.how == ending::cancelled ? "slow.mkv" : "pattern.mkv");
    std::string out = "/proc/self/fd/" + std::to_string(fd);
    pid_t peer = -1;
    if (c.who == holder::appending_peer) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        peer = fork();
        if (peer == 0) {
            (void)!write(ready[1], "y", 1);
            pause();
            _exit(0);
        }
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        out = "/proc/" + std::to_string(peer) + "/fd/" + std::to_string(fd);
    }
    if (runs_as_nobody(c.who)) {
        in = become_nobody(c.who, fd, d, in);
        out = "/dev/fd/" + std::to_string(fd);
    }
    const std::vector<std::string> names = list_dir(d);
    if (c.how == ending::failed) {
        // The GIF outgrows this while it is made.
        rlimit small{20000, 20000};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    int32_t id =
        vorlo_start(in.c_str(), out.c_str(), 0, c.how == ending::cancelled ? 20000 : 2000, 320, 10);
    ASSERT_EQ(id, 0);
    if (c.how == ending::cancelled) {
        vorlo_test::wait_until(id, [](const std::string& p) {
            return p.find("\"processed_ms\":0,") == std::string::npos;
        });
        vorlo_cancel(id);
    }
    int state = vorlo_test::wait_for_end(id, 60s);
    json result = json::parse(vorlo_result(id));
    vorlo_free(id);
    if (peer > 0) {
        kill(peer, SIGKILL);
        waitpid(peer, nullptr, 0);
    }
    const std::string now = content_of(fd);
    EXPECT_EQ(list_dir(d), names) << "a file was left or removed";
    if (c.how != ending::done) {
        EXPECT_EQ(state, c.how == ending::failed ? VORLO_STATE_FAILED : VORLO_STATE_CANCELLED)
            << result.dump();
        EXPECT_TRUE(now == before) << "the held file was changed: " << now.size() << " bytes";
        return;
    }
    ASSERT_EQ(state, VORLO_STATE_DONE) << result.dump();
    const std::string kept = appends(c.who) ? before : std::string();
    ASSERT_GT(now.size(), kept.size());
    EXPECT_TRUE(now.compare(0, kept.size(), kept) == 0) << "what was there is not whole";
    const std::string gif_path = "/tmp/vorlo-held-" + std::to_string(getpid()) + ".gif";
    std::ofstream(gif_path, std::ios::binary) << now.substr(kept.size());
    gif_info gif = read_gif(gif_path);
    unlink(gif_path.c_str());
    EXPECT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(result["out_size_bytes"], static_cast<int64_t>(now.size() - kept.size()));
    if (c.who != holder::appending_peer) {
        // The shared descriptor moved past the GIF, as after writing it.
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(now.size()));
    }
    close(fd);
}

const char* holder_name(holder who) {
    switch (who) {
    case holder::unnamed:
        return "unnamed file (O_TMPFILE)";
    case holder::unlinked:
        return "deleted temporary file";
    case holder::named:
        return "named temporary file";
    case holder::appending:
        return "this process's O_APPEND descriptor";
    case holder::appending_peer:
        return "another process's O_APPEND descriptor";
    case holder::stdout_own:
        return "/dev/fd/N of nobody, its file in root's directory";
    case holder::stdout_given:
        return "/dev/fd/N of nobody, root's file";
    }
    return "";
}

TEST(StartFiles, DescriptorsFileReceivesTheGif) {
    const holder holders[] = {holder::unnamed,     holder::unlinked,       holder::named,
                              holder::appending,   holder::appending_peer, holder::stdout_own,
                              holder::stdout_given};
    const std::pair<ending, const char*> endings[] = {
        {ending::done, "done"}, {ending::failed, "failed"}, {ending::cancelled, "cancelled"}};
    for (holder who : holders) {
        if (runs_as_nobody(who) && geteuid() != 0) {
            std::printf("skipped %s: needs root, to act as uid 65534\n", holder_name(who));
            continue;
        }
        for (const auto& [end, end_name] : endings) {
            // A named copy: a lambda may capture a structured binding only
            // from C++20 on.
            const ending how = end;
            scratch_dir dir;
            run_case(std::string(holder_name(who)) + ", " + end_name, 90s, [&] {
                held_file({who, how}, dir.path());
            });
        }
    }
}

// An existing output file as an unprivileged caller meets it in a
// directory it may write.
enum class existing { read_only, read_only_descriptor, foreign, own_0640 };

void replace_as_nobody(existing what, const std::string& d) {
    const std::string in = d + "/in.mkv";
    copy_file(fixture("pattern.mkv"), in);
    ASSERT_EQ(chmod(d.c_str(), 0777), 0);
    const std::string out = d + "/out.gif";
    std::ofstream(out) << "older";
    bool read_only = what == existing::read_only || what == existing::read_only_descriptor;
    mode_t mode = read_only ? 0444 : (what == existing::foreign ? 0644 : 0640);
    uid_t owner = what == existing::foreign ? 0 : NOBODY;
    ASSERT_EQ(chown(out.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(out.c_str(), mode), 0);
    ASSERT_EQ(chmod(in.c_str(), 0644), 0);
    ASSERT_EQ(setgid(NOBODY), 0);
    ASSERT_EQ(setuid(NOBODY), 0);

    // A descriptor that only reads gives no right to write its file.
    int fd = what == existing::read_only_descriptor ? open(out.c_str(), O_RDONLY) : -1;
    vorlo_test::job j(in, fd >= 0 ? "/proc/self/fd/" + std::to_string(fd) : out, 0, 1000, 64, 5);
    ASSERT_EQ(j.id(), 0);
    int state = vorlo_test::wait_for_end(j.id(), 30s);
    json result = json::parse(vorlo_result(j.id()));
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    if (what == existing::own_0640) {
        ASSERT_EQ(state, VORLO_STATE_DONE) << result.dump();
        EXPECT_TRUE(read_gif(out).ok);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, NOBODY);
    } else {
        EXPECT_EQ(state, VORLO_STATE_FAILED);
        EXPECT_EQ(result["error"], "output not writable");
        EXPECT_EQ(read_all(out), "older");
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_uid, owner);
    }
    EXPECT_EQ(list_dir(d), (std::vector<std::string>{"in.mkv", "out.gif"}));
}

TEST(StartFiles, OnlyWhatTheCallerCouldWriteIsReplaced) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to act as uid 65534 and to make another user's file";
    }
    const struct {
        const char* name;
        existing what;
    } cases[] = {
        {"read-only file (0444)", existing::read_only},
        {"read-only file (0444) through a descriptor", existing::read_only_descriptor},
        {"another user's file (root's, 0644)", existing::foreign},
        {"own file of mode 0640", existing::own_0640},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        run_case(c.name, 60s, [&] { replace_as_nobody(c.what, dir.path()); });
    }
}

// As root, a replaced file keeps its mode, owner and group.
TEST(StartFiles, ReplacementKeepsModeAndOwner) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give the file another owner";
    }
    scratch_dir dir;
    run_case("0640 file of uid 65534", 60s, [&] {
        const std::string out = dir.path() + "/out.gif";
        std::ofstream(out) << "older";
        ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(chmod(out.c_str(), 0640), 0);
        vorlo_test::job j(fixture("pattern.mkv"), out, 0, 1000, 64, 5);
        ASSERT_EQ(j.wait(), VORLO_STATE_DONE) << vorlo_result(j.id());
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, NOBODY);
        EXPECT_EQ(st.st_gid, NOBODY);
        EXPECT_TRUE(read_gif(out).ok);
    });
}

// Without /proc an unnamed file cannot be given a name: the hidden named
// file is used from the start, and the job ends done with nothing else
// left beside the GIF.
TEST(StartFiles, WorksWithoutProc) {
    scratch_dir dir;
    const std::string in = fixture("pattern.mkv");
    // The fixtures are read before /proc goes: the helper checks them
    // through it.
    auto end = vorlo_test::in_child(60s, [&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            umount2("/proc", MNT_DETACH) != 0) {
            _exit(77);
        }
        struct stat st;
        EXPECT_NE(stat("/proc/self/fd", &st), 0) << "/proc is still there";
        const std::string out = dir.path() + "/a.gif";
        std::ofstream(out) << "older";
        vorlo_test::job j(in, out, 0, 1000, 64, 5);
        ASSERT_EQ(j.id(), 0);
        EXPECT_EQ(j.wait(), VORLO_STATE_DONE) << vorlo_result(j.id());
        EXPECT_TRUE(read_gif(out).ok);
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.gif"});
    });
    if (end.finished && end.status == 77) {
        GTEST_SKIP() << "no mount namespace without /proc can be made here";
    }
    EXPECT_TRUE(end.finished) << "the case did not end within its bound";
    EXPECT_EQ(end.status, 0);
}

} // namespace
