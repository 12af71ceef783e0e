// The time values accepted by --start, --end and --duration.
#include "time_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int64_t untouched = -777;

int64_t parsed(const char* text) {
    int64_t ms = untouched;
    EXPECT_TRUE(parse_time_ms(text, &ms)) << "'" << text << "' was refused";
    return ms;
}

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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsed(c.text), c.ms) << c.text;
    }
}

TEST(TimeParse, MalformedValuesAreRefusedAndLeaveTheResultAlone) {
    const char* cases[] = {"", "abc", "-1", "+1", "-0:05", " 5", "5 ", "5s", "5 ms", "5MS", "5m",
                           "ms", "1.5ms", "1.", ".5", "1..5", "4.2.5", "1,5", "1e3", "0x10",
                           "1:2:3:4", "1::2", ":5", "5:", "1:60", "1:60:00", "1:00:60", "1:234",
                           "1.5:00", "1:00.5:00",
                           // Beyond the largest value, in each form.
                           "2305843009213693952ms", "2305843009213693.952", "99999999999999999999",
                           "640511947004:00:00"};
    for (const char* text : cases) {
        int64_t ms = untouched;
        EXPECT_FALSE(parse_time_ms(text, &ms)) << "'" << text << "' was accepted as " << ms;
        EXPECT_EQ(ms, untouched) << text;
    }
    int64_t ms = untouched;
    EXPECT_FALSE(parse_time_ms(nullptr, &ms));
}

// Every prefix of a valid value is either valid itself or refused, and the
// parser never reads past the end (checked under AddressSanitizer).
TEST(TimeParse, PrefixesOfValidValuesAreHandled) {
    for (std::string full : {"12:34:56.789", "5000ms", "4.25"}) {
        for (std::size_t n = 0; n < full.size(); ++n) {
            std::string prefix = full.substr(0, n);
            int64_t ms = untouched;
            if (parse_time_ms(prefix.c_str(), &ms)) {
                EXPECT_GE(ms, 0) << prefix;
            }
        }
    }
}

} // namespace
