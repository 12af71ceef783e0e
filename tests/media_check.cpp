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
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#ifndef VORLO_FIXTURE_DIR
#error "VORLO_FIXTURE_DIR must name the directory tests/make_fixtures.sh writes"
#endif

namespace {

std::string av_error_text(int rc) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(rc, text, sizeof text);
    return text;
}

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
        return AVERROR(ENOMEM);
    }
    int rc;
    while ((rc = av_read_frame(ic, packet.get())) >= 0) {
        if (packet->stream_index == 0) {
            ++info.frames;
            info.pts.push_back(packet->pts);
            info.durations.push_back(packet->duration);
        }
        av_packet_unref(packet.get());
    }
    return rc;
}

void make_removable(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
}

} // namespace

std::string fixture(const char* name) {
    std::string path = std::string(VORLO_FIXTURE_DIR) + "/" + name;
    if (!file_exists(path)) {
        ADD_FAILURE() << "missing fixture " << path
                      << "; the make_fixtures test writes it (ctest -R make_fixtures)";
    }
    return path;
}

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
    input_ptr ic(opened);
    info.format = ic->iformat->name;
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
    const double ticks_per_frame =
        static_cast<double>(gif.time_base.den) / (static_cast<double>(gif.time_base.num) * fps);
    for (std::size_t i = 0; i < gif.pts.size(); ++i) {
        if (gif.pts[i] == AV_NOPTS_VALUE) {
            return testing::AssertionFailure() << "frame " << i << " has no pts";
        }
        if (i > 0 && gif.pts[i] <= gif.pts[i - 1]) {
            return testing::AssertionFailure()
                   << "frame " << i << " at " << gif.pts[i] << " does not follow frame " << i - 1
                   << " at " << gif.pts[i - 1];
        }
        double offset = static_cast<double>(gif.pts[i] - gif.pts[0]);
        double want = static_cast<double>(i) * ticks_per_frame;
        if (std::fabs(offset - want) > 1.0) {
            return testing::AssertionFailure()
                   << "frame " << i << " starts " << offset << " ticks after the first, want "
                   << want << " +- 1 at " << fps << " fps (time base " << gif.time_base.num << "/"
                   << gif.time_base.den << ")";
        }
    }
    return testing::AssertionSuccess() << gif.pts.size() << " frames at " << fps << " fps";
}

bool file_exists(const std::string& path) {
    struct stat st;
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
    std::sort(names.begin(), names.end());
    return names;
}

scratch_dir::scratch_dir() {
    char templ[] = "/tmp/vorlo-test-XXXXXX";
    if (!mkdtemp(templ)) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = templ;
}

scratch_dir::~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) {
        // A test may have taken the write permission off a directory inside.
        make_removable(path_);
        std::filesystem::remove_all(path_, ec);
    }
}
