// What a job reads and writes is fixed when it starts, and a file is only
// ever replaced whole, only as far as the caller may: hosts that change
// directory, outputs named through another process's descriptor, files the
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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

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

TEST(Pinned, NamesChangedAfterStartChangeNothing) {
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

// A file that another process (or this one) holds open for appending,
// named as /proc/PID/fd/N: replaced whole by the GIF when the job is done,
// left byte for byte when it is cancelled, and never written under the
// holder, which keeps reading the old lines through its descriptor.
void held_file(bool other_process, bool cancel, const std::string& d) {
    const std::string file = d + "/log.txt";
    const std::string lines = known_lines();
    std::ofstream(file, std::ios::binary) << lines;
    int fd = open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    pid_t holder = getpid();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    if (other_process) {
        holder = fork();
        if (holder == 0) {
            close(ready[0]);
            (void)!write(ready[1], "y", 1);
            pause();
            _exit(0);
        }
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
    }
    const std::string out = "/proc/" + std::to_string(holder) + "/fd/" + std::to_string(fd);
    int32_t id = vorlo_start(fixture(cancel ? "slow.mkv" : "pattern.mkv").c_str(), out.c_str(), 0,
                             cancel ? 20000 : 2000, 320, 10);
    ASSERT_EQ(id, 0);
    if (cancel) {
        vorlo_test::wait_until(id, [](const std::string& p) {
            return p.find("\"processed_ms\":0,") == std::string::npos;
        });
        vorlo_cancel(id);
    }
    int state = vorlo_test::wait_for_end(id, 60s);
    json result = json::parse(vorlo_result(id));
    vorlo_free(id);
    if (other_process) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
    if (cancel) {
        EXPECT_EQ(state, VORLO_STATE_CANCELLED);
        EXPECT_TRUE(read_all(file) == lines) << "the held file was changed";
    } else {
        ASSERT_EQ(state, VORLO_STATE_DONE) << result.dump();
        gif_info gif = read_gif(file);
        EXPECT_TRUE(gif.ok) << gif.error;
        EXPECT_EQ(result["out_size_bytes"], gif.file_size);
    }
    // The holder's file is the old one, whole.
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(lines.size()));
    close(fd);
    EXPECT_EQ(list_dir(d), std::vector<std::string>{"log.txt"});
}

TEST(Pinned, FileHeldOpenElsewhereIsReplacedWhole) {
    const struct {
        const char* name;
        bool other_process;
        bool cancel;
    } cases[] = {
        {"this process's descriptor, done", false, false},
        {"this process's descriptor, cancelled", false, true},
        {"another process's descriptor, done", true, false},
        {"another process's descriptor, cancelled", true, true},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        run_case(c.name, 90s, [&] { held_file(c.other_process, c.cancel, dir.path()); });
    }
}

constexpr uid_t NOBODY = 65534;

// An existing output file as an unprivileged caller meets it in a
// directory it may write.
enum class existing { read_only, foreign, own_0640 };

void replace_as_nobody(existing what, const std::string& d) {
    const std::string in = d + "/in.mkv";
    copy_file(fixture("pattern.mkv"), in);
    ASSERT_EQ(chmod(d.c_str(), 0777), 0);
    const std::string out = d + "/out.gif";
    std::ofstream(out) << "older";
    mode_t mode = what == existing::read_only ? 0444 : (what == existing::foreign ? 0644 : 0640);
    uid_t owner = what == existing::foreign ? 0 : NOBODY;
    ASSERT_EQ(chown(out.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(out.c_str(), mode), 0);
    ASSERT_EQ(chmod(in.c_str(), 0644), 0);
    ASSERT_EQ(setgid(NOBODY), 0);
    ASSERT_EQ(setuid(NOBODY), 0);

    vorlo_test::job j(in, out, 0, 1000, 64, 5);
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

TEST(Pinned, OnlyWhatTheCallerCouldWriteIsReplaced) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to act as uid 65534 and to make another user's file";
    }
    const struct {
        const char* name;
        existing what;
    } cases[] = {
        {"read-only file (0444)", existing::read_only},
        {"another user's file (root's, 0644)", existing::foreign},
        {"own file of mode 0640", existing::own_0640},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        run_case(c.name, 60s, [&] { replace_as_nobody(c.what, dir.path()); });
    }
}

// As root, a replaced file keeps its mode, owner and group.
TEST(Pinned, ReplacementKeepsModeAndOwner) {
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
TEST(Pinned, WorksWithoutProc) {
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
