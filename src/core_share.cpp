// The CPUs a job may use: the process's affinity mask and cgroup quota,
// shared among the jobs running at its start.
#include "core_share.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <string>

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

// The cgroup (v2) of this process, as a directory under /sys/fs/cgroup.
std::string own_cgroup() {
    std::FILE* f = std::fopen("/proc/self/cgroup", "re");
    if (!f) {
        return "";
    }
    char line[4096];
    std::string dir;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "0::", 3) == 0) {
            dir.assign(line + 3, std::strcspn(line + 3, "\n"));
            break;
        }
    }
    std::fclose(f);
    return dir.empty() ? "" : "/sys/fs/cgroup" + dir;
}

// The CPUs that `dir`'s cpu.max allows ("QUOTA PERIOD" in microseconds, or
// "max"), rounded up; 0 when it sets none.
int quota_cpus(const std::string& dir) {
    std::FILE* f = std::fopen((dir + "/cpu.max").c_str(), "re");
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
    std::string dir = own_cgroup();
    int least = 0;
    while (dir.size() >= std::strlen("/sys/fs/cgroup")) {
        int cpus = quota_cpus(dir);
        if (cpus > 0 && (least == 0 || cpus < least)) {
            least = cpus;
        }
        std::size_t slash = dir.rfind('/');
        if (slash == std::string::npos || dir == "/sys/fs/cgroup") {
            break;
        }
        dir.resize(slash);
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
