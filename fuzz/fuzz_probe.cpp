// Fuzzes vorlo_probe with arbitrary file contents. Whatever the bytes, the
// answer must be one complete, strictly valid JSON object of the documented
// shape that fits the library's 64 KiB buffer.
#include "fuzz_support.h"
#include "header_phrases.h"
#include "strict_json.h"
#include "vorlo.h"

#include <cstring>
#include <string>

namespace {

using fuzz_support::die;
using strict_json::kind;
using strict_json::value;

// Aborts unless the member exists with exactly this kind. A value that is not an object has no
// members, so it dies here as missing. The returned reference points into obj and is good only
// while the parsed document lives.
const value& need(const value& obj, const char* key, kind type) {
    const value* v = obj.member(key);
    if (!v || v->type != type) {
        die(std::string("probe: member \"") + key + "\" missing or of the wrong type");
    }
    return *v;
}

void check_stream(const value& st, std::size_t position) {
    if (st.type != kind::object) {
        die("probe: stream entry is not an object");
    }
    const value& index = need(st, "index", kind::number);
    // The number is compared as source text, so the entry at position 1 must be written exactly 1;
    // 1.0 or 1e0 would fail.
    if (index.text != std::to_string(position)) {
        die("probe: stream index " + index.text + " at position " + std::to_string(position));
    }
    const std::string& type = need(st, "type", kind::string).text;
    if (type != "video" && type != "audio" && type != "other") {
        die("probe: unknown stream type " + type);
    }
    // From here on only presence and kind count; the values are not judged.
    need(st, "codec", kind::string);
    need(st, "width", kind::number);
    need(st, "height", kind::number);
    need(st, "fps", kind::number);
}

// One of the probe errors the header lists, or one that begins as a listed
// prefix ("open: ") and goes on with the system's reason.
bool documented_error(const std::string& error) {
    for (const char* const* p = header_phrases::PROBE; *p; ++p) {
        if (error == *p) {
            return true;
        }
    }
    for (const char* const* p = header_phrases::PROBE_PREFIXES; *p; ++p) {
        std::size_t n = std::strlen(*p);
        if (error.size() > n && error.compare(0, n, *p) == 0) {
            return true;
        }
    }
    return false;
}

void check_answer(const char* answer) {
    if (!answer) {
        die("probe: null answer");
    }
    std::string text(answer);
    if (text.size() >= 65536) {
        die("probe: answer longer than its buffer");
    }
    value doc;
    strict_json::parser p(text);
    if (!p.parse(&doc)) {
        die("probe: invalid JSON (" + p.error() + "): " + text.substr(0, 400));
    }
    if (doc.type != kind::object) {
        die("probe: answer is not an object");
    }
    if (need(doc, "ok", kind::boolean).flag) {
        need(doc, "duration_ms", kind::number);
        need(doc, "format", kind::string);
        const value& streams = need(doc, "streams", kind::array);
        for (std::size_t i = 0; i < streams.items.size(); ++i) {
            check_stream(streams.items[i], i);
        }
        return;
    }
    const std::string& error = need(doc, "error", kind::string).text;
    if (!documented_error(error)) {
        die("probe: unexpected error text " + error);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and kept until exit; each input then overwrites the same file.
    static fuzz_support::scratch_dir dir("vorlo-fuzz-probe");
    static const std::string path = dir.file("input");
    fuzz_support::write_file(path, data, size);
    check_answer(vorlo_probe(path.c_str()));
    return 0;
}
