// Private to the library: the seam between the reader and the palette
// graph. Runs the segment reader on a thread of its own, so that decoding
// goes on while the graph and the writer work on the pictures before, and
// hands its pictures over through a bounded queue.
#ifndef VORLO_PICTURE_FEED_H
#define VORLO_PICTURE_FEED_H

#include "av_handles.h"
#include "segment_reader.h"
#include "stage_outcome.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>

namespace vorlo {

// A picture of the segment with its own reference to the frame.
struct fed_picture {
    frame_handle frame;
    picture_geometry geometry;
    int64_t shown_ms = 0;
    // The segment's first picture.
    bool first = false;
};

class picture_feed {
  public:
    ~picture_feed() { stop(); }

    // Starts reading the segment from `reader`, opened, on the feed's
    // thread. The reader is the thread's alone until stop() returns. Without
    // a thread, next() reads on the caller's.
    outcome start(segment_reader& reader);

    // The next picture in the reader's order into `*picture`, whose frame is
    // null once the segment has no more; waits for it. Ends with the
    // reader's own ending (cancelled, failed) once the pictures before it
    // are taken.
    outcome next(fed_picture* picture);

    // Stops the reader at its next picture and waits for its thread to end.
    void stop();

  private:
    static void* run(void* feed);
    void read_all();
    outcome read_one(fed_picture* picture);
    void end(const outcome& o);
    bool hand_over(fed_picture picture);

    segment_reader* reader_ = nullptr;
    pthread_t thread_{};
    bool running_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<fed_picture> queue_;
    bool stopping_ = false;
    bool ended_ = false;
    outcome ending_ = proceed;
};

} // namespace vorlo

#endif
