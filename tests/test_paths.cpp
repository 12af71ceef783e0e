// Files as users point at them: links, pipes, devices, descriptors, paths
// with bytes that need escaping, and hosts that die mid-job.
#include "job_helpers.h"
#include "media_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using vorlo_test::job;
using clock_type = std::chrono::steady_clock;

// The conversion every output kind gets: large enough (several pipe
// buffers) that a reader quitting early meets writes still to come.
constexpr int64_t END_MS = 4000;
constexpr int WIDTH = 320;
constexpr int FPS = 10;

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

bool is_link(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_fifo(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// The GIF of the reference conversion, written to a plain file.
const std::string& reference_gif() {
    static const std::string bytes = [] {
        scratch_dir dir;
        std::string out = dir.path() + "/ref.gif";
        job j(fixture("pattern.mkv"), out, 0, END_MS, WIDTH, FPS);
        return j.wait() == VORLO_STATE_DONE ? read_all(out) : std::string();
    }();
    return bytes;
}

struct ended {
    int state = -1;
    json result;
    std::chrono::milliseconds took{0};
};

ended convert_to(const std::string& out) {
    ended e;
    auto t0 = clock_type::now();
    job j(fixture("pattern.mkv"), out, 0, END_MS, WIDTH, FPS);
    EXPECT_GE(j.id(), 0) << out;
    e.state = vorlo_test::wait_for_end(j.id(), std::chrono::seconds(60));
    e.result = json::parse(vorlo_result(j.id()), nullptr, false);
    j.release();
    e.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
    return e;
}

// Reads a FIFO to its end, or only `limit` bytes before closing it.
class fifo_reader {
  public:
    fifo_reader(const std::string& path, std::size_t limit)
        : thread_([this, path, limit] {
              int fd = open(path.c_str(), O_RDONLY);
              char buffer[4096];
              ssize_t n;
              while (fd >= 0 && bytes_.size() < limit &&
                     (n = read(fd, buffer, sizeof buffer)) > 0) {
                  bytes_.append(buffer, static_cast<std::size_t>(n));
              }
              if (fd >= 0) {
                  close(fd);
              }
          }) {}
    ~fifo_reader() { join(); }
    const std::string& join() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return bytes_;
    }

  private:
    std::string bytes_;
    std::thread thread_;
};

// Runs `body` in a child whose standard output is `stdout_fd`, and returns
// its exit status, or -1 when it did not exit normally.
template <class F> int in_child_with_stdout(int stdout_fd, F body) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(stdout_fd, STDOUT_FILENO);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child's side of a /dev/stdout case: converts to /dev/stdout and
// leaves its result report in `result_path`.
int convert_to_stdout(const std::string& result_path) {
    job j(fixture("pattern.mkv"), "/dev/stdout", 0, END_MS, WIDTH, FPS);
    int state = vorlo_test::wait_for_end(j.id(), std::chrono::seconds(60));
    std::ofstream(result_path) << vorlo_result(j.id());
    return state;
}

enum class kind { link, chain, dangling, dev_null, fifo, fifo_quits, stdout_file, stdout_pipe };

struct output_case {
    const char* name;
    kind what;
};

// Every kind of output a user may name: the job ends within a bound, the
// GIF lands where the path leads, links stay links, nothing else is
// created or removed, and out_size_bytes is the number of bytes that
// arrived.
TEST(Paths, OutputKinds) {
    const std::string& ref = reference_gif();
    ASSERT_GT(ref.size(), 3u * 65536) << "the GIF must outgrow a pipe's buffer";
    const output_case cases[] = {
        {"symlink to a file", kind::link},
        {"chain of relative links", kind::chain},
        {"dangling link", kind::dangling},
        {"/dev/null", kind::dev_null},
        {"FIFO with a reader", kind::fifo},
        {"FIFO whose reader quits early", kind::fifo_quits},
        {"/dev/stdout redirected to a file", kind::stdout_file},
        {"/dev/stdout redirected to a pipe", kind::stdout_pipe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string d = dir.path();
        ASSERT_EQ(mkdir((d + "/real").c_str(), 0755), 0);
        const std::string target = d + "/real/target.gif";
        ended e;
        std::string arrived;
        std::vector<std::string> top{"clip.gif", "real"};
        std::vector<std::string> in_real{"target.gif"};
        int want_state = VORLO_STATE_DONE;
        switch (c.what) {
        case kind::link:
        case kind::chain:
        case kind::dangling:
            if (c.what != kind::dangling) {
                std::ofstream(target) << "older";
            }
            if (c.what == kind::chain) {
                ASSERT_EQ(symlink("real/target.gif", (d + "/middle.gif").c_str()), 0);
                ASSERT_EQ(symlink("middle.gif", (d + "/clip.gif").c_str()), 0);
                top = {"clip.gif", "middle.gif", "real"};
            } else {
                ASSERT_EQ(symlink("real/target.gif", (d + "/clip.gif").c_str()), 0);
            }
            e = convert_to(d + "/clip.gif");
            arrived = read_all(target);
            EXPECT_TRUE(is_link(d + "/clip.gif"));
            if (c.what == kind::chain) {
                EXPECT_TRUE(is_link(d + "/middle.gif"));
            }
            break;
        case kind::dev_null:
            e = convert_to("/dev/null");
            arrived = ref; // nothing to read back; the count must still be right
            top = {"real"};
            in_real.clear();
            break;
        case kind::fifo:
        case kind::fifo_quits: {
            ASSERT_EQ(mkfifo((d + "/clip.gif").c_str(), 0644), 0);
            fifo_reader reader(d + "/clip.gif", c.what == kind::fifo ? SIZE_MAX : 100);
            e = convert_to(d + "/clip.gif");
            arrived = reader.join();
            EXPECT_TRUE(is_fifo(d + "/clip.gif"));
            in_real.clear();
            if (c.what == kind::fifo_quits) {
                want_state = VORLO_STATE_FAILED;
            }
            break;
        }
        case kind::stdout_file: {
            int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            auto t0 = clock_type::now();
            e.state = in_child_with_stdout(fd, [&] { return convert_to_stdout(d + "/result"); });
            e.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
            close(fd);
            e.result = json::parse(read_all(d + "/result"), nullptr, false);
            arrived = read_all(target);
            top = {"real", "result"};
            break;
        }
        case kind::stdout_pipe: {
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            std::string bytes;
            std::thread drain([&] {
                char buffer[4096];
                ssize_t n;
                while ((n = read(p[0], buffer, sizeof buffer)) > 0) {
                    bytes.append(buffer, static_cast<std::size_t>(n));
                }
            });
            auto t0 = clock_type::now();
            e.state = in_child_with_stdout(p[1], [&] {
                close(p[0]);
                return convert_to_stdout(d + "/result");
            });
            e.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
            close(p[1]);
            drain.join();
            close(p[0]);
            e.result = json::parse(read_all(d + "/result"), nullptr, false);
            arrived = bytes;
            top = {"real", "result"};
            in_real.clear();
            break;
        }
        }
        EXPECT_LT(e.took.count(), 30000) << "the job took " << e.took.count() << " ms";
        ASSERT_EQ(e.state, want_state) << e.result.dump();
        EXPECT_EQ(list_dir(d), top);
        EXPECT_EQ(list_dir(d + "/real"), in_real);
        if (want_state == VORLO_STATE_FAILED) {
            EXPECT_EQ(e.result["error"], "write failed");
            EXPECT_LT(arrived.size(), ref.size());
            continue;
        }
        EXPECT_TRUE(arrived == ref)
            << arrived.size() << " bytes arrived, " << ref.size() << " expected";
        EXPECT_EQ(e.result["out_size_bytes"], static_cast<int64_t>(ref.size()));
    }
    struct stat st;
    EXPECT_TRUE(is_link("/dev/stdout")) << "/dev/stdout was replaced";
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null was replaced";
}

// An input that cannot be read twice is refused at once, whether or not
// anything would ever write to it.
TEST(Paths, InputsThatAreNotRegularFilesAreRefusedAtOnce) {
    scratch_dir dir;
    const std::string fifo = dir.path() + "/in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string link = dir.path() + "/link.mkv";
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    const std::string socket_path = dir.path() + "/in.sock";
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(sock, 1), 0);
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"FIFO", fifo},
        {"link to a FIFO", link},
        {"socket", socket_path},
        {"character device", "/dev/zero"},
    };
    for (const auto& c : cases) {
        auto t0 = clock_type::now();
        int rc = vorlo_start(c.path.c_str(), (dir.path() + "/a.gif").c_str(), 0, 1000, 64, 5);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
        EXPECT_EQ(rc, VORLO_START_NO_INPUT) << c.name;
        if (rc >= 0) {
            vorlo_free(rc);
        }
        EXPECT_LT(took.count(), 1000) << c.name;
    }
    close(sock);
    EXPECT_FALSE(file_exists(dir.path() + "/a.gif"));
}

// The output is created before decoding, so a path that cannot be written
// fails the job within a second, however long the segment.
TEST(Paths, MissingOutputDirectoryFailsAtOnce) {
    scratch_dir dir;
    auto t0 = clock_type::now();
    job j(fixture("slow.mkv"), dir.path() + "/missing/a.gif", 0, 60000, 1920, 30);
    ASSERT_GE(j.id(), 0);
    int state = vorlo_test::wait_for_end(j.id(), std::chrono::seconds(1));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
    EXPECT_EQ(state, VORLO_STATE_FAILED) << vorlo_result(j.id());
    EXPECT_LT(took.count(), 1000);
    EXPECT_EQ(json::parse(vorlo_result(j.id()))["error"], "cannot open output file");
}

// A host killed outright mid-job leaves nothing in the output directory:
// the unfinished GIF never had a name.
TEST(Paths, KilledHostLeavesNothing) {
    scratch_dir dir;
    const std::string out = dir.path() + "/a.gif";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        int id = vorlo_start(fixture("slow.mkv").c_str(), out.c_str(), 0, 30000, 1920, 30);
        bool started = id >= 0 && vorlo_test::wait_until(id, [](const std::string& p) {
                           return p.find("\"processed_ms\":0,") == std::string::npos;
                       });
        char byte = started ? 'y' : 'n';
        if (write(ready[1], &byte, 1) != 1) {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_EQ(byte, 'y') << "the job never got going";
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

// Reports give the written file's name back as strict JSON, even with
// control bytes and bytes that are not UTF-8 in it.
TEST(Paths, ReportsNameTheRealFile) {
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"control bytes", "a\x01 b\tc\nd\x1f.gif"},
        {"not UTF-8", "x\xff\xfe\xc3(\xe9t\xe9.gif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string out = dir.path() + "/" + c.file;
        job j(fixture("pattern.mkv"), out, 0, 500, 64, 5);
        ASSERT_GE(j.id(), 0);
        ASSERT_EQ(j.wait(), VORLO_STATE_DONE);
        // nlohmann's parser rejects raw control bytes and invalid UTF-8.
        json r = json::parse(vorlo_result(j.id()), nullptr, false);
        ASSERT_FALSE(r.is_discarded()) << vorlo_result(j.id());
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{c.file});
        // Each stray byte comes back as the Latin-1 character of its value;
        // the names hold no real character from U+0080 up to tell apart.
        std::string decoded = r["out_path"];
        std::string bytes;
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            auto b = static_cast<unsigned char>(decoded[i]);
            if ((b == 0xC2 || b == 0xC3) && i + 1 < decoded.size()) {
                bytes += static_cast<char>(((b & 0x03) << 6) | (decoded[++i] & 0x3F));
            } else {
                bytes += static_cast<char>(b);
            }
        }
        EXPECT_TRUE(bytes == out) << "out_path does not name the written file";
        EXPECT_EQ(r["out_size_bytes"], static_cast<int64_t>(read_all(out).size()));
    }
}

} // namespace
