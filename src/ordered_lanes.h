// Private to the library: work handed out in runs to lanes, each on a
// thread of its own, and its results taken back in the order the work was
// handed. The stages that map frames onto the palette and encode them
// build on it.
#ifndef VORLO_ORDERED_LANES_H
#define VORLO_ORDERED_LANES_H

#include <condition_variable>
#include <cstddef>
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
// ended` (it took its last work), `const char* failure` (the job's phrase
// for why it stopped early, or null) and `std::deque<Result> done`, its
// results in order.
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
        stop_threads();
        lanes_.clear();
    }

    // Why a lane stopped before its work was done, as the job's phrase;
    // null when none did.
    const char* failure() const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lanes_) {
            if (l->failure) {
                return l->failure;
            }
        }
        return nullptr;
    }

  protected:
    ordered_lanes() = default;
    ~ordered_lanes() = default;

    // Starts each lane's thread on `run`, in runs of `run_frames`. A lane
    // whose thread the system refuses is dropped with those after it, and
    // the work goes to fewer lanes, which give the same results. With fewer
    // than `least` started none keeps a thread: the first lane stays for
    // the caller to work on its own thread (running is false).
    void start_lanes(void* (*run)(void*), int64_t run_frames, std::size_t least) {
        run_ = run_frames;
        std::size_t started = 0;
        while (started < lanes_.size()) {
            Lane& l = *lanes_[started];
            l.running = pthread_create(&l.thread, nullptr, run, &l) == 0;
            if (!l.running) {
                break;
            }
            ++started;
        }
        if (started < least) {
            stop_threads();
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = false;
            started = 1;
            lanes_.front()->ended = false;
        }
        lanes_.erase(lanes_.begin() + static_cast<std::ptrdiff_t>(started), lanes_.end());
    }

    // A lane's end: after its last work, or with the phrase of its failure.
    void end_lane(Lane& l, const char* failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        l.ended = true;
        if (!l.failure) {
            l.failure = failure;
        }
        changed_.notify_all();
    }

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
        // A lane without a thread gets its results from the caller, who
        // waits in vain here: its next comes with more work or the finish.
        if (!l.running && !l.ended && l.done.empty()) {
            return AVERROR(EAGAIN);
        }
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
    void stop_threads() {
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
    }

    int64_t run_ = 1;
};

} // namespace vorlo

#endif
