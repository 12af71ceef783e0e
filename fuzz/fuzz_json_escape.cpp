// Fuzzes vorlo::json_escape at every capacity from 3 up to the one that
// holds the whole escaped text, each time into a heap buffer of exactly that
// size so AddressSanitizer sees any byte written past it.
//
// Checked for every capacity against a model written from the function's
// contract: the first byte is always taken (capacity 3 holds one escape and
// the NUL); every later byte is taken only while two bytes of room are left
// for a possible escape; `"` and `\` get a backslash, 0x01-0x1F are dropped;
// text cut short loses an unfinished UTF-8 sequence at its end. The output
// must also stand inside a JSON string as it is, and valid UTF-8 must stay
// valid UTF-8.
#include "reports.h"
#include "strict_json.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Bytes a UTF-8 sequence starting with `lead` has in all.
std::size_t sequence_length(unsigned char lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

// Removes a lead byte at the end of `out` that lacks some of its
// continuation bytes, together with those it has.
void drop_unfinished_sequence(std::string& out) {
    for (std::size_t back = 1; back <= 4 && back <= out.size(); ++back) {
        auto c = static_cast<unsigned char>(out[out.size() - back]);
        if (continuation(c)) {
            continue;
        }
        if (c >= 0xC0 && back < sequence_length(c)) {
            out.resize(out.size() - back);
        }
        return;
    }
}

std::string model_escape(const std::string& src, std::size_t cap) {
    std::string out;
    for (std::size_t i = 0; i < src.size(); ++i) {
        std::size_t room = cap - 1 - out.size();
        if (i > 0 && room < 2) {
            drop_unfinished_sequence(out);
            break;
        }
        auto c = static_cast<unsigned char>(src[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20) {
            out += static_cast<char>(c);
        }
    }
    return out;
}

[[noreturn]] void report(const char* what, const std::string& src, std::size_t cap,
                         const std::string& got) {
    std::fprintf(stderr, "json_escape: %s (input %zu bytes, capacity %zu, output %zu bytes)\n",
                 what, src.size(), cap, got.size());
    std::abort();
}

void check_capacity(const std::string& src, std::size_t cap, bool src_is_utf8) {
    // Exactly `cap` bytes, filled with a non-NUL byte so a missing
    // terminator shows up as a read past the end.
    std::unique_ptr<char[]> dst(new char[cap]);
    std::memset(dst.get(), 'X', cap);
    vorlo::json_escape(src.c_str(), dst.get(), cap);
    const void* nul = std::memchr(dst.get(), '\0', cap);
    if (!nul) {
        report("no NUL within capacity", src, cap, std::string(dst.get(), cap));
    }
    std::string got(dst.get());
    if (got != model_escape(src, cap)) {
        report("differs from the model", src, cap, got);
    }
    strict_json::value v;
    strict_json::parser quoted("\"" + got + "\"");
    // Invalid UTF-8 in the input is copied through by design, so the strict
    // parse (which checks UTF-8) is only required of valid input.
    if (src_is_utf8 && !quoted.parse(&v)) {
        report(("not a valid JSON string body: " + quoted.error()).c_str(), src, cap, got);
    }
    // The byte-level rules hold whatever the input's encoding: a backslash
    // only ever starts one of the two escapes, and never ends the text.
    for (std::size_t i = 0; i < got.size(); ++i) {
        auto c = static_cast<unsigned char>(got[i]);
        if (c < 0x20) {
            report("control byte in output", src, cap, got);
        }
        if (c == '"') {
            report("unescaped quote in output", src, cap, got);
        }
        if (c == '\\') {
            if (i + 1 == got.size()) {
                report("lone trailing backslash", src, cap, got);
            }
            if (got[i + 1] != '"' && got[i + 1] != '\\') {
                report("backslash starts an unknown escape", src, cap, got);
            }
            ++i;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // json_escape reads a C string, so the input ends at its first NUL.
    std::string src(reinterpret_cast<const char*>(data), size);
    src.resize(std::strlen(src.c_str()));
    bool src_is_utf8 = strict_json::valid_utf8(src);
    // Past 2 * length + 1 the whole text fits and the result cannot change.
    std::size_t largest = 2 * src.size() + 2;
    for (std::size_t cap = 3; cap <= largest; ++cap) {
        check_capacity(src, cap, src_is_utf8);
    }
    return 0;
}
