// Private to the library: the last stage of a job. Encodes the paletted
// frames as a GIF and writes it to the job's output file.
#ifndef VORLO_GIF_WRITER_H
#define VORLO_GIF_WRITER_H

#include "av_handles.h"
#include "gif_encoder.h"
#include "output_file.h"
#include "stage_outcome.h"
#include "thread_plan.h"

#include <cstdint>

namespace vorlo {

class gif_writer {
  public:
    ~gif_writer() { abandon(); }

    // Creates the output file at `place`, where vorlo_start() found it (null:
    // where out_path leads now). It is made before any decoding, so that an
    // output that cannot be written fails the job at once rather than after
    // the whole segment; an existing file the caller could not open for
    // writing fails it with "output not writable". The frames are encoded
    // on the plan's encoding lanes.
    outcome open_file(const char* out_path, const output_place* place, int fps,
                      const thread_plan& plan, const cancel_flag& cancel);

    // Encodes one paletted frame as the next frame of the GIF, each lasting
    // 1/fps, and writes the frames encoded so far. The first frame sets the
    // GIF's size and starts the file.
    outcome write(AVFrame* frame);

    // Flushes the encoder, ends the file and puts it in place. A write that
    // failed anywhere fails the job rather than leave a truncated GIF.
    outcome finish();

    // Ends the muxer and removes what was written, so that an existing file
    // at the output stays as it was.
    void abandon();

    bool started() const { return encoder_.opened(); }
    int width() const { return started() ? encoder_.context()->width : 0; }
    int height() const { return started() ? encoder_.context()->height : 0; }
    // Frames written to the file.
    int64_t frames() const { return frames_; }
    // Bytes in the finished file.
    int64_t size() const { return file_.size(); }

  private:
    outcome open_muxer();
    outcome write_encoded_packets(bool to_end);
    outcome write_failed() const;
    void time_last_frame();
    bool close_muxer();

    const char* out_path_ = "";
    int fps_ = 1;
    thread_plan plan_;
    const cancel_flag* cancel_ = nullptr;
    output_file file_;
    gif_encoder encoder_;
    muxer_handle muxer_;
    packet_handle packet_;
    // Between a written header and the trailer. The GIF muxer frees its
    // held-back packet only in the trailer, so every way out writes one.
    bool muxer_open_ = false;
    int64_t handed_ = 0;
    int64_t frames_ = 0;
};

} // namespace vorlo

#endif
