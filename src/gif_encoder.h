// Private to the library: the GIF encoder of a job, on one thread or on
// several, giving its packets back in the frames' order.
//
// FFmpeg's GIF encoder codes a frame from three things: the frame, the
// frame before it (the rectangle that changed, and the pixels that stayed,
// which it leaves transparent), and the palette of the first frame it was
// given, which every frame of a job shares. An encoder that is first given
// the frame before a run of frames, and whose packet for that frame is
// thrown away, so codes the run to the same bytes as the one encoder of the
// whole GIF would: runs of frames go to encoders on threads of their own,
// and only the order of their packets needs keeping.
#ifndef VORLO_GIF_ENCODER_H
#define VORLO_GIF_ENCODER_H

#include "av_handles.h"
#include "ordered_lanes.h"
#include "stage_outcome.h"
#include "thread_plan.h"

#include <cstdint>
#include <deque>
#include <pthread.h>

namespace vorlo {

// A frame to encode; the packet of a lead-in frame, the one before a run,
// is thrown away.
struct encoding_task {
    frame_handle frame;
    bool lead_in = false;
};

// One encoder, and the thread it runs on when there are several.
struct encoding_lane {
    class gif_encoder* owner = nullptr;
    codec_handle encoder;
    pthread_t thread{};
    bool running = false;
    std::deque<encoding_task> waiting;
    std::deque<packet_handle> done;
    bool ended = false;
    const char* failure = nullptr;
};

class gif_encoder : public ordered_lanes<encoding_lane> {
  public:
    ~gif_encoder() { stop(); }

    // Opens the plan's encoding lanes for frames like `first`, each frame
    // 1/fps, each on a thread of its own, or fewer where the system starts
    // fewer threads. With one, frames are encoded as they are handed over,
    // on the caller's thread.
    outcome open(const AVFrame* first, int fps, const thread_plan& plan);

    // No more frames come.
    void finish();

    bool opened() const { return started(); }
    // The first encoder, whose parameters every encoder shares.
    const AVCodecContext* context() const { return lanes_.front()->encoder.get(); }

    // Hands over the GIF's next frame, taking its reference.
    outcome encode(AVFrame* frame);

    // The packet of the next frame in order into `packet`: 0;
    // AVERROR(EAGAIN) when it is not ready and `wait` is false; AVERROR_EOF
    // after the last one once finish() was called; another negative code
    // when an encoder failed.
    int next(AVPacket* packet, bool wait);

  private:
    static void* run(void* lane);
    void encode_all(encoding_lane& l);
    int encode_one(encoding_lane& l, encoding_task& t, std::deque<packet_handle>* coded);
    outcome hand_to_lane(frame_handle frame);

    // The frame handed last, which leads in the next run.
    frame_handle previous_;
    int64_t run_frames_ = 1;
};

} // namespace vorlo

#endif
