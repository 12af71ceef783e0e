// Fuzzes vorlo::json_escape at every capacity from 3 up to the one that
// holds the whole escaped text, each time into a heap buffer of exactly that
// size so AddressSanitizer sees any byte written past it.
//
// Checked for every capacity against a model written from the function's
// contract: the first byte is taken when its form fits; every later byte
// only while two bytes of room and the NUL are left; `"` and `\` get a
// backslash; a well-formed UTF-8 character is copied whole or not at all;
// a control byte or a byte outside any well-formed character becomes a
// whole \u00XX escape or stops the copy. Whatever the input, the output
// must parse as a strict JSON string, and decode to the bytes taken from
// the input, with each escaped stray byte as its Latin-1 character.
#include "reports.h"
#include "strict_json.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Bytes of the well-formed UTF-8 character at src[i], or 0: shortest
// form, no surrogate, at most U+10FFFF.
std::size_t character_length(const std::string& src, std::size_t i) {
    auto lead = static_cast<unsigned char>(src[i]);
    std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (extra == 0 || lead > 0xF4 || i + extra >= src.size()) {
        return 0;
    }
    unsigned code = lead & (0x3Fu >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
        auto c = static_cast<unsigned char>(src[i + k]);
        if ((c & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (c & 0x3Fu);
    }
    static const unsigned smallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return extra + 1;
}

// U+00XX in UTF-8.
std::string latin1_character(unsigned char c) {
    if (c < 0x80) {
        return std::string(1, static_cast<char>(c));
    }
    return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
}

struct modelled {
    std::string escaped; // what json_escape writes
    std::string decoded; // what a JSON reader makes of it
};

modelled model_escape(const std::string& src, std::size_t cap) {
    modelled m;
    std::string& out = m.escaped;
    for (std::size_t i = 0; i < src.size(); ++i) {
        if (i > 0 && out.size() + 2 >= cap) {
            break;
        }
        auto c = static_cast<unsigned char>(src[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            m.decoded += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x80) {
            out += static_cast<char>(c);
            m.decoded += static_cast<char>(c);
        } else if (std::size_t length = c >= 0x80 ? character_length(src, i) : 0; length > 0) {
            if (out.size() + length + 1 >= cap) {
                break;
            }
            out += src.substr(i, length);
            m.decoded += src.substr(i, length);
            i += length - 1;
        } else {
            if (out.size() + 6 >= cap) {
                break;
            }
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            m.decoded += latin1_character(c);
        }
    }
    return m;
}

[[noreturn]] void report(const char* what, const std::string& src, std::size_t cap,
                         const std::string& got) {
    std::fprintf(stderr, "json_escape: %s (input %zu bytes, capacity %zu, output %zu bytes)\n",
                 what, src.size(), cap, got.size());
    std::abort();
}

bool lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

void check_capacity(const std::string& src, std::size_t cap) {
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
    modelled want = model_escape(src, cap);
    if (got != want.escaped) {
        report("differs from the model", src, cap, got);
    }
    strict_json::value v;
    strict_json::parser quoted("\"" + got + "\"");
    if (!quoted.parse(&v)) {
        report(("not a valid JSON string body: " + quoted.error()).c_str(), src, cap, got);
    }
    if (v.text != want.decoded) {
        report("decodes to other bytes than the input's", src, cap, got);
    }
    // A backslash only ever starts one of the three escapes, and never ends
    // the text.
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
            char next = got[i + 1];
            bool unicode = next == 'u' && got.compare(i + 2, 2, "00") == 0 && i + 5 < got.size() &&
                           lower_hex(got[i + 4]) && lower_hex(got[i + 5]);
            if (next != '"' && next != '\\' && !unicode) {
                report("backslash starts an unknown escape", src, cap, got);
            }
            i += unicode ? 5 : 1;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // json_escape reads a C string, so the input ends at its first NUL.
    std::string src(reinterpret_cast<const char*>(data), size);
    src.resize(std::strlen(src.c_str()));
    // Past 2 * length + 1 the whole text fits and the result cannot change.
    std::size_t largest = 2 * src.size() + 2;
    for (std::size_t cap = 3; cap <= largest; ++cap) {
        check_capacity(src, cap);
    }
    return 0;
}
