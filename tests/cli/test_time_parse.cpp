// The time values accepted by --start, --end and --duration.
#include "time_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Accepted times are never negative, so finding this value afterwards means that the parser stored
// nothing.
constexpr int64_t untouched = -777;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a refusal it
// returns untouched, so the caller's comparison fails too and names the case.
int64_t parsed(const char* text) {
    int64_t ms = untouched;
    EXPECT_TRUE(parse_time_ms(text, &ms)) << "'" << text << "' was refused";
    return ms;
}

// The leading field may exceed 59, as in "90:00", which is 5400000 ms. Rounding goes half up and
// can carry: "1.9999" gives 2000, and 499us gives 0 where 500us gives 1. A plain number means
// seconds, so "5" is 5000 while "5000ms" is also 5000.
TEST(TimeParse, AcceptedFormsGiveMilliseconds) {
    const struct {
        const char* text;
        int64_t ms;
    } cases[] = {
        {"0", 0},
        {"5", 5000},
        {"60", 60000},
        {"4.25", 4250},
        {"4.250", 4250},
        {"0.001", 1},
        // Past the third decimal: rounded to the nearest millisecond.
        {"0.0005", 1},
        {"0.0004", 0},
        {"4.2504", 4250},
        {"1.9999", 2000},
        {"01:02.5", 62500},
        {"1:05", 65000},
        {"0:59.999", 59999},
        {"90:00", 5400000},
        {"1:00:00", 3600000},
        {"0:01:02.250", 62250},
        {"100:59:59.999", 100 * 3600000LL + 59 * 60000 + 59999},
        {"5000ms", 5000},
        {"0ms", 0},
        {"007ms", 7},
        {"2305843009213693951ms", TIME_PARSE_MAX_MS},
        {"2305843009213693.951", TIME_PARSE_MAX_MS},
        {"640511947003:00:00", 640511947003LL * 3600000},
        // FFmpeg's duration units.
        {"5s", 5000},
        {"1.5s", 1500},
        {"0s", 0},
        {"0.0005s", 1},
        {"4.2504s", 4250},
        {"500ms", 500},
        {"250000us", 250},
        {"0us", 0},
        {"499us", 0},
        {"500us", 1},
        {"1499us", 1},
        {"1500us", 2},
        {"9223372036854775807us", 9223372036854776},
        {"2305843009213693.951s", TIME_PARSE_MAX_MS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsed(c.text), c.ms) << c.text;
    }
}

// Fields after a colon must stay below 60, and only the last may have a fraction. Units do not
// combine with colons, and ms and us take whole numbers only. The us limit applies to the count as
// written: 9223372036854775808us is one past INT64_MAX and is refused, although in milliseconds it
// would lie far below the maximum.
TEST(TimeParse, MalformedValuesAreRefusedAndLeaveTheResultAlone) {
    const char* cases[] = {"", "abc", "-1", "+1", "-0:05", " 5", "5 ", "5 ms", "5MS", "5m", "ms",
                           "1.5ms", "1.", ".5", "1..5", "4.2.5", "1,5", "1e3", "0x10", "1:2:3:4",
                           "1::2", ":5", "5:", "1:60", "1:60:00", "1:00:60", "1:234", "1.5:00",
                           "1:00.5:00",
                           // Units: only s, ms and us, lower case, after seconds.
                           "5S", "5 s", "5ss", "s", "us", "-5s", "1.s", ".5s", "5sec", "5h",
                           "1:30s", "0:01:02s", "1.5us", "5Us", "5uss", "5mus", "5ms5",
                           // Beyond the largest value, in each form.
                           "2305843009213693952ms", "2305843009213693.952", "99999999999999999999",
                           "640511947004:00:00", "2305843009213693.952s", "9223372036854775808us"};
    for (const char* text : cases) {
        int64_t ms = untouched;
        EXPECT_FALSE(parse_time_ms(text, &ms)) << "'" << text << "' was accepted as " << ms;
        // A refusal must not write to the result, so a caller may keep a default there.
        EXPECT_EQ(ms, untouched) << text;
    }
    int64_t ms = untouched;
    EXPECT_FALSE(parse_time_ms(nullptr, &ms));
}

// Every prefix of a valid value is either valid itself or refused, and the
// parser never reads past the end (checked under AddressSanitizer).
TEST(TimeParse, PrefixesOfValidValuesAreHandled) {
    for (std::string full : {"12:34:56.789", "5000ms", "4.25", "1.5s", "250000us"}) {
        // Starts at 0 to include the empty prefix and stops before the full value, which is known
        // to be valid.
        for (std::size_t n = 0; n < full.size(); ++n) {
            std::string prefix = full.substr(0, n);
            int64_t ms = untouched;
            // Which prefixes pass is left open, as a cut can change the meaning: "5000" from
            // "5000ms" is valid but stands for 5000 seconds, while "5000m" is refused. An accepted
            // prefix only has to give a time that is not negative, which also shows that ms was
            // written.
            if (parse_time_ms(prefix.c_str(), &ms)) {
                EXPECT_GE(ms, 0) << prefix;
            }
        }
    }
}

} // namespace
