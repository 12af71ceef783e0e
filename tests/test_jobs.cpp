// A job's life through the public calls: states, cancellation, release, and
// what is left on disk afterwards.
#include "job_helpers.h"
#include "media_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using vorlo_test::job;
using vorlo_test::wait_until;

namespace {

// A path that cannot be opened gives "" rather than an error, so a deleted file shows up as a
// mismatch with the expected text.
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a job is started on the same path.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// This is a plain text search, so it relies on the progress JSON having no space after the colon.
bool in_phase(const std::string& progress, const char* phase) {
    return progress.find(std::string("\"phase\":\"") + phase + "\"") != std::string::npos;
}

// The closing brace ties the test to "frames" being the last member. If another member followed
// it, the text would read "frames":0, and this would return true before a frame was written.
bool encoding_with_frames(const std::string& p) {
    return in_phase(p, "encode") && p.find("\"frames\":0}") == std::string::npos;
}

// Here the comma plays the same part: "processed_ms" has to be followed by another member, or zero
// progress would count as started.
bool decoding_started(const std::string& p) {
    return in_phase(p, "decode") && p.find("\"processed_ms\":0,") == std::string::npos;
}

TEST(Jobs, StatesOnlyMoveForward) {
    scratch_dir dir;
    int id = vorlo_start(fixture("pattern.mkv").c_str(), (dir.path() + "/a.gif").c_str(), 0, -1,
                         160, 10);
    ASSERT_GE(id, 0);
    std::vector<int> seen;
    // Polling without a sleep gives the best chance of seeing short states; only changes are
    // recorded, so repeated readings collapse into one entry.
    for (int s = vorlo_status(id);; s = vorlo_status(id)) {
        if (seen.empty() || seen.back() != s) {
            seen.push_back(s);
        }
        if (s >= VORLO_STATE_DONE) {
            break;
        }
    }
    // Freed before the checks, because a failing ASSERT returns from the test at once and would
    // leave the job behind.
    vorlo_free(id);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.front() == VORLO_STATE_PENDING || seen.front() == VORLO_STATE_RUNNING);
    EXPECT_EQ(seen.back(), VORLO_STATE_DONE);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        // Neighbours in the list already differ, so a strict rise means that no state was ever
        // followed by an earlier one.
        EXPECT_LT(seen[i - 1], seen[i]);
        EXPECT_NE(seen[i], 1);
    }
}

// Cancelling in either phase ends the job as cancelled with nothing left in
// the output directory.
TEST(Jobs, CancelInEachPhase) {
    struct {
        const char* name;
        bool (*ready)(const std::string&);
    } cases[] = {{"decode", decoding_started}, {"encode", encoding_with_frames}};
    for (const auto& c : cases) {
        scratch_dir dir;
        std::string out = dir.path() + "/a.gif";
        // 20 s at 15 fps asks for about 300 GIF frames, which leaves time to catch the job inside
        // either phase.
        job j(fixture("slow.mkv"), out, 0, 20000, 480, 15);
        ASSERT_GE(j.id(), 0) << c.name;
        ASSERT_TRUE(wait_until(j.id(), c.ready)) << c.name << ": never reached the phase";
        vorlo_cancel(j.id());
        // The repeated call checks that a second cancel does not disturb the first: the job must
        // still end as cancelled.
        vorlo_cancel(j.id());
        EXPECT_EQ(j.wait(), VORLO_STATE_CANCELLED) << c.name;
        // j is still alive here, so the partial output has to be gone once the job has ended, not
        // only after its release.
        EXPECT_TRUE(list_dir(dir.path()).empty()) << c.name;
    }
}

// Uses a bare id because the test frees the job itself. Nothing waits between vorlo_free and the
// checks, so by the time that call returns the id must be invalid and the partial output removed.
TEST(Jobs, FreeStopsARunningJob) {
    scratch_dir dir;
    std::string out = dir.path() + "/a.gif";
    int id = vorlo_start(fixture("slow.mkv").c_str(), out.c_str(), 0, 20000, 480, 15);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(wait_until(id, decoding_started));
    vorlo_free(id);
    EXPECT_EQ(vorlo_status(id), VORLO_STATE_INVALID);
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

TEST(Jobs, FreeOfADoneJobKeepsTheGif) {
    scratch_dir dir;
    std::string out = dir.path() + "/a.gif";
    {
        job j(fixture("pattern.mkv"), out, 0, 1000, 64, 5);
        ASSERT_EQ(j.wait(), VORLO_STATE_DONE);
    }
    EXPECT_TRUE(read_gif(out).ok);
    // Comparing the whole listing also catches a temporary file left beside the GIF.
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.gif"});
}

// A file already standing at the output path is replaced only by a
// finished GIF.
TEST(Jobs, ExistingOutputSurvivesUnfinishedJobs) {
    struct {
        const char* name;
        const char* input;
        int64_t start_ms, end_ms;
        bool cancel;
        int want_state;
    } cases[] = {
        {"failed", "long_audio.mkv", 3000, 5000, false, VORLO_STATE_FAILED},
        {"cancelled", "slow.mkv", 0, 20000, true, VORLO_STATE_CANCELLED},
        {"done", "pattern.mkv", 0, 1000, false, VORLO_STATE_DONE},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        std::string out = dir.path() + "/keep.gif";
        // The text is no GIF, so read_gif succeeding later proves that the file was replaced, and
        // reading the same text back proves that it was not.
        write_text(out, "precious");
        job j(fixture(c.input), out, c.start_ms, c.end_ms, 160, 10);
        ASSERT_GE(j.id(), 0) << c.name;
        if (c.cancel) {
            ASSERT_TRUE(wait_until(j.id(), decoding_started)) << c.name;
            vorlo_cancel(j.id());
        }
        EXPECT_EQ(j.wait(), c.want_state) << c.name << ": " << vorlo_result(j.id());
        // Released before looking at the disk, so the checks cover what remains once the job is
        // gone too.
        j.release();
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"keep.gif"}) << c.name;
        if (c.want_state == VORLO_STATE_DONE) {
            EXPECT_TRUE(read_gif(out).ok) << c.name;
        } else {
            EXPECT_EQ(read_text(out), "precious") << c.name;
        }
    }
}

// Cuts the message out of the result by position: 9 is the length of "error":" and the end is the
// last quote in the whole text, so the error must be the last string there. In {"error":"write
// failed"} the key is at 1, the message starts at 10 and the last quote is at 22, giving 22 - 1 -
// 9 = 12 characters. Without an error the whole result is returned, which makes a failed
// comparison readable.
std::string error_of(int id) {
    std::string r = vorlo_result(id);
    auto at = r.find("\"error\":\"");
    return at == std::string::npos ? r : r.substr(at + 9, r.rfind('"') - at - 9);
}

// Outputs that are not regular files are written in place and never
// removed; a failed write fails the job.
TEST(Jobs, OutputTargets) {
    // All cases share this directory, so the listing at the end covers what every one of them left
    // behind.
    scratch_dir dir;
    struct {
        const char* name;
        std::string out;
        int want_state;
        const char* want_error;
    } cases[] = {
        {"null device", "/dev/null", VORLO_STATE_DONE, ""},
        {"full device", "/dev/full", VORLO_STATE_FAILED, "write failed"},
        {"missing directory", dir.path() + "/no/such/dir/a.gif", VORLO_STATE_FAILED,
         "cannot open output file"},
        {"a directory", dir.path(), VORLO_STATE_FAILED, "cannot open output file"},
        {"extension other than gif", dir.path() + "/a.mp4", VORLO_STATE_DONE, ""},
    };
    for (const auto& c : cases) {
        job j(fixture("pattern.mkv"), c.out, 0, 1000, 64, 5);
        ASSERT_GE(j.id(), 0) << c.name;
        EXPECT_EQ(j.wait(), c.want_state) << c.name;
        if (c.want_state == VORLO_STATE_FAILED) {
            EXPECT_EQ(error_of(j.id()), c.want_error) << c.name;
        }
    }
    // Had a job removed a device or renamed a finished file over it, stat would fail or report
    // something other than a character device.
    struct stat st;
    EXPECT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(read_gif(dir.path() + "/a.mp4").ok);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.mp4"});
}

} // namespace
