// Faults from outside the library: outputs that cannot be written, a disk
// that fills up, inputs that change or break while a job reads them, codecs
// without a decoder, hostile output paths. Every job must end in its
// documented state and leave nothing behind but the GIF it reported.
#include "job_helpers.h"
#include "media_check.h"
#include "robust_support.h"
#include "vorlo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using robust::child_outcome;
using robust::error_of;

constexpr auto JOB_LIMIT = std::chrono::seconds(60);
constexpr const char* PREVIOUS = "previous contents\n";
constexpr uid_t NOBODY = 65534;

// A conversion run to its end: vorlo_start's answer, the final state, and
// the result text, freed afterwards.
struct run_result {
    int start = 0;
    int state = VORLO_STATE_INVALID;
    std::string result;
    std::string error;
};

run_result convert(const std::string& in, const std::string& out, int64_t end_ms = 1000,
                   int width = 64, int fps = 5) {
    run_result r;
    r.start = vorlo_start(in.c_str(), out.c_str(), 0, end_ms, width, fps);
    if (r.start < 0) {
        return r;
    }
    r.state = robust::wait_for_end(r.start, JOB_LIMIT);
    r.result = vorlo_result(r.start);
    r.error = error_of(r.start);
    vorlo_free(r.start);
    return r;
}

// A child's run_result travels back as "start state" and the result text.
std::string to_message(const run_result& r) {
    return std::to_string(r.start) + " " + std::to_string(r.state) + "\n" + r.result;
}

run_result from_child(const child_outcome& c) {
    run_result r;
    std::size_t eol = c.message.find('\n');
    if (eol == std::string::npos ||
        std::sscanf(c.message.c_str(), "%d %d", &r.start, &r.state) != 2) {
        r.start = VORLO_START_BAD_ARGS;
        r.result = c.message;
        return r;
    }
    r.result = c.message.substr(eol + 1);
    auto doc = json::parse(r.result, nullptr, false);
    if (doc.is_object() && doc.contains("error") && doc["error"].is_string()) {
        r.error = doc["error"].get<std::string>();
    }
    return r;
}

std::string describe(const run_result& r) {
    return "start " + std::to_string(r.start) + ", state " + std::to_string(r.state) + ": " +
           r.result;
}

// Drops to user "nobody" in a forked child. As root, directory permissions
// would not stop any write.
bool become_nobody(std::string& why) {
    if (geteuid() != 0) {
        return true;
    }
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) {
        why = "cannot switch to uid 65534: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

// An input that user nobody may read: world-readable, in a world-searchable
// directory.
std::string readable_copy(const scratch_dir& dir, const char* name) {
    std::string path = dir.path() + "/" + name;
    robust::copy_file(fixture(name), path);
    chmod(dir.path().c_str(), 0755);
    chmod(path.c_str(), 0644);
    return path;
}

struct unwritable_case {
    const char* name;
    bool directory_exists;
    bool output_exists;
};

// The output directory is missing or refuses new files: the job fails
// with "cannot open output file" and an existing output stays as it was.
TEST(Faults, OutputDirectoryMissingOrNotWritable) {
    const unwritable_case cases[] = {
        {"directory missing", false, false},
        {"directory not writable", true, false},
        {"directory not writable, output exists", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::string in = readable_copy(dir, "pattern.mkv");
        std::string out_dir = dir.path() + "/out";
        std::string out = out_dir + "/a.gif";
        if (c.directory_exists) {
            ASSERT_EQ(mkdir(out_dir.c_str(), 0755), 0);
        }
        if (c.output_exists) {
            robust::write_bytes(out, PREVIOUS);
        }
        if (c.directory_exists && geteuid() != 0) {
            chmod(out_dir.c_str(), 0555);
            if (access(out_dir.c_str(), W_OK) == 0) {
                GTEST_SKIP() << "permissions do not stop this user from writing";
            }
        }
        child_outcome child = robust::run_in_child([&](std::string& message) {
            if (c.directory_exists && !become_nobody(message)) {
                return robust::CHILD_SKIP;
            }
            message = to_message(convert(in, out));
            return robust::CHILD_PASS;
        });
        if (child.code == robust::CHILD_SKIP) {
            GTEST_SKIP() << child.message;
        }
        ASSERT_EQ(child.code, robust::CHILD_PASS) << child.message;
        run_result r = from_child(child);
        ASSERT_GE(r.start, 0) << describe(r);
        EXPECT_EQ(r.state, VORLO_STATE_FAILED) << describe(r);
        EXPECT_EQ(r.error, "cannot open output file");
        if (c.directory_exists) {
            std::vector<std::string> want;
            if (c.output_exists) {
                want.push_back("a.gif");
            }
            EXPECT_EQ(list_dir(out_dir), want);
        }
        if (c.output_exists) {
            EXPECT_EQ(robust::read_bytes(out), PREVIOUS);
        }
        std::vector<std::string> top{"pattern.mkv"};
        if (c.directory_exists) {
            top.insert(top.begin(), "out");
        }
        EXPECT_EQ(list_dir(dir.path()), top);
    }
}

struct disk_case {
    const char* name;
    long limit_bytes; // < 0: this many bytes short of the whole GIF
    int want_state;
};

// The file size limit stands in for a full disk: writes past it fail with
// EFBIG (SIGXFSZ is ignored, as a server would). Whichever write fails, the
// header's, a frame's or the trailer's, the job fails, its temporary file
// goes and the existing output is untouched; a limit the GIF just fits
// under must not fail it.
TEST(Faults, DiskFillsWhileWriting) {
    scratch_dir ref_dir;
    std::string ref = ref_dir.path() + "/ref.gif";
    // Big enough that the library's 32 KiB write buffer is flushed several
    // times before the file is closed.
    auto run = [](const std::string& out) {
        return convert(fixture("pattern.mkv"), out, -1, 128, 10);
    };
    run_result full = run(ref);
    ASSERT_EQ(full.state, VORLO_STATE_DONE) << describe(full);
    long gif_bytes = static_cast<long>(robust::read_bytes(ref).size());
    ASSERT_GT(gif_bytes, 3 * 32768) << "the GIF must span several buffer flushes";

    const disk_case cases[] = {
        {"4 KiB: the first buffer flush fails", 4096, VORLO_STATE_FAILED},
        {"one byte short: only the last write fails", -1, VORLO_STATE_FAILED},
        {"exactly the GIF's size", 0, VORLO_STATE_DONE},
    };
    // A host that leaves SIGXFSZ at its default would be killed by a write
    // past the limit, unless the library keeps the signal off its threads.
    struct host_case {
        const char* name;
        void (*disposition)(int);
    };
    const host_case hosts[] = {{"host ignores SIGXFSZ", SIG_IGN},
                               {"host keeps SIGXFSZ's default", SIG_DFL}};
    for (const host_case& host : hosts)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + host.name);
            scratch_dir dir;
            std::string out = dir.path() + "/a.gif";
            robust::write_bytes(out, PREVIOUS);
            rlim_t limit =
                static_cast<rlim_t>(c.limit_bytes > 0 ? c.limit_bytes : gif_bytes + c.limit_bytes);
            child_outcome child = robust::run_in_child([&](std::string& message) {
                std::signal(SIGXFSZ, host.disposition);
                rlimit rl{limit, limit};
                if (setrlimit(RLIMIT_FSIZE, &rl) != 0) {
                    message = "setrlimit failed";
                    return robust::CHILD_FAIL;
                }
                message = to_message(run(out));
                return robust::CHILD_PASS;
            });
            ASSERT_EQ(child.code, robust::CHILD_PASS) << child.message;
            run_result r = from_child(child);
            ASSERT_GE(r.start, 0) << describe(r);
            EXPECT_EQ(r.state, c.want_state) << describe(r);
            EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.gif"});
            if (c.want_state == VORLO_STATE_FAILED) {
                EXPECT_EQ(r.error, "write failed");
                EXPECT_EQ(robust::read_bytes(out), PREVIOUS);
            } else {
                EXPECT_EQ(robust::read_bytes(out), robust::read_bytes(ref));
            }
        }
}

// A device that is always full is written in place: the job fails, and the
// device node is neither removed nor joined by a temporary file.
TEST(Faults, WritingToDevFull) {
    struct stat before;
    if (stat("/dev/full", &before) != 0) {
        GTEST_SKIP() << "no /dev/full on this system";
    }
    auto leftovers = [] {
        std::vector<std::string> names;
        for (const auto& n : list_dir("/dev")) {
            if (n.find(".vorlo.tmp") != std::string::npos) {
                names.push_back(n);
            }
        }
        return names;
    };
    run_result r = convert(fixture("pattern.mkv"), "/dev/full");
    ASSERT_GE(r.start, 0);
    EXPECT_EQ(r.state, VORLO_STATE_FAILED) << describe(r);
    EXPECT_EQ(r.error, "write failed");
    struct stat after;
    ASSERT_EQ(stat("/dev/full", &after), 0) << "/dev/full was removed";
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_TRUE(leftovers().empty());
}

enum class change { truncate_to, remove, replace_with_text };

struct input_change_case {
    const char* name;
    change what;
    double keep; // share of the bytes kept by a truncation
};

void apply_change(const input_change_case& c, const std::string& in) {
    switch (c.what) {
    case change::truncate_to: {
        struct stat st;
        ASSERT_EQ(stat(in.c_str(), &st), 0);
        ASSERT_EQ(truncate(in.c_str(), static_cast<off_t>(st.st_size * c.keep)), 0);
        break;
    }
    case change::remove:
        ASSERT_EQ(unlink(in.c_str()), 0);
        break;
    case change::replace_with_text: {
        std::string text = in + ".new";
        robust::write_bytes(text, "not media any more\n");
        ASSERT_EQ(rename(text.c_str(), in.c_str()), 0);
        break;
    }
    }
}

bool decoding_past(const std::string& progress, int64_t ms) {
    auto doc = json::parse(progress, nullptr, false);
    return doc.is_object() && doc.value("processed_ms", int64_t{0}) > ms;
}

bool in_second_pass(const std::string& progress) {
    auto doc = json::parse(progress, nullptr, false);
    return doc.is_object() && doc.value("phase", "") == "encode" &&
           doc.value("frames", int64_t{0}) > 0;
}

// When the input changes, and the request that job makes. At 1920x1080 and
// 30 fps, 3 s of frames would take more memory than one pass may hold, so
// that job reads the segment twice and the change falls between its reads.
struct change_moment {
    const char* name;
    const char* fixture;
    int64_t end_ms;
    int width, fps;
    bool (*reached)(const std::string& progress); // null: at once
};

bool five_seconds_in(const std::string& progress) {
    return decoding_past(progress, 5000);
}

// The input is cut short, deleted or replaced after vorlo_start() probed
// it: right away, before the worker may have opened it, halfway through
// decoding, or after the first of two reads. The job ends done or failed,
// never crashes, and leaves a GIF only when done, holding the frames its
// report counts. A file deleted or replaced after the worker opened it is
// still read to the end through the worker's own descriptor, by every read.
TEST(Faults, InputChangesWhileTheJobRuns) {
    const input_change_case cases[] = {
        {"truncated to nothing", change::truncate_to, 0.0},
        {"truncated to a tenth", change::truncate_to, 0.1},
        {"truncated to half", change::truncate_to, 0.5},
        {"deleted", change::remove, 0.0},
        {"replaced by a text file", change::replace_with_text, 0.0},
    };
    const change_moment moments[] = {
        {"at once", "long.mkv", 60000, 64, 5, nullptr},
        {"while decoding", "long.mkv", 60000, 64, 5, five_seconds_in},
        {"between two reads", "slow.mkv", 3000, 1920, 30, in_second_pass},
    };
    for (const change_moment& m : moments) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + m.name);
            scratch_dir dir;
            std::string in = dir.path() + "/in.mkv";
            std::string out = dir.path() + "/a.gif";
            robust::copy_file(fixture(m.fixture), in);
            vorlo_test::job j(in, out, 0, m.end_ms, m.width, m.fps);
            ASSERT_GE(j.id(), 0);
            if (m.reached) {
                ASSERT_TRUE(vorlo_test::wait_until(j.id(), m.reached))
                    << "the job ended before the change: " << vorlo_result(j.id());
            }
            apply_change(c, in);
            int state = robust::wait_for_end(j.id(), JOB_LIMIT);
            std::string result = vorlo_result(j.id());
            std::printf("  %-26s %-18s -> %s\n", c.name, m.name, result.c_str());
            ASSERT_TRUE(state == VORLO_STATE_DONE || state == VORLO_STATE_FAILED) << result;
            if (m.reached && c.what != change::truncate_to) {
                EXPECT_EQ(state, VORLO_STATE_DONE) << result;
            }
            int64_t reported_frames =
                state == VORLO_STATE_DONE ? json::parse(result).value("frames", int64_t{-1}) : -1;
            j.release();
            std::vector<std::string> want;
            if (state == VORLO_STATE_DONE) {
                gif_info gif = read_gif(out);
                EXPECT_TRUE(gif.ok) << gif.error;
                EXPECT_EQ(gif.frames, reported_frames);
                want.push_back("a.gif");
            }
            if (c.what != change::remove) {
                want.push_back("in.mkv");
            }
            EXPECT_EQ(list_dir(dir.path()), want);
        }
    }
}

// Overwrites `count` runs of `run` bytes spread over the middle of the file
// with seeded random bytes.
std::string damaged(const std::string& bytes, int count, std::size_t run, std::mt19937_64& rng) {
    std::string out = bytes;
    for (int i = 1; i <= count; ++i) {
        std::size_t at =
            out.size() * static_cast<std::size_t>(i) / static_cast<std::size_t>(count + 1);
        for (std::size_t k = at; k < std::min(out.size(), at + run); ++k) {
            out[k] = static_cast<char>(rng() & 0xFF);
        }
    }
    return out;
}

struct damage_case {
    const char* fixture;
    int runs; // 0: the fixture as it is
    bool must_finish;
};

// Damage in the middle of good files: a corrupt stretch, several random
// ones, a file cut in half. The job ends cleanly within its time limit; a
// single corrupt stretch in Matroska costs some pictures, not the job.
TEST(Faults, DamagedInputEndsCleanly) {
    auto rng = robust::seeded_rng("DamagedInputEndsCleanly");
    const damage_case cases[] = {
        {"corrupt_middle.mkv", 0, true},
        {"truncated.mkv", 0, false},
        {"truncated.mp4", 0, false},
        {"pattern.mkv", 3, false},
        {"pattern.mp4", 3, false},
        {"pattern.avi", 3, false},
        {"bframes.mp4", 3, false},
        {"h264_bframes.avi", 3, false},
        {"av.mkv", 5, false},
        {"ts_offset.ts", 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        scratch_dir dir;
        std::string in = fixture(c.fixture);
        if (c.runs > 0) {
            in = dir.path() + "/damaged-" + c.fixture;
            robust::write_bytes(in,
                                damaged(robust::read_bytes(fixture(c.fixture)), c.runs, 4096, rng));
        }
        std::string out = dir.path() + "/out.gif";
        run_result r = convert(in, out, -1, 64, 5);
        std::printf("  %-20s -> %s\n", c.fixture,
                    r.start < 0 ? "refused at start" : r.result.c_str());
        if (r.start < 0) {
            EXPECT_FALSE(c.must_finish);
            EXPECT_TRUE(r.start == VORLO_START_NO_INPUT || r.start == VORLO_START_NO_VIDEO)
                << r.start;
            EXPECT_FALSE(file_exists(out));
            continue;
        }
        ASSERT_TRUE(r.state == VORLO_STATE_DONE || r.state == VORLO_STATE_FAILED) << describe(r);
        EXPECT_TRUE(json::accept(r.result)) << r.result;
        if (r.state == VORLO_STATE_DONE) {
            gif_info gif = read_gif(out);
            EXPECT_TRUE(gif.ok) << gif.error;
        } else {
            EXPECT_FALSE(c.must_finish) << describe(r);
            EXPECT_FALSE(file_exists(out));
        }
        if (c.must_finish) {
            EXPECT_GE(read_gif(out).frames, 10) << "of 20 at 5 fps over 4 s";
        }
        std::vector<std::string> names = list_dir(dir.path());
        names.erase(std::remove(names.begin(), names.end(), "out.gif"), names.end());
        EXPECT_EQ(names.size(), c.runs > 0 ? 1u : 0u) << "a temporary file was left";
    }
}

struct codec_case {
    const char* fixture;
    const char* known;   // the codec's tag in the file
    const char* unknown; // a tag of the same length no decoder claims
};

// A stream FFmpeg can demux but not decode: the start succeeds (there is a
// video stream), the job fails with "no decoder", and the probe describes
// the stream with codec "none".
TEST(Faults, VideoWithoutDecoder) {
    const codec_case cases[] = {
        {"pattern.mkv", "V_MPEG4/ISO/ASP", "V_VORLO/UNKNOWN"},
        {"pattern.avi", "FMP4", "VRLO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        scratch_dir dir;
        std::string bytes = robust::read_bytes(fixture(c.fixture));
        std::size_t replaced = 0;
        for (std::size_t at = bytes.find(c.known); at != std::string::npos;
             at = bytes.find(c.known, at)) {
            bytes.replace(at, std::strlen(c.known), c.unknown);
            ++replaced;
        }
        ASSERT_GT(replaced, 0u) << "codec tag not found";
        std::string in = dir.path() + "/unknown-" + c.fixture;
        robust::write_bytes(in, bytes);

        auto probe = json::parse(vorlo_probe(in.c_str()));
        ASSERT_TRUE(probe.value("ok", false)) << probe.dump();
        EXPECT_EQ(probe["streams"][0]["type"], "video");
        EXPECT_EQ(probe["streams"][0]["codec"], "none");

        std::string out = dir.path() + "/out.gif";
        run_result r = convert(in, out);
        ASSERT_GE(r.start, 0) << "the demuxer refused the file";
        EXPECT_EQ(r.state, VORLO_STATE_FAILED) << describe(r);
        EXPECT_EQ(r.error, "no decoder");
        EXPECT_FALSE(file_exists(out));
    }
}

// The picture changes size and shape half way through the segment. The
// filter graph is set up for the first size, so the later frames are
// scaled into it and the GIF covers both halves. Frames of two sizes
// reaching paletteuse make it read past the end of a frame, which the
// AddressSanitizer build reports.
TEST(Faults, PictureSizeChangesMidStream) {
    scratch_dir dir;
    std::string in = std::string(VORLO_ROBUST_FIXTURE_DIR) + "/size_change.ts";
    ASSERT_TRUE(file_exists(in)) << in;
    for (int fps : {5, 10, 25}) {
        SCOPED_TRACE("fps " + std::to_string(fps));
        std::string out = dir.path() + "/out.gif";
        run_result r = convert(in, out, -1, 64, fps);
        ASSERT_GE(r.start, 0);
        std::printf("  fps %2d -> %s\n", fps, r.result.c_str());
        ASSERT_EQ(r.state, VORLO_STATE_DONE) << describe(r);
        gif_info gif = read_gif(out);
        EXPECT_TRUE(gif.ok) << gif.error;
        EXPECT_EQ(gif.width, 64);
        EXPECT_EQ(gif.height, 48);
        // The whole input, as long as its container says (1.96 s).
        EXPECT_NEAR(static_cast<double>(gif.frames), 1.96 * fps, 1.0);
        EXPECT_TRUE(delays_at_fps(gif, fps));
        std::remove(out.c_str());
        EXPECT_TRUE(list_dir(dir.path()).empty());
    }
}

// A raw stream states the size of its first pictures. A segment that starts
// after they have grown to 1920x1080 (well after, as raw streams' predicted
// times differ a little between FFmpeg versions) holds 71 GIF frames of 8 MB
// in one pass at 1920 px and 30 fps, more than the one-pass budget, so it
// is read twice and its peak stays far below what one pass would hold. The
// child counts from what it holds when forked: the suite's earlier jobs
// leave the parent with a larger heap, all of which the child starts with.
TEST(Faults, SegmentWhosePicturesOutgrowTheStatedSizeIsReadTwice) {
    scratch_dir dir;
    std::string in = std::string(VORLO_ROBUST_FIXTURE_DIR) + "/grows.h264";
    std::string out = dir.path() + "/out.gif";
    long peak_kib = 0;
    child_outcome child = robust::run_in_child([&](std::string& message) {
        long forked_kib = robust::measure_process().rss_kib;
        int id = vorlo_start(in.c_str(), out.c_str(), 1500, 3800, 1920, 30);
        int state = id < 0 ? id : robust::wait_for_end(id, JOB_LIMIT);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        message = std::to_string(state) + " " + std::to_string(usage.ru_maxrss - forked_kib) +
                  "\n" + (id < 0 ? "" : vorlo_result(id));
        return robust::CHILD_PASS;
    });
    ASSERT_EQ(child.code, robust::CHILD_PASS) << child.message;
    int state = 0;
    ASSERT_EQ(std::sscanf(child.message.c_str(), "%d %ld", &state, &peak_kib), 2) << child.message;
    ASSERT_EQ(state, VORLO_STATE_DONE) << child.message;
    gif_info gif = read_gif(out);
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.width, 1920);
    EXPECT_EQ(gif.height, 1080);
    EXPECT_NEAR(gif.frames, 69, 1);
    std::printf("  peak resident memory %ld MiB above the fork\n", peak_kib / 1024);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own memory hides the job's peak";
#else
    // One pass would hold 71 x 1920 x 1080 x 4 bytes, 589 MB, for the palette.
    EXPECT_LT(peak_kib, 350L * 1024);
#endif
}

// A raw elementary stream has no container and so no stated duration: the
// probe says 0, while a job finds the stream's length (2.0 s) from its
// packets, converts up to it and refuses a start beyond it.
TEST(Faults, InputWithoutStatedDurationIsMeasured) {
    scratch_dir dir;
    std::string in = std::string(VORLO_ROBUST_FIXTURE_DIR) + "/no_duration.h264";
    ASSERT_TRUE(file_exists(in)) << in;
    auto probe = json::parse(vorlo_probe(in.c_str()));
    ASSERT_TRUE(probe.value("ok", false)) << probe.dump();
    EXPECT_EQ(probe["duration_ms"], 0);
    for (int64_t end_ms : {1000, -1, 30000}) {
        SCOPED_TRACE("end " + std::to_string(end_ms));
        run_result r = convert(in, dir.path() + "/out.gif", end_ms, 64, 5);
        ASSERT_GE(r.start, 0);
        EXPECT_EQ(r.state, VORLO_STATE_DONE) << describe(r);
        std::remove((dir.path() + "/out.gif").c_str());
    }
    EXPECT_EQ(vorlo_start(in.c_str(), (dir.path() + "/out.gif").c_str(), 2500, -1, 64, 5),
              VORLO_START_BAD_ARGS);
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) {
        s += piece;
    }
    return s;
}

bool continues_character(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Cuts a long name into directories below `base`, so that no name passes
// the file system's 255 bytes: about every 200 bytes the character there
// becomes a '/' (its further UTF-8 bytes '_'). Creates the directories and
// returns the whole path, as long as base + name.
std::string in_directories(const std::string& base, std::string name) {
    for (std::size_t i = 200; i + 1 < name.size(); i += 201) {
        while (i + 1 < name.size() && continues_character(name[i])) {
            ++i;
        }
        name[i] = '/';
        for (std::size_t k = i + 1; k < name.size() && continues_character(name[k]); ++k) {
            name[k] = '_';
        }
    }
    for (std::size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
        std::string dir = base + name.substr(0, slash);
        EXPECT_EQ(mkdir(dir.c_str(), 0700), 0) << std::strerror(errno);
    }
    return base + name;
}

// The result must give back the output path it was given, byte for byte
// and as valid JSON, even for the longest path full of characters that
// need escaping.
TEST(Faults, ResultKeepsHostileOutputPaths) {
    scratch_dir dir;
    const std::string base = dir.path() + "/";
    const std::size_t room = VORLO_MAX_PATH_BYTES - base.size();
    struct {
        const char* name;
        std::string out;
    } cases[] = {
        {"quote and backslash", base + "a\"b\\c.gif"},
        {"UTF-8", base + "\xc3\xa9t\xc3\xa9 \xe2\x82\xac.gif"},
        {"longest path of quotes", in_directories(base, "q/" + repeated("\"", room - 2))},
        {"longest path of backslashes", in_directories(base, "b/" + repeated("\\", room - 2))},
        {"escapes, then UTF-8 at the limit",
         in_directories(base, "u/" + repeated("\"", room - 202) + repeated("\xc3\xa9", 100))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.out.size(), static_cast<std::size_t>(VORLO_MAX_PATH_BYTES));
        vorlo_test::job j(fixture("long.mkv"), c.out, 0, 60000, 64, 5);
        ASSERT_GE(j.id(), 0);
        // Every state but failed reports the full form, out_path included:
        // the job is read while it runs, then once done.
        for (bool ended : {false, true}) {
            int state = ended ? j.wait() : vorlo_status(j.id());
            if (ended) {
                EXPECT_EQ(state, VORLO_STATE_DONE);
            }
            std::string text = vorlo_result(j.id());
            auto doc = json::parse(text, nullptr, false);
            ASSERT_FALSE(doc.is_discarded()) << "invalid JSON: " << text.substr(text.size() - 80);
            ASSERT_TRUE(doc.contains("out_path")) << text.substr(0, 200);
            std::string got = doc["out_path"].get<std::string>();
            EXPECT_EQ(got.size(), c.out.size());
            EXPECT_TRUE(got == c.out) << "out_path differs from the path given";
        }
        EXPECT_TRUE(file_exists(c.out));
    }
}

} // namespace
