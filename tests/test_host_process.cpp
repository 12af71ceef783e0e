// What a host process sees around the library: unloading it or exiting with
// a job running, and the output FFmpeg would otherwise print.
#include "media_check.h"
#include "vorlo.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// The library as a host loads it at run time.
struct loaded_library {
    void* handle = dlopen(VORLO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    template <class F> F get(const char* name) { return reinterpret_cast<F>(dlsym(handle, name)); }
};

using start_fn = int32_t (*)(const char*, const char*, int64_t, int64_t, int32_t, int32_t);
using id_fn = int32_t (*)(int32_t);
using text_fn = const char* (*)(int32_t);
using void_id_fn = void (*)(int32_t);

// Runs `body` in a child process and returns its wait status.
template <class F> int in_child(F body) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

// Starts slow.mkv in the loaded library and waits until it is decoding.
int start_running_job(loaded_library& lib, const std::string& out) {
    auto start = lib.get<start_fn>("vorlo_start");
    auto progress = lib.get<text_fn>("vorlo_progress");
    int id = start(fixture("slow.mkv").c_str(), out.c_str(), 0, 30000, 480, 15);
    for (int i = 0; id >= 0 && i < 20000; ++i) {
        if (std::string(progress(id)).find("\"processed_ms\":0,") == std::string::npos) {
            return id;
        }
        usleep(1000);
    }
    return -1;
}

// Unloading the library or exiting the process while a job runs must
// neither crash nor leave a partial file.
TEST(HostProcess, LeavingWithAJobRunning) {
    struct {
        const char* name;
        int (*leave)(loaded_library&);
    } cases[] = {
        {"unload",
         [](loaded_library& lib) {
             if (dlclose(lib.handle) != 0) {
                 return 3;
             }
             if (dlopen(VORLO_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD)) {
                 return 4; // still loaded: nothing was tested
             }
             // FFmpeg must not call back into the unloaded library.
             av_log(nullptr, AV_LOG_QUIET, "after unload\n");
             return 0;
         }},
        {"exit",
         [](loaded_library&) {
             std::exit(0);
             return 0;
         }},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        std::string out = dir.path() + "/a.gif";
        int status = in_child([&] {
            loaded_library lib;
            if (!lib.handle || start_running_job(lib, out) < 0) {
                return 2;
            }
            return c.leave(lib);
        });
        ASSERT_TRUE(WIFEXITED(status)) << c.name << ": child died with signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
        EXPECT_TRUE(list_dir(dir.path()).empty()) << c.name;
    }
}

// FFmpeg's messages about vorlo's own work stay out of the host's stderr;
// the host's own FFmpeg messages still get through.
TEST(HostProcess, FfmpegMessagesOfJobsAreNotPrinted) {
    scratch_dir dir;
    std::string err_path = dir.path() + "/stderr.txt";
    std::string out = dir.path() + "/a.gif";
    int status = in_child([&] {
        int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDERR_FILENO);
        av_log_set_level(AV_LOG_DEBUG);
        loaded_library lib;
        if (!lib.handle) {
            return 2;
        }
        auto start = lib.get<start_fn>("vorlo_start");
        auto status_of = lib.get<id_fn>("vorlo_status");
        auto release = lib.get<void_id_fn>("vorlo_free");
        auto probe = lib.get<const char* (*)(const char*)>("vorlo_probe");
        int id = start(fixture("corrupt_middle.mkv").c_str(), out.c_str(), 0, 2000, 64, 5);
        int state = id < 0 ? id : status_of(id);
        while (state >= 0 && state < VORLO_STATE_DONE) {
            usleep(2000);
            state = status_of(id);
        }
        release(id);
        probe(fixture("not_media.txt").c_str());
        probe(fixture("av.mkv").c_str());
        av_log(nullptr, AV_LOG_ERROR, "host message\n");
        return state == VORLO_STATE_DONE || state == VORLO_STATE_FAILED ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream f(err_path);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str(), "host message\n");
}

} // namespace
