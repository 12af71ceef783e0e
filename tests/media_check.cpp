/*
 * Gives the tests three views of a finished GIF: its packets through libavformat, its pictures
 * through libavcodec, and its raw block bytes without either library. Reading a file yields a
 * plain gif_info, and the timing checks work on that struct alone, so a test can read once and ask
 * several questions of the result. Failures come back as text or as an AssertionResult, while a
 * missing required fixture is recorded directly against the running test. FFmpeg objects and C
 * handles sit in unique_ptrs, so early returns release them.
 */
#include "media_check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#ifndef VORLO_FIXTURE_DIR
#error "VORLO_FIXTURE_DIR must name the directory tests/make_fixtures.sh writes"
#endif

namespace {

std::string av_error_text(int rc) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    // The return code can be ignored: for a code it does not know, av_strerror still writes a
    // generic text into the buffer.
    av_strerror(rc, text, sizeof text);
    return text;
}

// FFmpeg's free functions take the address of a pointer and null it. Here that is the deleter's
// own by-value copy, which is why a small functor is needed instead of the function itself.
struct input_closer {
    void operator()(AVFormatContext* ic) const { avformat_close_input(&ic); }
};
using input_ptr = std::unique_ptr<AVFormatContext, input_closer>;

struct packet_freer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using packet_ptr = std::unique_ptr<AVPacket, packet_freer>;

// Every GIF ends with the trailer byte ';'. The demuxer does not need it, so
// a file whose muxer was never finished still reads back without it.
bool ends_with_gif_trailer(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    // Seeking to one byte before the end fails on an empty file, so that case is false here and
    // never reaches the read.
    if (!f || std::fseek(f.get(), -1, SEEK_END) != 0) {
        return false;
    }
    return std::fgetc(f.get()) == 0x3B;
}

// Reads every packet, keeping the timing of stream 0's. Returns the error
// that ended the reading, AVERROR_EOF at a clean end.
int read_frames(AVFormatContext* ic, gif_info& info) {
    packet_ptr packet(av_packet_alloc());
    if (!packet) {
        // Any code other than AVERROR_EOF makes read_gif report a failure, so running out of
        // memory cannot pass for a GIF with no frames.
        return AVERROR(ENOMEM);
    }
    int rc;
    while ((rc = av_read_frame(ic, packet.get())) >= 0) {
        if (packet->stream_index == 0) {
            ++info.frames;
            info.pts.push_back(packet->pts);
            info.durations.push_back(packet->duration);
        }
        // The packet object is reused, so its data must be released on each round, including for
        // packets of other streams.
        av_packet_unref(packet.get());
    }
    return rc;
}

// Gives the owner full access to `dir` and the directories below it, so that a second remove_all
// can list and empty them. Errors end the walk quietly, since this runs from a destructor.
void make_removable(const std::filesystem::path& dir) {
    std::error_code ec;
    // The top directory comes first because the iterator below has to open it.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Both calls are needed: is_directory follows links, and changing permissions through a
        // link would touch a directory outside the tree. The iterator enters a directory only on
        // the next increment, so by then its permissions have been widened.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
}

} // namespace

// ADD_FAILURE does not stop the test, so the path is returned even when nothing is there and the
// caller carries on with it.
std::string fixture(const char* name) {
    std::string path = std::string(VORLO_FIXTURE_DIR) + "/" + name;
    if (!file_exists(path)) {
        ADD_FAILURE() << "missing fixture " << path
                      << "; the make_fixtures test writes it (ctest -R make_fixtures)";
    }
    return path;
}

// `ok` becomes true only after the last check. An early return leaves it false with `error` set,
// and keeps whatever fields were filled up to that point.
gif_info read_gif(const std::string& path) {
    gif_info info;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        info.error = "stat: " + std::string(std::strerror(errno));
        return info;
    }
    info.file_size = st.st_size;

    // "file:" keeps a ':' in the name from being taken for a protocol.
    AVFormatContext* opened = nullptr;
    int rc = avformat_open_input(&opened, ("file:" + path).c_str(), nullptr, nullptr);
    if (rc < 0) {
        info.error = "open: " + av_error_text(rc);
        return info;
    }
    // Ownership is taken only after a successful open, because avformat_open_input frees the
    // context itself when it fails.
    input_ptr ic(opened);
    info.format = ic->iformat->name;
    // libavformat picks a demuxer by probing, so another kind of media file would open without
    // error; the demuxer's name is what tells them apart.
    if (info.format != "gif") {
        info.error = "not a GIF: read as " + info.format;
        return info;
    }
    if (ic->nb_streams < 1) {
        info.error = "no stream";
        return info;
    }
    const AVStream* stream = ic->streams[0];
    info.time_base = stream->time_base;
    info.width = stream->codecpar->width;
    info.height = stream->codecpar->height;

    rc = read_frames(ic.get(), info);
    if (rc != AVERROR_EOF) {
        info.error = "read after " + std::to_string(info.frames) + " frames: " + av_error_text(rc);
        return info;
    }
    // Checked after the packets, so a truncated file that the demuxer accepts to its end is still
    // refused.
    if (!ends_with_gif_trailer(path)) {
        info.error = "no trailer byte at the end";
        return info;
    }
    info.ok = true;
    return info;
}

testing::AssertionResult consecutive_at_fps(const gif_info& gif, int fps) {
    if (fps <= 0) {
        return testing::AssertionFailure() << "fps " << fps;
    }
    if (gif.time_base.num <= 0 || gif.time_base.den <= 0) {
        return testing::AssertionFailure() << "no time base";
    }
    if (gif.pts.empty()) {
        return testing::AssertionFailure() << "no frames";
    }
    // With a time base of 1/100 at 15 fps this is 100 / (1 * 15), about 6.67 ticks. It stays a
    // double so that the fraction is not lost when multiplied by the frame number.
    const double ticks_per_frame =
        static_cast<double>(gif.time_base.den) / (static_cast<double>(gif.time_base.num) * fps);
    for (std::size_t i = 0; i < gif.pts.size(); ++i) {
        // Tested before any arithmetic, as the marker is an extreme int64 value. Frame 0 passes
        // through here first, which makes pts[0] a valid reference for the later frames.
        if (gif.pts[i] == AV_NOPTS_VALUE) {
            return testing::AssertionFailure() << "frame " << i << " has no pts";
        }
        if (i > 0 && gif.pts[i] <= gif.pts[i - 1]) {
            return testing::AssertionFailure()
                   << "frame " << i << " at " << gif.pts[i] << " does not follow frame " << i - 1
                   << " at " << gif.pts[i - 1];
        }
        // For a constant delay of 6 ticks at 15 fps, frame 1 starts at 6 against 6.67 and passes,
        // but frame 2 starts at 12 against 13.33 and fails.
        double offset = static_cast<double>(gif.pts[i] - gif.pts[0]);
        double want = static_cast<double>(i) * ticks_per_frame;
        if (std::fabs(offset - want) > 1.0) {
            return testing::AssertionFailure()
                   << "frame " << i << " starts " << offset << " ticks after the first, want "
                   << want << " +- 1 at " << fps << " fps (time base " << gif.time_base.num << "/"
                   << gif.time_base.den << ")";
        }
    }
    // gtest prints this text when a test expected the check to fail.
    return testing::AssertionSuccess() << gif.pts.size() << " frames at " << fps << " fps";
}

// Complements consecutive_at_fps, which sees only start times and so cannot notice a wrong delay
// on the last frame.
testing::AssertionResult delays_at_fps(const gif_info& gif, int fps) {
    if (fps <= 0 || gif.time_base.num <= 0 || gif.time_base.den <= 0) {
        return testing::AssertionFailure() << "fps " << fps << " or no time base";
    }
    if (gif.durations.empty()) {
        return testing::AssertionFailure() << "no frames";
    }
    const double ticks_per_frame =
        static_cast<double>(gif.time_base.den) / (static_cast<double>(gif.time_base.num) * fps);
    // The sum catches what the per-frame tolerance lets through. At 15 fps, delays of 7, 7 and 6
    // add up to the wanted 20, while three delays of 6 each pass alone but total 18 and fail.
    double total = 0;
    for (std::size_t i = 0; i < gif.durations.size(); ++i) {
        if (std::fabs(static_cast<double>(gif.durations[i]) - ticks_per_frame) > 1.0) {
            return testing::AssertionFailure()
                   << "frame " << i << " of " << gif.durations.size() << " lasts "
                   << gif.durations[i] << " ticks, want " << ticks_per_frame << " +- 1";
        }
        total += static_cast<double>(gif.durations[i]);
    }
    double want = ticks_per_frame * static_cast<double>(gif.durations.size());
    if (std::fabs(total - want) > 1.0) {
        return testing::AssertionFailure()
               << "delays add up to " << total << " ticks, want " << want << " +- 1";
    }
    return testing::AssertionSuccess();
}

namespace {

struct codec_closer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct frame_freer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// The decoder composes GIF frames in 32-bit BGRA; a paletted frame is
// looked up in its palette, which holds the same native 32-bit words.
bool append_picture(const AVFrame* frame, std::vector<gif_picture>& pictures) {
    bool paletted = frame->format == AV_PIX_FMT_PAL8;
    if (!paletted && frame->format != AV_PIX_FMT_BGRA) {
        return false;
    }
    gif_picture p;
    p.width = frame->width;
    p.height = frame->height;
    p.bgra.resize(static_cast<std::size_t>(p.width) * p.height * 4);
    for (int y = 0; y < p.height; ++y) {
        // Rows are addressed through linesize because the decoder may pad them; the output has no
        // padding. The signed offset also keeps a negative linesize correct.
        const uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
        uint8_t* out = p.bgra.data() + static_cast<std::size_t>(y) * p.width * 4;
        if (paletted) {
            for (int x = 0; x < p.width; ++x) {
                // data[1] is the palette, 4 bytes per entry, so a pixel with index 5 copies bytes
                // 20 to 23.
                std::memcpy(out + 4 * x, frame->data[1] + 4 * row[x], 4);
            }
        } else {
            std::memcpy(out, row, static_cast<std::size_t>(p.width) * 4);
        }
    }
    pictures.push_back(std::move(p));
    return true;
}

} // namespace

// `error` is written only on failure, so a caller should pass an empty string and must not pass
// null.
std::vector<gif_picture> decode_gif(const std::string& path, std::string* error) {
    std::vector<gif_picture> pictures;
    AVFormatContext* opened = nullptr;
    int rc = avformat_open_input(&opened, ("file:" + path).c_str(), nullptr, nullptr);
    if (rc < 0) {
        *error = "open: " + av_error_text(rc);
        return {};
    }
    input_ptr ic(opened);
    if (ic->nb_streams < 1) {
        *error = "no stream";
        return {};
    }
    const AVCodecParameters* par = ic->streams[0]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    // An unknown codec gives a null `dec`, which the combined check below catches before anything
    // uses it.
    std::unique_ptr<AVCodecContext, codec_closer> dec(codec ? avcodec_alloc_context3(codec)
                                                            : nullptr);
    packet_ptr packet(av_packet_alloc());
    std::unique_ptr<AVFrame, frame_freer> frame(av_frame_alloc());
    if (!dec || !packet || !frame || avcodec_parameters_to_context(dec.get(), par) < 0 ||
        avcodec_open2(dec.get(), codec, nullptr) < 0) {
        *error = "no decoder";
        return {};
    }
    bool more = true;
    while (more) {
        rc = av_read_frame(ic.get(), packet.get());
        if (rc < 0) {
            more = false;
            // A null packet tells the decoder that the input has ended, so the inner loop can
            // fetch frames it still holds before the outer loop stops.
            avcodec_send_packet(dec.get(), nullptr);
        } else {
            if (packet->stream_index == 0 && avcodec_send_packet(dec.get(), packet.get()) < 0) {
                *error = "decode error after " + std::to_string(pictures.size()) + " frames";
                return {};
            }
            av_packet_unref(packet.get());
        }
        // One packet need not give exactly one frame. Taking all that are ready also makes room,
        // since a decoder with waiting output may refuse the next packet.
        while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
            bool kept = append_picture(frame.get(), pictures);
            // append_picture has copied the pixels, so the frame can be released before the result
            // is looked at.
            av_frame_unref(frame.get());
            if (!kept) {
                *error = "frames in an unexpected pixel format";
                return {};
            }
        }
    }
    return pictures;
}

// Two empty buffers give 0 as well, so a picture that was never filled cannot score as a perfect
// match.
double psnr_db(const gif_picture& picture, const std::vector<uint8_t>& bgra) {
    if (picture.bgra.size() != bgra.size() || bgra.empty()) {
        return 0;
    }
    double squared = 0;
    std::size_t samples = 0;
    for (std::size_t i = 0; i < bgra.size(); ++i) {
        if (i % 4 == 3) {
            continue; // alpha
        }
        double d = static_cast<double>(picture.bgra[i]) - bgra[i];
        squared += d * d;
        ++samples;
    }
    // Equal pictures would otherwise divide by zero below.
    if (squared == 0) {
        return INFINITY;
    }
    // If every colour sample is off by 10, the mean square error is 100 and the result is about
    // 28.1 dB.
    return 10 * std::log10(255.0 * 255.0 / (squared / static_cast<double>(samples)));
}

int shown_index(const gif_picture& picture) {
    // Ten 16-pixel columns across a 160-pixel picture, bit 0 on the left;
    // the middle of each column is clear of dithering at the edges.
    int index = 0;
    // One row is enough, because each bit is read from a single point in its column.
    int y = picture.height / 2;
    for (int bit = 0; bit < 10; ++bit) {
        // Bit 3 is sampled at x = 56 in a picture 160 wide and at x = 28 in one 80 wide.
        int x = (16 * bit + 8) * picture.width / 160;
        std::size_t at = (static_cast<std::size_t>(y) * picture.width + x) * 4;
        // Offset 1 is the green byte of a BGRA pixel. Bright columns 0 and 3 give 1 + 8 = 9. The
        // bounds test makes an empty picture read as 0.
        if (at + 2 < picture.bgra.size() && picture.bgra[at + 1] > 128) {
            index |= 1 << bit;
        }
    }
    return index;
}

namespace {

// Walks a GIF's blocks from `at` (just past the screen descriptor and any
// global colour table), noting the delay of each graphic control block.
// False when the blocks run past the end or a byte is no block at all.
bool walk_gif_blocks(const std::vector<uint8_t>& b, std::size_t at, std::vector<int>& delays) {
    // Sub-blocks are a length byte followed by that many bytes, ending with a zero length. On
    // success `i` is just past that zero: for 03 a b c 00 it moves from 0 to 4, then to 5. If the
    // chain runs off the end, the final increment exceeds the size and gives false.
    auto skip_sub_blocks = [&](std::size_t& i) {
        while (i < b.size() && b[i] != 0) {
            i += 1 + b[i];
        }
        return ++i <= b.size();
    };
    while (at < b.size()) {
        uint8_t kind = b[at++];
        if (kind == 0x3B) {
            return true;
        }
        if (kind == 0x21 && at < b.size()) {
            uint8_t label = b[at++];
            // `at` is on the block's size byte, so the delay sits at offsets 2 and 3, low byte
            // first: 0A 00 means 10. `at` does not move here, because skip_sub_blocks has to start
            // from that size byte.
            if (label == 0xF9 && at + 3 < b.size() && b[at] >= 3) {
                delays.push_back(b[at + 2] | (b[at + 3] << 8));
            }
            if (!skip_sub_blocks(at)) {
                return false;
            }
        } else if (kind == 0x2C && at + 9 < b.size()) {
            uint8_t packed = b[at + 8];
            // The descriptor is 9 bytes after its marker, with the flags in the last one. A local
            // colour table with size field 1 holds 4 colours, or 12 bytes, so `at` moves on by 22.
            // Landing past the end is caught by skip_sub_blocks.
            at += 9 + ((packed & 0x80) ? 3u * (2u << (packed & 7)) : 0u) + 1; // + LZW size
            if (!skip_sub_blocks(at)) {
                return false;
            }
        } else {
            return false;
        }
    }
    // The data ended without a trailer, even if each block was complete.
    return false;
}

} // namespace

std::vector<int> stored_delays_cs(const std::string& path, std::string* error) {
    std::vector<uint8_t> b = file_bytes(path);
    // 13 bytes are the signature and the screen descriptor, so the size test must come first for
    // the reads up to b[10] to stay in bounds. An unreadable file arrives as an empty vector and
    // is refused here too.
    if (b.size() < 13 || std::memcmp(b.data(), "GIF89a", 6) != 0) {
        *error = "not a GIF89a file";
        return {};
    }
    uint8_t packed = b[10];
    // With the global table flag set and a size field of 2, the table takes 3 * 8 = 24 bytes and
    // the blocks start at 37.
    std::size_t at = 13 + ((packed & 0x80) ? 3u * (2u << (packed & 7)) : 0u);
    std::vector<int> delays;
    if (!walk_gif_blocks(b, at, delays)) {
        *error = "blocks run past the end or are malformed";
        return {};
    }
    return delays;
}

// Unlike fixture(), records no failure, so the caller must test for the empty string and decide
// what to do.
std::string optional_fixture(const char* name) {
    std::string path = std::string(VORLO_FIXTURE_DIR) + "/" + name;
    return file_exists(path) ? path : std::string();
}

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    std::vector<uint8_t> bytes;
    if (!f) {
        return bytes;
    }
    uint8_t buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

bool file_exists(const std::string& path) {
    struct stat st;
    // lstat looks at the name itself, not at a link's target, which is how a dangling link counts
    // as present.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) {
        return {"<cannot read " + dir + ": " + std::strerror(errno) + ">"};
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(d.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    // readdir gives no particular order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

scratch_dir::scratch_dir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char templ[] = "/tmp/vorlo-test-XXXXXX";
    if (!mkdtemp(templ)) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = templ;
}

scratch_dir::~scratch_dir() {
    std::error_code ec;
    // The error_code overload is used because an exception must not leave a destructor.
    std::filesystem::remove_all(path_, ec);
    if (ec) {
        // A test may have taken the write permission off a directory inside.
        make_removable(path_);
        std::filesystem::remove_all(path_, ec);
    }
}
