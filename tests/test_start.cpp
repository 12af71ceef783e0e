// vorlo_start: argument checks, normalisation, segment clamping, the input
// check, and the slot table.
#include "job_helpers.h"
#include "media_check.h"
#include "session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using vorlo::g_sessions;
using vorlo_test::job;

namespace {

// Only builds the path. No file exists there until a job writes one.
std::string scratch_gif(const scratch_dir& dir, const char* name = "out.gif") {
    return dir.path() + "/" + name;
}

// Each case has one fault; the end of -1 and the zero width and rate are accepted values, so the
// refusal can only come from the argument named.
TEST(Start, RefusesBadArguments) {
    scratch_dir dir;
    std::string in = fixture("pattern.mkv");
    std::string out = scratch_gif(dir);
    // One byte over the longest length that is accepted, 1198.
    std::string long_path(1199, 'a');
    struct {
        const char* name;
        const char* in;
        const char* out;
        int64_t start_ms;
    } cases[] = {
        {"null input", nullptr, out.c_str(), 0},
        {"empty input", "", out.c_str(), 0},
        {"null output", in.c_str(), nullptr, 0},
        {"empty output", in.c_str(), "", 0},
        {"negative start", in.c_str(), out.c_str(), -1},
        {"input of 1199 bytes", long_path.c_str(), out.c_str(), 0},
        {"output of 1199 bytes", in.c_str(), long_path.c_str(), 0},
        {"output is the input", in.c_str(), in.c_str(), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vorlo_start(c.in, c.out, c.start_ms, -1, 0, 0), VORLO_START_BAD_ARGS) << c.name;
    }
    // The cases that name an output in this directory must be refused before that file is created.
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

// The two paths differ as text but lead to the same file, so comparing names is not enough to
// protect the input from being overwritten. The link needs the fixture and the scratch directory
// on one file system.
TEST(Start, OutputThatIsAHardLinkToTheInputIsRefused) {
    scratch_dir dir;
    std::string alias = dir.path() + "/alias.mkv";
    ASSERT_EQ(link(fixture("pattern.mkv").c_str(), alias.c_str()), 0);
    EXPECT_EQ(vorlo_start(fixture("pattern.mkv").c_str(), alias.c_str(), 0, -1, 0, 0),
              VORLO_START_BAD_ARGS);
}

// "/tmp/" is 5 bytes and the 1193 letters make it 1198. Linux file systems refuse a single name
// that long, so the open fails whatever /tmp holds.
TEST(Start, PathOf1198BytesPassesTheLengthCheck) {
    // A missing input of the longest allowed length fails on opening, not
    // on its length.
    std::string path = "/tmp/" + std::string(1198 - 5, 'b');
    scratch_dir dir;
    EXPECT_EQ(vorlo_start(path.c_str(), scratch_gif(dir).c_str(), 0, -1, 0, 0),
              VORLO_START_NO_INPUT);
}

// Zero or less selects the defaults, 480 wide at 15 fps. Other values are clamped to 64-1920 and
// 1-30, so 63 becomes 64 and 1000 fps becomes 30.
TEST(Start, NormalisesWidthAndFrameRate) {
    scratch_dir dir;
    struct {
        int32_t width, fps;
        int32_t want_width, want_fps;
    } cases[] = {
        {0, 0, 480, 15},  {-5, -1, 480, 15},      {10, 1, 64, 1},       {63, 31, 64, 30},
        {64, 30, 64, 30}, {5000, 1000, 1920, 30}, {1920, 29, 1920, 29},
    };
    for (const auto& c : cases) {
        // There are more cases than slots, so each round's job must give its slot back before the
        // next one starts.
        job j(fixture("pattern.mkv"), scratch_gif(dir), 0, -1, c.width, c.fps);
        ASSERT_GE(j.id(), 0);
        EXPECT_EQ(g_sessions[j.id()].width, c.want_width) << "width " << c.width;
        EXPECT_EQ(g_sessions[j.id()].fps, c.want_fps) << "fps " << c.fps;
    }
}

// An end of -1 means the end of the file. The end is cut to the file's length and to one minute
// after the start, so 5000 with no end gives 65000. A segment with nothing left after that is
// refused: a start of 4000 in a 4000 ms file leaves 0 ms.
TEST(Start, ClampsTheSegment) {
    scratch_dir dir;
    const int64_t pattern_ms = 4000; // length of pattern.mkv
    struct {
        const char* name;
        const char* fixture;
        int64_t start_ms, end_ms;
        int64_t want_end_ms; // -1: refused with VORLO_START_BAD_ARGS
    } cases[] = {
        {"to the end", "pattern.mkv", 1000, -1, pattern_ms},
        {"past the end", "pattern.mkv", 1000, 999999, pattern_ms},
        {"inside", "pattern.mkv", 1000, 2500, 2500},
        {"empty", "pattern.mkv", 2000, 2000, -1},
        {"reversed", "pattern.mkv", 3000, 2000, -1},
        {"start at the end", "pattern.mkv", pattern_ms, -1, -1},
        {"start past the end", "pattern.mkv", pattern_ms + 1, -1, -1},
        {"longer than a minute", "long.mkv", 0, 120000, 60000},
        {"whole long file", "long.mkv", 5000, -1, 65000},
    };
    for (const auto& c : cases) {
        job j(fixture(c.fixture), scratch_gif(dir), c.start_ms, c.end_ms);
        if (c.want_end_ms < 0) {
            EXPECT_EQ(j.id(), VORLO_START_BAD_ARGS) << c.name;
            continue;
        }
        ASSERT_GE(j.id(), 0) << c.name;
        EXPECT_EQ(g_sessions[j.id()].start_ms, c.start_ms) << c.name;
        EXPECT_EQ(g_sessions[j.id()].end_ms, c.want_end_ms) << c.name;
        // The length kept for progress is that of the clamped segment: 1000 to 2500 gives 1500.
        EXPECT_EQ(g_sessions[j.id()].total_ms, c.want_end_ms - c.start_ms) << c.name;
    }
}

TEST(Start, ChecksTheInput) {
    scratch_dir dir;
    std::string missing = dir.path() + "/missing.mkv";
    struct {
        const char* name;
        // Owns its text, because several inputs are built from temporary strings that are gone
        // before the loop runs.
        std::string in;
        int want;
    } cases[] = {
        {"missing file", missing, VORLO_START_NO_INPUT},
        {"not media", fixture("not_media.txt"), VORLO_START_NO_INPUT},
        {"empty file", fixture("empty.bin"), VORLO_START_NO_INPUT},
        {"directory", dir.path(), VORLO_START_NO_INPUT},
        {"audio only", fixture("audio_only.m4a"), VORLO_START_NO_VIDEO},
        {"audio with cover art", fixture("cover.mp3"), 0},
        {"url", "http://127.0.0.1:9/clip.mp4", VORLO_START_NO_INPUT},
        {"concat protocol", "concat:" + fixture("pattern.mkv"), VORLO_START_NO_INPUT},
        {"file protocol prefix", "file:" + fixture("pattern.mkv"), VORLO_START_NO_INPUT},
    };
    for (const auto& c : cases) {
        job j(c.in, scratch_gif(dir));
        // The cover art case expects 0, the id of the first slot, so the picture counts as video
        // and no earlier job may still hold that slot. The "concat:" and "file:" cases name a
        // fixture that exists, and fail because the prefix is taken as part of the file name.
        EXPECT_EQ(j.id(), c.want) << c.name;
    }
}

// A path is a file name: the library must not connect anywhere, whatever
// the text looks like.
TEST(Start, NetworkUrlNeverConnects) {
    // Non-blocking, so that the accept at the end returns at once when nothing has connected,
    // instead of waiting.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the system picks a free one; getsockname below reads back
    // which.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // From here the system completes connections and queues them without an accept, so one made
    // during the loop is still found afterwards.
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int port = ntohs(addr.sin_port);

    scratch_dir dir;
    for (std::string url : {"http://127.0.0.1:" + std::to_string(port) + "/a.mp4",
                            "tcp://127.0.0.1:" + std::to_string(port)}) {
        EXPECT_EQ(vorlo_start(url.c_str(), scratch_gif(dir).c_str(), 0, -1, 0, 0),
                  VORLO_START_NO_INPUT)
            << url;
        // Probing opens its input too, so it is held to the same rule as starting a job.
        std::string probe = vorlo_probe(url.c_str());
        EXPECT_NE(probe.find("\"ok\":false"), std::string::npos) << probe;
    }
    EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "something connected";
    close(listener);
}

// Uses the plain calls instead of the job helper, since the test decides when each slot is freed.
// It needs both slots free on entry to get ids 0 and 1.
TEST(Start, SlotTable) {
    scratch_dir dir;
    std::string in = fixture("pattern.mkv");
    int a = vorlo_start(in.c_str(), scratch_gif(dir, "a.gif").c_str(), 0, 1000, 64, 5);
    int b = vorlo_start(in.c_str(), scratch_gif(dir, "b.gif").c_str(), 0, 1000, 64, 5);
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 1);
    EXPECT_EQ(vorlo_test::wait_for_end(a), VORLO_STATE_DONE);
    EXPECT_EQ(vorlo_test::wait_for_end(b), VORLO_STATE_DONE);
    // Ended jobs still hold their slots.
    EXPECT_EQ(vorlo_start(in.c_str(), scratch_gif(dir, "c.gif").c_str(), 0, 1000, 64, 5),
              VORLO_START_BUSY);
    vorlo_free(a);
    EXPECT_EQ(vorlo_status(a), VORLO_STATE_INVALID);
    // The second job still holds slot 1, so 0 is the only id this start can get.
    int c = vorlo_start(in.c_str(), scratch_gif(dir, "c.gif").c_str(), 0, 1000, 64, 5);
    EXPECT_EQ(c, 0) << "the lower free slot is taken";
    vorlo_free(c);
    vorlo_free(b);
    // Slots 0 and 1 were freed just above, so for them this is a second free, which must leave
    // them free and do nothing else.
    for (int id : {-1, 0, 1, 2, 1000}) {
        EXPECT_EQ(vorlo_status(id), VORLO_STATE_INVALID) << id;
        vorlo_cancel(id); // harmless on free and invalid ids
        vorlo_free(id);
    }
}

} // namespace
