// The progress and result reports, the probe report and the version text,
// parsed as JSON and compared with what the slot and the files hold.
#include "job_helpers.h"
#include "media_check.h"
#include "session.h"

#include <clocale>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstring>
#include <string>

extern "C" {
#include <libavfilter/version.h>
}

using json = nlohmann::json;
using vorlo::g_sessions;
using vorlo_test::job;

namespace {

// The whole reply of both reports for an id that names no job in use. Tests compare it as text, so
// a change of spacing counts as a failure.
constexpr const char BAD_ID[] = "{\"error\":\"bad id\"}";

// Parses without exceptions: invalid text gives a discarded value, which fails the expectation and
// prints the text, so a broken report shows what it held.
json parsed(const char* text) {
    json j = json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << text;
    return j;
}

// Puts chosen values into a slot without a worker, to check the report
// arithmetic and layout exactly.
class staged_slot {
  public:
    // Marks the slot as in use, because both reports answer "bad id" for a free slot. No thread
    // runs behind it, so the values a test stores stay put until the test changes them.
    explicit staged_slot(int id) : s_(g_sessions[id]) {
        s_.in_use.store(1);
        std::strcpy(s_.out_path, "/tmp/x.gif");
    }
    // Only gives the slot back. The other fields keep their values, so a later test must set each
    // field that its expectations depend on.
    ~staged_slot() { s_.in_use.store(0); }
    vorlo::session& operator*() { return s_; }
    vorlo::session* operator->() { return &s_; }

  private:
    vorlo::session& s_;
};

// -1, 2 and 1000 lie outside the table of two slots, while 0 and 1 are valid indexes of free
// slots. All get the same answer, so this needs both slots free on entry.
TEST(Reports, BadIds) {
    for (int id : {-1, 2, 1000, 0, 1}) {
        EXPECT_STREQ(vorlo_progress(id), BAD_ID) << id;
        EXPECT_STREQ(vorlo_result(id), BAD_ID) << id;
    }
}

// Percent is (processed_ms - start_ms) / total_ms, held within 0 to 100 and printed with one
// decimal: (11000 - 10000) / 4000 gives 25.0, and 1000 / 3000 gives 33.3. A processed time of 0
// before a start of 10000 gives 0.0, and a total of 0 gives 100.0 instead of a division by zero.
// State 3 reports 100.0 even where the arithmetic gives 99.0 (3960 / 4000), but state 4 keeps the
// 25.0 it had reached. The processed_ms in the report is the stored value, with the start not
// taken off.
TEST(Reports, ProgressArithmetic) {
    struct {
        int state;
        int64_t start_ms, total_ms, processed_ms;
        int phase;
        int64_t frames;
        const char* want;
    } cases[] = {
        {0, 0, 4000, 0, 0, 0,
         R"({"state":0,"percent":0.0,"phase":"decode","processed_ms":0,"total_ms":4000,"frames":0})"},
        {2, 10000, 4000, 0, 0, 0,
         R"({"state":2,"percent":0.0,"phase":"decode","processed_ms":0,"total_ms":4000,"frames":0})"},
        {2, 10000, 4000, 11000, 0, 0,
         R"({"state":2,"percent":25.0,"phase":"decode","processed_ms":11000,"total_ms":4000,"frames":0})"},
        {2, 0, 3000, 1000, 1, 7,
         R"({"state":2,"percent":33.3,"phase":"encode","processed_ms":1000,"total_ms":3000,"frames":7})"},
        {2, 0, 0, 5, 0, 0,
         R"({"state":2,"percent":100.0,"phase":"decode","processed_ms":5,"total_ms":0,"frames":0})"},
        {2, 0, 1000, 999999, 1, 0,
         R"({"state":2,"percent":100.0,"phase":"encode","processed_ms":999999,"total_ms":1000,"frames":0})"},
        {3, 0, 4000, 3960, 1, 40,
         R"({"state":3,"percent":100.0,"phase":"encode","processed_ms":3960,"total_ms":4000,"frames":40})"},
        {4, 0, 4000, 1000, 0, 0,
         R"({"state":4,"percent":25.0,"phase":"decode","processed_ms":1000,"total_ms":4000,"frames":0})"},
    };
    staged_slot s(0);
    // Each case writes every field that the report prints, so nothing carries over from the case
    // before.
    for (const auto& c : cases) {
        s->state.store(c.state);
        s->start_ms = c.start_ms;
        s->total_ms = c.total_ms;
        s->processed_ms.store(c.processed_ms);
        s->phase.store(c.phase);
        s->frames.store(c.frames);
        EXPECT_STREQ(vorlo_progress(0), c.want);
    }
}

// The result fields and the error text are all filled in before the first report, so the state
// alone decides which of them appear.
TEST(Reports, ResultForms) {
    staged_slot s(1);
    s->fps = 10;
    s->total_ms = 4000;
    s->out_size_bytes.store(1234);
    s->out_width.store(320);
    s->out_height.store(240);
    s->frames.store(40);
    s->elapsed_ms.store(99);
    std::strcpy(s->out_path, "/tmp/a \"b\"\\c\td\n\xc3\xa9.gif");
    std::strcpy(s->error, "no \"frames\" in segment");

    s->state.store(3);
    EXPECT_STREQ(
        vorlo_result(1),
        R"({"state":3,"ok":true,"out_path":"/tmp/a \"b\"\\c\u0009d\u000a)"
        "\xc3\xa9"
        R"(.gif","out_size_bytes":1234,"width":320,"height":240,"fps":10,"frames":40,"duration_ms":4000,"elapsed_ms":99})");
    s->state.store(4);
    EXPECT_EQ(parsed(vorlo_result(1))["ok"], false);
    EXPECT_EQ(parsed(vorlo_result(1))["state"], 4);
    // State 5 brings the error text and drops the path, sizes and counters, although the slot
    // still holds them.
    s->state.store(5);
    EXPECT_STREQ(vorlo_result(1), R"({"state":5,"ok":false,"error":"no \"frames\" in segment"})");
}

// U+0080-U+00FF, as UTF-8, back to the bytes of those values.
std::string latin1_to_bytes(const std::string& utf8) {
    std::string bytes;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Where char is signed, a byte such as 0xC3 would be negative and never match the
        // comparisons below, hence the cast.
        auto c = static_cast<unsigned char>(utf8[i]);
        // 0xC2 and 0xC3 are the only lead bytes for this range. The low two bits of the lead go
        // above the low six of the next byte: C3 BF gives 0xC0 | 0x3F = 0xFF. A lead byte at the
        // very end has no partner and is copied as it is.
        if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            auto next = static_cast<unsigned char>(utf8[++i]);
            bytes += static_cast<char>(((c & 0x03) << 6) | (next & 0x3F));
        } else {
            bytes += static_cast<char>(c);
        }
    }
    return bytes;
}

// Every byte of the longest accepted path takes its widest escape (\u00XX)
// and still comes back whole, with the counters after it.
TEST(Reports, LongestPathOfWidestEscapesComesBackWhole) {
    staged_slot s(1);
    // The first and last control bytes after NUL, and the first and last bytes above ASCII.
    for (char byte : {'\x01', '\x1f', '\x80', '\xff'}) {
        std::string path(vorlo::MAX_PATH_BYTES, byte);
        // The extra byte copies the terminating NUL, without which the path would run on into what
        // the slot held before.
        std::memcpy(s->out_path, path.c_str(), path.size() + 1);
        s->frames.store(7);
        s->state.store(3);
        json r = parsed(vorlo_result(1));
        std::string back = r["out_path"];
        if (static_cast<unsigned char>(byte) >= 0x80) {
            // A stray byte comes back as the Latin-1 character of its value.
            back = latin1_to_bytes(back);
        }
        EXPECT_EQ(back, path) << "byte " << int(static_cast<unsigned char>(byte));
        EXPECT_EQ(r["frames"], 7);
    }
}

// Follows a real job to the end and checks every report against the GIF.
TEST(Reports, LiveJobAgreesWithTheFile) {
    scratch_dir dir;
    // A quote, a backslash, a tab, a newline and UTF-8 in the output name.
    std::string name = "a\"b\\c\td\ne\xc3\xa9.gif";
    std::string out = dir.path() + "/" + name;
    job j(fixture("pattern.mkv"), out, 500, 3500, 200, 12);
    ASSERT_GE(j.id(), 0);
    // Starting below zero lets a first report of 0 pass the checks that values never go back.
    double last_percent = -1;
    int64_t last_processed = -1, last_frames = -1;
    int phase_changes = 0;
    std::string last_phase = "decode";
    for (;;) {
        // The status is read before the report. Once it says the job has ended, the report that
        // follows must be the final one; in the other order, a job ending between the two calls
        // would fail the checks below.
        int state = vorlo_status(j.id());
        json p = parsed(vorlo_progress(j.id()));
        EXPECT_GE(p["percent"].get<double>(), last_percent);
        EXPECT_GE(p["processed_ms"].get<int64_t>(), last_processed);
        EXPECT_GE(p["frames"].get<int64_t>(), last_frames);
        EXPECT_EQ(p["total_ms"], 3000);
        // Counting from "decode" gives one change even if the first report already says "encode".
        // A return to decoding would make it more than one.
        if (p["phase"] != last_phase) {
            ++phase_changes;
            last_phase = p["phase"];
        }
        if (p["phase"] == "decode") {
            EXPECT_EQ(p["frames"], 0);
        }
        last_percent = p["percent"];
        last_processed = p["processed_ms"];
        last_frames = p["frames"];
        // A job that ends in a state above DONE also leaves the loop, failing the expectation
        // inside instead of polling forever.
        if (state >= VORLO_STATE_DONE) {
            EXPECT_EQ(p["state"], VORLO_STATE_DONE);
            EXPECT_EQ(p["percent"], 100.0);
            break;
        }
    }
    EXPECT_EQ(phase_changes, 1);
    json r = parsed(vorlo_result(j.id()));
    gif_info gif = read_gif(out);
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(r["ok"], true);
    // Control bytes come back as the ones in the real file name.
    EXPECT_EQ(r["out_path"], out);
    EXPECT_EQ(r["out_size_bytes"], gif.file_size);
    EXPECT_EQ(r["width"], gif.width);
    EXPECT_EQ(r["height"], gif.height);
    EXPECT_EQ(r["frames"], gif.frames);
    EXPECT_EQ(r["fps"], 12);
    EXPECT_EQ(r["duration_ms"], 3000);
    EXPECT_GT(r["elapsed_ms"].get<int64_t>(), 0);
    // Copied before the next call, so the comparison still means something if both calls return
    // the same buffer.
    std::string first = vorlo_result(j.id());
    EXPECT_EQ(std::string(vorlo_result(j.id())), first) << "an ended job's report is stable";
}

// A null path and an empty one get the same answer. After "open: " comes the wording of the system
// or FFmpeg error, so a change there changes these texts.
TEST(Probe, ErrorTexts) {
    EXPECT_STREQ(vorlo_probe(nullptr), R"({"ok":false,"error":"empty path"})");
    EXPECT_STREQ(vorlo_probe(""), R"({"ok":false,"error":"empty path"})");
    EXPECT_STREQ(vorlo_probe("/nonexistent/clip.mkv"),
                 R"({"ok":false,"error":"open: No such file or directory"})");
    EXPECT_STREQ(vorlo_probe(fixture("not_media.txt").c_str()),
                 R"({"ok":false,"error":"open: Invalid data found when processing input"})");
}

TEST(Probe, DescribesStreams) {
    json p = parsed(vorlo_probe(fixture("av.mkv").c_str()));
    ASSERT_EQ(p["ok"], true) << p;
    EXPECT_EQ(p["format"], "matroska,webm");
    EXPECT_GT(p["duration_ms"].get<int64_t>(), 0);
    // Stops here unless there are two entries, since the checks below index both.
    ASSERT_EQ(p["streams"].size(), 2u);
    EXPECT_EQ(p["streams"][0]["index"], 0);
    EXPECT_EQ(p["streams"][0]["type"], "video");
    EXPECT_GT(p["streams"][0]["width"].get<int>(), 0);
    EXPECT_EQ(p["streams"][1]["index"], 1);
    EXPECT_EQ(p["streams"][1]["type"], "audio");
    EXPECT_EQ(p["streams"][1]["width"], 0);
    EXPECT_EQ(p["streams"][1]["height"], 0);
    // Searches the raw text because parsing would lose the three decimals. The closing brace also
    // pins fps as the last field of a stream.
    EXPECT_NE(std::string(vorlo_probe(fixture("av.mkv").c_str())).find("\"fps\":0.000}"),
              std::string::npos);

    std::string text = vorlo_probe(fixture("av_25fps.mp4").c_str());
    EXPECT_NE(text.find("\"type\":\"video\""), std::string::npos);
    EXPECT_NE(text.find("\"fps\":25.000"), std::string::npos) << text;
}

// The list must stop between entries and still be closed by "]}". The last check puts the length
// above 65023 - 200 = 64823, so a list that ends much too early fails as well.
TEST(Probe, ManyStreamsStayValidJson) {
    std::string text = vorlo_probe(fixture("many_streams.mkv").c_str());
    ASSERT_LT(text.size(), 65536u);
    EXPECT_EQ(text.substr(text.size() - 2), "]}");
    json p = parsed(text.c_str());
    ASSERT_EQ(p["ok"], true);
    EXPECT_GT(p["streams"].size(), 100u);
    EXPECT_GT(text.size(), 65023u - 200) << "the list stops only when the buffer is nearly full";
}

// Numbers in every report must use a '.', whatever locale the host chose.
TEST(Reports, NumbersIgnoreTheHostLocale) {
    // This locale writes a decimal comma, so a number formatted through it would read 33,3 and
    // break the JSON.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
    }
    staged_slot s(0);
    s->state.store(2);
    s->start_ms = 0;
    s->total_ms = 3000;
    s->processed_ms.store(1000);
    json p = parsed(vorlo_progress(0));
    EXPECT_DOUBLE_EQ(p["percent"].get<double>(), 33.3);
    json probe = parsed(vorlo_probe(fixture("av_25fps.mp4").c_str()));
    EXPECT_DOUBLE_EQ(probe["streams"][0]["fps"].get<double>(), 25.0);
    // The locale belongs to the whole process, so later tests need the default one back.
    std::setlocale(LC_ALL, "C");
}

// The macros come from the header this test is compiled with, so the text must name that version
// and not one asked of the library at run time.
TEST(Version, NamesTheBuildTimeLibavfilter) {
    std::string want = "1.0.0 (libavfilter " + std::to_string(LIBAVFILTER_VERSION_MAJOR) + "." +
                       std::to_string(LIBAVFILTER_VERSION_MINOR) + "." +
                       std::to_string(LIBAVFILTER_VERSION_MICRO) + ")";
    EXPECT_EQ(vorlo_version(), want);
    std::string first = vorlo_version();
    // Makes another report between the two reads, which would show if the version text shared its
    // buffer.
    vorlo_probe("");
    EXPECT_EQ(std::string(vorlo_version()), first) << "another call leaves the text as it was";
}

} // namespace
