/*
 * Checks the number helpers with tables: printing in a radix, ratios, digit counts, parsing,
 * filling with nines and the tick rule, and then the counted start-up of the library. NumberText
 * returns pointers into a shared pool of buffers that is reused in turn and is cleared when the
 * last start-up is closed, so a returned text stays valid only for a limited number of further
 * calls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "foundation/KLibrary.h"
#include "foundation/KNumber.h"

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(NumberText, RadixWidthAndSign) {
    struct Case {
        std::int64_t value;
        int radix;
        // A minimum that does not cut: 1234 at width 2 stays whole. Negative numbers get no zeros,
        // so -7 at width 3 stays -7.
        int width;
        const char* text;
    } cases[] = {
        {7, 10, 3, "007"},
        {-7, 10, 3, "-7"},
        {1234, 10, 2, "1234"},
        {0, 10, 0, "0"},
        {0, 10, 4, "0000"},
        {255, 16, 4, "00ff"},
        {5, 2, 0, "101"},
        {35, 36, 0, "z"},
        {42, 1, 0, "42"},  // no such radix: decimal
        {42, 99, 0, "42"},
        // Article numbers of large servers pass 2^32: every bit counts.
        {5000000000LL, 10, 0, "5000000000"},
        {-5000000000LL, 10, 0, "-5000000000"},
        {kMax, 10, 0, "9223372036854775807"},
        {kMin, 10, 0, "-9223372036854775808"},
        {-1, 16, 0, "-1"},
        {kMax, 2, 0, "111111111111111111111111111111111111111111111111111111111111111"},
    };
    for (auto& c : cases)
        EXPECT_STREQ(NumberText(c.value, c.radix, c.width), c.text)
            << c.value << " radix " << c.radix << " width " << c.width;
    EXPECT_EQ(std::string(NumberText(1, 10, 500)).size(), 71u) << "padding stops at the buffer";
}

TEST(NumberText, PoolTextsLastFiftyCalls) {
    const char* first = NumberText(11, 10, 0);
    std::set<const char*> seen{first};
    // The set compares addresses, so the text 11 printed again at i = 11 still counts. The first
    // call and these 49 use 50 buffers.
    for (int i = 0; i < 49; ++i) seen.insert(NumberText(i, 10, 0));
    EXPECT_STREQ(first, "11") << "still valid after 49 more";
    EXPECT_EQ(seen.size(), 50u) << "each call gets its own buffer";
    NumberText(99, 10, 0);
    EXPECT_STREQ(first, "99") << "the fiftieth further call reuses the first buffer";
}

TEST(NumberText, RatioAndDigitCount) {
    struct Case {
        std::int64_t value, total;
        // Pads the value with zeros to the length of the total, sign included: -100 takes four
        // places, so 7 becomes 0007.
        int pad;
        const char* text;
    } cases[] = {
        {5, 120, 1, "005/120"},    {5, 120, 0, "5/120"},   {120, 120, 1, "120/120"},
        {1234, 5, 1, "1234/5"},    {-3, 100, 1, "-3/100"}, {0, 0, 1, "0/0"},
        {7, -100, 1, "0007/-100"},
    };
    for (auto& c : cases) EXPECT_STREQ(NumberRatioText(c.value, c.total, c.pad), c.text);
    struct Digits {
        std::int64_t value;
        int count;
    } digits[] = {{0, 1}, {9, 1}, {10, 2}, {-10, 3}, {kMax, 19}, {kMin, 20}};
    for (auto& d : digits) EXPECT_EQ(DigitCount(d.value), d.count) << d.value;
}

TEST(ParseInt64, LeadingNumberOnly) {
    // One optional minus and the digits right after it are read, up to the first other character.
    // A leading space or plus sign gives 0, the same answer as for no number.
    struct Case {
        const char* text;
        std::int64_t value;
    } cases[] = {
        {"12abc", 12},
        {"-5", -5},
        {" 12", 0},
        {"+12", 0},
        {"", 0},
        {nullptr, 0},
        {"-", 0},
        {"--5", 0},
        {"007", 7},
        {"20050102030405:123", 20050102030405LL},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        // Out of range stops at the limit instead of wrapping into a small or negative number.
        {"9223372036854775808", kMax},
        {"99999999999999999999999", kMax},
        {"-9223372036854775809", kMin},
    };
    for (auto& c : cases) EXPECT_EQ(ParseInt64(c.text), c.value) << (c.text ? c.text : "(null)");
}

TEST(FillNines, DigitsAndCarry) {
    struct Case {
        std::int64_t value;
        // The first is how many final digits become 9; -1, or more than there are, means all. The
        // carry raises the digit before them by one unless it is 9 already: 1234 with 2 and 1
        // gives 1399, while 1934 gives 1999.
        int digits, carry;
        std::int64_t result;
    } cases[] = {
        {1234, 2, 0, 1299},   {1234, 2, 1, 1399},  {1934, 2, 1, 1999},     {1234, -1, 0, 9999},
        {1234, -1, 1, 9999},  {1234, 4, 1, 9999},  {1234, 9, 1, 9999},     {1234, 0, 0, 1234},
        {1234, 0, 1, 1235},   {1239, 0, 1, 1239},  {0, 1, 0, 9},           {5, 1, 1, 9},
        {-1234, 2, 0, -1299}, {kMax, -1, 0, kMax}, {100000, 3, 1, 101999},
    };
    for (auto& c : cases)
        EXPECT_EQ(FillNines(c.value, c.digits, c.carry), c.result)
            << c.value << " digits " << c.digits << " carry " << c.carry;
}

TEST(IsTick, MinimumThenQuartersThenMinutes) {
    // A value below the minimum ticks. From there up to 60 only multiples of 15 do, and past 60
    // only whole minutes: 90 is a multiple of 15 and does not tick.
    struct Case {
        std::int64_t value, minimum;
        int tick;
    } cases[] = {
        {30, 0, 1}, {90, 0, 0}, {120, 0, 1}, {3, 5, 1}, {0, 0, 1},  {15, 0, 1}, {16, 0, 0},
        {45, 0, 1}, {60, 0, 1}, {75, 0, 0},  {7, 5, 0}, {10, 5, 0}, {4, 5, 1},  {59, 0, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(IsTick(c.value, c.minimum), c.tick) << c.value << "," << c.minimum;
}

TEST(Library, StartupAndShutdownPairUpAndEmptyThePools) {
    bool before = LibraryStarted();
    // Start-ups are counted: the first of the two shutdowns below leaves the library started and
    // the pooled text readable.
    EXPECT_EQ(LibraryStartup(), 0);
    EXPECT_EQ(LibraryStartup(), 0);
    EXPECT_TRUE(LibraryStarted());
    const char* text = NumberText(4711, 10, 0);
    EXPECT_EQ(LibraryShutdown(), 0);
    EXPECT_TRUE(LibraryStarted()) << "one start-up is still open";
    EXPECT_STREQ(text, "4711");
    EXPECT_EQ(LibraryShutdown(), 0);
    EXPECT_EQ(LibraryStarted(), before);
    // If the library was already started before this test, the count has not reached zero here and
    // the pool need not be empty.
    if (!before) {
        EXPECT_STREQ(text, "") << "shutdown cleared the number pool";
    }
    EXPECT_STREQ(NumberText(8, 10, 2), "08") << "helpers still work after shutdown";
    EXPECT_EQ(LibraryShutdown(), 0) << "an extra shutdown is harmless";
}

}  // namespace
