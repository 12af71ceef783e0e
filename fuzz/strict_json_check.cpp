// The fuzzers' JSON oracle must reject broken text, or every report they
// check would pass. Exits 1 listing the cases it gets wrong.
#include "strict_json.h"

#include <cstdio>
#include <string>

namespace {

// One input and the verdict the parser must give on it. The text carries no length, so a case with
// an embedded NUL can't be expressed here.
struct json_case {
    const char* text;
    bool valid;
};

// Raw literals hand backslashes to the parser untouched; ordinary ones are used where the case
// needs actual bytes. Among those, C0 AF is an overlong "/", ED A0 80 the surrogate U+D800 and F4
// 90 80 80 is U+110000, one past the last code point.
const json_case CASES[] = {
    {R"({"ok":true,"streams":[{"index":0,"fps":25.000}],"d":-1e+3})", true},
    {R"({"a":"\"\\\/\b\f\n\r\tA"})", true},
    {"{\"a\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"}", true},
    {" [ ] ", true},
    {"", false},
    {"{", false},
    {R"({"a":1,})", false},
    {R"({"a":1}{)", false},
    {R"({"a":1,"a":2})", false},
    {R"({"a":01})", false},
    {R"({"a":1.})", false},
    {R"({"a":.5})", false},
    {R"({"a":+1})", false},
    {R"({"a":"x)", false},
    {R"({"a":"x\"})", false},
    {R"({"a":"\x"})", false},
    {"{\"a\":\"\t\"}", false},
    {"{\"a\":\"\xc3\"}", false},
    {"{\"a\":\"\xc0\xaf\"}", false},
    {"{\"a\":\"\xed\xa0\x80\"}", false},
    {"{\"a\":\"\xf4\x90\x80\x80\"}", false},
    {"{\"a\":\"\xff\"}", false},
    {R"({"a":tru})", false},
    {R"({a:1})", false},
    {R"({"a":1 "b":2})", false},
};

} // namespace

int main() {
    int wrong = 0;
    for (const auto& c : CASES) {
        strict_json::value v;
        strict_json::parser p(c.text);
        // A mismatch counts in either direction, so a parser that refuses everything fails too.
        if (p.parse(&v) != c.valid) {
            std::fprintf(stderr, "%s: %s %s\n", c.valid ? "rejected" : "accepted", c.text,
                         p.error().c_str());
            ++wrong;
        }
    }
    // Only the encoding is judged here: a bare quote, backslash and control byte pass, while E2 82
    // lacks its third byte.
    bool utf8_ok =
        strict_json::valid_utf8("a\"\\\x01\xc3\xa9") && !strict_json::valid_utf8("\xe2\x82");
    if (!utf8_ok) {
        std::fprintf(stderr, "valid_utf8 misjudges raw text\n");
        ++wrong;
    }
    strict_json::value decoded;
    if (!strict_json::parser(R"("\u0041\u00e9\u0001")").parse(&decoded) ||
        decoded.text != "A\xc3\xa9\x01") {
        std::fprintf(stderr, "\\u escapes decode to the wrong bytes\n");
        ++wrong;
    }
    // The case count is the table's alone; the wrong count includes the two checks after it.
    std::printf("strict_json: %zu cases, %d wrong\n", sizeof CASES / sizeof CASES[0], wrong);
    return wrong == 0 ? 0 : 1;
}
