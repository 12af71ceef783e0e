// Limits on the decoding done for the library's callers.
#include "decode_limits.h"

#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavutil/dict.h>
}

namespace vorlo {

namespace {

// Streams given a trial decoder while a file is probed: the stream a job
// converts is the first video stream, and few files have more than a
// handful of streams.
constexpr unsigned DECODED_STREAMS = 16;

// One options dictionary per stream, as avformat_find_stream_info takes
// them; it consumes what it uses and leaves the rest.
class stream_options {
  public:
    explicit stream_options(unsigned count)
        : count_(count), dicts_(static_cast<AVDictionary**>(
                             std::calloc(count ? count : 1, sizeof(AVDictionary*)))) {}
    ~stream_options() {
        for (unsigned i = 0; dicts_ && i < count_; ++i) {
            av_dict_free(&dicts_[i]);
        }
        std::free(dicts_);
    }
    stream_options(const stream_options&) = delete;
    stream_options& operator=(const stream_options&) = delete;

    AVDictionary** get() const { return dicts_; }

    // Sets `key` to `value` for the streams from `first` on; false when out
    // of memory.
    bool set_all(const char* key, const char* value, unsigned first = 0) {
        for (unsigned i = first; dicts_ && i < count_; ++i) {
            if (av_dict_set(&dicts_[i], key, value, 0) < 0) {
                return false;
            }
        }
        return dicts_ != nullptr;
    }

  private:
    unsigned count_;
    AVDictionary** dicts_;
};

// FFmpeg gives a trial decoder to every stream whose header leaves a
// parameter open (the picture format, say) and keeps them all open until
// it is done, so a small file of a thousand such streams takes gigabytes
// to probe (bench/README.md). While one of these lives, the streams past the
// first few, except the first video stream (the one a job converts), show
// no codec, so no decoder is opened for them; they are then described by
// what their header and their packets' timing say. The codecs are put back
// afterwards, also in what FFmpeg copied from its decoder contexts.
class hidden_codecs {
  public:
    explicit hidden_codecs(AVFormatContext* ic)
        : ic_(ic), ids_(static_cast<AVCodecID*>(std::calloc(ic->nb_streams, sizeof(AVCodecID)))),
          count_(ids_ ? ic->nb_streams : 0) {
        int video = first_video(ic);
        for (unsigned i = DECODED_STREAMS; i < count_; ++i) {
            ids_[i] = ic->streams[i]->codecpar->codec_id;
            if (static_cast<int>(i) != video) {
                ic->streams[i]->codecpar->codec_id = AV_CODEC_ID_NONE;
            }
        }
    }
    ~hidden_codecs() {
        for (unsigned i = DECODED_STREAMS; i < count_ && i < ic_->nb_streams; ++i) {
            ic_->streams[i]->codecpar->codec_id = ids_[i];
        }
        std::free(ids_);
    }
    hidden_codecs(const hidden_codecs&) = delete;
    hidden_codecs& operator=(const hidden_codecs&) = delete;

  private:
    static int first_video(const AVFormatContext* ic) {
        for (unsigned i = 0; i < ic->nb_streams; ++i) {
            if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    AVFormatContext* ic_;
    AVCodecID* ids_;
    unsigned count_;
};

} // namespace

void limit_decoder(AVCodecContext* decoder) {
    decoder->max_pixels = MAX_PICTURE_PIXELS;
}

bool picture_within_limit(const AVCodecParameters* par) {
    return static_cast<int64_t>(par->width) * par->height <= MAX_PICTURE_PIXELS;
}

int find_stream_info_within_limits(AVFormatContext* ic) {
    stream_options options(ic->nb_streams);
    char max_pixels[32];
    std::snprintf(max_pixels, sizeof max_pixels, "%lld",
                  static_cast<long long>(MAX_PICTURE_PIXELS));
    // A trial decoder runs per stream; with FFmpeg's default of one frame
    // thread per core, each holds a frame context per thread.
    if (!options.set_all("max_pixels", max_pixels) || !options.set_all("threads", "1")) {
        return AVERROR(ENOMEM);
    }
    hidden_codecs hidden(ic);
    return avformat_find_stream_info(ic, options.get());
}

} // namespace vorlo
