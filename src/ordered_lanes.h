// Private to the library: work handed out in runs to lanes, each on a
// thread of its own, and its results taken back in the order the work was
// handed. The stages that map frames onto the palette and encode them
// build on it.
#ifndef VORLO_ORDERED_LANES_H
#define VORLO_ORDERED_LANES_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

namespace vorlo {

// `Lane` has a `pthread_t thread`, `bool running` (its thread runs), `bool
// ended` (it took its last work) and `std::deque<Result> done`, its results
// in order.
template <typename Lane> class ordered_lanes {
  public:
    ordered_lanes(const ordered_lanes&) = delete;
    ordered_lanes& operator=(const ordered_lanes&) = delete;

    bool started() const { return !lanes_.empty(); }

    // Enough work is on its way: take a result out before handing more.
    bool full() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return handed_ - taken_ >= most_held_;
    }

    // No more work comes.
    void finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
        changed_.notify_all();
    }

    // Stops the threads after the work each has in hand, and waits for them.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        for (auto& l : lanes_) {
            if (l->running) {
                pthread_join(l->thread, nullptr);
                l->running = false;
            }
        }
        lanes_.clear();
    }

  protected:
    explicit ordered_lanes(int64_t run) : run_(run) {}
    ~ordered_lanes() = default;

    // The lane that takes the work numbered `n`, in runs of `run`.
    Lane& lane_of(int64_t n) {
        int64_t lanes = static_cast<int64_t>(lanes_.size());
        return *lanes_[static_cast<std::size_t>(n / run_ % lanes)];
    }

    // The next result in order, given to `take`: 0; AVERROR(EAGAIN) when it
    // is not ready and `wait` is false; AVERROR_EOF after the last one once
    // finish() was called; AVERROR_EXTERNAL when its lane failed.
    template <typename Take> int take_next(bool wait, Take take) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (taken_ == handed_) {
            return finishing_ ? AVERROR_EOF : AVERROR(EAGAIN);
        }
        Lane& l = lane_of(taken_);
        auto ready = [&] { return !l.done.empty() || l.ended || !l.running; };
        if (!ready() && !wait) {
            return AVERROR(EAGAIN);
        }
        changed_.wait(lock, ready);
        if (l.done.empty()) {
            // A lane that ended gave a result for all it was handed, or failed.
            return AVERROR_EXTERNAL;
        }
        take(l.done.front());
        l.done.pop_front();
        ++taken_;
        return 0;
    }

    std::vector<std::unique_ptr<Lane>> lanes_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int64_t handed_ = 0;
    int64_t taken_ = 0;
    // Work on its way at most; see frames_in_flight().
    int64_t most_held_ = 2;
    bool finishing_ = false;
    bool stopping_ = false;

  private:
    int64_t run_;
};

} // namespace vorlo

#endif
