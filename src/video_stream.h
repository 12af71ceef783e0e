// Private to the library: what a file says about the video a job converts:
// which stream, where the file starts, and how long it lasts.
#ifndef VORLO_VIDEO_STREAM_H
#define VORLO_VIDEO_STREAM_H

#include "picture_shape.h"
#include "timeline.h"

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace vorlo {

// Index of the stream a job converts, or -1 when the file has no video:
// the one a player shows. FFmpeg's own choice, which prefers the stream
// marked default; never a track of one frame (a thumbnail) or a cover
// picture when the file has other video; the first video stream when
// nothing else tells them apart. With more than one such stream it reads
// packets ahead from where the demuxer stands, to count their frames, and
// sets `*read_ahead`: reading the input then starts over.
int main_video_stream(AVFormatContext* ic, bool* read_ahead);

// Whether the stream is one picture meant to be shown for as long as the
// file lasts: the cover art of an audio file.
bool is_attached_picture(const AVStream* st);

// The decoder for the stream, or null when this build cannot decode it:
// no decoder for its codec, or one that could not tell its picture's size
// and format while the file was probed (animated WebP before FFmpeg 7.1).
// VP8 and VP9 with an alpha channel go to libvpx where the build has it,
// as FFmpeg's own decoders leave the alpha out.
const AVCodec* stream_decoder(const AVStream* st);

// What turns the pictures of stream `video` upright: the stream's display
// matrix; where it has none and its codec is one of photos (JPEG, PNG,
// WebP, TIFF), whose decoders give the EXIF orientation as the frame's
// display matrix, that of the stream's first frame, read ahead from where
// the demuxer stands, which sets `*read_ahead`. The one choice for the
// start's size check and for the graph.
orientation picture_orientation(AVFormatContext* ic, int video, bool* read_ahead);

// The file's start in the time base of `st`, 0 when the container states
// none. Segment times count from there, as players show them.
int64_t file_origin_ts(const AVFormatContext* ic, const AVStream* st);

// Length of the input in milliseconds from the start of the file: for a
// format whose timestamps may jump, the length of stream `video` on its
// continuous timeline where it did jump (which reads every packet);
// otherwise the container's duration; without one, the end of stream `video` as
// the stream states it, else as its last packet's timestamp shows, which
// takes reading the packets to the end of the input (the context is left
// there). 0 when nothing tells. With `jumps`, where the continuous timeline
// was measured, tells whether it moved a packet (untouched otherwise).
int64_t input_duration_ms(AVFormatContext* ic, int video, jump_knowledge* jumps = nullptr);

// Where the shown packets of stream `video` end (ms from the start of the
// file) as far as they are read from a backward seek to `from_ms`: up to
// the first that starts at or after `until_ms`, or the end of the input.
// Tells what a file holds past the length it states (a Matroska file whose
// Duration was written before the recording ended). 0 when the seek fails
// or no packet starts at or after `from_ms`; the demuxer is left where the
// reading stopped.
int64_t video_end_from_ms(AVFormatContext* ic, int video, int64_t from_ms, int64_t until_ms);

// The container or stream `video` states the input's length.
bool duration_stated(const AVFormatContext* ic, int video);

// input_duration_ms() reads packets: no length is stated, or the
// timestamps may jump.
bool length_reads_packets(const AVFormatContext* ic, int video);

} // namespace vorlo

#endif
