// JSON escaping and locale-independent number formatting.
#include "reports.h"

#include <clocale>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using vorlo::format_fixed;
using vorlo::json_escape;

namespace {

// Gives json_escape a capacity smaller than the real buffer; the 16 filler bytes behind it reveal
// an overrun. The filler holds no NUL, so the string returned ends properly only if json_escape
// wrote its own terminator.
std::string escaped(const std::string& src, std::size_t cap) {
    std::vector<char> dst(cap + 16, '#');
    json_escape(src.c_str(), dst.data(), cap);
    // Nothing past the capacity may be touched.
    for (std::size_t i = cap; i < dst.size(); ++i) {
        EXPECT_EQ(dst[i], '#') << "byte " << i << " written past capacity " << cap;
    }
    return std::string(dst.data());
}

// cap is the size of the whole destination, with the terminating NUL included.
struct escape_case {
    const char* name;
    std::string src;
    std::size_t cap;
    std::string want;
};

TEST(JsonEscape, Table) {
    const escape_case cases[] = {
        {"empty", "", 4, ""},
        {"plain", "abc", 256, "abc"},
        {"quote and backslash", "a\"b\\c", 256, "a\\\"b\\\\c"},
        {"control bytes as \\u00XX", "a\tb\nc\rd\x01\x1f", 256,
         "a\\u0009b\\u000ac\\u000dd\\u0001\\u001f"},
        {"stray bytes as their Latin-1 character", "a\x80\xff\xfe", 256, "a\\u0080\\u00ff\\u00fe"},
        {"cut character at the end", "a\xe2\x82", 256, "a\\u00e2\\u0082"},
        {"overlong slash", "\xc0\xaf", 256, "\\u00c0\\u00af"},
        {"surrogate half", "\xed\xa0\x80", 256, "\\u00ed\\u00a0\\u0080"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", 256, "\\u00f4\\u0090\\u0080\\u0080"},
        {"Latin-1 byte then valid UTF-8", "\xe9\xc3\xa9", 256, "\\u00e9\xc3\xa9"},
        {"largest and smallest well-formed characters", "\xf4\x8f\xbf\xbf\xc2\x80\xe0\xa0\x80", 256,
         "\xf4\x8f\xbf\xbf\xc2\x80\xe0\xa0\x80"},
        {"escape written whole or not at all", "ab\x01", 8, "ab"},
        {"escape that just fits", "ab\x01", 9, "ab\\u0001"},
        {"first byte too long to fit", std::string("\x01") + "bc", 6, ""},
        {"first byte escape fits", std::string("\x01") + "bc", 7, "\\u0001"},
        {"DEL and UTF-8 unchanged", "\x7f\xc3\xa9\xe2\x82\xac", 256, "\x7f\xc3\xa9\xe2\x82\xac"},
        {"capacity 4 stops before the third byte", "abcd", 4, "ab"},
        {"capacity 4 with a quote third", "ab\"d", 4, "ab"},
        {"capacity 3 keeps the first byte", "abc", 3, "a"},
        {"first byte escaped without a room check", "\"bc", 3, "\\\""},
        {"escape never cut in half", "a\"\"\"\"", 6, "a\\\"\\\""},
        {"UTF-8 character never cut in half", "ab\xc3\xa9\xc3\xa9", 5, "ab"},
        {"whole UTF-8 character kept at a cut",
         "a\xc3\xa9"
         "bcdef",
         6,
         "a\xc3\xa9"
         "b"},
        {"four-byte character cut", "ab\xf0\x9f\x98\x80", 6, "ab"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escaped(c.src, c.cap), c.want) << c.name;
    }
}

TEST(JsonEscape, LongInputStaysWithinCapacity) {
    // Each backslash doubles, so the full result would need 10000 bytes and every capacity below
    // forces a cut. Whole escapes give an even length; an odd one means a lone backslash at the
    // end, which would escape the closing quote of the JSON string.
    std::string src(5000, '\\');
    for (std::size_t cap : {3u, 4u, 5u, 256u, 512u, 2048u}) {
        std::string out = escaped(src, cap);
        EXPECT_LT(out.size(), cap);
        EXPECT_EQ(out.size() % 2, 0u) << "an escape was cut at capacity " << cap;
    }
}

// A host that called setlocale(LC_ALL, "") under a comma locale must still
// get JSON numbers.
TEST(FormatFixed, IgnoresCommaLocale) {
    const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (!set) {
        GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
    }
    // Proves that the locale really changes printf output; otherwise the table below would pass
    // without testing anything.
    char probe[32];
    std::snprintf(probe, sizeof probe, "%.1f", 2.5);
    ASSERT_STREQ(probe, "2,5") << "the locale does not use a decimal comma";

    // 41.25 is exact in binary, so it is a true tie and goes to the even digit, 41.2. 99.96 checks
    // a carry that adds a digit. Text that does not fit must come out empty, not shortened, since
    // "100." would be a broken number.
    struct {
        double value;
        int decimals;
        std::size_t cap;
        const char* want;
    } cases[] = {
        {0.0, 1, 32, "0.0"},
        {100.0, 1, 32, "100.0"},
        {41.25, 1, 32, "41.2"},
        {99.96, 1, 32, "100.0"},
        {25.0, 3, 32, "25.000"},
        {29.97002997, 3, 32, "29.970"},
        // Halfway in decimal, not in binary: the stored value decides.
        {0.35, 1, 32, "0.3"},
        {2.675, 2, 32, "2.67"},
        {1e20, 3, 32, "100000000000000000000.000"},
        // Exactly the room for the text and its NUL, and one byte less.
        {100.0, 1, 6, "100.0"},
        {100.0, 1, 5, ""},
    };
    using formatter = void (*)(double, int, char*, std::size_t);
    // Both functions run through the same table, so they have to agree on rounding and on short
    // buffers.
    for (formatter format : {formatter(format_fixed), formatter(vorlo::format_fixed_c_locale)}) {
        for (const auto& c : cases) {
            // Larger than the largest capacity in the table, 32, so out[c.cap] is still inside the
            // array and keeps its 'x' unless the formatter wrote too far.
            char out[40];
            std::memset(out, 'x', sizeof out);
            format(c.value, c.decimals, out, c.cap);
            EXPECT_STREQ(out, c.want) << c.value << " in " << c.cap << " bytes";
            EXPECT_EQ(out[c.cap], 'x') << "wrote past " << c.cap << " bytes";
        }
    }
    // The locale belongs to the whole process, so it is put back for the tests that run after this
    // one.
    std::setlocale(LC_ALL, "C");
}

} // namespace
