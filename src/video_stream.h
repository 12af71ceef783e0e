// Private to the library: what a file says about the video a job converts:
// which stream, where the file starts, and how long it lasts.
#ifndef VORLO_VIDEO_STREAM_H
#define VORLO_VIDEO_STREAM_H

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vorlo {

// Index of the first video stream, or -1: the stream a job converts.
int first_video_stream(const AVFormatContext* ic);

// The file's start in the time base of `st`, 0 when the container states
// none. Segment times count from there, as players show them.
int64_t file_origin_ts(const AVFormatContext* ic, const AVStream* st);

// Length of the input in milliseconds from the start of the file: the
// container's duration; without one, the end of the first video stream as
// the stream states it, else as its last packet's timestamp shows, which
// takes reading the packets to the end of the input (the context is left
// there). 0 when nothing tells.
int64_t input_duration_ms(AVFormatContext* ic);

} // namespace vorlo

#endif
