// A segment whose scaled frames would take too much memory at once takes
// two passes: one for the palette, one to map its frames onto it. These tests
// lower the memory budget so that small clips take that path, and check
// that it behaves as one pass does: its failures, its progress, a cancel
// or a free in either pass. That it writes the same bytes is one of the
// variants of the table in test_threads.cpp.
#include "input_file.h"
#include "job_helpers.h"
#include "media_check.h"
#include "path_request.h"
#include "session.h"
#include "thread_plan.h"
#include "timeline.h"
#include "worker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;
using vorlo_test::job;

namespace {

// Writes `bytes` over the file at `path` in place, as a recorder rewriting
// it does: a descriptor open on it reads the new bytes.
bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

struct converted {
    int state = -1;
    json result;
    std::vector<uint8_t> bytes;
};

converted convert_with_budget(const request& c, int64_t budget, const std::string& out) {
    vorlo::plan_scope scope(path_budget(budget));
    converted got;
    job j(input_of(c), out, c.start_ms, c.end_ms, c.width, c.fps);
    EXPECT_GE(j.id(), 0) << c.name;
    if (j.id() < 0) {
        return got;
    }
    got.state = j.wait();
    got.result = json::parse(vorlo_result(j.id()));
    j.release();
    got.bytes = file_bytes(out);
    return got;
}

// A segment that holds no picture fails the same way on both paths.
TEST(TwoPasses, EmptySegmentFailsAsInOnePass) {
    const request c{"after the video ends", "long_audio.mkv", 3000, 5000, 160, 10};
    scratch_dir dir;
    for (int64_t budget : {ONE_PASS, TWO_PASSES}) {
        converted got = convert_with_budget(c, budget, dir.path() + "/out.gif");
        EXPECT_EQ(got.state, VORLO_STATE_FAILED) << got.result;
        EXPECT_EQ(got.result["error"], "no frames in segment");
        EXPECT_TRUE(list_dir(dir.path()).empty());
    }
}

json progress_of(int id) {
    return json::parse(vorlo_progress(id));
}

// The first pass reports "decode" with the percentage rising to about 100;
// the second reports "encode" with the frames rising, and never a decode
// percentage that goes back.
TEST(TwoPasses, ProgressKeepsItsMeaning) {
    vorlo::plan_scope scope(path_budget(TWO_PASSES));
    scratch_dir dir;
    job j(fixture("long.mkv"), dir.path() + "/out.gif", 0, 30000, 320, 15);
    ASSERT_GE(j.id(), 0);
    double last_percent = 0;
    int64_t last_frames = 0;
    bool saw_decode_with_frames = false;
    bool saw_encode = false;
    double percent_at_encode = -1;
    while (vorlo_status(j.id()) < VORLO_STATE_DONE) {
        json p = progress_of(j.id());
        double percent = p["percent"];
        int64_t frames = p["frames"];
        EXPECT_GE(percent, last_percent) << p;
        EXPECT_GE(frames, last_frames) << p;
        if (p["phase"] == "decode" && frames > 0) {
            saw_decode_with_frames = true;
        }
        if (p["phase"] == "encode" && !saw_encode) {
            saw_encode = true;
            percent_at_encode = percent;
        }
        last_percent = percent;
        last_frames = frames;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(vorlo_status(j.id()), VORLO_STATE_DONE) << vorlo_result(j.id());
    EXPECT_FALSE(saw_decode_with_frames) << "frames were encoded in the first pass";
    EXPECT_TRUE(saw_encode);
    EXPECT_GE(percent_at_encode, 99.0);
    EXPECT_EQ(progress_of(j.id())["frames"], json::parse(vorlo_result(j.id()))["frames"]);
}

enum class stop_by { cancel, free };

struct stop_case {
    const char* name;
    stop_by how;
    const char* phase; // the pass the job is stopped in
};

// A job stopped in either pass ends cancelled (or is gone, for a free)
// with nothing left in the output's directory, and its slot is usable.
TEST(TwoPasses, CancelAndFreeInEitherPass) {
    const stop_case cases[] = {
        {"cancel in the palette pass", stop_by::cancel, "decode"},
        {"cancel in the mapping pass", stop_by::cancel, "encode"},
        {"free in the palette pass", stop_by::free, "decode"},
        {"free in the mapping pass", stop_by::free, "encode"},
    };
    vorlo::plan_scope scope(path_budget(TWO_PASSES));
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        job j(fixture("long.mkv"), dir.path() + "/out.gif", 0, 60000, 320, 15);
        ASSERT_GE(j.id(), 0);
        std::string phase = c.phase;
        ASSERT_TRUE(vorlo_test::wait_until(
            j.id(),
            [&](const std::string& text) {
                json p = json::parse(text);
                return p["phase"] == phase &&
                       (phase == "encode" ? p["frames"] > 0 : p["processed_ms"] > 2000);
            }))
            << "the job never reached the " << phase << " pass: " << vorlo_result(j.id());
        if (c.how == stop_by::cancel) {
            vorlo_cancel(j.id());
            EXPECT_EQ(j.wait(), VORLO_STATE_CANCELLED);
        }
        j.release();
        EXPECT_TRUE(list_dir(dir.path()).empty());
    }
    // Both slots are free again.
    scratch_dir dir;
    job a(fixture("short.mkv"), dir.path() + "/a.gif", 0, 500, 64, 5);
    job b(fixture("short.mkv"), dir.path() + "/b.gif", 0, 500, 64, 5);
    EXPECT_GE(a.id(), 0);
    EXPECT_GE(b.id(), 0);
    EXPECT_EQ(a.wait(), VORLO_STATE_DONE);
    EXPECT_EQ(b.wait(), VORLO_STATE_DONE);
}

// A write that fails in the mapping pass fails the job as in one pass.
TEST(TwoPasses, WriteErrorFailsTheJob) {
    vorlo::plan_scope scope(path_budget(TWO_PASSES));
    job j(fixture("pattern.mp4"), "/dev/full", 0, 2000, 160, 10);
    ASSERT_GE(j.id(), 0);
    EXPECT_EQ(j.wait(), VORLO_STATE_FAILED);
    EXPECT_EQ(json::parse(vorlo_result(j.id()))["error"], "write failed");
}

} // namespace

// The job's reader runs on the slot vorlo_start() would have filled, with
// what the start found of the input's jumps; the file may have been written
// over in place since (a recording rewritten under the same name), which
// the reader then reads through again to tell. The segment lies after the
// jump of ts_jump.ts, where a timestamp seek lands in the wrong half.
TEST(TwoPasses, TheWorkerKnowsTheJumpsOfTheFileItReads) {
    struct {
        const char* name;
        const char* measured; // the file vorlo_start() read
        int32_t jumps;        // what it found there
        bool rewritten;       // then written over with ts_jump.ts
        int64_t budget;
    } cases[] = {
        {"the jump found at the start", "ts_jump.ts", vorlo::JUMPS_SEEN, false, ONE_PASS},
        {"the jump found at the start, two passes", "ts_jump.ts", vorlo::JUMPS_SEEN, false,
         TWO_PASSES},
        {"nothing found at the start", "ts_jump.ts", vorlo::JUMPS_UNKNOWN, false, ONE_PASS},
        {"nothing found at the start, two passes", "ts_jump.ts", vorlo::JUMPS_UNKNOWN, false,
         TWO_PASSES},
        {"no jump, then rewritten with one", "index.ts", vorlo::JUMPS_NONE, true, ONE_PASS},
        {"no jump, then rewritten with one, two passes", "index.ts", vorlo::JUMPS_NONE, true,
         TWO_PASSES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::string in = dir.path() + "/in.ts";
        std::string out = dir.path() + "/out.gif";
        ASSERT_TRUE(write_bytes(in, file_bytes(fixture(c.measured))));
        int fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        vorlo::file_mark mark = vorlo::mark_of(fd);
        if (c.rewritten) {
            ASSERT_TRUE(write_bytes(in, file_bytes(fixture("ts_jump.ts"))));
        }
        vorlo::session& s = vorlo::g_sessions[1];
        ASSERT_EQ(s.in_use.load(), vorlo::SLOT_FREE);
        s.state.store(vorlo::STATE_PENDING);
        s.cancel.store(0);
        std::snprintf(s.in_path, sizeof s.in_path, "%s", in.c_str());
        std::snprintf(s.out_path, sizeof s.out_path, "%s", out.c_str());
        s.start_ms = 4000;
        s.end_ms = 6000;
        s.total_ms = 2000;
        s.width = 160;
        s.fps = 25;
        s.opened_at_start = 1;
        s.in_fd = fd;
        s.out_dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        s.out_held_fd = -1;
        std::snprintf(s.out_name, sizeof s.out_name, "out.gif");
        s.out_place_error = 0;
        s.probed_input = nullptr;
        s.in_jumps = c.jumps;
        s.in_size_bytes = mark.size_bytes;
        s.in_changed_ns = mark.changed_ns;
        {
            vorlo::plan_scope plan(path_budget(c.budget));
            std::thread worker(vorlo::gif_thread, &s);
            worker.join();
        }
        s.opened_at_start = 0;
        close(s.out_dir_fd);
        close(fd);
        ASSERT_EQ(s.state.load(), vorlo::STATE_DONE) << s.error;
        std::string error;
        std::vector<int> want;
        for (int k = 100; k <= 149; ++k) {
            want.push_back(k);
        }
        std::vector<int> shown;
        for (const auto& p : decode_gif(out, &error)) {
            shown.push_back(shown_index(p));
        }
        EXPECT_EQ(shown, want) << error;
    }
}
