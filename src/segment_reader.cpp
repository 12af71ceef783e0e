// Reads a job's input and selects the pictures of its segment: seeking to
// the keyframe before the start, the picture on screen at the start, the
// timestamps of frames that carry none, and where the segment ends.
#include "segment_reader.h"
#include "decode_limits.h"
#include "frame_skipping.h"
#include "log_scope.h"
#include "thread_plan.h"
#include "video_stream.h"

#include <climits>
#include <new>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace vorlo {

namespace {

constexpr AVRational MILLISECONDS = {1, 1000};

// Demuxers without an index (MPEG-TS, raw streams) seek by timestamp to any
// packet, not to a keyframe, and the decoder then skips ahead to the next
// keyframe: the first frame lands after the segment's start. Seeking again
// from further back recovers the frames in between.
constexpr int MAX_RESEEKS = 3;
constexpr int64_t RESEEK_STEP_MS[MAX_RESEEKS] = {1000, 5000, 30000};

// Video packets read ahead of the decoder, among which a picture that
// shows instead of the one at the front may be found (the next picture of
// H.264 usually comes within a few packets, before or after).
constexpr std::size_t PACKETS_AHEAD = 8;

// The coarsest time base in which both the ticks of `tb` and whole
// milliseconds are exact: 1/lcm(den, 1000) of `tb` in lowest terms. A time
// base too fine for that (past 32 bits) is kept, its rounding being far
// below a millisecond.
AVRational segment_clock(AVRational tb) {
    int num = 0;
    int den = 0;
    av_reduce(&num, &den, tb.num, tb.den, INT_MAX);
    int64_t lcm = den / av_gcd(den, 1000) * int64_t{1000};
    return lcm <= INT_MAX ? AVRational{1, static_cast<int>(lcm)} : tb;
}

int64_t frame_duration(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    // FFmpeg 6 added AVFrame.duration; FFmpeg 7 removed pkt_duration.
    return frame->duration;
#else
    return frame->pkt_duration;
#endif
}

} // namespace

outcome segment_reader::open(const segment_request& request, const cancel_flag& cancel) {
    request_ = request;
    cancel_ = &cancel;
    reading_ = reading_state{};
    decoder_.reset();
    outcome o = open_input();
    bool read_ahead = false;
    if (o.goes_on()) {
        o = choose_video_stream(&read_ahead);
    }
    if (o.goes_on() && read_ahead) {
        o = open_input();
    }
    if (o.goes_on()) {
        place_segment();
        o = open_decoder();
    }
    if (o.goes_on()) {
        o = allocate_frames();
    }
    if (o.goes_on()) {
        reading_.may_skip = stream_may_skip();
        reset_for_stream(timeline_, video());
        replay_.clear();
        reading_.at.times = reorder_check(video()->codecpar->video_delay);
        o = seek_to_start();
    }
    return o;
}

// Opens the input, or once it is open, starts reading it over from its
// first byte on the same descriptor, so that every read of a job reads the
// same file.
outcome segment_reader::open_input() {
    if (probed_) {
        probed_ = false;
        return proceed;
    }
    if (!input_) {
        input_.reset(new (std::nothrow) local_input);
        if (!input_) {
            return failed("oom");
        }
    }
    bool first = !input_->context();
    if (first) {
        measured_jumps_ = JUMPS_UNKNOWN;
    }
    int rc = 0;
    if (!first) {
        rc = input_->restart(request_.in_path);
    } else if (request_.in_fd >= 0) {
        rc = input_->open_descriptor(request_.in_fd, request_.in_path, input_rule::regular_only);
    } else {
        rc = input_->open(request_.in_path, input_rule::regular_only);
    }
    if (rc < 0) {
        return failed_at(rc, "cannot open input");
    }
    if (int info = find_stream_info_within_limits(input_->context()); info < 0) {
        return failed_at(info, "no stream info");
    }
    return proceed;
}

outcome segment_reader::choose_video_stream(bool* read_ahead) {
    video_index_ = main_video_stream(input_->context(), read_ahead);
    if (video_index_ < 0) {
        return failed("no video stream");
    }
    origin_ts_ = file_origin_ts(input_->context(), video());
    still_ = is_attached_picture(video());
    turn_ = picture_orientation(input_->context(), video_index_, read_ahead);
    jumps_ = false;
    if (may_jump(input_->context())) {
        jump_knowledge known = request_.jumps != JUMPS_UNKNOWN ? request_.jumps : measured_jumps_;
        bool read_through = known == JUMPS_UNKNOWN;
        if (read_through) {
            known = measure_jumps();
        }
        jumps_ = known == JUMPS_SEEN;
        // Where they jump, the packets are placed on the timeline from the
        // input's first byte; a file without a jump is read as any other.
        *read_ahead = *read_ahead || read_through || jumps_;
    }
    return proceed;
}

// Reads every packet of the input to tell whether its timestamps jump, and
// keeps the answer for the next open of the same input.
jump_knowledge segment_reader::measure_jumps() {
    bool jumped = false;
    continuous_length_ms(input_->context(), video_index_, &jumped, cancel_);
    if (cancel_requested(*cancel_)) {
        return JUMPS_UNKNOWN;
    }
    measured_jumps_ = jumped ? JUMPS_SEEN : JUMPS_NONE;
    return measured_jumps_;
}

void segment_reader::place_segment() {
    clock_ = segment_clock(video()->time_base);
    start_at_ = av_rescale_q(request_.start_ms, MILLISECONDS, clock_);
    end_at_ = av_rescale_q(request_.end_ms, MILLISECONDS, clock_);
}

outcome segment_reader::open_decoder() {
    const AVCodecParameters* par = video()->codecpar;
    const AVCodec* codec = stream_decoder(video());
    if (!codec) {
        return failed("no decoder");
    }
    int threads = request_.plan ? request_.plan->decoder_threads(par->width, par->height) : 1;
    int opened = open_decoder_on(codec, threads);
    // A decoder whose threads the system refused decodes on the reader's
    // thread alone, to the same pictures.
    if (opened == AVERROR(EAGAIN) && threads > 1) {
        opened = open_decoder_on(codec, 1);
    }
    return opened < 0 ? failed_at(opened, "decoder open failed") : proceed;
}

// Opens a decoder of the video stream on `threads`; 0 or an AVERROR code.
int segment_reader::open_decoder_on(const AVCodec* codec, int threads) {
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_) {
        return AVERROR(ENOMEM);
    }
    avcodec_parameters_to_context(decoder_.get(), video()->codecpar);
    limit_decoder(decoder_.get());
    // Frame and slice threading give the same pictures as one thread, in
    // the same order; frame threading only delays them by a frame per
    // thread.
    decoder_->thread_count = threads;
    decoder_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    decoder_->opaque = quiet_codec_mark();
    int opened = avcodec_open2(decoder_.get(), codec, nullptr);
    if (opened < 0) {
        decoder_.reset();
    }
    return opened;
}

void segment_reader::release_decoder() {
    reading_.at.ahead.clear();
    replay_.clear();
    decoder_.reset();
    decoded_.reset();
    held_.reset();
    packet_.reset();
}

outcome segment_reader::allocate_frames() {
    if (!decoded_) {
        decoded_.reset(av_frame_alloc());
        held_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
    }
    av_frame_unref(held_.get());
    av_frame_unref(decoded_.get());
    return decoded_ && held_ && packet_ ? proceed : failed("oom");
}

// Reading starts over at a new place: a picture held from before is not the
// one before the segment there.
void segment_reader::start_position(int64_t seek_target_ms) {
    reading_.at = position_state{};
    reading_.at.times = reorder_check(video()->codecpar->video_delay);
    reading_.at.seek_target_ms = seek_target_ms;
    reading_.at.landing_checked = seek_target_ms == 0;
    av_frame_unref(held_.get());
}

// Starts reading over from the very beginning of the input.
outcome segment_reader::reopen_input() {
    start_position(0);
    return open_input();
}

// Seeks backward to the keyframe at or before `target_ms`. Some demuxers
// refuse any seek and are left standing at the end of the input; reopening
// starts over from the beginning, and the early frames are dropped while
// decoding.
outcome segment_reader::seek_to(int64_t target_ms) {
    start_position(target_ms);
    int64_t target = origin_ts_ + av_rescale_q(target_ms, MILLISECONDS, video()->time_base);
    if (av_seek_frame(input_->context(), video_index_, target, AVSEEK_FLAG_BACKWARD) >= 0) {
        return proceed;
    }
    return reopen_input();
}

// A cover picture comes first from the demuxer, wherever the segment is.
outcome segment_reader::seek_to_start() {
    if (request_.start_ms <= 0 || still_) {
        return proceed;
    }
    return jumps_ ? read_up_to_start() : seek_to(request_.start_ms);
}

// Reads the video's packets from where the demuxer stands (the start of the
// input) onto the timeline without decoding them, up to the first at or
// after the segment's start, and keeps those from the keyframe before it
// for the decoder.
outcome segment_reader::read_up_to_start() {
    start_position(0);
    replay_.clear();
    const AVStream* st = video();
    int64_t start_ts = origin_ts_ + av_rescale_q(request_.start_ms, MILLISECONDS, st->time_base);
    for (;;) {
        if (cancel_requested(*cancel_)) {
            return cancelled;
        }
        if (av_read_frame(input_->context(), packet_.get()) < 0) {
            return proceed;
        }
        if (packet_->stream_index != video_index_) {
            av_packet_unref(packet_.get());
            continue;
        }
        timeline_.place(packet_.get());
        int64_t ts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
        if (packet_->flags & AV_PKT_FLAG_KEY) {
            replay_.clear();
        }
        packet_handle held(av_packet_alloc());
        if (!held) {
            return failed("oom");
        }
        av_packet_move_ref(held.get(), packet_.get());
        replay_.push_back(std::move(held));
        if (ts != AV_NOPTS_VALUE && ts >= start_ts) {
            return proceed;
        }
    }
}

// The next packet of the input into packet_, its video on the continuous
// timeline where that jumps; false at the end of the input or on a read
// error.
bool segment_reader::read_packet() {
    if (!replay_.empty()) {
        av_packet_move_ref(packet_.get(), replay_.front().get());
        replay_.pop_front();
        return true;
    }
    if (av_read_frame(input_->context(), packet_.get()) < 0) {
        return false;
    }
    if (jumps_ && packet_->stream_index == video_index_) {
        timeline_.place(packet_.get());
    }
    return true;
}

bool segment_reader::landed_late(int64_t t) {
    if (reading_.at.landing_checked) {
        return false;
    }
    reading_.at.landing_checked = true;
    return t > request_.start_ms && reading_.at.seek_target_ms > 0 &&
           reading_.reseeks < MAX_RESEEKS;
}

outcome segment_reader::seek_further_back(int64_t landed_ms) {
    int64_t target_ms = reading_.at.seek_target_ms - (landed_ms - request_.start_ms) -
                        RESEEK_STEP_MS[reading_.reseeks++];
    avcodec_flush_buffers(decoder_.get());
    // A timestamp seek to the very start can still land past the first
    // keyframe; reading from the beginning cannot.
    return target_ms > 0 ? seek_to(target_ms) : reopen_input();
}

// Reads up to the next packet of the video stream and hands it to the
// decoder; at the end of the input (or a read error) starts draining it.
// A cover picture has one packet: the rest of the file (hours of an
// audiobook) is not read for it. Where packets may be skipped, they go
// through a few read ahead first.
outcome segment_reader::feed_decoder() {
    for (;;) {
        if (cancel_requested(*cancel_)) {
            return cancelled;
        }
        position_state& at = reading_.at;
        at.input_ended = at.input_ended || (still_ && at.picture_sent) || !read_packet();
        if (!at.input_ended && packet_->stream_index != video_index_) {
            av_packet_unref(packet_.get());
            continue;
        }
        if (!at.input_ended) {
            check_read_packet(packet_.get());
        }
        if (!at.input_ended && !reading_.may_skip && at.ahead.empty()) {
            outcome sent = send_to_decoder(packet_.get());
            av_packet_unref(packet_.get());
            at.picture_sent = true;
            return sent;
        }
        if (!at.input_ended) {
            packet_handle held(av_packet_alloc());
            if (!held) {
                return failed("oom");
            }
            av_packet_move_ref(held.get(), packet_.get());
            at.ahead.push_back(std::move(held));
        }
        if (!at.ahead.empty() && (at.input_ended || at.ahead.size() >= PACKETS_AHEAD)) {
            return send_or_skip_front();
        }
        if (at.input_ended) {
            at.drained = true;
            return send_to_decoder(nullptr);
        }
    }
}

// Skipping needs timestamps on the packets and pictures that no deinterlacing
// compares with their neighbours: H.264 or HEVC not stated interlaced, whose
// own parameter sets say that every picture is a progressive frame. The
// container's word alone is not enough: remuxed interlaced recordings are
// often stated progressive.
bool segment_reader::stream_may_skip() const {
    const AVCodecParameters* par = video()->codecpar;
    return g_skip_unshown.load(std::memory_order_relaxed) && !still_ &&
           (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC) &&
           (stored_number(par->field_order) == AV_FIELD_PROGRESSIVE ||
            stored_number(par->field_order) == AV_FIELD_UNKNOWN) &&
           frames_only_stream(par->codec_id, par->extradata, par->extradata_size);
}

// What a packet tells of the stream as it is read, before the packets read
// ahead of it are sent or left out.
void segment_reader::check_read_packet(const AVPacket* packet) {
    if (!reading_.may_skip) {
        return;
    }
    const AVCodecParameters* par = video()->codecpar;
    bool timed = reading_.at.times.add(packet->pts);
    if (!timed || changes_to_fields(par->codec_id, packet, par->extradata, par->extradata_size)) {
        reading_.may_skip = false;
    }
}

// A packet the decoder refuses as damaged is a picture lost, as players and
// FFmpeg's tool take it; the read goes on. Running out of memory ends it.
outcome segment_reader::send_to_decoder(const AVPacket* packet) {
    reading_.errors_in_a_row = 0;
    int rc = avcodec_send_packet(decoder_.get(), packet);
    if (rc >= 0 || rc == AVERROR_EOF) {
        return proceed;
    }
    if (decoding_cannot_go_on(rc)) {
        return failed_at(rc, "decode error");
    }
    ++reading_.lost_pictures;
    return proceed;
}

// Whether a decoder's error ends the read: a resource that ran out.
// Decoders also answer ENOMEM for a damaged header whose picture passes the
// decoder's pixel limit (libdav1d on several threads does, through both
// calls), as often as there are damaged packets in flight on its threads,
// so memory ends the read only when it keeps running out with no picture
// given in between.
bool segment_reader::decoding_cannot_go_on(int averror) {
    constexpr int MOST_MEMORY_ERRORS = 64;
    if (averror == AVERROR(ENOMEM)) {
        return ++reading_.memory_errors_since_picture > MOST_MEMORY_ERRORS;
    }
    return resource_failure(averror) != nullptr;
}

// The same of an error the decoder gives out in place of a frame, as frame
// threads give a damaged packet's. A decoder that gives nothing but errors
// with no packet sent in between cannot go on.
outcome segment_reader::lose_picture(int averror) {
    constexpr int MOST_ERRORS_IN_A_ROW = 64;
    if (decoding_cannot_go_on(averror) || ++reading_.errors_in_a_row > MOST_ERRORS_IN_A_ROW) {
        return failed_at(averror, "decode error");
    }
    ++reading_.lost_pictures;
    return proceed;
}

outcome segment_reader::send_or_skip_front() {
    position_state& at = reading_.at;
    packet_handle front = std::move(at.ahead.front());
    at.ahead.pop_front();
    if (can_skip(front.get())) {
        g_packets_skipped.fetch_add(1, std::memory_order_relaxed);
        return proceed;
    }
    remember_sent(front->pts);
    at.picture_sent = true;
    return send_to_decoder(front.get());
}

void segment_reader::remember_sent(int64_t pts) {
    position_state& at = reading_.at;
    constexpr int KEPT = sizeof at.sent_pts / sizeof at.sent_pts[0];
    at.sent_pts[at.sent++ % KEPT] = pts;
}

// A picture that nothing refers to may be left out while another one that
// the segment shows takes its place: one of the same grid point after it,
// or, before the segment, a later one that is held instead. Only once the
// landing of a seek was checked, which looks at the first frame out: a
// wait that only keeps packets in, whatever its length, as a seek further
// back starts the decoder over.
bool segment_reader::can_skip(const AVPacket* packet) const {
    const position_state& at = reading_.at;
    if (!reading_.may_skip || !at.landing_checked || packet->pts == AV_NOPTS_VALUE) {
        return false;
    }
    const AVCodecParameters* par = video()->codecpar;
    if (!unreferenced_picture(par->codec_id, packet, par->extradata, par->extradata_size)) {
        return false;
    }
    int64_t ts = on_clock(packet->pts);
    for (const packet_handle& later : at.ahead) {
        if (later->pts != AV_NOPTS_VALUE && shown_instead(ts, on_clock(later->pts))) {
            return true;
        }
    }
    constexpr int KEPT = sizeof at.sent_pts / sizeof at.sent_pts[0];
    for (int i = 0; i < at.sent && i < KEPT; ++i) {
        if (at.sent_pts[i] != AV_NOPTS_VALUE && shown_instead(ts, on_clock(at.sent_pts[i]))) {
            return true;
        }
    }
    return false;
}

// Whether a picture at `later` reaches the graph and leaves the one at
// `ts` (both on the segment's clock) with nothing to show.
bool segment_reader::shown_instead(int64_t ts, int64_t later) const {
    if (later <= ts || later >= end_at_) {
        return false;
    }
    if (ts <= start_at_) {
        return later <= start_at_;
    }
    return grid_point(ts - start_at_, clock_, request_.fps) ==
           grid_point(later - start_at_, clock_, request_.fps);
}

// One frame interval of the video in its time base, at least 1.
int64_t segment_reader::frame_interval() const {
    AVStream* st = video();
    AVRational rate = st->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) {
        rate = AVRational{request_.fps, 1};
    }
    int64_t span = av_rescale_q(1, av_inv_q(rate), st->time_base);
    return span > 0 ? span : 1;
}

// The frame's timestamp in the stream's time base. Many files carry only
// decode timestamps (H.264 in AVI), which the decoder turns into a best
// effort presentation time. A raw elementary stream (.h264) carries none at
// all: its frames follow one another at the stream's frame rate from the
// start of the file, or from the last frame that had a timestamp. A cover
// picture is on screen from the start of the file, whatever it carries.
int64_t segment_reader::frame_timestamp(const AVFrame* frame) {
    position_state& at = reading_.at;
    int64_t ts = still_ ? origin_ts_ : frame->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) {
        ts = frame->pts;
    }
    ++at.decoded_frames;
    at.untimed = ts == AV_NOPTS_VALUE && frame_duration(frame) <= 0;
    if (ts == AV_NOPTS_VALUE) {
        ts = at.predicted_ts != AV_NOPTS_VALUE ? at.predicted_ts : origin_ts_;
    }
    at.predicted_ts = ts + frame_interval();
    return ts;
}

// A stream timestamp on the segment's clock, from the start of the file.
int64_t segment_reader::on_clock(int64_t ts) const {
    return av_rescale_q(ts - origin_ts_, video()->time_base, clock_);
}

// How long a frame is shown when nothing follows it, on the segment's
// clock: its own duration, else the stream's frame interval.
int64_t segment_reader::frame_span(const AVFrame* frame) const {
    int64_t duration = frame_duration(frame);
    return av_rescale_q(duration > 0 ? duration : frame_interval(), video()->time_base, clock_);
}

picture_geometry segment_reader::geometry_of(AVFrame* frame) const {
    return {frame->width, frame->height, frame->format,
            display_aspect_of(input_->context(), video(), frame),
            frame_signal(frame, stream_signal(video()->codecpar))};
}

picture_geometry segment_reader::decoder_geometry() const {
    return {decoder_->width, decoder_->height, decoder_->pix_fmt,
            display_aspect_of(input_->context(), video(), nullptr),
            stream_signal(video()->codecpar)};
}

// Until the segment's pictures begin, the latest frame is kept; after that
// an earlier one is out of order and left out.
void segment_reader::hold_decoded(int64_t ts) {
    if (!reading_.given.any) {
        av_frame_unref(held_.get());
        av_frame_move_ref(held_.get(), decoded_.get());
        reading_.at.held_ts = ts;
        reading_.at.holding = true;
    }
    av_frame_unref(decoded_.get());
}

// Gives out a decoded frame (timestamp `ts`) as the picture shown from
// `shown_ts` on.
outcome segment_reader::give(AVFrame* frame, int64_t ts, int64_t shown_ts,
                             segment_picture* picture) {
    segment_summary& given = reading_.given;
    if (given.last_ts == AV_NOPTS_VALUE || ts >= given.last_ts) {
        given.last_ts = ts;
        given.until_ts = ts + frame_span(frame);
    }
    given.any = true;
    ++given.pictures;
    int64_t shown_ms = av_rescale_q(shown_ts, clock_, MILLISECONDS);
    picture->frame = frame;
    picture->geometry = geometry_of(frame);
    picture->shown_ms = shown_ms < request_.start_ms ? request_.start_ms : shown_ms;
    frame->pts = shown_ts - start_at_;
    return proceed;
}

// The held picture opens the GIF as the frame at the segment's start.
outcome segment_reader::give_held(segment_picture* picture) {
    reading_.at.holding = false;
    return give(held_.get(), reading_.at.held_ts, start_at_, picture);
}

// A cover picture, or a stream of one frame that says nothing of when or
// how long it is shown (a still image), shows for as long as the file
// lasts, like the picture a player shows while the sound plays.
bool segment_reader::held_for_whole_segment() const {
    const position_state& at = reading_.at;
    return still_ || (at.decoded_frames == 1 && at.untimed);
}

// At the end of the segment's frames, a picture still held is the one on
// screen for the whole segment, unless the input ended and its own
// duration ended before the segment began.
outcome segment_reader::finish_selection(segment_picture* picture) {
    reading_.finished = true;
    const position_state& at = reading_.at;
    if (at.holding && held_for_whole_segment()) {
        reading_.given.still = true;
        return give_held(picture);
    }
    if (at.holding &&
        (reading_.given.input_past_end || at.held_ts + frame_span(held_.get()) > start_at_)) {
        return give_held(picture);
    }
    reading_.at.holding = false;
    av_frame_unref(held_.get());
    return proceed;
}

outcome segment_reader::next_picture(segment_picture* picture) {
    *picture = segment_picture{};
    position_state& at = reading_.at;
    if (!at.holding) {
        av_frame_unref(held_.get()); // given out by the call before
    }
    if (at.decoded_waiting) {
        at.decoded_waiting = false;
        return give(decoded_.get(), at.decoded_ts, at.decoded_ts, picture);
    }
    av_frame_unref(decoded_.get());
    if (reading_.finished) {
        return proceed;
    }
    for (;;) {
        int rc = avcodec_receive_frame(decoder_.get(), decoded_.get());
        if (rc == AVERROR_EOF || (rc == AVERROR(EAGAIN) && reading_.at.drained)) {
            // The input ended before any frame came out after the seek.
            if (landed_late(request_.start_ms + 1)) {
                if (outcome o = seek_further_back(request_.start_ms); !o.goes_on()) {
                    return o;
                }
                continue;
            }
            return finish_selection(picture);
        }
        if (rc == AVERROR(EAGAIN)) {
            if (outcome o = feed_decoder(); !o.goes_on()) {
                return o;
            }
            continue;
        }
        if (rc < 0) {
            if (outcome o = lose_picture(rc); !o.goes_on()) {
                return o;
            }
            continue;
        }
        reading_.memory_errors_since_picture = 0;
        int64_t ts = on_clock(frame_timestamp(decoded_.get()));
        int64_t t = av_rescale_q(ts, clock_, MILLISECONDS);
        if (landed_late(t)) {
            av_frame_unref(decoded_.get());
            if (outcome o = seek_further_back(t); !o.goes_on()) {
                return o;
            }
            continue;
        }
        if (ts >= end_at_) {
            av_frame_unref(decoded_.get());
            reading_.given.input_past_end = true;
            return finish_selection(picture);
        }
        if (ts <= start_at_) {
            hold_decoded(ts);
            continue;
        }
        if (reading_.at.holding) {
            reading_.at.decoded_waiting = true;
            reading_.at.decoded_ts = ts;
            return give_held(picture);
        }
        return give(decoded_.get(), ts, ts, picture);
    }
}

// At the segment's end when the input goes on past it or the picture is a
// still, else where the last picture's own duration ends. A segment that
// shows a picture lasts at least one GIF frame, so the fps stage gives at
// least one. Without an end the fps stage would drop the last frame.
int64_t segment_reader::fed_length() const {
    const segment_summary& given = reading_.given;
    if (!given.any) {
        return 0;
    }
    bool to_segment_end = given.input_past_end || given.still || given.until_ts > end_at_;
    int64_t end = to_segment_end ? end_at_ : given.until_ts;
    int64_t one_frame = av_rescale_q_rnd(1, AVRational{1, request_.fps}, clock_, AV_ROUND_UP);
    int64_t length = end - start_at_;
    return length > one_frame ? length : one_frame;
}

} // namespace vorlo
