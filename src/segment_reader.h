// Private to the library: the first stage of a job. Reads the input, decodes
// its video and gives out the pictures of the segment, each timed as the
// palette graph counts time: from the segment's start.
#ifndef VORLO_SEGMENT_READER_H
#define VORLO_SEGMENT_READER_H

#include "av_handles.h"
#include "frame_skipping.h"
#include "input_file.h"
#include "picture_shape.h"
#include "stage_outcome.h"
#include "thread_plan.h"
#include "timeline.h"

#include <cstdint>
#include <deque>
#include <memory>

namespace vorlo {

// What a job asks of its input.
struct segment_request {
    const char* in_path = "";
    // The input opened by vorlo_start(), read in place of `in_path`; -1 to
    // open the path.
    int in_fd = -1;
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int fps = 1;
    // The job's plan, which gives the decoder's threads; one thread when
    // null.
    const thread_plan* plan = nullptr;
    // Whether the input's timestamps jump, where that is known without
    // reading it (vorlo_start() measured the file as it still is).
    jump_knowledge jumps = JUMPS_UNKNOWN;
};

// One picture of the segment. `frame` belongs to the reader and stays valid
// until the next call of next_picture(); its pts counts from the segment's
// start in the reader's time_base().
struct segment_picture {
    AVFrame* frame = nullptr;
    picture_geometry geometry;
    // When the picture is first shown, in ms from the start of the file, at
    // least the segment's start.
    int64_t shown_ms = 0;
};

// What has been given out of the segment so far, which decides where the
// fed video ends and lets a second pass check that it read the same frames.
struct segment_summary {
    bool any = false;
    int64_t pictures = 0;
    // Time of the latest picture given out, and where its own duration
    // ends, in the reader's time_base() from the start of the file.
    int64_t last_ts = AV_NOPTS_VALUE;
    int64_t until_ts = 0;
    // A frame at or past the segment's end was decoded.
    bool input_past_end = false;
    // The one picture given is a still shown for the whole segment.
    bool still = false;

    bool same_frames(const segment_summary& o) const {
        return pictures == o.pictures && last_ts == o.last_ts;
    }
};

class segment_reader {
  public:
    // Takes the input opened and probed for the request, for the first
    // open() to read on instead of opening its own.
    void adopt(std::unique_ptr<local_input> probed) {
        input_ = std::move(probed);
        probed_ = input_ != nullptr;
        measured_jumps_ = JUMPS_UNKNOWN;
    }

    // Opens the input, its video stream and decoder, and goes to the
    // segment's start. Called again, it reads the segment over from the
    // first byte of the same open file, with a fresh decoder and nothing
    // remembered of the read before.
    outcome open(const segment_request& request, const cancel_flag& cancel);

    // The next picture of the segment into `*picture`, whose frame is null
    // once the segment has no more.
    outcome next_picture(segment_picture* picture);

    // The picture the decoder is configured for, before any frame.
    picture_geometry decoder_geometry() const;
    // The time base of the pictures' pts: one in which both the stream's
    // ticks and whole milliseconds are exact, so that the segment starts
    // and ends where the request puts it, not on a tick of a coarse stream
    // (one tick a frame in AVI).
    AVRational time_base() const { return clock_; }
    const orientation& turn() const { return turn_; }
    const segment_summary& summary() const { return reading_.given; }

    // Where the fed video ends, counted from the segment's start in
    // time_base().
    int64_t fed_length() const;

    // Lets go of the decoder and its frames once the segment is read, so
    // that their memory is free for the stages after; open() makes them
    // again for another read.
    void release_decoder();

  private:
    // Where reading stands in the input; every seek starts it over.
    struct position_state {
        // Where the seek aimed (ms), and whether the first frame decoded
        // after it has been checked against the segment's start.
        int64_t seek_target_ms = 0;
        bool landing_checked = true;
        // The decoder was sent the end of the input.
        bool drained = false;
        // Where the next decoded frame would start, for frames that come
        // without any timestamp (raw elementary streams).
        int64_t predicted_ts = AV_NOPTS_VALUE;
        // Frames decoded since the seek, and whether the latest came
        // without any timestamp.
        int64_t decoded_frames = 0;
        bool untimed = false;
        // The one packet of a cover picture went to the decoder.
        bool picture_sent = false;
        // The latest picture before the segment: what is on screen at its
        // start.
        bool holding = false;
        int64_t held_ts = 0;
        // The decoded frame waits while the held one goes first.
        bool decoded_waiting = false;
        int64_t decoded_ts = 0;
        // Where packets may be left undecoded: the video packets read
        // ahead of the decoder, and the timestamps of the latest sent to
        // it, one of which may show instead of the packet at the front.
        std::deque<packet_handle> ahead;
        // Whether the packets read since the seek came in an order of
        // times that their pictures come out in.
        reorder_check times;
        bool input_ended = false;
        int64_t sent_pts[16] = {};
        int sent = 0;
    };

    // One read of the segment; a new read starts it over.
    struct reading_state {
        position_state at;
        int reseeks = 0;
        bool finished = false;
        segment_summary given;
        // Packets the GIF would not show may be left undecoded; see
        // frame_skipping.h. Decided from the stream's parameter sets and
        // from each packet as it is read, ahead of any decision on the
        // packets before it, so that it is the same however late the
        // decoder's threads give their frames out: off for the rest of the
        // read once a packet's time breaks the order of pictures, or a
        // parameter set may bring fields.
        bool may_skip = false;
        // Pictures the decoder could not make of damaged packets.
        int64_t lost_pictures = 0;
        // Errors from the decoder since a packet was last sent to it.
        int errors_in_a_row = 0;
        // Memory errors from the decoder since it last gave a picture.
        int memory_errors_since_picture = 0;
    };

    AVStream* video() const { return input_->context()->streams[video_index_]; }
    outcome open_input();
    outcome choose_video_stream(bool* read_ahead);
    jump_knowledge measure_jumps();
    void place_segment();
    outcome open_decoder();
    int open_decoder_on(const AVCodec* codec, int threads);
    outcome allocate_frames();
    void start_position(int64_t seek_target_ms);
    outcome seek_to(int64_t target_ms);
    outcome reopen_input();
    outcome seek_to_start();
    outcome read_up_to_start();
    bool read_packet();
    bool landed_late(int64_t t);
    outcome seek_further_back(int64_t landed_ms);
    outcome feed_decoder();
    bool stream_may_skip() const;
    void check_read_packet(const AVPacket* packet);
    outcome send_to_decoder(const AVPacket* packet);
    outcome lose_picture(int averror);
    bool decoding_cannot_go_on(int averror);
    outcome send_or_skip_front();
    bool can_skip(const AVPacket* packet) const;
    bool shown_instead(int64_t ts, int64_t later) const;
    void remember_sent(int64_t pts);
    int64_t frame_interval() const;
    int64_t frame_timestamp(const AVFrame* frame);
    int64_t on_clock(int64_t ts) const;
    int64_t frame_span(const AVFrame* frame) const;
    bool held_for_whole_segment() const;
    picture_geometry geometry_of(AVFrame* frame) const;
    void hold_decoded(int64_t ts);
    outcome give(AVFrame* frame, int64_t ts, int64_t shown_ts, segment_picture* picture);
    outcome give_held(segment_picture* picture);
    outcome finish_selection(segment_picture* picture);

    segment_request request_;
    const cancel_flag* cancel_ = nullptr;
    std::unique_ptr<local_input> input_;
    // input_ came probed; the first open does not probe it again.
    bool probed_ = false;
    codec_handle decoder_;
    frame_handle decoded_;
    frame_handle held_;
    packet_handle packet_;
    int video_index_ = -1;
    // Stream timestamp of the file's start, so that segment times count
    // from the start of the file as players show them.
    int64_t origin_ts_ = 0;
    // The stream is a cover picture: one frame for as long as the file
    // lasts.
    bool still_ = false;
    // See time_base(); the segment on it, from the start of the file.
    AVRational clock_{1, 1000};
    int64_t start_at_ = 0;
    int64_t end_at_ = 0;
    orientation turn_;
    reading_state reading_;
    // The video's timestamps jump (MPEG-TS or MPEG-PS files joined end to
    // end): its packets are read on a continuous timeline from the start of
    // the input, never reached by a timestamp seek, and those from the
    // keyframe before the segment wait here for the decoder.
    bool jumps_ = false;
    // What reading this input told of its jumps, so that the second pass of
    // a job knows it without reading the file through again.
    jump_knowledge measured_jumps_ = JUMPS_UNKNOWN;
    continuous_timeline timeline_;
    std::deque<packet_handle> replay_;
};

} // namespace vorlo

#endif
