// The thread plan of a job: the CPUs it may use (the process's affinity
// mask and cgroup quota) and what each stage runs on them. The figures
// behind each choice are in bench/README.md.
#include "thread_plan.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sched.h>

namespace vorlo {

namespace {

// Beyond this FFmpeg's frame-threaded decoders gain nothing and some of
// them warn; FFmpeg's own automatic count stops here too.
constexpr int MAX_THREADS = 16;

// A job of fewer threads runs each stage after the decoder on one lane: on
// 2 cores decoding already keeps both busy, and a lane's gain there was
// small against the memory it holds (a colour cache of its own for
// mapping; for encoding a frame encoded twice per run).
constexpr int THREADS_FOR_MORE_LANES = 4;
// Each mapping lane holds a colour cache of its own, tens of MB on grainy
// footage. One pass already holds every scaled frame for the palette,
// about what FFmpeg's tool holds, and maps on 2 lanes, which kept pace with
// the encoders there. A second pass holds only the frames in flight, so it
// maps on as many lanes as the job has threads, up to 8 and to what 48 MiB
// holds at 12 bytes a GIF pixel (the frame before, as it came and as
// mapped, and the cache): 8 at width 480, 4 at 1280, 2 at 1920. The
// figures behind each choice are in bench/README.md.
constexpr int ONE_PASS_MAPPING_LANES = 2;
constexpr int MOST_MAPPING_LANES = 8;
constexpr long long MAPPING_LANES_BYTES = 48LL << 20;
constexpr long long MAPPING_LANE_BYTES_PER_PIXEL = 12;
constexpr int MOST_ENCODING_LANES = 4;
// A decoder thread per this many pixels at most: a thread's own cost
// outweighs its part of a small picture (a 320x240 picture takes 4).
constexpr long long PIXELS_PER_DECODER_THREAD = 16384;

std::mutex g_forced_mutex;
plan_settings g_forced;

int affinity_cpus() {
    // A mask large enough for any machine this runs on; the kernel refuses
    // one smaller than its own.
    for (int n = 1024; n <= 65536; n *= 4) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) {
            return 1;
        }
        std::size_t size = CPU_ALLOC_SIZE(n);
        int count = sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (count > 0) {
            return count;
        }
    }
    return 1;
}

constexpr char CGROUP_ROOT[] = "/sys/fs/cgroup";

// The cgroup (v2) of this process, as a directory under /sys/fs/cgroup,
// into `dir` (PATH_MAX bytes); false when there is none. Fixed buffers
// rather than std::string, so that no template instance of the standard
// library joins the export table.
bool own_cgroup(char* dir) {
    std::FILE* f = std::fopen("/proc/self/cgroup", "re");
    if (!f) {
        return false;
    }
    char line[4096];
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "0::", 3) == 0) {
            line[3 + std::strcspn(line + 3, "\n")] = '\0';
            int n = std::snprintf(dir, PATH_MAX, "%s%s", CGROUP_ROOT, line + 3);
            found = line[3] != '\0' && n > 0 && n < PATH_MAX;
            break;
        }
    }
    std::fclose(f);
    return found;
}

// The CPUs that `dir`'s cpu.max allows ("QUOTA PERIOD" in microseconds, or
// "max"), rounded up; 0 when it sets none.
int quota_cpus(const char* dir) {
    char path[PATH_MAX + 16];
    std::snprintf(path, sizeof path, "%s/cpu.max", dir);
    std::FILE* f = std::fopen(path, "re");
    if (!f) {
        return 0;
    }
    long long quota = 0, period = 0;
    int fields = std::fscanf(f, "%lld %lld", &quota, &period);
    std::fclose(f);
    if (fields != 2 || quota <= 0 || period <= 0) {
        return 0;
    }
    long long cpus = (quota + period - 1) / period;
    return cpus < MAX_THREADS ? static_cast<int>(cpus) : MAX_THREADS;
}

// The tightest quota of the process's cgroup and of those above it.
int cgroup_cpus() {
    char dir[PATH_MAX];
    if (!own_cgroup(dir)) {
        return 0;
    }
    const std::size_t root = std::strlen(CGROUP_ROOT);
    int least = 0;
    while (std::strlen(dir) >= root) {
        int cpus = quota_cpus(dir);
        if (cpus > 0 && (least == 0 || cpus < least)) {
            least = cpus;
        }
        char* slash = std::strrchr(dir, '/');
        if (!slash || std::strcmp(dir, CGROUP_ROOT) == 0) {
            break;
        }
        *slash = '\0';
    }
    return least;
}

} // namespace

int usable_cpus() {
    int cpus = affinity_cpus();
    int quota = cgroup_cpus();
    return quota > 0 && quota < cpus ? quota : cpus;
}

int thread_plan::decoder_threads(int width, int height) const {
    if (forced_decoder_threads > 0) {
        return forced_decoder_threads;
    }
    long long pixels = static_cast<long long>(width) * height;
    if (pixels <= 0) {
        return threads;
    }
    long long most = pixels / PIXELS_PER_DECODER_THREAD;
    return most < 1 ? 1 : most < threads ? static_cast<int>(most) : threads;
}

int thread_plan::mapping_lanes_for(int width, int height, bool second_pass) const {
    if (mapping_lanes_forced) {
        return mapping_lanes;
    }
    if (!second_pass) {
        return std::min(mapping_lanes, ONE_PASS_MAPPING_LANES);
    }
    long long per_lane = static_cast<long long>(width) * height * MAPPING_LANE_BYTES_PER_PIXEL;
    long long fit = per_lane > 0 ? MAPPING_LANES_BYTES / per_lane : mapping_lanes;
    fit = std::max<long long>(fit, ONE_PASS_MAPPING_LANES);
    return static_cast<int>(std::min<long long>(mapping_lanes, fit));
}

// Enough for each lane to have two runs on their way, but no more than
// bytes_in_flight, so that a GIF of large frames keeps its memory near what
// one lane would hold, at the cost of lanes that wait. At least two.
int64_t thread_plan::frames_in_flight(int64_t lanes, int64_t run_frames,
                                      int64_t frame_bytes) const {
    int64_t most = lanes * run_frames * 2;
    int64_t fit = frame_bytes > 0 ? bytes_in_flight / frame_bytes : most;
    int64_t frames = fit < most ? fit : most;
    return frames < 2 ? 2 : frames;
}

thread_plan plan_for_cpus(int cpus) {
    thread_plan plan;
    plan.threads = cpus < 1 ? 1 : cpus > MAX_THREADS ? MAX_THREADS : cpus;
    plan.filter_threads = plan.threads;
    bool lanes = plan.threads >= THREADS_FOR_MORE_LANES;
    plan.mapping_lanes = lanes ? std::min(plan.threads, MOST_MAPPING_LANES) : 1;
    plan.encoding_lanes = lanes ? std::min(plan.threads, MOST_ENCODING_LANES) : 1;
    return plan;
}

// A job takes the threads its work pays for up to every CPU it may use,
// whatever other job runs: the system shares the CPUs between two jobs by
// what each keeps busy, where halving them left each job's decoder on half
// the threads while the other's left CPUs idle.
thread_plan plan_job() {
    plan_settings forced;
    {
        std::lock_guard<std::mutex> lock(g_forced_mutex);
        forced = g_forced;
    }
    thread_plan plan = plan_for_cpus(forced.threads > 0 ? forced.threads : usable_cpus());
    if (forced.mapping_lanes > 0) {
        plan.mapping_lanes = forced.mapping_lanes;
        plan.mapping_lanes_forced = true;
    }
    if (forced.encoding_lanes > 0) {
        plan.encoding_lanes = forced.encoding_lanes;
    }
    plan.forced_decoder_threads = forced.decoder_threads;
    if (forced.one_pass_budget_bytes >= 0) {
        plan.one_pass_budget_bytes = forced.one_pass_budget_bytes;
    }
    return plan;
}

plan_scope::plan_scope(const plan_settings& settings) {
    std::lock_guard<std::mutex> lock(g_forced_mutex);
    saved_ = g_forced;
    if (settings.threads > 0) {
        g_forced.threads = settings.threads;
    }
    if (settings.decoder_threads > 0) {
        g_forced.decoder_threads = settings.decoder_threads;
    }
    if (settings.mapping_lanes > 0) {
        g_forced.mapping_lanes = settings.mapping_lanes;
    }
    if (settings.encoding_lanes > 0) {
        g_forced.encoding_lanes = settings.encoding_lanes;
    }
    if (settings.one_pass_budget_bytes >= 0) {
        g_forced.one_pass_budget_bytes = settings.one_pass_budget_bytes;
    }
}

plan_scope::~plan_scope() {
    std::lock_guard<std::mutex> lock(g_forced_mutex);
    g_forced = saved_;
}

} // namespace vorlo
