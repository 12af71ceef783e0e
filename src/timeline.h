// Private to the library: one continuous timeline for inputs whose
// timestamps jump (TV recordings, a recorder restarting, MPEG-TS files or
// DVD VOBs joined end to end), laid as FFmpeg's command-line tool lays it.
#ifndef VORLO_TIMELINE_H
#define VORLO_TIMELINE_H

#include "stage_outcome.h"

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vorlo {

// What is known of whether an input's timestamps jump before its reader
// reads it: vorlo_start() measured the whole file, found it without a jump
// or with one, or nothing is known and the reader reads every packet to
// tell. Plain data, kept in the session record.
enum jump_knowledge : int32_t {
    JUMPS_UNKNOWN = 0,
    JUMPS_NONE = 1,
    JUMPS_SEEN = 2,
};

// Whether the input's format may hold timestamp discontinuities (MPEG-TS,
// MPEG-PS): its demuxer says so with AVFMT_TS_DISCONT.
bool may_jump(const AVFormatContext* ic);

// Moves the packets of one stream onto a continuous timeline: where a
// packet's decode time goes back behind the one before it, or jumps more
// than 10 s away from where the one before it ended (FFmpeg's
// -dts_delta_threshold), a running offset puts it where the one before
// ended. Packets of a file without a jump keep their times.
class continuous_timeline {
  public:
    // Starts over for packets in `time_base`, each lasting `interval` where
    // it states no duration.
    void reset(AVRational time_base, int64_t interval);
    void place(AVPacket* packet);
    // A packet was moved since the reset.
    bool jumped() const { return jumped_; }

  private:
    int64_t threshold_ = 0;
    int64_t behind_ = 0;
    int64_t interval_ = 1;
    int64_t offset_ = 0;
    int64_t next_dts_ = AV_NOPTS_VALUE;
    int64_t last_dts_ = AV_NOPTS_VALUE;
    bool jumped_ = false;
};

// The length in ms of stream `video` on its continuous timeline, counted
// from the file's start, read from every packet from where the demuxer
// stands to the end of the input; 0 when no packet has a time. `*jumped`
// tells whether the timeline moved a packet. With `cancel`, reading stops
// early once it is set (a recording of hours takes seconds to read).
int64_t continuous_length_ms(AVFormatContext* ic, int video, bool* jumped,
                             const cancel_flag* cancel = nullptr);

// The timeline for the packets of `st`.
void reset_for_stream(continuous_timeline& timeline, const AVStream* st);

} // namespace vorlo

#endif
