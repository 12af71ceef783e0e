// Fuzzes a whole conversion: the input's bytes go to a file, a short
// segment of it is converted, and the job must end in state 3 or 5 within a
// time bound. Nothing may be left in the output directory unless the job
// ended done, and then exactly the GIF it reported.
//
// The first four bytes choose the request, the rest is the file:
//   byte 0  bits 0-1: start = 0, 100, 200 or 300 ms;
//           bits 4-6: the file's extension (a hint FFmpeg's probe uses)
//   byte 1  bits 0-6: segment length 100..500 ms; bit 7: to the end
//   byte 2  bits 0-1: width 64, 96, 128 or 160; bit 7: read the segment
//           twice (palette, then mapping), as a request too large for
//           one pass would
//   byte 3  fps 1..30
#include "fuzz_support.h"
#include "header_phrases.h"
#include "strict_json.h"
#include "thread_plan.h"
#include "vorlo.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

using fuzz_support::die;
using strict_json::kind;
using strict_json::value;

constexpr auto JOB_TIME_LIMIT = std::chrono::seconds(20);

struct request {
    int64_t start_ms;
    int64_t end_ms;
    int32_t width;
    int32_t fps;
    const char* extension;
    bool two_passes;
};

request decode_request(const uint8_t* h) {
    static const char* const extensions[] = {"",    ".mkv", ".mp4",  ".avi",
                                             ".ts", ".gif", ".webm", ".mpg"};
    request r;
    r.start_ms = (h[0] & 3) * 100;
    r.end_ms = (h[1] & 0x80) ? -1 : r.start_ms + 100 + (h[1] % 5) * 100;
    r.width = 64 + (h[2] % 4) * 32;
    r.fps = 1 + h[3] % 30;
    r.extension = extensions[(h[0] >> 4) & 7];
    r.two_passes = (h[2] & 0x80) != 0;
    return r;
}

value parse_or_die(const char* what, const char* text) {
    value doc;
    strict_json::parser p(text ? text : "");
    if (!p.parse(&doc) || doc.type != kind::object) {
        die(std::string(what) + ": invalid JSON (" + p.error() + "): " + (text ? text : "(null)"));
    }
    return doc;
}

const value& need(const value& obj, const char* key, kind type, const char* what) {
    const value* v = obj.member(key);
    if (!v || v->type != type) {
        die(std::string(what) + ": member \"" + key + "\" missing or of the wrong type");
    }
    return *v;
}

void check_progress(int id) {
    value doc = parse_or_die("progress", vorlo_progress(id));
    double percent = std::stod(need(doc, "percent", kind::number, "progress").text);
    if (percent < 0.0 || percent > 100.0) {
        die("progress: percent out of range");
    }
    const std::string& phase = need(doc, "phase", kind::string, "progress").text;
    if (phase != "decode" && phase != "encode") {
        die("progress: unknown phase " + phase);
    }
}

int wait_for_end(int id) {
    auto deadline = std::chrono::steady_clock::now() + JOB_TIME_LIMIT;
    for (;;) {
        int state = vorlo_status(id);
        check_progress(id);
        parse_or_die("result", vorlo_result(id));
        if (state >= VORLO_STATE_DONE) {
            return state;
        }
        if (state != VORLO_STATE_PENDING && state != VORLO_STATE_RUNNING) {
            die("job in unknown state " + std::to_string(state));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            die("job did not end within the time limit");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void expect_entries(const fuzz_support::scratch_dir& dir, const char* only, const char* when) {
    auto names = dir.entries();
    bool as_expected = only ? names.size() == 1 && names[0] == only : names.empty();
    if (!as_expected) {
        std::string listing;
        for (const auto& n : names) {
            listing += " " + n;
        }
        die(std::string(when) + ": output directory holds:" + listing);
    }
}

void check_done(int id, const std::string& out_path) {
    value doc = parse_or_die("result", vorlo_result(id));
    if (!need(doc, "ok", kind::boolean, "result").flag) {
        die("done job reports ok false");
    }
    struct stat st;
    if (stat(out_path.c_str(), &st) != 0) {
        die("done job left no GIF");
    }
    if (need(doc, "out_size_bytes", kind::number, "result").text != std::to_string(st.st_size)) {
        die("out_size_bytes differs from the file's size");
    }
}

// FUZZ_VERBOSE=1 prints each request and how it ended, for reproducing.
void trace(const request& r, int id, const char* result) {
    static const bool on = std::getenv("FUZZ_VERBOSE") != nullptr;
    if (on) {
        std::fprintf(stderr, "start %lld end %lld width %d fps %d ext '%s' -> id %d: %s\n",
                     static_cast<long long>(r.start_ms), static_cast<long long>(r.end_ms), r.width,
                     r.fps, r.extension, id, result ? result : "");
    }
}

bool documented_job_error(const std::string& error) {
    for (const char* const* p = header_phrases::JOB; *p; ++p) {
        if (error == *p) {
            return true;
        }
    }
    return false;
}

void check_failed(int id) {
    value doc = parse_or_die("result", vorlo_result(id));
    if (need(doc, "ok", kind::boolean, "result").flag) {
        die("failed job reported ok");
    }
    const std::string& error = need(doc, "error", kind::string, "result").text;
    if (!documented_job_error(error)) {
        die("failed job with an error the header does not list: " + error);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz_support::scratch_dir in_dir("vorlo-fuzz-in");
    static fuzz_support::scratch_dir out_dir("vorlo-fuzz-out");
    static const std::string out_path = out_dir.file("out.gif");
    if (size < 4) {
        return 0;
    }
    request r = decode_request(data);
    std::string in_path = in_dir.file(("input" + std::string(r.extension)).c_str());
    fuzz_support::write_file(in_path, data + 4, size - 4);

    vorlo::plan_settings path;
    path.one_pass_budget_bytes = r.two_passes ? 0 : INT64_MAX;
    vorlo::plan_scope plan(path);
    int id = vorlo_start(in_path.c_str(), out_path.c_str(), r.start_ms, r.end_ms, r.width, r.fps);
    if (id < 0) {
        if (id != VORLO_START_BAD_ARGS && id != VORLO_START_NO_INPUT &&
            id != VORLO_START_NO_VIDEO) {
            die("vorlo_start returned " + std::to_string(id));
        }
        trace(r, id, nullptr);
        expect_entries(out_dir, nullptr, "refused start");
    } else {
        int state = wait_for_end(id);
        trace(r, id, vorlo_result(id));
        if (state == VORLO_STATE_DONE) {
            expect_entries(out_dir, "out.gif", "done");
            check_done(id, out_path);
        } else if (state == VORLO_STATE_FAILED) {
            expect_entries(out_dir, nullptr, "failed");
            check_failed(id);
        } else {
            die("job ended in state " + std::to_string(state) + " without a cancel");
        }
        vorlo_free(id);
        expect_entries(out_dir, state == VORLO_STATE_DONE ? "out.gif" : nullptr, "after free");
    }
    unlink(out_path.c_str());
    unlink(in_path.c_str());
    return 0;
}
