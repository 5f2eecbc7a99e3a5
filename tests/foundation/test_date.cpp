/*
 * Checks the conversions between a KSystemTime, a 14-digit stamp text with optional milliseconds,
 * readable dates and times, durations and OLE date numbers. Tables of fixed cases pin the formats,
 * the return codes and the answers to null or malformed input. Texts built from the current time
 * cannot be fixed in advance, so they are matched against patterns or against the C library's
 * ctime_r. Adding seconds is checked twice: with known results, and with the output of a Python
 * script that the test writes, runs and deletes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "foundation/KDate.h"
#include "foundation/KNumber.h"

namespace {

// Takes plain ints so the tables stay readable, and casts them to the 16-bit fields. It does not
// set dayOfWeek; a test that cares about the weekday sets or reads it itself.
KSystemTime Make(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    KSystemTime t;
    t.year = static_cast<std::uint16_t>(y);
    t.month = static_cast<std::uint16_t>(mo);
    t.day = static_cast<std::uint16_t>(d);
    t.hour = static_cast<std::uint16_t>(h);
    t.minute = static_cast<std::uint16_t>(mi);
    t.second = static_cast<std::uint16_t>(s);
    t.milliseconds = static_cast<std::uint16_t>(ms);
    return t;
}

TEST(Stamps, StampTextParts) {
    KSystemTime t = Make(2005, 1, 2, 3, 4, 5, 67);
    struct Case {
        int withTime, withMs, withDate;
        const char* text;
    } cases[] = {
        {1, 0, 1, "20050102030405"}, {1, 1, 1, "20050102030405:067"},
        {0, 0, 1, "20050102"},       {1, 0, 0, "030405"},
        {0, 1, 0, ":067"},           {0, 0, 0, ""},
    };
    for (auto& c : cases) EXPECT_STREQ(StampText(&t, c.withTime, c.withMs, c.withDate), c.text);
    EXPECT_STREQ(StampText(nullptr, 1, 1, 1), "");
}

TEST(Stamps, ParseStampFieldsAndMalformedTexts) {
    // The count returned is the number of fields read, milliseconds being the seventh. No range is
    // checked: twenty nines still give six fields, month 99 included. Digits after the colon are
    // read as a number, so ":6" is 6 milliseconds and not 600.
    struct Case {
        const char* text;
        int fields;
        const char* back;  // StampText with milliseconds of what was read
    } cases[] = {
        {"20050102030405", 6, "20050102030405:000"},
        {"20050102030405:678", 7, "20050102030405:678"},
        {"20050102030405:6", 7, "20050102030405:006"},
        {"2005010203040", 6, "20050102030400:000"},  // 13 digits: the last field is short
        {"200501", 2, "20050100000000:000"},
        {"", 0, "00000000000000:000"},
        {"abc", 0, "00000000000000:000"},
        {"2005x102030405", 1, "20050000000000:000"},
        {"-2005", 0, "00000000000000:000"},
        {"99999999999999999999", 6, "99999999999999:000"},
    };
    for (auto& c : cases) {
        // The time starts with ones everywhere, and a weekday of 3, so a field that ParseStamp
        // fails to clear shows up: "200501" fills year and month and must come back with zeros
        // from the day on.
        KSystemTime t = Make(1, 1, 1, 1, 1, 1, 1);
        t.dayOfWeek = 3;
        EXPECT_EQ(ParseStamp(&t, c.text), c.fields) << c.text;
        EXPECT_STREQ(StampText(&t, 1, 1, 1), c.back) << c.text;
        EXPECT_EQ(t.dayOfWeek, 0);
    }
    KSystemTime t;
    EXPECT_EQ(ParseStamp(&t, nullptr), 0);
    EXPECT_EQ(ParseStamp(nullptr, "20050102030405"), 0);
}

TEST(Stamps, TimeAndDateTexts) {
    KSystemTime t = Make(2005, 1, 12, 9, 5, 7, 45);
    struct Case {
        int withMs, letters;
        const char* text;
    } cases[] = {
        {0, 0, "09:05:07"}, {1, 0, "09:05:07.045"}, {0, 1, "09h05m07s"}, {1, 1, "09h05m07s.045"}};
    for (auto& c : cases) EXPECT_STREQ(TimeText(&t, c.withMs, c.letters), c.text);
    // The next two checks rely on this call: it leaves "09:05:07" in the buffer, and a null time
    // then returns that same buffer untouched, even when letters and milliseconds are asked for.
    const char* buffer = TimeText(&t, 0, 0);
    EXPECT_STREQ(TimeText(nullptr, 1, 1), "09:05:07") << "a null time leaves the buffer";
    EXPECT_EQ(TimeText(nullptr, 0, 0), buffer);

    struct DateCase {
        KSystemTime time;
        const char* text;
    } dates[] = {
        {Make(2005, 1, 12, 0, 0, 0), "Jan 12 2005"},
        {Make(2005, 1, 5, 0, 0, 0), "Jan  5 2005"},  // the day stays, right-aligned as ctime has it
        {Make(1999, 12, 31, 0, 0, 0), "Dec 31 1999"},
        {Make(2024, 2, 29, 0, 0, 0), "Feb 29 2024"},
    };
    for (auto& d : dates) EXPECT_STREQ(DateText(&d.time), d.text);
    EXPECT_STREQ(DateText(nullptr), "");
}

TEST(Stamps, DateTextMatchesTheCtimeLayoutOfToday) {
    std::time_t now = std::time(nullptr);
    char buf[64];
    ctime_r(&now, buf);  // "Wed Jan  5 09:05:07 2005\n"
    std::string c(buf);
    // ctime_r uses fixed columns: six characters from 4 are month and day ("Jan  5", padded with a
    // space), four from 20 are the year. Joined they give "Jan  5 2005".
    std::string expect = c.substr(4, 6) + " " + c.substr(20, 4);
    KSystemTime t = platform::GetLocalTime();
    EXPECT_EQ(DateText(&t), expect);
    EXPECT_TRUE(std::regex_match(NowText(1, 0, 1, 0, 0),
                                 std::regex(expect + " [0-2][0-9]:[0-5][0-9]:[0-5][0-9]")))
        << NowText(1, 0, 1, 0, 0);
}

TEST(Stamps, NowTextForms) {
    // regex_match must match the whole text, so the empty pattern accepts nothing but an empty
    // answer when neither time nor date is asked for. The compact form is the bare stamp: 14
    // digits, then a colon and three more with milliseconds.
    struct Case {
        int withTime, withMs, withDate, compact, letters;
        const char* pattern;
    } cases[] = {
        {1, 0, 0, 0, 0, "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]"},
        {1, 1, 0, 0, 1, "[0-2][0-9]h[0-5][0-9]m[0-5][0-9]s\\.[0-9]{3}"},
        {1, 0, 1, 1, 0, "20[0-9]{12}"},
        {1, 1, 1, 1, 0, "20[0-9]{12}:[0-9]{3}"},
        {0, 0, 1, 0, 0, "[A-Z][a-z][a-z] [ 1-3][0-9] [0-9]{4}"},
        {0, 0, 0, 0, 0, ""},
    };
    for (auto& c : cases) {
        const char* text = NowText(c.withTime, c.withMs, c.withDate, c.compact, c.letters);
        EXPECT_TRUE(std::regex_match(text, std::regex(c.pattern))) << text << " !~ " << c.pattern;
    }
    EXPECT_TRUE(std::regex_match(ClockText(), std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]")));
}

TEST(Stamps, FormatStampShowsTheStampsOwnMoment) {
    struct Case {
        const char* stamp;
        int withTime, withMs, withDate, letters;
        const char* text;
    } cases[] = {
        {"20050112090507:045", 1, 1, 1, 0, "Jan 12 2005 09:05:07.045"},
        {"20050112090507", 1, 0, 0, 1, "09h05m07s"},
        {"20050103090507", 0, 0, 1, 0, "Jan  3 2005"},
        {"20050112090507", 0, 0, 0, 0, ""},
        {nullptr, 1, 0, 0, 0, "00:00:00"},
    };
    for (auto& c : cases)
        EXPECT_STREQ(FormatStamp(c.stamp, c.withTime, c.withMs, c.withDate, c.letters), c.text);
}

TEST(Stamps, CompareAndDue) {
    // The result is -1, 0 or 1 by order, and -2 when either side is null or shorter than 14
    // characters. Fourteen letters are long enough, yet count as the earlier moment, although 'a'
    // sorts after '2' as a character.
    struct Case {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"20050102030405", "20050102030406", -1},
        {"20050102030406", "20050102030405", 1},
        {"20050102030405", "20050102030405", 0},
        {"20050102030405:999", "20050102030405:000", 0},  // milliseconds do not count
        {"2005010203040", "20050102030405", -2},
        {"20050102030405", "2005010203040", -2},
        {nullptr, "20050102030405", -2},
        {"20050102030405", nullptr, -2},
        {"abcdefghijklmn", "20050102030405", -1},
    };
    for (auto& c : cases) EXPECT_EQ(CompareStamps(c.a, c.b), c.result);

    std::string now = NowText(1, 0, 1, 1, 0);
    std::string ahead = StampAddSeconds(now.c_str(), 3600);
    std::string behind = StampAddSeconds(now.c_str(), -3600);
    struct Due {
        std::string text;
        int due;
    } dues[] = {
        {ahead, 0},
        {ahead + ";reason", 0},
        {behind, 1},
        {behind + ";x;y", 1},
        {"", 1},
        {"2005", 1},  // malformed counts as due
        {"99991231235959", 0},
    };
    for (auto& d : dues) EXPECT_EQ(StampIsDue(d.text.c_str()), d.due) << d.text;
    EXPECT_EQ(StampIsDue(nullptr), 1);
}

TEST(Stamps, DurationText) {
    // A larger unit starts only once its length is exceeded: 60000 ms is still "60s", 60001 is
    // "1m0s". 90062000 is one day plus 3662000 ms, which is 1 h, 1 min and 2 s. Negative lengths
    // give "0s".
    struct Case {
        std::int64_t ms;
        const char* text;
    } cases[] = {
        {999, "0s"},
        {1000, "0s"},
        {1001, "1s"},
        {60000, "60s"},
        {60001, "1m0s"},
        {3600000, "60m0s"},
        {86400000, "24h0m0s"},
        {3723000, "1h2m3s"},
        {90062000, "1d 1h1m2s"},
        {86400001, "1d 0h0m0s"},
        {0, "0s"},
        {-5000, "0s"},
        {172800000 + 5000, "2d 0h0m5s"},
    };
    for (auto& c : cases) EXPECT_STREQ(DurationText(c.ms), c.text) << c.ms;
}

struct AddCase {
    const char* stamp;
    std::int64_t seconds;
};

// Month ends, year ends, leap days (including the century rules), long steps and going back.
const AddCase kAddCases[] = {
    {"20041231235959", 1},
    {"20050101000000", -1},
    {"20040228235959", 1},
    {"20050228235959", 1},
    {"20000228235959", 1},
    {"19000228235959", 1},
    {"21000228120000", 86400},
    {"24000228120000", 86400},
    {"20040229000000", 86400 * 365},
    {"20040229000000", -86400 * 366},
    {"20050131120000", 86400 * 29},
    {"20050430235959", 1},
    {"20050630235959", 3601},
    {"20050930235959", 86401},
    {"20051130235959", 1},
    {"20050315083000", 0},
    {"20050315083000", 86400LL * 3653},
    {"19991231235959", 1},
    {"20240301000000", -1},
    {"20230301000000", -1},
    {"20050101000000", -86400 * 60},
    {"20050615123456", 123456789},
    {"20050615123456", -123456789},
    {"19700101000000", 2147483648LL},
    {"20991231230000", 7200},
    {"20050102030405:678", 1},
    {"20050101000000", 59},
};

TEST(Stamps, AddSecondsKnownValues) {
    // Results are spelled out here because Python's datetime cannot supply them all: it rejects
    // month 13 and has no year 0 or 10000. The two 64-bit extremes check that the sum is clamped
    // rather than wrapping round.
    struct Case {
        const char* stamp;
        std::int64_t seconds;
        const char* result;
    } cases[] = {
        {"20041231235959", 1, "20050101000000"},
        {"20040228235959", 1, "20040229000000"},
        {"19000228235959", 1, "19000301000000"},
        {"20000228235959", 1, "20000229000000"},
        {"20050101000000", -1, "20041231235959"},
        // Fields beyond their range carry over; results beyond a 14-digit stamp stop at its ends.
        {"20051301000000", 0, "20060101000000"},
        {"20050132000000", 0, "20050201000000"},
        {"20050101250000", 0, "20050102010000"},
        {"99991231235959", 1, "99991231235959"},
        {"00000101000000", -1, "00000101000000"},
        {"20050101000000", std::numeric_limits<std::int64_t>::max(), "99991231235959"},
        {"20050101000000", std::numeric_limits<std::int64_t>::min(), "00000101000000"},
    };
    for (auto& c : cases)
        EXPECT_STREQ(StampAddSeconds(c.stamp, c.seconds), c.result)
            << c.stamp << " + " << c.seconds;
}

// The same arithmetic done by Python's datetime, as an outside calendar to check against.
TEST(Stamps, AddSecondsAgreesWithPythonDatetime) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/qstampXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string script = std::string(dir) + "/add.py";
    {
        // Both streams are closed at the end of this block, which puts the script and its input on
        // disk before python3 is started.
        std::ofstream py(script);
        // stamp[:14] drops a ":678" tail, as strptime would refuse it with this format.
        py << "import datetime, sys\n"
              "for line in sys.stdin:\n"
              "    stamp, secs = line.split()\n"
              "    t = datetime.datetime.strptime(stamp[:14], '%Y%m%d%H%M%S')\n"
              "    print((t + datetime.timedelta(seconds=int(secs))).strftime('%Y%m%d%H%M%S'))\n";
        std::ofstream in(std::string(dir) + "/in.txt");
        for (auto& c : kAddCases) in << c.stamp << ' ' << c.seconds << '\n';
    }
    std::string command = "python3 " + script + " < " + dir + "/in.txt";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> expected;
    char line[128];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        expected.push_back(s);
    }
    // pclose waits for the shell and returns its status, which is not 0 when python3 is missing or
    // the script raises an error.
    int status = pclose(p);
    // The files are removed before the ASSERTs below, since a failing ASSERT leaves the test at
    // once.
    std::remove(script.c_str());
    std::remove((std::string(dir) + "/in.txt").c_str());
    rmdir(dir);
    ASSERT_EQ(status, 0) << "python3 must be installed (tools/install-deps)";
    ASSERT_EQ(expected.size(), std::size(kAddCases));
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(StampAddSeconds(kAddCases[i].stamp, kAddCases[i].seconds), expected[i])
            << kAddCases[i].stamp << " + " << kAddCases[i].seconds;
}

TEST(PlatformDate, OleDateValues) {
    // Day 0 is 30 December 1899. Before it the whole part counts backwards but the fraction still
    // runs forward from midnight: -1.25 is one day back, 29 December, and a quarter of a day on,
    // 06:00.
    struct Case {
        KSystemTime time;
        double value;
    } cases[] = {
        {Make(1899, 12, 30, 0, 0, 0), 0.0},   {Make(1900, 1, 1, 0, 0, 0), 2.0},
        {Make(2000, 1, 1, 0, 0, 0), 36526.0}, {Make(2000, 1, 1, 18, 0, 0), 36526.75},
        {Make(1899, 12, 29, 6, 0, 0), -1.25}, {Make(2024, 2, 29, 12, 0, 0), 45351.5},
    };
    for (auto& c : cases) {
        EXPECT_DOUBLE_EQ(platform::ToOleDate(c.time), c.value);
        KSystemTime back;
        ASSERT_EQ(platform::FromOleDate(c.value, &back), 0);
        EXPECT_STREQ(StampText(&back, 1, 1, 1), StampText(&c.time, 1, 1, 1)) << c.value;
    }
    KSystemTime t;
    EXPECT_EQ(platform::FromOleDate(1e300, &t), 1);
    // Ten million days is some 27000 years, so this lies far before year 0.
    EXPECT_EQ(platform::FromOleDate(-1e7, &t), 1);
    EXPECT_EQ(platform::FromOleDate(std::numeric_limits<double>::quiet_NaN(), &t), 1);
    ASSERT_EQ(platform::FromOleDate(36526.0, &t), 0);
    EXPECT_EQ(t.dayOfWeek, 6) << "1 January 2000 was a Saturday";
}

}  // namespace
