// Private to the library: how many threads each stage of a job runs on and
// how much work may wait between them, decided once when the job starts
// and handed to the stages. Every count of threads is "threads"; a stage
// that splits its frames among instances of its own counts "lanes", one
// thread each.
#ifndef VORLO_THREAD_PLAN_H
#define VORLO_THREAD_PLAN_H

#include <cstdint>

namespace vorlo {

// The CPUs this process may run on: those of its affinity mask, and no more
// than its cgroup's CPU quota where one is set. At least 1.
int usable_cpus();

struct thread_plan {
    // The CPUs the job may use, 1 to 16.
    int threads = 1;
    // Threads the filters slice their pictures among.
    int filter_threads = 1;
    // Instances that map frames onto the palette at most (see
    // mapping_lanes_for), and GIF encoders.
    int mapping_lanes = 1;
    bool mapping_lanes_forced = false;
    int encoding_lanes = 1;
    // Frames that go to one lane in a row: a mapping lane's rectangle mode
    // finds the stretches a frame shares with the one before within a run,
    // and each encoding run costs its encoder one frame more, its lead-in.
    int64_t mapping_run_frames = 2;
    int64_t encoding_run_frames = 8;
    // Bytes of frames on their way to a stage's lanes at most.
    int64_t bytes_in_flight = int64_t{48} << 20;
    // Bytes of scaled frames one pass may hold while it waits for the
    // palette; a segment that would hold more takes two passes.
    int64_t one_pass_budget_bytes = int64_t{512} << 20;
    // Decoder threads set in place of the picture's own; 0 for none.
    int forced_decoder_threads = 0;

    // Decoder threads for a picture of `width` x `height`.
    int decoder_threads(int width, int height) const;
    // Mapping lanes for GIF frames of `width` x `height`, on the second of
    // two passes or in one pass.
    int mapping_lanes_for(int width, int height, bool second_pass) const;
    // Frames a stage of `lanes` may have on their way to and from them.
    int64_t frames_in_flight(int64_t lanes, int64_t run_frames, int64_t frame_bytes) const;
};

// The plan of a job that may use `cpus` CPUs.
thread_plan plan_for_cpus(int cpus);

// The plan of a job starting now, on the calling thread's CPUs, with what
// a plan_scope forces.
thread_plan plan_job();

// What a test forces in place of what the plan decides: each field that is
// not 0 (-1 for the budget) replaces the plan's own.
struct plan_settings {
    int threads = 0;
    int decoder_threads = 0;
    int mapping_lanes = 0;
    int encoding_lanes = 0;
    int64_t one_pass_budget_bytes = -1;
};

// Forces `settings` on every job planned while the scope lasts, over what
// the scopes around it forced; private to the library and its tests.
class plan_scope {
  public:
    explicit plan_scope(const plan_settings& settings);
    ~plan_scope();
    plan_scope(const plan_scope&) = delete;
    plan_scope& operator=(const plan_scope&) = delete;

  private:
    plan_settings saved_;
};

} // namespace vorlo

#endif
