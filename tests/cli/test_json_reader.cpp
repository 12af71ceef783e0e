// The reader vorlo-gif uses for the library's JSON reports.
#include "json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads a string member through a buffer of cap bytes, so that a test can choose where the text is
// cut. The "<missing>" result keeps a failed lookup apart from a member whose value is an empty
// string.
std::string member_string(const char* object, const char* key, std::size_t cap = 256) {
    // Filled with 'x' so that a missing terminator is not hidden by zeros already in the buffer.
    std::vector<char> buffer(cap, 'x');
    if (!json_member_string(object, key, buffer.data(), cap)) {
        return "<missing>";
    }
    return buffer.data();
}

// Members of nested objects and key-like text inside strings are passed over, keys are compared
// after their escapes are decoded, and the first of two equal keys wins: {"b":8,"b":9} gives 8.
// Damage ahead of the wanted member hides it, so {"a":tru,"b":2} has no "b".
TEST(JsonReader, FindsOnlyTheObjectsOwnMembers) {
    const struct {
        const char* object;
        const char* key;
        int64_t want; // -1: no such member
    } cases[] = {
        {R"({"a":1,"b":2})", "b", 2},
        {R"(  { "a" : 1 , "b" : 2 } )", "b", 2},
        {R"({"a":{"b":1},"b":2})", "b", 2},
        {R"({"a":[{"b":1}],"b":3})", "b", 3},
        {R"({"x":"\"b\":5","b":6})", "b", 6},
        {R"({"k\u0065y":7})", "key", 7},
        {R"({"b":8,"b":9})", "b", 8},
        {R"({"ab":1})", "a", -1},
        {R"({"a":1})", "ab", -1},
        {R"({})", "a", -1},
        {R"({"a":1,)", "b", -1},
        {R"({"a" 1,"b":2})", "b", -1},
        {R"({"a":1 "b":2})", "b", -1},
        {R"({"a":tru,"b":2})", "b", -1},
        {R"([{"b":1}])", "b", -1},
        {R"("b")", "b", -1},
        {"", "b", -1},
    };
    for (const auto& c : cases) {
        // The return value is ignored: a lookup that fails leaves got at -1, which is what those
        // cases expect. A case whose real value is -1 could not be told from a missing member.
        int64_t got = -1;
        json_member_int(c.object, c.key, &got);
        EXPECT_EQ(got, c.want) << c.object << " ." << c.key;
    }
    // A null object is answered with null, so the result of a failed lookup can be passed on to
    // another one.
    EXPECT_EQ(json_member(nullptr, "a"), nullptr);
}

// A surrogate pair becomes one four-byte UTF-8 sequence, while a lone or reversed half is refused.
// An escaped zero is refused too, since it would end the C string early, and so is a raw tab,
// which JSON allows only in escaped form. UTF-8 bytes already in the text pass through unchanged.
TEST(JsonReader, DecodesStrings) {
    const struct {
        const char* json;
        const char* want; // nullptr: refused
    } cases[] = {
        {R"("plain")", "plain"},
        {R"("")", ""},
        {R"("a\"b\\c\/d")", "a\"b\\c/d"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
        {R"("\ud83d")", nullptr},
        {R"("\ude00\ud83d")", nullptr},
        {R"("\ud83dx")", nullptr},
        {R"("\u0000")", nullptr},
        {R"("\u12")", nullptr},
        {R"("\x41")", nullptr},
        {"\"tab\there\"", nullptr},
        {R"("unterminated)", nullptr},
        {R"("ends in backslash\)", nullptr},
        {"12", nullptr},
    };
    for (const auto& c : cases) {
        char buffer[64];
        bool ok = json_read_string(c.json, buffer, sizeof buffer);
        if (c.want) {
            EXPECT_TRUE(ok) << c.json;
            EXPECT_STREQ(buffer, c.want) << c.json;
        } else {
            // The message is built only if the read wrongly succeeded, and by then buffer has been
            // filled.
            EXPECT_FALSE(ok) << c.json << " gave " << buffer;
        }
    }
}

// A string too long for the buffer is cut before the first character that
// does not fit whole, never inside a UTF-8 sequence.
TEST(JsonReader, CutsLongStringsAtCharacterBoundaries) {
    // The value of "s" takes 6 bytes, as é needs two, plus a terminator. With cap 3, one byte is
    // left after "h" and the terminator, too few for é, so the result is "h"; cap 4 fits it. The
    // value of "e" shows that the cut counts decoded bytes, not the six characters of each escape:
    // cap 4 leaves room for 3 bytes and so for one é.
    const char* object = "{\"s\":\"h\xc3\xa9llo\",\"e\":\"\\u00e9\\u00e9\"}";
    const struct {
        const char* key;
        std::size_t cap;
        const char* want;
    } cases[] = {
        {"s", 1, ""},
        {"s", 2, "h"},
        {"s", 3, "h"},
        {"s", 4, "h\xc3\xa9"},
        {"s", 6, "h\xc3\xa9ll"},
        {"s", 7, "h\xc3\xa9llo"},
        {"e", 4, "\xc3\xa9"},
        {"e", 5, "\xc3\xa9\xc3\xa9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(member_string(object, c.key, c.cap), c.want) << c.key << " cap " << c.cap;
    }
    char one[1];
    // Cap 1 succeeds with an empty string, but cap 0 has no room even for the terminator and must
    // fail.
    EXPECT_FALSE(json_read_string("\"x\"", one, 0));
}

// Numbers follow JSON's grammar, so forms that strtod would take, such as ".5", "+1" and "nan",
// are refused. The want of a refused case is only a filler and is not compared.
TEST(JsonReader, ReadsNumbers) {
    const struct {
        const char* json;
        bool ok;
        double want;
    } doubles[] = {
        {"41.5", true, 41.5},  {"0", true, 0.0},       {"-0.25e2", true, -25.0},
        {"1E3", true, 1000.0}, {"25.000", true, 25.0}, {"2.5e-1", true, 0.25},
        {" 7 ", true, 7.0},    {"01", false, 0},       {"1.", false, 0},
        {".5", false, 0},      {"-", false, 0},        {"1e", false, 0},
        {"+1", false, 0},      {"1,5", true, 1.0}, // a comma ends the number
        {"\"1\"", false, 0},   {"1x", false, 0},       {"nan", false, 0},
    };
    for (const auto& c : doubles) {
        double got = -1.0;
        EXPECT_EQ(json_read_double(c.json, &got), c.ok) << c.json;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(got, c.want) << c.json;
        }
    }
    // An integer must be written without fraction or exponent, even if its value is whole, as in
    // "1.0" and "1e3". Both ends of int64_t are read exactly, and one step beyond either is
    // refused, not wrapped or clamped.
    const struct {
        const char* json;
        bool ok;
        int64_t want;
    } ints[] = {
        {"183422", true, 183422},
        {"-5", true, -5},
        {"-0", true, 0},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"1.0", false, 0},
        {"1e3", false, 0},
        {"true", false, 0},
    };
    for (const auto& c : ints) {
        int64_t got = -1;
        EXPECT_EQ(json_read_int(c.json, &got), c.ok) << c.json;
        if (c.ok) {
            EXPECT_EQ(got, c.want) << c.json;
        }
    }
}

TEST(JsonReader, ReadsBooleans) {
    const struct {
        const char* json;
        bool ok;
        bool want;
    } cases[] = {
        {"true", true, true},    {"false", true, false}, {" true}", true, true},
        {"truex", false, false}, {"tru", false, false},  {"1", false, false},
        {"null", false, false},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the wanted value, so a reader that returns true without
        // storing anything is caught.
        bool got = !c.want;
        EXPECT_EQ(json_read_bool(c.json, &got), c.ok) << c.json;
        if (c.ok) {
            EXPECT_EQ(got, c.want) << c.json;
        }
    }
}

// Collects the source text of each element by walking with json_first_element and
// json_next_element until null. An element that json_skip_value cannot get past is recorded as
// "<bad>", so it shows up in the comparison.
std::vector<std::string> element_texts(const char* array) {
    std::vector<std::string> out;
    for (const char* e = json_first_element(array); e; e = json_next_element(e)) {
        const char* end = json_skip_value(e);
        out.push_back(end ? std::string(e, end) : std::string("<bad>"));
    }
    return out;
}

// Commas within strings and nested values do not split an element. The walk simply stops where the
// array goes wrong: "[1,]" and "[1 2]" both yield just "1", so reaching the end does not prove
// that the array was well formed. Use json_skip_value for that.
TEST(JsonReader, WalksArrays) {
    using list = std::vector<std::string>;
    const struct {
        const char* json;
        list want;
    } cases[] = {
        {"[1,2,3]", {"1", "2", "3"}},
        {" [ 1 , \"a,b\" ,null ] ", {"1", "\"a,b\"", "null"}},
        {"[[1,[2]],{\"a\":[3]}]", {"[1,[2]]", "{\"a\":[3]}"}},
        {"[]", {}},
        {"[ ]", {}},
        {"[1,]", {"1"}},
        {"[1 2]", {"1"}},
        {"[", {}},
        {"{\"a\":1}", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(element_texts(c.json), c.want) << c.json;
    }
}

TEST(JsonReader, LimitsNesting) {
    // nested(3) gives "[[[]]]", so the argument is the exact depth of the arrays.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NE(json_skip_value(nested(JSON_MAX_DEPTH).c_str()), nullptr);
    EXPECT_EQ(json_skip_value(nested(JSON_MAX_DEPTH + 1).c_str()), nullptr);
    EXPECT_EQ(json_skip_value(nested(100000).c_str()), nullptr);
    // A closing bracket has to match the kind that was opened; counting depth alone would let
    // these two through.
    EXPECT_EQ(json_skip_value("[}"), nullptr);
    EXPECT_EQ(json_skip_value("{]"), nullptr);
}

// Adjacent raw literals are joined into one string. The comma within the format value checks that
// a string is passed over as a whole when later members are looked up.
const char probe_report[] =
    R"({"ok":true,"duration_ms":5023,"format":"matroska,webm","streams":[)"
    R"({"index":0,"type":"video","codec":"h264","width":640,"height":360,"fps":25.000},)"
    R"({"index":1,"type":"audio","codec":"aac","width":0,"height":0,"fps":0.000}]})";

TEST(JsonReader, ReadsAProbeReport) {
    bool ok = false;
    int64_t duration = 0;
    EXPECT_TRUE(json_member_bool(probe_report, "ok", &ok) && ok);
    EXPECT_TRUE(json_member_int(probe_report, "duration_ms", &duration));
    EXPECT_EQ(duration, 5023);
    EXPECT_EQ(member_string(probe_report, "format"), "matroska,webm");
    std::vector<std::string> types;
    // Each element is used directly as an object, though the text behind s runs on to the end of
    // the report. The member readers must therefore stop at the element's own closing brace.
    for (const char* s = json_first_element(json_member(probe_report, "streams")); s;
         s = json_next_element(s)) {
        types.push_back(member_string(s, "type"));
        double fps = -1;
        EXPECT_TRUE(json_member_double(s, "fps", &fps));
    }
    EXPECT_EQ(types, (std::vector<std::string>{"video", "audio"}));
}

// A report cut anywhere is never taken for a complete value, and reading it
// stays inside the text (checked under AddressSanitizer).
TEST(JsonReader, RefusesEveryTruncatedReport) {
    std::string full = probe_report;
    // The whole report has to be accepted first, or the refusals in the loop would prove nothing
    // about the cutting.
    ASSERT_NE(json_skip_value(full.c_str()), nullptr);
    for (std::size_t n = 0; n < full.size(); ++n) {
        // A separate, terminated copy instead of a pointer into full, so that a read past the cut
        // cannot quietly land on the rest of the report.
        std::string cut = full.substr(0, n);
        EXPECT_EQ(json_skip_value(cut.c_str()), nullptr) << cut;
        // What is found in a cut report is not checked, since streams ahead of the cut may still
        // be readable. The walk runs so that its reads take place.
        for (const char* s = json_first_element(json_member(cut.c_str(), "streams")); s;
             s = json_next_element(s)) {
            int64_t index;
            json_member_int(s, "index", &index);
        }
    }
}

} // namespace
