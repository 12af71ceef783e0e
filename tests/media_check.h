// Helpers for the tests: fixture paths, scratch directories, and reading a
// written GIF back with libavformat.
#ifndef VORLO_TEST_MEDIA_CHECK_H
#define VORLO_TEST_MEDIA_CHECK_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

// Path of a media fixture written by tests/make_fixtures.sh. A missing
// fixture fails the calling test: a test expecting an input to be refused
// would otherwise pass on a file that is simply not there.
std::string fixture(const char* name);

// What libavformat reads back from a GIF.
struct gif_info {
    bool ok = false;    // opened as "gif", read to the end, has the trailer
    std::string error;  // why not ok
    std::string format; // name of the demuxer that opened the file
    int width = 0;      // logical screen size
    int height = 0;
    int64_t frames = 0;             // packets of stream 0, one per frame
    std::vector<int64_t> pts;       // their pts in time_base, in file order
    std::vector<int64_t> durations; // their delays in time_base
    AVRational time_base{0, 1};     // 1/100: GIF delays are centiseconds
    int64_t file_size = -1;
};

gif_info read_gif(const std::string& path);

// Whether the frames follow one another at `fps`: frame i starts i/fps after
// the first, to within one tick (GIF delays are whole centiseconds, so at
// 15 fps they alternate between 7 and 6 cs), and the pts keep rising.
// Measuring from the first frame, not from the previous one, also catches a
// constant delay that drifts, such as 6 cs for every frame at 15 fps.
testing::AssertionResult consecutive_at_fps(const gif_info& gif, int fps);

// Whether every frame's delay is one frame at `fps`, the last one included,
// to within the format's rounding to centiseconds, and the delays add up to
// the frames' count at `fps`.
testing::AssertionResult delays_at_fps(const gif_info& gif, int fps);

// One GIF frame as the decoder composes it, in BGRA, rows packed.
struct gif_picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgra;
};

// Every frame of a GIF, in order; empty with `error` set when decoding fails.
std::vector<gif_picture> decode_gif(const std::string& path, std::string* error);

// Peak signal-to-noise ratio of a picture against raw BGRA of the same size,
// over the colour channels, in dB; infinite when they are equal, 0 when the
// sizes differ.
double psnr_db(const gif_picture& picture, const std::vector<uint8_t>& bgra);

// The frame number shown by a picture of the index pattern of
// tests/make_fixtures.sh, at any width.
int shown_index(const gif_picture& picture);

// The delay of every frame as the GIF stores it, in centiseconds and in
// file order, read from its graphic control blocks: what a browser waits,
// where the demuxer puts its own default in place of a delay of 0. Empty
// with `error` set when the file is not a well-formed GIF.
std::vector<int> stored_delays_cs(const std::string& path, std::string* error);

// Path of a fixture that tests/make_fixtures.sh writes only where the FFmpeg
// build can, or "" when this build could not.
std::string optional_fixture(const char* name);

// The whole content of a file; empty when it cannot be read.
std::vector<uint8_t> file_bytes(const std::string& path);

// Whether anything (a file, a directory, a dangling link) has this name.
bool file_exists(const std::string& path);

// Names in a directory, hidden ones included, sorted, without "." and "..".
// A directory that cannot be read gives one entry saying so, so that a test
// expecting an empty directory fails instead of passing.
std::vector<std::string> list_dir(const std::string& dir);

// A fresh directory under /tmp, removed with everything in it when the
// object goes out of scope.
class scratch_dir {
  public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

#endif
