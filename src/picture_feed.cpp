// The reader on its own thread, and the bounded queue of pictures from it
// to the job's worker.
#include "picture_feed.h"
#include "log_scope.h"

#include <utility>

namespace vorlo {

namespace {

// Decoded pictures waiting for the graph. One is enough for the reader to
// decode the next while the graph works on this one: the decoder's own
// threads already keep several frames in flight, and every further one is a
// full decoded frame (12 MB at 2160p) that brought no gain in time.
constexpr std::size_t QUEUE_PICTURES = 1;

} // namespace

outcome picture_feed::start(segment_reader& reader) {
    reader_ = &reader;
    // A thread with default attributes, as the job's own: it inherits the
    // worker's signal mask. Where the system refuses it, the caller reads
    // each picture itself when it asks for it.
    running_ = pthread_create(&thread_, nullptr, &picture_feed::run, this) == 0;
    return proceed;
}

void* picture_feed::run(void* feed) {
    auto* self = static_cast<picture_feed*>(feed);
    try {
        self->read_all();
    } catch (...) {
        self->end(exception_outcome());
    }
    return nullptr;
}

// Waits for room in the queue; false when the worker stopped the feed.
bool picture_feed::hand_over(fed_picture picture) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopping_ || queue_.size() < QUEUE_PICTURES; });
    if (stopping_) {
        return false;
    }
    queue_.push_back(std::move(picture));
    changed_.notify_all();
    return true;
}

// The reader's next picture with a reference of its own, or a null frame
// once the segment has no more.
outcome picture_feed::read_one(fed_picture* fed) {
    segment_picture p;
    outcome o = reader_->next_picture(&p);
    if (!o.goes_on() || !p.frame) {
        return o;
    }
    fed->frame.reset(av_frame_alloc());
    if (!fed->frame || av_frame_ref(fed->frame.get(), p.frame) < 0) {
        fed->frame.reset();
        return failed("oom");
    }
    fed->geometry = p.geometry;
    fed->shown_ms = p.shown_ms;
    fed->first = reader_->summary().pictures == 1;
    return proceed;
}

void picture_feed::read_all() {
    quiet_log_scope quiet;
    outcome o = proceed;
    for (;;) {
        fed_picture fed;
        o = read_one(&fed);
        if (!o.goes_on() || !fed.frame || !hand_over(std::move(fed))) {
            break;
        }
    }
    end(o);
}

void picture_feed::end(const outcome& o) {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    ending_ = o;
    changed_.notify_all();
}

outcome picture_feed::next(fed_picture* picture) {
    *picture = fed_picture{};
    if (!running_) {
        return read_one(picture);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ended_ || !queue_.empty(); });
    if (!queue_.empty()) {
        *picture = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        return proceed;
    }
    return ending_;
}

void picture_feed::stop() {
    if (!running_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    pthread_join(thread_, nullptr);
    running_ = false;
    queue_.clear();
}

} // namespace vorlo
