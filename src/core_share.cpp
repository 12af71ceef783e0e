// The CPUs a job may use: the process's affinity mask and cgroup quota,
// shared among the jobs running at its start.
#include "core_share.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sched.h>

namespace vorlo {

namespace {

// Beyond this FFmpeg's frame-threaded decoders gain nothing and some of
// them warn; FFmpeg's own automatic count stops here too.
constexpr int MAX_THREADS = 16;

std::atomic<int> g_running_jobs{0};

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

int decoder_threads(int share, int width, int height) {
    if (int forced = g_forced_decoder_threads.load(std::memory_order_relaxed); forced > 0) {
        return forced;
    }
    constexpr long long PIXELS_PER_THREAD = 16384;
    long long pixels = static_cast<long long>(width) * height;
    if (pixels <= 0) {
        return share;
    }
    long long most = pixels / PIXELS_PER_THREAD;
    return most < 1 ? 1 : most < share ? static_cast<int>(most) : share;
}

core_share::core_share() {
    int running = g_running_jobs.fetch_add(1, std::memory_order_relaxed) + 1;
    int share = usable_cpus() / running;
    threads_ = share < 1 ? 1 : share > MAX_THREADS ? MAX_THREADS : share;
}

core_share::~core_share() {
    g_running_jobs.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace vorlo
