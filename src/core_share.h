// Private to the library: how many threads a job's stages may use.
#ifndef VORLO_CORE_SHARE_H
#define VORLO_CORE_SHARE_H

#include <atomic>

namespace vorlo {

// The CPUs this process may run on: those of its affinity mask, and no more
// than its cgroup's CPU quota where one is set. At least 1.
int usable_cpus();

// Decoder threads for a picture of `width` x `height` out of a job's share:
// one per 16384 pixels at most (a 320x240 picture takes 4), as a thread's
// own cost outweighs its part of a small picture; the share where the size
// is unknown.
int decoder_threads(int share, int width, int height);

// Decoder threads for every job, whatever its share and picture, when
// above 0. Private to the library; tests set it to decode on as many
// threads as a large machine would, on a small one.
inline std::atomic<int> g_forced_decoder_threads{0};

// A running job's claim on the process's CPUs, for the life of its worker.
// A job takes its share when it starts: the usable CPUs divided among the
// jobs running then, itself included, so that a second job started while
// one runs does not take every core as well.
class core_share {
  public:
    core_share();
    ~core_share();
    core_share(const core_share&) = delete;
    core_share& operator=(const core_share&) = delete;

    // Threads for the job's decoder (and for its filters), at least 1.
    int threads() const { return threads_; }

  private:
    int threads_ = 1;
};

} // namespace vorlo

#endif
