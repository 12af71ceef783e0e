// vorlo-gif run as a user runs it: a real process, its exit status, what it
// prints, and the GIF it leaves, read back with libavformat.
#include "media_check.h"
#include "vorlo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. `child` passes the block on as it is, while
// run_in_terminal() spawns with an edited copy of it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using clock_type = std::chrono::steady_clock;
using strings = std::vector<std::string>;

constexpr int exit_done = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr int exit_refused = 3;
// 128 plus the signal's number, as a shell reports it: SIGINT is 2, so 130. SIGTERM shares this
// status in the tests below instead of having its own.
constexpr int exit_cancelled = 130;
constexpr int exit_hangup = 129;
// SIGPIPE is 13, so 128 + 13 = 141; SIGHUP above is 1, so 129.
constexpr int exit_broken_pipe = 141;

// Only joins the two, so `name` may hold a path of its own: "missing/a.gif" names a file in a
// directory that is not there, which the failure cases rely on.
std::string in_dir(const scratch_dir& dir, const std::string& name) {
    return dir.path() + "/" + name;
}

struct finished {
    int exit_code = -1; // -1 when killed by a signal
    std::string out;
    std::string err;
    std::chrono::milliseconds took{0};
};

// A running vorlo-gif with its stdout and stderr read through pipes, or its
// stderr on a terminal when given a pseudo-terminal's slave side.
class child {
  public:
    // Standard input is /dev/null unless `in_fd` is given.
    explicit child(const strings& args, int err_terminal = -1, int in_fd = -1) {
        int out_pipe[2];
        int err_pipe[2] = {-1, -1};
        check(pipe2(out_pipe, O_CLOEXEC));
        if (err_terminal < 0) {
            check(pipe2(err_pipe, O_CLOEXEC));
        }
        int err_write = err_terminal < 0 ? err_pipe[1] : err_terminal;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (in_fd < 0) {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
        }
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_write, 2);
        // The test runner may have left these signals ignored or blocked.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGHUP);
        sigaddset(&defaults, SIGPIPE);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

        std::vector<char*> argv;
        std::string program = VORLO_GIF_PATH;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (auto& a : copies) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(out_pipe[1]);
        if (err_pipe[1] >= 0) {
            close(err_pipe[1]);
        }
        if (rc != 0) {
            throw std::runtime_error("posix_spawn failed");
        }
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
        started_ = clock_type::now();
    }

    // Matters when a failed ASSERT leaves the test early: the process is killed and reaped so that
    // none outlives its test. After finish() pid_ is -1 and this step is skipped, as the number
    // may by then belong to another process.
    ~child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // err_fd_ may be the terminal master handed to add_terminal(); the object closes that one
        // too, here or as soon as drain() sees its end.
        close_fd(out_fd_);
        close_fd(err_fd_);
    }
    // A copy would hold the same pid and descriptors, and both destructors would kill and close
    // them.
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    // With a terminal, the test owns the master side and reads it itself.
    void add_terminal(int master_fd) { err_fd_ = master_fd; }

    // Reads output until `ready(err)` holds, both streams close, or the
    // limit passes. Returns whether `ready` held.
    bool read_until(const std::function<bool(const std::string&)>& ready,
                    std::chrono::seconds limit) {
        // The deadline is looked at between polls of 100 ms, so the wait can run over by about
        // that much. Only stderr is given to `ready`, but stdout is read as well, because a child
        // blocked on a full pipe would make no more progress.
        auto deadline = clock_type::now() + limit;
        while (!ready(err_)) {
            // With both streams closed no more text can come, so waiting longer could not make
            // `ready` hold. The loop condition has already tested the last bytes read by then.
            if ((out_fd_ < 0 && err_fd_ < 0) || clock_type::now() > deadline) {
                return false;
            }
            read_some(100);
        }
        return true;
    }

    // For use before finish(), which reaps the process and sets pid_ to -1; kill() takes -1 as
    // every process it may signal.
    void send(int signal_number) { kill(pid_, signal_number); }

    // Collects the rest of the output, then the exit status. It reads first and reaps second:
    // waiting for the exit while nobody empties the pipes could block both sides once a pipe is
    // full.
    finished finish(std::chrono::seconds limit = std::chrono::seconds(300)) {
        // This condition does not hold for any text, so the call returns when both streams have
        // closed or the limit has passed. The descriptors tell the two apart just below.
        read_until([](const std::string&) { return false; }, limit);
        finished f;
        if (out_fd_ >= 0 || err_fd_ >= 0) {
            ADD_FAILURE() << "vorlo-gif still running after " << limit.count() << " s";
            // The kill makes sure that the waitpid below returns. The test has already been marked
            // failed, and the result then carries exit code -1.
            kill(pid_, SIGKILL);
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        f.took =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started_);
        f.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        f.out = out_;
        f.err = err_;
        return f;
    }

  private:
    static void check(int rc) {
        if (rc != 0) {
            throw std::runtime_error("pipe2 failed");
        }
    }
    // Takes the descriptor by reference and leaves -1 behind, so closing twice does nothing and
    // poll() skips the entry from then on.
    static void close_fd(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }

    // One round over both streams. poll() ignores an entry whose descriptor is negative and clears
    // its revents, so a stream that has closed needs no special case while the other goes on.
    void read_some(int timeout_ms) {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        // A timeout and an interrupted poll both return without data; read_until() then checks its
        // condition and deadline and comes back.
        if (poll(fds, 2, timeout_ms) <= 0) {
            return;
        }
        drain(fds[0], out_fd_, out_);
        drain(fds[1], err_fd_, err_);
    }

    // A terminal's master side reports EIO once the child has closed it.
    static void drain(const pollfd& p, int& fd, std::string& into) {
        // POLLHUP counts as readable: once the last writer has closed an empty pipe it may come
        // without POLLIN, and the read has to happen to return 0 and close the stream.
        if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) {
            return;
        }
        char buffer[4096];
        // One read a round, of at most 4096 bytes. What is left stays readable, so the next poll
        // returns at once for it.
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // End of file and errors such as a terminal's EIO end the stream; an interrupted read
            // leaves it open for the next round.
            close_fd(fd);
        }
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    clock_type::time_point started_;
};

finished run(const strings& args) {
    // The temporary lives to the end of this statement, by which time finish() has reaped the
    // process and the destructor has nothing left to kill.
    return child(args).finish();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    // Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
    // "aaa". The parts counted in these tests, such as "\n" and "\r[", cannot overlap themselves.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

std::string joined(const strings& names) {
    std::string all;
    for (const auto& n : names) {
        all += (all.empty() ? "" : " ") + n;
    }
    return all;
}

std::string describe(const finished& f) {
    return "exit " + std::to_string(f.exit_code) + "\nstdout: " + f.out + "\nstderr: " + f.err;
}

json only_json_line(const std::string& out) {
    // An EXPECT, as an ASSERT returns without a value and cannot be used in a function that
    // returns one.
    EXPECT_EQ(count_of(out, "\n"), 1) << out;
    // With exceptions off, text that is not JSON gives a discarded value instead of a throw.
    // Callers check is_object() first, which is false for it, and print the text they got.
    return json::parse(out, nullptr, false);
}

TEST(CliInfo, VersionNamesTheProgramAndTheLibrary) {
    for (const char* flag : {"--version", "-V"}) {
        finished f = run({flag});
        EXPECT_EQ(f.exit_code, exit_done) << flag;
        // The tool's version is a literal joined in when the test is compiled, while the library's
        // is asked for at run time. Comparing the whole text also shows that nothing else is
        // printed.
        EXPECT_EQ(f.out, "vorlo-gif " VORLO_GIF_VERSION "\nlibvorlo " +
                             std::string(vorlo_version()) + "\n")
            << flag;
        EXPECT_EQ(f.err, "") << flag;
    }
}

TEST(CliInfo, HelpDocumentsEveryOptionAndExitStatus) {
    for (const char* flag : {"--help", "-h"}) {
        // Help wins over the unknown option after it, which would otherwise exit with 2.
        finished f = run({flag, "--bogus-after-help"});
        ASSERT_EQ(f.exit_code, exit_done) << flag << describe(f);
        // Statuses of one digit carry a space on each side so that they match as words: " 3 " is
        // not found in "30" or "130".
        for (const char* part : {"--start",
                                 "--end",
                                 "--duration",
                                 "--width",
                                 "--fps",
                                 "--json",
                                 "--quiet",
                                 "--progress",
                                 "--version",
                                 "probe INPUT",
                                 "5000ms",
                                 "01:02.5",
                                 " 130 ",
                                 " 3 ",
                                 "cannot start a thread",
                                 "no video stream",
                                 "busy",
                                 "path too long",
                                 "no duration",
                                 "129",
                                 "SIGHUP",
                                 "141",
                                 "SIGPIPE",
                                 "/dev/stdout",
                                 "-y, --overwrite",
                                 "-n, --no-overwrite",
                                 "-v, --verbose",
                                 " 4 ",
                                 "OUTPUT \"-\"",
                                 "-s, --start",
                                 "-t, --duration",
                                 "-w, --width",
                                 "-r, --fps",
                                 "-q, --quiet"}) {
            EXPECT_TRUE(contains(f.out, part)) << flag << " lacks " << part;
        }
        // One example per option.
        EXPECT_GE(count_of(f.out, "e.g."), 8) << f.out;
    }
}

TEST(CliUsage, MistakesExitTwoNamingTheProblem) {
    scratch_dir dir;
    std::string in = fixture("pattern.mkv");
    std::string out = in_dir(dir, "out.gif");
    const struct {
        strings args;
        const char* message;
    } cases[] = {
        {{}, "expected INPUT and OUTPUT"},
        {{in}, "expected INPUT and OUTPUT"},
        {{in, out, "extra"}, "too many arguments"},
        {{in, out, "--bogus"}, "unknown option '--bogus'"},
        {{in, out, "-x"}, "unknown option '-x'"},
        {{in, out, "--start"}, "--start needs a value"},
        {{in, out, "--json=yes"}, "--json takes no value"},
        {{in, out, "--verbose=1"}, "--verbose takes no value"},
        {{in, out, "-s"}, "-s needs a value"},
        {{in, out, "-ss"}, "-ss needs a value"},
        {{in, out, "-to", "x"}, "invalid time for -to: 'x'"},
        {{in, out, "-ss", "5", "-to", "2"}, "-to must be after -ss"},
        {{in, out, "-to", "3", "-t", "2"}, "-to and --duration cannot be used together"},
        {{"probe", in, "-ss", "1"}, "-ss applies to conversions"},
        {{in, out, "-w", "wide"}, "invalid value for --width: 'wide'"},
        {{in, out, "-y", "-n"}, "cannot be used together"},
        {{in, out, "--no-overwrite", "--overwrite"}, "cannot be used together"},
        {{in, out, "--start", "abc"}, "'abc'"},
        {{in, out, "--start", "5m"}, "'5m'"},
        {{in, out, "--start", "1.5ms"}, "'1.5ms'"},
        {{in, out, "--duration", "5S"}, "invalid time for --duration: '5S'"},
        {{in, out, "--end", "1:2:3:4"}, "'1:2:3:4'"},
        {{in, out, "--start", "-1"}, "'-1'"},
        {{in, out, "--duration="}, "invalid time for --duration: ''"},
        {{in, out, "--end", "3", "--duration", "2"},
         "--end and --duration cannot be used together"},
        {{in, out, "--duration", "2", "--end", "3"},
         "--end and --duration cannot be used together"},
        {{in, out, "--start", "5", "--end", "2"}, "must be after --start"},
        {{in, out, "--start", "2", "--end", "2"}, "must be after --start"},
        {{in, out, "--duration", "0ms"}, "--duration must be more than 0"},
        {{in, out, "--width", "-5"}, "'-5'"},
        {{in, out, "--width", "abc"}, "'abc'"},
        {{in, out, "--width", "12px"}, "'12px'"},
        {{in, out, "--fps", "1.5"}, "'1.5'"},
        {{in, out, "--fps", ""}, "invalid value for --fps: ''"},
        {{in, out, "--fps", "99999999999"}, "'99999999999'"},
        {{"probe"}, "probe takes exactly one INPUT"},
        {{"probe", in, out}, "probe takes exactly one INPUT"},
        {{"probe", in, "--width", "100"}, "--width applies to conversions"},
    };
    for (const auto& c : cases) {
        finished f = run(c.args);
        std::string name = c.args.empty() ? "(no arguments)" : c.args.back();
        EXPECT_EQ(f.exit_code, exit_usage) << name << "\n" << describe(f);
        EXPECT_TRUE(contains(f.err, c.message)) << name << ": wanted " << c.message << "\n"
                                                << f.err;
        EXPECT_TRUE(contains(f.err, "--help")) << name;
        EXPECT_EQ(f.out, "") << name;
    }
    EXPECT_TRUE(list_dir(dir.path()).empty()) << joined(list_dir(dir.path()));
}

TEST(CliConvert, WritesTheGifAndSummarisesIt) {
    scratch_dir dir;
    std::string out = in_dir(dir, "clip.gif");
    finished f = run({fixture("pattern.mkv"), out, "--start", "1", "--duration", "2", "--width",
                      "160", "--fps", "10"});
    ASSERT_EQ(f.exit_code, exit_done) << describe(f);
    gif_info gif = read_gif(out);
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.width, 160);
    // 2 s at 10 fps make 20 frames; one more or less is allowed for rounding at the segment's
    // ends.
    EXPECT_NEAR(static_cast<double>(gif.frames), 20.0, 1.0);
    // The GIF must be the only entry, so a temporary file left beside it would fail here.
    EXPECT_EQ(list_dir(dir.path()), strings{"clip.gif"});

    // Not a terminal and no --progress: nothing on stderr.
    EXPECT_EQ(f.err, "");
    // Rebuilds the size as the summary should print it, from the file itself: a GIF of 2560 bytes
    // gives "2.5 KiB".
    char size[32];
    std::snprintf(size, sizeof size, "%.1f KiB", static_cast<double>(gif.file_size) / 1024.0);
    for (const std::string& part :
         {out, std::string(size), std::to_string(gif.width) + "x" + std::to_string(gif.height),
          std::to_string(gif.frames) + " frames", std::string("made in ")}) {
        EXPECT_TRUE(contains(f.out, part)) << "summary lacks " << part << ": " << f.out;
    }
}

// Each time form reaches the library as the segment it names, which the
// result report gives back as duration_ms.
TEST(CliConvert, TimeFormatsAndDefaultsReachTheLibrary) {
    const struct {
        strings args;
        int64_t duration_ms;
        int width, fps;
    } cases[] = {
        {{"--duration", "1.25", "--width", "64", "--fps", "5"}, 1250, 64, 5},
        {{"--duration", "1250ms", "--width", "64", "--fps", "5"}, 1250, 64, 5},
        {{"--start", "0:01", "--end", "0:02.5", "--width", "64", "--fps", "5"}, 1500, 64, 5},
        {{"--start=0:00:00.5", "--end=0:00:02", "--width=64", "--fps=5"}, 1500, 64, 5},
        {{"--start", "2000ms", "--duration", "0.75", "--width", "64", "--fps", "5"}, 750, 64, 5},
        // FFmpeg's units.
        {{"--start", "1s", "--duration", "1.5s", "--width", "64", "--fps", "5"}, 1500, 64, 5},
        {{"--start", "500ms", "--end", "1250000us", "--width", "64", "--fps", "5"}, 750, 64, 5},
        // The short forms.
        {{"-s", "1", "-t", "0.5", "-w", "64", "-r", "5"}, 500, 64, 5},
        {{"-s", "0.5", "-e", "2", "-w", "64", "-r", "5"}, 1500, 64, 5},
        // FFmpeg's spellings of the start and the end, among short options.
        {{"-ss", "1", "-to", "2.5", "-w", "64", "-r", "5"}, 1500, 64, 5},
        {{"-w", "64", "-ss", "0:00.5", "-t", "1", "-r", "5"}, 1000, 64, 5},
        {{"--end", "1"}, 1000, VORLO_DEFAULT_WIDTH, VORLO_DEFAULT_FPS},
        {{"--end", "1", "--width", "0", "--fps", "0"},
         1000,
         VORLO_DEFAULT_WIDTH,
         VORLO_DEFAULT_FPS},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        std::string out = in_dir(dir, "a.gif");
        strings args = {fixture("pattern.mkv"), out, "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        finished f = run(args);
        std::string name = joined(c.args);
        ASSERT_EQ(f.exit_code, exit_done) << name << "\n" << describe(f);
        json r = only_json_line(f.out);
        ASSERT_TRUE(r.is_object()) << f.out;
        EXPECT_EQ(r["ok"], true) << name;
        EXPECT_EQ(r["duration_ms"], c.duration_ms) << name;
        EXPECT_EQ(r["width"], c.width) << name;
        EXPECT_EQ(r["fps"], c.fps) << name;
        gif_info gif = read_gif(out);
        ASSERT_TRUE(gif.ok) << name << ": " << gif.error;
        EXPECT_EQ(r["frames"], gif.frames) << name;
        EXPECT_EQ(r["out_size_bytes"], gif.file_size) << name;
        EXPECT_EQ(f.err, "") << name;
    }
}

TEST(CliExit, FailedJobsExitOneWithTheLibrarysPhrase) {
    scratch_dir dir;
    // The target is relative, so it resolves inside the scratch directory, where "missing" does
    // not exist: the link itself is there but nothing can be created through it.
    ASSERT_EQ(symlink("missing/a.gif", in_dir(dir, "link.gif").c_str()), 0);
    const struct {
        const char* name;
        strings args;
        std::string why; // the system's reason the tool adds, if any
    } cases[] = {
        {"output directory missing",
         {fixture("pattern.mkv"), in_dir(dir, "missing/a.gif"), "--end", "1"},
         " (No such file or directory)"},
        {"link into a missing directory",
         {fixture("pattern.mkv"), in_dir(dir, "link.gif"), "--end", "1"},
         " (No such file or directory)"},
        {"output is a directory",
         {fixture("pattern.mkv"), dir.path(), "--end", "1"},
         " (Is a directory)"},
        {"segment after the last video frame",
         {fixture("long_audio.mkv"), in_dir(dir, "a.gif"), "--start", "3", "--end", "5"},
         ""},
    };
    for (const auto& c : cases) {
        strings args = c.args;
        args.push_back("--json");
        finished f = run(args);
        EXPECT_EQ(f.exit_code, exit_failed) << c.name << "\n" << describe(f);
        json r = only_json_line(f.out);
        ASSERT_TRUE(r.is_object() && r["error"].is_string()) << c.name << ": " << f.out;
        EXPECT_EQ(r["ok"], false) << c.name;
        std::string phrase = r["error"];
        EXPECT_FALSE(phrase.empty()) << c.name;
        // Compares all of stderr, so it has to be this one line with the same phrase as the JSON
        // on stdout. The system's reason is added only for the cases where opening the output
        // failed.
        EXPECT_EQ(f.err, "vorlo-gif: conversion failed: " + phrase + c.why + "\n") << c.name;
    }
    // The link made above is all that may remain: the directory it points into was not created,
    // and the job that found no frames in its segment left no empty GIF.
    EXPECT_EQ(list_dir(dir.path()), strings{"link.gif"});
}

TEST(CliExit, RefusedJobsExitThreeSayingWhy) {
    scratch_dir dir;
    std::string copy = in_dir(dir, "input.mkv");
    fs::copy_file(fixture("pattern.mkv"), copy);
    auto before = fs::file_size(copy);
    std::string fifo = in_dir(dir, "in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string long_out = in_dir(dir, std::string(255, 'x')) + "/";
    while (long_out.size() <= VORLO_MAX_PATH_BYTES) {
        long_out += "y";
    }
    const struct {
        const char* name;
        std::string in, out;
        strings extra;
        const char* reason;
        int code;
    } cases[] = {
        {"missing input",
         in_dir(dir, "absent.mkv"),
         in_dir(dir, "a.gif"),
         {},
         "cannot open input: No such file or directory",
         VORLO_START_NO_INPUT},
        // Said before anything about the output: no question, no status 4.
        {"missing input, existing output",
         in_dir(dir, "absent.mkv"),
         copy,
         {},
         "cannot open input: No such file or directory",
         VORLO_START_NO_INPUT},
        {"input is a directory",
         dir.path(),
         in_dir(dir, "a.gif"),
         {},
         "cannot open input: Is a directory",
         VORLO_START_NO_INPUT},
        {"not media",
         fixture("not_media.txt"),
         in_dir(dir, "a.gif"),
         {},
         "cannot open input: not media",
         VORLO_START_NO_INPUT},
        {"input is a FIFO",
         fifo,
         in_dir(dir, "a.gif"),
         {},
         "not a regular file",
         VORLO_START_NO_INPUT},
        {"audio only",
         fixture("audio_only.m4a"),
         in_dir(dir, "a.gif"),
         {},
         "no video stream",
         VORLO_START_NO_VIDEO},
        {"start past the end",
         copy,
         in_dir(dir, "a.gif"),
         {"--start", "10:00"},
         "--start is at or past the end",
         VORLO_START_BAD_ARGS},
        {"output is the input",
         copy,
         copy,
         {"--end", "1"},
         "OUTPUT is the same file as INPUT",
         VORLO_START_BAD_ARGS},
        {"output path too long",
         copy,
         long_out,
         {},
         "path too long: OUTPUT is 1199 bytes",
         VORLO_START_BAD_ARGS},
        {"empty input path",
         "",
         in_dir(dir, "a.gif"),
         {},
         "the INPUT path is empty",
         VORLO_START_BAD_ARGS},
        {"empty output path", copy, "", {}, "the OUTPUT path is empty", VORLO_START_BAD_ARGS},
        // 32x2048 pictures: 480 x 30720 a frame at the default width.
        {"GIF too large",
         fixture("tall.mkv"),
         in_dir(dir, "a.gif"),
         {},
         "the GIF would be too large",
         VORLO_START_BAD_ARGS},
    };
    for (const auto& c : cases) {
        for (bool as_json : {false, true}) {
            strings args = {c.in, c.out};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            if (as_json) {
                args.push_back("--json");
            }
            finished f = run(args);
            EXPECT_EQ(f.exit_code, exit_refused) << c.name << "\n" << describe(f);
            EXPECT_TRUE(contains(f.err, c.reason)) << c.name << ": " << f.err;
            EXPECT_TRUE(contains(f.err, c.in)) << c.name << ": " << f.err;
            if (!as_json) {
                EXPECT_EQ(f.out, "") << c.name;
                continue;
            }
            json r = only_json_line(f.out);
            ASSERT_TRUE(r.is_object()) << c.name << ": " << f.out;
            EXPECT_EQ(r["ok"], false) << c.name;
            EXPECT_EQ(r["code"], c.code) << c.name;
            EXPECT_TRUE(contains(r.value("error", ""), c.reason)) << c.name << ": " << f.out;
        }
    }
    EXPECT_EQ(list_dir(dir.path()), (strings{"in.fifo", "input.mkv"}));
    EXPECT_EQ(fs::file_size(copy), before);
}

std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// INPUT "-" is standard input: a pipe's bytes are kept in an unnamed file in
// $TMPDIR, which nothing names and which goes away with the program, and a
// file redirected there is read as it is. Bytes that are no media are
// refused as any such input is.
TEST(CliConvert, DashInputIsStandardInput) {
    const std::string video = file_bytes(fixture("pattern.mkv"));
    const struct {
        const char* name;
        bool piped;
        std::string bytes;
        int exit_code;
    } cases[] = {
        {"a pipe", true, video, exit_done},
        {"a redirected file", false, video, exit_done},
        {"a pipe of text", true, "not a video\n", exit_refused},
    };
    // A program that stops reading early must fail the case, not end the suite.
    struct sigaction ignore;
    struct sigaction previous;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    for (const auto& c : cases) {
        scratch_dir dir, temp;
        const std::string out = in_dir(dir, "a.gif");
        std::string source = in_dir(dir, "in.bin");
        std::ofstream(source, std::ios::binary) << c.bytes;
        int fds[2] = {-1, -1};
        if (c.piped) {
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        } else {
            fds[0] = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        }
        ASSERT_GE(fds[0], 0);
        const char* old_tmpdir = std::getenv("TMPDIR");
        std::string kept = old_tmpdir ? old_tmpdir : "";
        setenv("TMPDIR", temp.path().c_str(), 1);
        child run_it({"-", out, "--end", "1", "-w", "64", "--json"}, -1, fds[0]);
        old_tmpdir ? setenv("TMPDIR", kept.c_str(), 1) : unsetenv("TMPDIR");
        close(fds[0]);
        std::thread feed;
        if (c.piped) {
            feed = std::thread([&] {
                for (std::size_t at = 0; at < c.bytes.size();) {
                    ssize_t n = write(fds[1], c.bytes.data() + at, c.bytes.size() - at);
                    if (n <= 0) {
                        break;
                    }
                    at += static_cast<std::size_t>(n);
                }
                close(fds[1]);
            });
        }
        finished f = run_it.finish();
        if (feed.joinable()) {
            feed.join();
        }
        EXPECT_EQ(f.exit_code, c.exit_code) << c.name << "\n" << describe(f);
        EXPECT_TRUE(list_dir(temp.path()).empty())
            << c.name << ": " << joined(list_dir(temp.path()));
        json r = only_json_line(f.out);
        if (c.exit_code != exit_done) {
            EXPECT_TRUE(contains(f.err, "job refused for '-': cannot open input: not media"))
                << c.name << ": " << f.err;
            EXPECT_EQ(list_dir(dir.path()), strings{"in.bin"}) << c.name;
            continue;
        }
        EXPECT_EQ(r["duration_ms"], 1000) << c.name;
        gif_info gif = read_gif(out);
        EXPECT_TRUE(gif.ok) << c.name << ": " << gif.error;
        EXPECT_EQ(r["out_size_bytes"], gif.file_size) << c.name;
        EXPECT_EQ(f.err, "") << c.name;
    }
    sigaction(SIGPIPE, &previous, nullptr);
}

constexpr uid_t NOBODY = 65534;

// Copies what an unprivileged vorlo-gif needs into `dir`, which it can read
// wherever the build is (a checkout under /root is not): the program, the
// library, and the video. Returns the program's path.
std::string readable_program(const std::string& dir) {
    Dl_info library{};
    EXPECT_NE(dladdr(reinterpret_cast<void*>(&vorlo_version), &library), 0);
    const fs::path so = library.dli_fname ? library.dli_fname : "";
    // The program asks for the library by its soname, which the file a
    // link chain ends at carries in its name's start.
    for (const auto& entry : fs::directory_iterator(so.parent_path())) {
        const std::string name = entry.path().filename();
        if (name.rfind("libvorlo.so", 0) == 0) {
            fs::copy_file(fs::canonical(entry.path()), fs::path(dir) / name);
        }
    }
    fs::copy_file(VORLO_GIF_PATH, fs::path(dir) / "vorlo-gif");
    fs::copy_file(fixture("pattern.mkv"), fs::path(dir) / "in.mkv");
    for (const auto& entry : fs::directory_iterator(dir)) {
        chmod(entry.path().c_str(), 0755);
    }
    chmod(dir.c_str(), 0755);
    return dir + "/vorlo-gif";
}

// `vorlo-gif in.mkv - > out.gif` as a user who owns out.gif but may not
// write its directory, and the same naming /dev/stdout: the GIF arrives
// through the standard output, as every tool's output does, and nothing
// else appears.
TEST(CliConvert, StandardOutputOfAnUnprivilegedUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to act as uid 65534";
    }
    scratch_dir tools, place;
    const std::string program = readable_program(tools.path());
    ASSERT_EQ(chmod(place.path().c_str(), 0755), 0);
    const std::string out = in_dir(place, "out.gif");
    for (const char* output : {"-", "/dev/stdout"}) {
        std::ofstream(out) << "older";
        ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(err[1], 2);
            // As the user's shell runs it: its own ids, then the redirection.
            if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0 || chdir(place.path().c_str()) != 0) {
                _exit(99);
            }
            int fd = open("out.gif", O_WRONLY | O_TRUNC);
            if (fd < 0 || dup2(fd, 1) != 1) {
                _exit(98);
            }
            setenv("LD_LIBRARY_PATH", tools.path().c_str(), 1);
            const std::string in = tools.path() + "/in.mkv";
            execl(program.c_str(), "vorlo-gif", in.c_str(), output, "--end", "1", "-w", "64",
                  static_cast<char*>(nullptr));
            _exit(97);
        }
        close(err[1]);
        std::string messages;
        char buffer[4096];
        ssize_t n;
        while ((n = read(err[0], buffer, sizeof buffer)) > 0) {
            messages.append(buffer, static_cast<std::size_t>(n));
        }
        close(err[0]);
        int status = -1;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status), exit_done) << output << ": " << messages;
        gif_info gif = read_gif(out);
        EXPECT_TRUE(gif.ok) << output << ": " << gif.error;
        EXPECT_TRUE(contains(messages, "64x48")) << output << ": " << messages;
        EXPECT_EQ(list_dir(place.path()), strings{"out.gif"});
    }
}

// Named as its own standard output ("/dev/stdout", or "-" with the short
// options), the GIF goes there whole and the summary or report goes to
// stderr, so the two never mix; no file named "-" appears.
TEST(CliConvert, GifToStandardOutput) {
    struct stdout_case {
        strings args;
        const char* summary_start;
    };
    const stdout_case cases[] = {
        {{fixture("pattern.mkv"), "/dev/stdout", "--end", "1", "--width", "64"}, "/dev/stdout: "},
        {{fixture("pattern.mkv"), "-", "-t", "1", "-w", "64"}, "-: "},
    };
    // Looked at before the first run: if a file named "-" were already in the working directory,
    // the same check after each run would prove nothing about the tool.
    ASSERT_FALSE(fs::exists("-"));
    for (const stdout_case& c : cases) {
        for (bool as_json : {false, true}) {
            SCOPED_TRACE(c.args[1] + (as_json ? " with --json" : ""));
            strings args = c.args;
            if (as_json) {
                args.push_back("--json");
            }
            finished f = run(args);
            ASSERT_EQ(f.exit_code, exit_done) << describe(f);
            scratch_dir dir;
            std::string copy = in_dir(dir, "got.gif");
            // The stream is a temporary, closed at the end of this statement, so the whole copy is
            // on disk before read_gif() opens it.
            std::ofstream(copy, std::ios::binary) << f.out;
            gif_info gif = read_gif(copy);
            ASSERT_TRUE(gif.ok) << gif.error;
            EXPECT_EQ(gif.width, 64);
            if (as_json) {
                json r = only_json_line(f.err);
                ASSERT_TRUE(r.is_object()) << f.err;
                // Ties the report to what really came through stdout: one byte of summary or
                // report mixed into the GIF would make the counts differ.
                EXPECT_EQ(r["out_size_bytes"], static_cast<int64_t>(f.out.size()));
            } else {
                // Searching backwards from position 0 can match only at the very start, so this
                // tests that stderr begins with the output's name.
                EXPECT_EQ(f.err.rfind(c.summary_start, 0), 0u) << f.err;
            }
            EXPECT_FALSE(fs::exists("-"));
        }
    }
}

// Progress piped to a reader that quits (head): the next write raises
// SIGPIPE, the job is cancelled and nothing is left.
TEST(CliCancel, ProgressReaderGoingAwayLeavesNothing) {
    scratch_dir dir;
    std::string out = in_dir(dir, "big.gif");
    // The order of redirections counts: stderr is first pointed at the pipe, then stdout at
    // /dev/null. The other way round both would go to /dev/null and head would get nothing. head
    // leaves after one byte.
    std::string script = "'" + std::string(VORLO_GIF_PATH) + "' '" + fixture("slow.mkv") + "' '" +
                         out + "' --width 1920 --fps 30 --progress 2>&1 >/dev/null | head -c 1";
    // A pipeline normally ends with the status of its last command, which is 0 for head. With
    // pipefail the tool's own status comes through, and that is the one checked below.
    int status = std::system(("bash -c \"set -o pipefail; " + script + "\" >/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), exit_broken_pipe);
    // bash also reports 141 for a process that SIGPIPE killed outright, so the status alone does
    // not show that the job was cancelled in order. The empty directory does.
    EXPECT_TRUE(list_dir(dir.path()).empty()) << joined(list_dir(dir.path()));
}

// One "vorlo-gif: 62.5% encode, 12 of 120 frames, 0:01.250 elapsed, about
// 0:02 left" line.
struct progress_line {
    double percent;
    std::string phase;
    long frames;
    long expected;
};

// Searches instead of matching the whole text, so anything that is not a progress line is passed
// over; a test that wants nothing else compares the count with the number of line feeds. The
// pattern includes the final line feed, so a line that has only half arrived is not counted yet.
// The example above gives {62.5, "encode", 12, 120}.
std::vector<progress_line> progress_lines(const std::string& err) {
    static const std::regex line(R"(vorlo-gif: ([0-9]+\.[0-9])% (decode|encode), ([0-9]+) of )"
                                 R"(([0-9]+) frames, [0-9]+:[0-9]{2}\.[0-9]{3} elapsed)"
                                 R"((, about [0-9]+:[0-9]{2} left)?\n)");
    std::vector<progress_line> lines;
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
        lines.push_back({std::stod((*it)[1]), (*it)[2], std::stol((*it)[3]), std::stol((*it)[4])});
    }
    return lines;
}

std::vector<double> progress_percents(const std::string& err) {
    std::vector<double> percents;
    for (const progress_line& l : progress_lines(err)) {
        percents.push_back(l.percent);
    }
    return percents;
}

// A condition for read_until(): a first line at 0.0% is not enough, because the signal is meant to
// arrive while the job is working. No lines at all gives false.
bool advanced_past_start(const std::string& err) {
    auto percents = progress_percents(err);
    return !percents.empty() && percents.back() > 0.0;
}

TEST(CliCancel, StopSignalsCancelAndLeaveNothing) {
    const struct {
        const char* name;
        int signal_number;
        bool existing_output;
        int exit_code;
    } cases[] = {
        {"SIGINT", SIGINT, false, exit_cancelled},
        {"SIGTERM", SIGTERM, false, exit_cancelled},
        {"SIGINT over an existing file", SIGINT, true, exit_cancelled},
        {"SIGHUP", SIGHUP, false, exit_hangup},
        {"SIGPIPE", SIGPIPE, false, exit_broken_pipe},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        std::string out = in_dir(dir, "big.gif");
        if (c.existing_output) {
            std::ofstream(out) << "older";
        }
        // A large width and rate on the slow input, so that the job is still far from done when
        // the signal is sent.
        strings args = {fixture("slow.mkv"), out, "--width", "1920", "--fps", "30", "--progress"};
        if (c.existing_output) {
            // Without it an existing output would end the run with status 4, before there was
            // anything to cancel.
            args.push_back("-y");
        }
        child job(args);
        ASSERT_TRUE(job.read_until(advanced_past_start, std::chrono::seconds(60)))
            << c.name << ": no progress seen";
        job.send(c.signal_number);
        finished f = job.finish(std::chrono::seconds(30));
        // finish() gives -1 for a process that a signal killed, so a match means the tool caught
        // the signal, cleaned up and exited by itself.
        EXPECT_EQ(f.exit_code, c.exit_code) << c.name << "\n" << describe(f);
        EXPECT_TRUE(contains(f.err, "vorlo-gif: cancelled\n")) << c.name << ": " << f.err;
        if (c.existing_output) {
            EXPECT_EQ(list_dir(dir.path()), strings{"big.gif"}) << c.name;
            std::ifstream kept(out);
            std::string text((std::istreambuf_iterator<char>(kept)),
                             std::istreambuf_iterator<char>());
            // The old file keeps its content although -y allowed replacing it: a cancelled job
            // must not have touched it.
            EXPECT_EQ(text, "older") << c.name;
        } else {
            EXPECT_TRUE(list_dir(dir.path()).empty())
                << c.name << ": " << joined(list_dir(dir.path()));
        }
    }
}

// A job long enough to show several redraws: a few seconds of 720p.
strings long_job(const std::string& out) {
    // 8 s at 15 fps is 120 frames, the total the progress lines are checked against.
    return {fixture("slow.mkv"), out, "--duration", "8", "--width", "640", "--fps", "15"};
}

TEST(CliProgress, PlainLinesWhenAskedAndNotOnATerminal) {
    scratch_dir dir;
    strings args = long_job(in_dir(dir, "a.gif"));
    args.push_back("--progress");
    finished f = run(args);
    ASSERT_EQ(f.exit_code, exit_done) << describe(f);
    std::vector<double> percents = progress_percents(f.err);
    int lines = count_of(f.err, "\n");
    ASSERT_GE(lines, 1) << f.err;
    // Progress lines were picked out by pattern and line feeds counted in the raw text; equal
    // numbers mean that stderr held nothing else.
    EXPECT_EQ(static_cast<int>(percents.size()), lines) << "every line is a progress line:\n"
                                                        << f.err;
    for (std::size_t i = 1; i < percents.size(); ++i) {
        EXPECT_GE(percents[i], percents[i - 1]) << f.err;
    }
    // Going back along the line and escape sequences belong to the bar on a terminal and would
    // only litter a log.
    EXPECT_FALSE(contains(f.err, "\r")) << f.err;
    EXPECT_FALSE(contains(f.err, "\033")) << f.err;
    // The whole-job estimate: 100.0 only on the last line, which is the
    // done job's; the frames are counted against the 8 s at 15 fps.
    std::vector<progress_line> shown = progress_lines(f.err);
    ASSERT_FALSE(shown.empty()) << f.err;
    // Written as i + 1 < size() to leave out the last line, which is the finished job's and is
    // checked by itself below.
    for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
        EXPECT_LT(shown[i].percent, 100.0) << f.err;
        EXPECT_EQ(shown[i].expected, 120) << f.err;
        if (shown[i].phase == "decode") {
            // In one pass nothing is encoded until the palette is known, so the frame count stays
            // at 0 through the decode phase.
            EXPECT_EQ(shown[i].frames, 0) << f.err;
        }
    }
    EXPECT_EQ(shown.back().percent, 100.0) << f.err;
    EXPECT_EQ(shown.back().phase, "encode") << f.err;
    EXPECT_NEAR(static_cast<double>(shown.back().frames), 120.0, 1.0) << f.err;
    // A few lines a second at most, not one per poll.
    EXPECT_LE(lines, f.took.count() / 200 + 2) << lines << " lines in " << f.took.count() << " ms";
}

struct terminal_run {
    finished f;
    std::string terminal;
};

// Only stderr is on the terminal here; stdout remains a pipe, so the bar and the summary can be
// checked apart. run_in_terminal() further down puts all three streams on one.
terminal_run run_on_terminal(const strings& args) {
    // A terminal that can go back along a line, whatever the test's own
    // environment says (CI and chroots often run with TERM=dumb or none).
    setenv("TERM", "xterm", 1);
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    child c(args, slave);
    // The master reports the end only when every copy of the slave side is closed, so the parent's
    // must go, or finish() would run into its limit. It can go only after the spawn, which
    // duplicates it.
    close(slave);
    c.add_terminal(master);
    terminal_run r;
    r.f = c.finish();
    r.terminal = r.f.err;
    return r;
}

TEST(CliProgress, BarOnATerminalRedrawnAFewTimesASecond) {
    scratch_dir dir;
    terminal_run r = run_on_terminal(long_job(in_dir(dir, "a.gif")));
    ASSERT_EQ(r.f.exit_code, exit_done) << describe(r.f);
    const std::string& t = r.terminal;
    // Each drawing of the bar starts by returning to the first column and opening the bracket, so
    // this pair counts the redraws.
    int bars = count_of(t, "\r[");
    EXPECT_GE(bars, 1) << t;
    // A run this short may be over before a second redraw is due, so two bars are asked for only
    // past one second.
    if (r.f.took.count() > 1000) {
        EXPECT_GE(bars, 2) << "one bar in " << r.f.took.count() << " ms";
    }
    // At most ten redraws a second, and two to spare: 3000 ms allows 32.
    EXPECT_LE(bars, r.f.took.count() / 100 + 2) << bars << " bars in " << r.f.took.count() << " ms";
    EXPECT_TRUE(contains(t, "% ")) << t;
    EXPECT_TRUE(contains(t, "frames")) << t;
    // The bar is cleared at the end and nothing else is written on stderr.
    const std::string clear = "\r\033[K";
    // Guards the subtraction in the next line, which would wrap round for a shorter text.
    ASSERT_GE(t.size(), clear.size());
    EXPECT_EQ(t.substr(t.size() - clear.size()), clear) << t;
    EXPECT_FALSE(contains(t, "\n")) << t;
    EXPECT_TRUE(contains(r.f.out, "frames")) << "summary missing: " << r.f.out;
}

TEST(CliProgress, QuietPrintsNothingOnATerminal) {
    scratch_dir dir;
    strings args = {fixture("pattern.mkv"), in_dir(dir, "a.gif"), "--end", "2", "--quiet"};
    terminal_run r = run_on_terminal(args);
    EXPECT_EQ(r.f.exit_code, exit_done) << describe(r.f);
    // Even the sequence that clears the bar must not be sent, as no bar was drawn.
    EXPECT_EQ(r.terminal, "");
    EXPECT_EQ(r.f.out, "");
    EXPECT_TRUE(read_gif(in_dir(dir, "a.gif")).ok);
}

TEST(CliProbe, SummarisesTheContainerAndItsStreams) {
    finished f = run({"probe", fixture("pattern.mkv")});
    ASSERT_EQ(f.exit_code, exit_done) << describe(f);
    for (const char* part :
         {"format: matroska,webm", "duration: ", "stream 0: video", "320x240", " fps"}) {
        EXPECT_TRUE(contains(f.out, part)) << "lacks " << part << ":\n" << f.out;
    }
    EXPECT_EQ(f.err, "");
}

TEST(CliProbe, JsonIsTheLibrarysReport) {
    finished f = run({"probe", fixture("pattern.mkv"), "--json"});
    ASSERT_EQ(f.exit_code, exit_done) << describe(f);
    // The library is called here in the test's own process and its text compared byte for byte.
    // The tool may add the line feed and nothing else.
    EXPECT_EQ(f.out, std::string(vorlo_probe(fixture("pattern.mkv").c_str())) + "\n");
    json r = only_json_line(f.out);
    ASSERT_TRUE(r.is_object()) << f.out;
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["streams"][0]["type"], "video");
    EXPECT_EQ(r["streams"][0]["width"], 320);
}

TEST(CliProbe, UnreadableInputExitsOne) {
    for (bool as_json : {false, true}) {
        strings args = {"probe", fixture("not_media.txt")};
        if (as_json) {
            args.push_back("--json");
        }
        finished f = run(args);
        // A probe that cannot read its input exits with 1, while a conversion of the same file is
        // refused with 3.
        EXPECT_EQ(f.exit_code, exit_failed) << describe(f);
        EXPECT_TRUE(contains(f.err, "vorlo-gif: cannot probe '" + fixture("not_media.txt")))
            << f.err;
        if (as_json) {
            json r = only_json_line(f.out);
            ASSERT_TRUE(r.is_object()) << f.out;
            EXPECT_EQ(r["ok"], false);
        } else {
            EXPECT_EQ(f.out, "");
        }
    }
}

// ---------------------------------------------------------------------------
// On a whole terminal: standard input, output and error all on one
// pseudo-terminal, as in an interactive shell.

struct session {
    int exit_code = -1;
    std::string bytes; // everything the terminal received, echo included
    std::chrono::milliseconds took{0};
};

struct session_setup {
    int columns = 80;
    // An entry such as TERM=xterm has to come first because the environment may then hold the name
    // twice, and glibc's getenv() returns the first one it finds.
    strings env;        // NAME=value entries put before the inherited ones
    std::string answer; // typed once the overwrite question appears
};

// Serves twice: seeing it is the cue to type the answer, and the overwrite test looks for it to
// tell whether the question was asked. It must match the tool's text to the last space.
const char* const overwrite_question = "already exists. Overwrite? [y/N] ";

// Spawns the tool with the slave side as its descriptors 0, 1 and 2 and plays the user at the
// master side. With everything on one terminal, stdout and stderr arrive mixed in `bytes`, so
// callers can only look for parts of them.
session run_in_terminal(const strings& args, const session_setup& setup = {}) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(setup.columns);
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        throw std::runtime_error("openpty failed");
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_adddup2(&actions, slave, fd);
    }
    std::vector<std::string> env_copy = setup.env;
    for (char** e = environ; *e; ++e) {
        // COLUMNS would stand in for the window's own size.
        if (std::strncmp(*e, "COLUMNS=", 8) != 0) {
            env_copy.emplace_back(*e);
        }
    }
    // The pointers are taken once env_copy is complete: adding another entry could move the
    // strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env_copy) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = VORLO_GIF_PATH;
    std::vector<std::string> copies = args;
    std::vector<char*> argv{program.data()};
    for (auto& a : copies) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    auto started = clock_type::now();
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // As above, the parent's copy has to be closed for the master to report the end when the tool
    // exits.
    close(slave);
    if (rc != 0) {
        close(master);
        throw std::runtime_error("posix_spawn failed");
    }
    session s;
    // `bytes` keeps the question once it has arrived, so without this flag the answer would be
    // typed again after each later read.
    bool answered = false;
    auto deadline = started + std::chrono::seconds(300);
    while (clock_type::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        // Nothing to read within 100 ms, or an interrupted poll: round again, which also checks
        // the deadline.
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break; // EIO: every copy of the slave side is closed
        }
        s.bytes.append(buffer, static_cast<std::size_t>(n));
        if (!answered && contains(s.bytes, overwrite_question)) {
            // Unasked-for questions are answered with Enter, so that the
            // run ends and the test sees the question.
            std::string line = setup.answer + "\n";
            // Writing to the master is what typing is to the tool. The terminal echoes it, so the
            // answer turns up in `bytes` too.
            EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            answered = true;
        }
    }
    close(master);
    int status = 0;
    // Past the deadline the tool may still be running, and the waitpid below would block for as
    // long as it does.
    if (clock_type::now() >= deadline) {
        ADD_FAILURE() << "vorlo-gif still running on the terminal";
        kill(pid, SIGKILL);
    }
    waitpid(pid, &status, 0);
    s.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started);
    s.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return s;
}

// What a terminal of `columns` shows after these bytes, as its lines of
// text: a row that the terminal wrapped continues on the next. Knows the
// carriage return, the line feed and erasing to the end of the line, which
// is all vorlo-gif may send; anything else is kept in `unexpected`.
struct screen {
    // Starts with one empty row, because row_ indexes rows_ without a check and must point at an
    // existing row from the start.
    explicit screen(int columns) : columns_(columns), rows_(1) {}

    void feed(const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            char ch = bytes[i];
            if (ch == '\r') {
                // Goes back to the start of the same row even when that row is full, which is how
                // a bar as wide as the terminal can be redrawn in place.
                col_ = 0;
                pending_wrap_ = false;
            } else if (ch == '\n') {
                // Moves down without touching the column, as a terminal does. Text starts at the
                // left only because the terminal driver sends a carriage return before each line
                // feed.
                next_row(false);
                pending_wrap_ = false;
            } else if (ch == '\033' && bytes.compare(i, 3, "\033[K") == 0) {
                // Drops what stands from the cursor on. The cursor may be past the end of the
                // text, and the minimum keeps the row from growing in that case.
                rows_[row_].text.resize(std::min<std::size_t>(rows_[row_].text.size(), col_));
                pending_wrap_ = false;
                // Skips "[K"; the loop's own step passes the escape character.
                i += 2;
            } else if (static_cast<unsigned char>(ch) < 0x20) {
                // Of any other escape sequence only the escape character is kept here, and the
                // rest lands on the screen as text; one is enough to fail a test that expects
                // `unexpected` to be empty.
                unexpected.push_back(ch);
            } else {
                put(ch);
            }
        }
    }

    // The lines of text shown, without trailing blanks, empty ones left out.
    strings lines() const {
        strings out;
        std::string current;
        for (const row& r : rows_) {
            // A wrapped row is filled up to the full width before the next is joined on, so blanks
            // at the break are not lost. On 30 columns a summary of 70 characters takes rows of
            // 30, 30 and 10 and comes back as one line of 70.
            current += r.wrapped ? pad(r.text) : r.text;
            if (!r.wrapped) {
                while (!current.empty() && current.back() == ' ') {
                    current.pop_back();
                }
                if (!current.empty()) {
                    out.push_back(current);
                }
                current.clear();
            }
        }
        return out;
    }

    std::string unexpected;

  private:
    struct row {
        std::string text;
        bool wrapped = false; // continues on the next row
    };

    std::string pad(std::string text) const {
        text.resize(static_cast<std::size_t>(columns_), ' ');
        return text;
    }

    void next_row(bool wrapped) {
        rows_[row_].wrapped = wrapped;
        ++row_;
        // Adds a row only when the cursor goes below the last one, which keeps row_ valid for
        // every later access.
        if (row_ == rows_.size()) {
            rows_.emplace_back();
        }
    }

    // As xterm does: a character in the last column leaves the cursor there,
    // and only the next character wraps.
    void put(char ch) {
        // The wrap put off by the character before happens now. Only such a wrap marks the row as
        // continued; a line feed does not.
        if (pending_wrap_) {
            next_row(true);
            col_ = 0;
            pending_wrap_ = false;
        }
        std::string& text = rows_[row_].text;
        // Fills the gap with blanks when the cursor stands beyond the text of its row, so the
        // assignment below stays in range.
        if (text.size() <= col_) {
            text.resize(col_ + 1, ' ');
        }
        text[col_] = ch;
        // On 30 columns the 30th character lands in column 29 and sets the flag, with the cursor
        // staying put. The 31st opens the next row, while a carriage return instead clears the
        // flag and no row is used up.
        if (col_ + 1 == static_cast<std::size_t>(columns_)) {
            pending_wrap_ = true;
        } else {
            ++col_;
        }
    }

    int columns_;
    std::vector<row> rows_;
    std::size_t row_ = 0;
    std::size_t col_ = 0;
    bool pending_wrap_ = false;
};

std::string file_text(const std::string& path) {
    // A file that cannot be opened reads as empty, so the comparison with "older" fails for one
    // that was deleted as well.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An existing OUTPUT is replaced only with -y or a yes on a terminal; -n,
// a no, or no terminal to ask on keep it and exit 4.
TEST(CliOverwrite, ReplacesOnlyWhenAllowed) {
    constexpr int exit_not_replaced = 4;
    // `existing` puts an older file in place first, and `terminal` chooses between pipes and a
    // terminal that types `answer`. With `asked` false the question must not appear at all, which
    // separates a refusal by -n from a no.
    const struct {
        const char* name;
        bool existing;
        strings flags;
        bool terminal;
        const char* answer;
        int exit_code;
        bool asked;
        const char* message; // on stderr, after "vorlo-gif: "; empty: none
    } cases[] = {
        {"new file", false, {}, false, "", exit_done, false, ""},
        {"new file, -n", false, {"-n"}, false, "", exit_done, false, ""},
        {"new file on a terminal", false, {}, true, "", exit_done, false, ""},
        {"existing, no terminal to ask on",
         true,
         {},
         false,
         "",
         exit_not_replaced,
         false,
         "already exists. Exiting (-y replaces it)."},
        {"existing, -y", true, {"-y"}, false, "", exit_done, false, ""},
        {"existing, --overwrite", true, {"--overwrite"}, false, "", exit_done, false, ""},
        {"existing, -n",
         true,
         {"-n"},
         false,
         "",
         exit_not_replaced,
         false,
         "already exists. Exiting."},
        {"existing, --no-overwrite on a terminal",
         true,
         {"--no-overwrite"},
         true,
         "",
         exit_not_replaced,
         false,
         "already exists. Exiting."},
        {"existing, -y on a terminal", true, {"-y"}, true, "", exit_done, false, ""},
        {"existing, asked, yes", true, {}, true, "y", exit_done, true, ""},
        {"existing, asked, Yes", true, {}, true, "Yes", exit_done, true, ""},
        {"existing, asked, no", true, {}, true, "n", exit_not_replaced, true, "not overwriting"},
        {"existing, asked, Enter", true, {}, true, "", exit_not_replaced, true, "not overwriting"},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        std::string out = in_dir(dir, "clip.gif");
        if (c.existing) {
            std::ofstream(out) << "older";
        }
        strings args = {fixture("pattern.mkv"), out, "-t", "0.5", "-w", "64", "-r", "5"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        int exit_code = -1;
        std::string err;
        if (c.terminal) {
            session_setup setup;
            setup.answer = c.answer;
            session s = run_in_terminal(args, setup);
            exit_code = s.exit_code;
            err = s.bytes;
        } else {
            finished f = run(args);
            exit_code = f.exit_code;
            err = f.err;
            // Through pipes the summary is on stdout exactly when the job was done. On a terminal
            // it cannot be told from stderr, so that branch leaves this out.
            EXPECT_EQ(f.out.empty(), exit_code != exit_done) << c.name << ": " << f.out;
        }
        EXPECT_EQ(exit_code, c.exit_code) << c.name << "\n" << err;
        EXPECT_EQ(contains(err, "File '" + out + "' " + overwrite_question), c.asked)
            << c.name << "\n"
            << err;
        if (*c.message) {
            EXPECT_TRUE(contains(err, "vorlo-gif: ")) << c.name << "\n" << err;
            EXPECT_TRUE(contains(err, c.message)) << c.name << "\n" << err;
            EXPECT_TRUE(contains(err, "'" + out + "'")) << c.name << " names the file\n" << err;
        }
        // One entry in each case, replaced or kept: neither outcome may leave a temporary file
        // beside it.
        EXPECT_EQ(list_dir(dir.path()), strings{"clip.gif"}) << c.name;
        if (c.exit_code == exit_done) {
            EXPECT_TRUE(read_gif(out).ok) << c.name << ": not replaced by the GIF";
        } else {
            EXPECT_EQ(file_text(out), "older") << c.name;
        }
    }
}

// Whatever the terminal's width, the bar is redrawn on its one line, and
// once the job is done the screen holds the summary alone.
TEST(CliProgress, BarFitsTheTerminalAndLeavesOnlyTheSummary) {
    // At 30 columns the summary is wider than the screen and wraps. That is allowed, since lines()
    // joins the rows again, but a bar that wrapped would leave rows behind.
    for (int columns : {80, 132, 30}) {
        scratch_dir dir;
        std::string out = in_dir(dir, "a.gif");
        session_setup setup;
        setup.columns = columns;
        setup.env = {"TERM=xterm"};
        session s = run_in_terminal(long_job(out), setup);
        ASSERT_EQ(s.exit_code, exit_done) << columns << " columns\n" << s.bytes;
        int bars = count_of(s.bytes, "\r[");
        if (s.took.count() > 1000) {
            EXPECT_GE(bars, 2) << columns << " columns: one bar in " << s.took.count() << " ms";
        }
        screen shown(columns);
        // Plays the recorded bytes onto a model of the terminal, so the checks are on what a user
        // would see at the end and not on which sequences were sent.
        shown.feed(s.bytes);
        EXPECT_EQ(shown.unexpected, "") << columns << " columns";
        strings lines = shown.lines();
        // Anything left of the bar, from a redraw too long for its row or an erase that missed,
        // would show as a second line or in front of the summary.
        ASSERT_EQ(lines.size(), 1u) << columns << " columns:\n" << joined(lines);
        EXPECT_EQ(lines[0].rfind(out + ": ", 0), 0u) << lines[0];
        EXPECT_TRUE(contains(lines[0], " frames at 15 fps, made in ")) << lines[0];
    }
}

TEST(CliProgress, DumbTerminalGetsPlainLines) {
    scratch_dir dir;
    session_setup setup;
    setup.env = {"TERM=dumb"};
    session s = run_in_terminal(long_job(in_dir(dir, "a.gif")), setup);
    ASSERT_EQ(s.exit_code, exit_done) << s.bytes;
    EXPECT_FALSE(contains(s.bytes, "\033")) << s.bytes;
    // The terminal turns each line feed into a carriage return and a line
    // feed; no other carriage return may come.
    std::string text = std::regex_replace(s.bytes, std::regex("\r\n"), "\n");
    EXPECT_FALSE(contains(text, "\r")) << s.bytes;
    std::vector<progress_line> shown = progress_lines(text);
    ASSERT_FALSE(shown.empty()) << text;
    EXPECT_EQ(shown.back().percent, 100.0) << text;
    // The one extra line feed is the summary's, since stdout is on this terminal too.
    EXPECT_EQ(count_of(text, "\n"), static_cast<int>(shown.size()) + 1)
        << "progress lines and the summary only:\n"
        << text;
}

// "-" is never written onto a terminal, where a GIF is only noise.
TEST(CliConvert, DashRefusesATerminal) {
    session s = run_in_terminal({fixture("pattern.mkv"), "-", "-t", "1"});
    EXPECT_EQ(s.exit_code, exit_usage) << s.bytes;
    EXPECT_TRUE(contains(s.bytes, "standard output is a terminal")) << s.bytes;
    // Every GIF of this version opens with these bytes, so their absence shows that not even the
    // header was sent.
    EXPECT_FALSE(contains(s.bytes, "GIF89a")) << s.bytes;
}

// A request beyond the library's limits is converted within them, and
// stderr says what changed; a request within them gets no warning.
TEST(CliConvert, WarnsWhenTheLibraryChangesTheRequest) {
    // The texts follow from the numbers: 5 s to 69 s is 64 s, cut to 60, which ends at 1:05.000.
    // From 10 s to the end of the 70 s input is exactly 60 s and gets no warning, and neither does
    // an end past a short input.
    const struct {
        const char* name;
        strings args;
        const char* warning; // empty: none
    } cases[] = {
        {"width above the limit",
         {fixture("pattern.mkv"), "-t", "0.2", "-r", "1", "-w", "4000"},
         "--width 4000 is outside 64..1920: the GIF is 1920 pixels wide"},
        {"width below the limit",
         {fixture("pattern.mkv"), "-t", "0.2", "-r", "1", "-w", "10"},
         "--width 10 is outside 64..1920: the GIF is 64 pixels wide"},
        {"fps above the limit",
         {fixture("pattern.mkv"), "-t", "0.2", "-w", "64", "-r", "60"},
         "--fps 60 is above 30: the GIF has 30 frames a second"},
        {"no end on a 70 s input",
         {fixture("long.mkv"), "-w", "64", "-r", "1"},
         "the segment is longer than 60 s: only 0:00.000 to 1:00.000 is converted"},
        {"an end past 60 s",
         {fixture("long.mkv"), "-s", "5", "-e", "69", "-w", "64", "-r", "1"},
         "the segment is longer than 60 s: only 0:05.000 to 1:05.000 is converted"},
        {"60 s to the end", {fixture("long.mkv"), "-s", "10", "-w", "64", "-r", "1"}, ""},
        {"an end far past a short input", {fixture("pattern.mkv"), "-e", "100", "-w", "64"}, ""},
        {"defaults", {fixture("pattern.mkv"), "-t", "0.2"}, ""},
    };
    for (const auto& c : cases) {
        for (bool quiet : {false, true}) {
            scratch_dir dir;
            strings args = c.args;
            // The table leaves the output out because its directory changes with each run; it goes
            // in at index 1, right after INPUT.
            args.insert(args.begin() + 1, in_dir(dir, "a.gif"));
            if (quiet) {
                args.push_back("-q");
            }
            finished f = run(args);
            ASSERT_EQ(f.exit_code, exit_done) << c.name << "\n" << describe(f);
            std::string wanted =
                *c.warning && !quiet ? std::string("vorlo-gif: warning: ") + c.warning + "\n" : "";
            // Compares the whole of stderr, so a second warning or a stray message fails as well.
            // With -q the request is changed just the same, but silently.
            EXPECT_EQ(f.err, wanted) << c.name << (quiet ? " with -q" : "");
        }
    }
}

// -v shows FFmpeg's own messages about the job, which it keeps otherwise.
TEST(CliConvert, VerboseShowsFfmpegsMessages) {
    for (bool verbose : {false, true}) {
        scratch_dir dir;
        strings args = {fixture("corrupt_middle.mkv"), in_dir(dir, "a.gif"), "-w", "64"};
        if (verbose) {
            args.push_back("-v");
        }
        finished f = run(args);
        EXPECT_EQ(f.exit_code, exit_done) << describe(f);
        // FFmpeg names the component a message comes from: "[h264 @ 0x...]".
        static const std::regex from_ffmpeg(R"(\[[A-Za-z0-9_,]+ @ 0x[0-9a-f]+\] )");
        // Checks both ways: the messages have to show with -v and must be absent without it. The
        // damaged input is there to make FFmpeg say something, and the conversion succeeds all the
        // same.
        EXPECT_EQ(std::regex_search(f.err, from_ffmpeg), verbose) << f.err;
        EXPECT_TRUE(contains(f.out, "frames")) << f.out;
    }
}

TEST(CliProbe, UnknownDurationIsSaidToBeUnknown) {
    for (const char* name : {"raw.h264", "piped.mkv"}) {
        finished f = run({"probe", fixture(name)});
        ASSERT_EQ(f.exit_code, exit_done) << name << "\n" << describe(f);
        EXPECT_TRUE(contains(f.out, "  duration: unknown")) << name << ":\n" << f.out;
        // An unknown length must not be printed as a length of zero.
        EXPECT_FALSE(contains(f.out, "0:00.000")) << name << ":\n" << f.out;
    }
    // The counterpart: a file that states its length gets it in both forms, 4000 ms being
    // 0:04.000.
    finished known = run({"probe", fixture("pattern.mkv")});
    EXPECT_TRUE(contains(known.out, "  duration: 0:04.000 (4000 ms)")) << known.out;
}

} // namespace
