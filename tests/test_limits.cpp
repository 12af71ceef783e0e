// Small files that would take big memory, GIFs too large to make, and
// failures the system's limits cause. Each case runs in a child process
// with a time bound; memory is that child's peak resident size.
#include "child_case.h"
#include "job_helpers.h"
#include "media_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using vorlo_test::run_case;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// Probing or converting files whose headers promise far more than they
// hold: the answer comes quickly and costs tens of megabytes, where
// decoding what they claim took 0.8 to 1.5 GB.
TEST(Limits, SmallFilesStaySmallInMemory) {
    if (SANITIZED) {
        GTEST_SKIP() << "a sanitizer's shadow memory makes peak sizes meaningless";
    }
    const struct {
        const char* name;
        const char* file;
        bool start;    // a job instead of vorlo_probe
        long bound_mb; // the child's peak resident size above the fork
    } cases[] = {
        {"probe of a PNG claiming 16000x16000", "header_bomb.png", false, 150},
        {"job on a PNG claiming 16000x16000", "header_bomb.png", true, 150},
        {"probe of 990 video streams", "many_video.mkv", false, 150},
        {"job on 990 video streams", "many_video.mkv", true, 250},
    };
    for (const auto& c : cases) {
        const std::string in = fixture(c.file);
        scratch_dir dir;
        auto end = run_case(c.name, 60s, [&] {
            if (c.start && std::string(c.file) == "header_bomb.png") {
                // Only decoding shows the picture's size, and the decoder
                // refuses it: the job fails at once.
                vorlo_test::job j(in, dir.path() + "/a.gif", 0, -1, 480, 10);
                ASSERT_EQ(j.id(), 0);
                EXPECT_EQ(vorlo_test::wait_for_end(j.id(), 10s), VORLO_STATE_FAILED);
                EXPECT_TRUE(list_dir(dir.path()).empty());
                return;
            }
            if (c.start) {
                vorlo_test::job j(in, dir.path() + "/a.gif", 0, 1000, 64, 5);
                ASSERT_EQ(j.id(), 0);
                EXPECT_EQ(vorlo_test::wait_for_end(j.id(), 30s), VORLO_STATE_DONE)
                    << vorlo_result(j.id());
                return;
            }
            json p = json::parse(vorlo_probe(in.c_str()));
            EXPECT_EQ(p["ok"], true) << p.dump();
            if (std::string(c.file) == "many_video.mkv") {
                // Streams past the decoded ones are still described.
                ASSERT_GT(p["streams"].size(), 500u);
                const json& late = p["streams"][500];
                EXPECT_EQ(late["codec"], "h264");
                EXPECT_EQ(late["width"], 64);
                EXPECT_EQ(late["height"], 48);
                EXPECT_EQ(late["fps"], 25.0);
            }
        });
        // The child's peak counts from what it held when forked.
        std::printf("  %s: peak %ld MB\n", c.name, end.peak_rss_kb / 1024);
        EXPECT_LT(end.peak_rss_kb, c.bound_mb * 1024) << c.name;
    }
}

// The GIF's size is known at the start from the stream's header: one too
// tall for the format, or of more pixels a frame than the library makes,
// is refused before any work; sizes within both start.
TEST(Limits, GifSizeIsCheckedAtStart) {
    const struct {
        const char* name;
        const char* file;
        int width;
        int32_t want; // a start code, or 0 for a job that starts
    } cases[] = {
        {"32x2048 at width 1920: 122880 rows", "tall.mkv", 1920, VORLO_START_BAD_ARGS},
        {"32x2048 at width 480: 480x30720", "tall.mkv", 480, VORLO_START_BAD_ARGS},
        {"32x2048 at width 64: 64x4096", "tall.mkv", 64, 0},
        {"320x240 at width 1920: 1920x1440", "pattern.mkv", 1920, 0},
        {"rotated a quarter turn at width 1920", "rot90.mp4", 1920, 0},
    };
    for (const auto& c : cases) {
        const std::string in = fixture(c.file);
        scratch_dir dir;
        run_case(c.name, 30s, [&] {
            auto t0 = std::chrono::steady_clock::now();
            int32_t rc =
                vorlo_start(in.c_str(), (dir.path() + "/a.gif").c_str(), 0, 200, c.width, 5);
            if (c.want < 0) {
                EXPECT_EQ(rc, c.want);
                EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
                EXPECT_TRUE(list_dir(dir.path()).empty());
                return;
            }
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(vorlo_test::wait_for_end(rc, 20s), VORLO_STATE_DONE) << vorlo_result(rc);
            vorlo_free(rc);
        });
    }
}

// Sets the descriptor limit so that the next open fails with EMFILE.
void use_up_descriptors() {
    int lowest_free = dup(0);
    close(lowest_free);
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// A probe that the descriptor limit stops says so, not "open: ...".
TEST(Limits, ProbeNamesTheDescriptorLimit) {
    const std::string in = fixture("pattern.mkv");
    run_case("probe at the descriptor limit", 30s, [&] {
        use_up_descriptors();
        EXPECT_STREQ(vorlo_probe(in.c_str()), "{\"ok\":false,\"error\":\"too many open files\"}");
    });
}

// A job that the descriptor limit stops after its start says so, rather
// than name the step that could not open its file. The start pins the input
// and the output's directory; the limit is set as the job begins, so its
// output file is the first descriptor it lacks, unless the job was quicker.
TEST(Limits, JobNamesTheDescriptorLimit) {
    const std::string in = fixture("pattern.mkv");
    run_case("job at the descriptor limit", 60s, [&] {
        scratch_dir dir;
        std::string out = dir.path() + "/out.gif";
        struct rlimit before {};
        getrlimit(RLIMIT_NOFILE, &before);
        for (int attempt = 0; attempt < 20; ++attempt) {
            int id = vorlo_start(in.c_str(), out.c_str(), 0, 1000, 64, 5);
            ASSERT_GE(id, 0);
            use_up_descriptors();
            int state = vorlo_test::wait_for_end(id, 20s);
            setrlimit(RLIMIT_NOFILE, &before);
            if (state == VORLO_STATE_FAILED) {
                EXPECT_STREQ(vorlo_result(id),
                             "{\"state\":5,\"ok\":false,\"error\":\"too many open files\"}");
                vorlo_free(id);
                return;
            }
            ASSERT_EQ(state, VORLO_STATE_DONE) << vorlo_result(id);
            vorlo_free(id);
            std::remove(out.c_str());
        }
        GTEST_SKIP() << "every job had made its file before the limit was set";
    });
}

} // namespace
