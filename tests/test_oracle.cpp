// The GIF of an ordinary clip (upright, square pixels, standard range,
// progressive) against the one FFmpeg's command-line tool writes with the
// same filter graph for the same segment: the same bytes, but for the
// header's pixel aspect byte, which the tool fills in from the stream.
#include "job_helpers.h"
#include "media_check.h"
#include "vorlo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using vorlo_test::job;

// Offset of the logical screen descriptor's pixel aspect byte.
constexpr std::size_t ASPECT_BYTE = 12;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string seconds(int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return text;
}

// The tool, given the segment as input options, takes the frames in
// [start, end) as the library does.
bool tool_gif(const std::string& in, const std::string& out, int64_t start_ms, int64_t end_ms,
              int width, int fps) {
    std::string graph = "fps=" + std::to_string(fps) + ",scale=" + std::to_string(width) +
                        ":-2:flags=lanczos,split[a][b];[a]palettegen=stats_mode=diff[p];"
                        "[b][p]paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle";
    std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -ss " +
                          seconds(start_ms) + " -t " + seconds(end_ms - start_ms) + " -i '" + in +
                          "' -lavfi '" + graph + "' -f gif '" + out + "'";
    return std::system(command.c_str()) == 0;
}

TEST(Oracle, SameBytesAsFfmpegsToolOnOrdinaryClips) {
    struct oracle_case {
        const char* fixture;
        int64_t start_ms, end_ms;
        int width, fps;
    } cases[] = {
        {"pattern.mkv", 0, 2000, 320, 15},
        {"bframes.mp4", 500, 3500, 480, 10}, // starts between keyframes
        {"long.mkv", 10000, 14000, 240, 30},
        {"pattern.mp4", 1000, 3000, 64, 1},
    };
    scratch_dir dir;
    for (const oracle_case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.start_ms) + "-" +
                     std::to_string(c.end_ms) + " at " + std::to_string(c.width) + "/" +
                     std::to_string(c.fps));
        std::string in = fixture(c.fixture);
        std::string ours = dir.path() + "/vorlo.gif";
        std::string theirs = dir.path() + "/tool.gif";
        job j(in, ours, c.start_ms, c.end_ms, c.width, c.fps);
        ASSERT_GE(j.id(), 0);
        ASSERT_EQ(j.wait(), VORLO_STATE_DONE) << vorlo_result(j.id());
        ASSERT_TRUE(tool_gif(in, theirs, c.start_ms, c.end_ms, c.width, c.fps));
        std::string a = read_file(ours);
        std::string b = read_file(theirs);
        ASSERT_EQ(a.size(), b.size());
        ASSERT_GT(a.size(), ASPECT_BYTE);
        a[ASPECT_BYTE] = b[ASPECT_BYTE] = 0;
        EXPECT_TRUE(a == b) << "the GIFs differ";
    }
}

} // namespace
