// A small strict JSON reader for the fuzzers: RFC 8259 grammar, UTF-8
// checked inside strings, no duplicate keys, nothing after the value. It
// keeps just enough of the document to look up members of objects.
#ifndef VORLO_FUZZ_STRICT_JSON_H
#define VORLO_FUZZ_STRICT_JSON_H

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace strict_json {

enum class kind { null, boolean, number, string, array, object };

// One JSON value of any kind; type tells which of the other fields were filled. The parser sets
// only those and clears nothing, so it must be given a fresh value.
struct value {
    kind type = kind::null;
    bool flag = false;
    std::string text; // a string's decoded bytes, or a number's source text
    std::vector<value> items;
    // Kept in document order; the parser refuses a repeated key, so a name occurs at most once.
    std::vector<std::pair<std::string, value>> members;

    // Linear search by decoded key. Null means the key is absent or the value is not an object;
    // the pointer lasts only until members changes.
    const value* member(const std::string& key) const {
        for (const auto& m : members) {
            if (m.first == key) {
                return &m.second;
            }
        }
        return nullptr;
    }
};

// Recursive descent over one text. Each parse function starts with pos_ on the first character of
// its construct and on success leaves it just past the last. On failure it returns false with
// error_ set, and callers pass that straight up. Neither pos_ nor error_ is reset, so a parser
// serves for one parse.
class parser {
  public:
    explicit parser(std::string text) : s_(std::move(text)) {}

    // True when the whole text is exactly one JSON value; `error` says
    // where it went wrong otherwise.
    bool parse(value* out) {
        skip_space();
        if (!parse_value(out, 0)) {
            return false;
        }
        skip_space();
        return pos_ == s_.size() || fail("text after the value");
    }

    const std::string& error() const { return error_; }

  private:
    // Bounds the recursion, so hostile nesting cannot exhaust the stack. The outermost value has
    // depth 0: 65 nested empty-centred arrays pass, a 66th fails.
    static constexpr int MAX_DEPTH = 64;

    bool fail(const char* why) {
        // The first failure wins. When a bad escape sits inside a key, parse_object also calls
        // fail, but the message and position from the escape are kept.
        if (error_.empty()) {
            error_ = std::string(why) + " at byte " + std::to_string(pos_);
        }
        return false;
    }

    bool at_end() const { return pos_ >= s_.size(); }
    // The 0 returned at the end matches no character of the grammar, so most callers need no end
    // check. A real NUL byte looks the same, which is why parse_string asks at_end first.
    unsigned char peek() const { return at_end() ? 0 : static_cast<unsigned char>(s_[pos_]); }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++pos_;
        }
    }

    bool literal(const char* word) {
        std::string w(word);
        // Near the end compare sees a shorter piece, which is unequal, so a cut-off word such as
        // "tru" fails without reading past the text.
        if (s_.compare(pos_, w.size(), w) != 0) {
            return fail("bad literal");
        }
        pos_ += w.size();
        return true;
    }

    bool parse_value(value* out, int depth) {
        if (depth > MAX_DEPTH) {
            return fail("nested too deep");
        }
        switch (peek()) {
        case '{':
            return parse_object(out, depth);
        case '[':
            return parse_array(out, depth);
        case '"':
            out->type = kind::string;
            return parse_string(&out->text);
        case 't':
            out->type = kind::boolean;
            out->flag = true;
            return literal("true");
        case 'f':
            out->type = kind::boolean;
            return literal("false");
        case 'n':
            out->type = kind::null;
            return literal("null");
        // Anything that starts no other value lands here too, including the end of the text;
        // parse_number then reports "value expected".
        default:
            out->type = kind::number;
            return parse_number(&out->text);
        }
    }

    bool parse_object(value* out, int depth) {
        out->type = kind::object;
        ++pos_;
        skip_space();
        if (peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_space();
            std::string key;
            if (peek() != '"' || !parse_string(&key)) {
                return fail("object key expected");
            }
            if (out->member(key)) {
                return fail("duplicate key");
            }
            skip_space();
            if (peek() != ':') {
                return fail("':' expected");
            }
            ++pos_;
            skip_space();
            value v;
            if (!parse_value(&v, depth + 1)) {
                return false;
            }
            out->members.emplace_back(std::move(key), std::move(v));
            skip_space();
            if (peek() == ',') {
                ++pos_;
                // The loop now insists on another key, so a trailing comma as in {"a":1,} is
                // refused.
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return true;
            }
            return fail("',' or '}' expected");
        }
    }

    bool parse_array(value* out, int depth) {
        out->type = kind::array;
        ++pos_;
        skip_space();
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_space();
            value v;
            if (!parse_value(&v, depth + 1)) {
                return false;
            }
            out->items.push_back(std::move(v));
            skip_space();
            if (peek() == ',') {
                ++pos_;
                // A value must follow: in [1,] the bracket reaches parse_number and fails.
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            return fail("',' or ']' expected");
        }
    }

    bool digits() {
        std::size_t from = pos_;
        while (peek() >= '0' && peek() <= '9') {
            ++pos_;
        }
        return pos_ > from;
    }

    bool parse_number(std::string* out) {
        std::size_t from = pos_;
        if (peek() == '-') {
            ++pos_;
        }
        // A leading zero stands alone. In 01 the number ends after 0, and the caller then fails on
        // the leftover 1.
        if (peek() == '0') {
            ++pos_;
        } else if (!(peek() >= '1' && peek() <= '9') || !digits()) {
            return fail("value expected");
        }
        if (peek() == '.') {
            ++pos_;
            if (!digits()) {
                return fail("digits expected after '.'");
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') {
                ++pos_;
            }
            if (!digits()) {
                return fail("exponent digits expected");
            }
        }
        *out = s_.substr(from, pos_ - from);
        return true;
    }

    bool hex4(unsigned* code) {
        *code = 0;
        for (int i = 0; i < 4; ++i) {
            unsigned char c = peek();
            // Either case is taken, and 16 marks a character that is no hex digit. For 00e9 the
            // code runs 0, 0, 14, 14 * 16 + 9 = 233.
            unsigned d = c >= '0' && c <= '9'   ? c - '0'
                         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                : 16;
            if (d == 16) {
                return fail("bad \\u escape");
            }
            *code = *code * 16 + d;
            ++pos_;
        }
        return true;
    }

    // One UTF-8 sequence, shortest form, no surrogates, at most U+10FFFF.
    bool utf8_sequence(std::string* out) {
        auto lead = peek();
        int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
        // Below 0xC2 lie the continuation bytes and the two leads that could only start an
        // overlong form; above 0xF4 the code would pass U+10FFFF.
        if (lead < 0xC2 || lead > 0xF4) {
            return fail("invalid UTF-8 lead byte");
        }
        // Keeps the lead's payload bits: 5, 4 or 3 for 1, 2 or 3 continuation bytes. E2 82 AC
        // gives 0x2, then 0x82, then 0x20AC.
        unsigned code = lead & (0x3F >> extra);
        for (int i = 1; i <= extra; ++i) {
            if (pos_ + i >= s_.size() ||
                (static_cast<unsigned char>(s_[pos_ + i]) & 0xC0) != 0x80) {
                return fail("truncated UTF-8 sequence");
            }
            code = (code << 6) | (static_cast<unsigned char>(s_[pos_ + i]) & 0x3F);
        }
        static const unsigned smallest[] = {0, 0x80, 0x800, 0x10000};
        // The smallest code for each length exposes overlong forms: E0 80 80 decodes to 0, below
        // 0x800.
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return fail("overlong or out-of-range UTF-8");
        }
        out->append(s_, pos_, static_cast<std::size_t>(extra) + 1);
        pos_ += static_cast<std::size_t>(extra) + 1;
        return true;
    }

    bool parse_escape(std::string* out) {
        ++pos_;
        char c = static_cast<char>(peek());
        // The two tables run in parallel: the character after the backslash at index i in from
        // decodes to the byte at i in to.
        static const char from[] = "\"\\/bfnrt";
        static const char to[] = "\"\\/\b\f\n\r\t";
        for (int i = 0; from[i]; ++i) {
            if (c == from[i]) {
                out->push_back(to[i]);
                ++pos_;
                return true;
            }
        }
        if (c != 'u') {
            return fail("bad escape");
        }
        ++pos_;
        unsigned code;
        if (!hex4(&code)) {
            return false;
        }
        // The basic plane is kept in its UTF-8 form; the reports never
        // escape more than U+00FF. A surrogate stands for U+FFFD.
        if (code < 0x80) {
            out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            out->append("\xEF\xBF\xBD");
        } else {
            out->push_back(static_cast<char>(0xE0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        return true;
    }

    // Expects pos_ on the opening quote and appends the decoded bytes to out, so out should start
    // empty; after a failure it holds the part read so far.
    bool parse_string(std::string* out) {
        ++pos_;
        for (;;) {
            if (at_end()) {
                return fail("unterminated string");
            }
            unsigned char c = peek();
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) {
                return fail("raw control byte in string");
            }
            if (c == '\\') {
                if (!parse_escape(out)) {
                    return false;
                }
            } else if (c >= 0x80) {
                if (!utf8_sequence(out)) {
                    return false;
                }
            } else {
                out->push_back(static_cast<char>(c));
                ++pos_;
            }
        }
    }

    const std::string s_;
    std::size_t pos_ = 0;
    std::string error_;
};

// True when `bytes` is valid UTF-8 throughout (used on raw text as well).
inline bool valid_utf8(const std::string& bytes) {
    std::string quoted = "\"";
    for (char c : bytes) {
        // Only the UTF-8 structure is under test here: neutralise what a
        // JSON string would reject for other reasons.
        quoted.push_back(c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    }
    // A sequence cut off at the end of bytes meets this quote, which is no continuation byte, and
    // so fails.
    quoted.push_back('"');
    value v;
    return parser(quoted).parse(&v);
}

} // namespace strict_json

#endif
