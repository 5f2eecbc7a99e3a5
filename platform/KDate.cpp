/*
 * Turns the system clock into broken-down local time and converts between calendar dates, day
 * counts from 1 January 1970 and fractional day values. The day count is the common currency:
 * DaysFromCivil produces it, CivilFromDays and WeekdayFromDays read it, and the two date-value
 * functions shift it to their own epoch. Both calendar conversions work in 400-year eras of 146097
 * days whose years begin on 1 March, so a leap day falls at the end of a year and needs no special
 * case.
 */
#include "platform/KDate.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace platform {

KSystemTime GetLocalTime() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t secs = system_clock::to_time_t(now);
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    KSystemTime t;
    t.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
    t.month = static_cast<std::uint16_t>(tm.tm_mon + 1);
    t.dayOfWeek = static_cast<std::uint16_t>(tm.tm_wday);
    t.day = static_cast<std::uint16_t>(tm.tm_mday);
    t.hour = static_cast<std::uint16_t>(tm.tm_hour);
    t.minute = static_cast<std::uint16_t>(tm.tm_min);
    // A leap second can arrive as 60; it is held at 59 so the field stays in the usual range.
    t.second = static_cast<std::uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    t.milliseconds = static_cast<std::uint16_t>(ms);
    return t;
}

// The era-based conversion: exact for every proleptic Gregorian date, no loops, no tables.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Carry an out-of-range month into the year first.
    std::int64_t m0 = month - 1;
    // Division rounded down, which C++ does not do for negatives. Month 0 gives m0 = -1 and carry
    // = -1, hence December of the year before.
    std::int64_t carry = m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
    year += carry;
    unsigned m = static_cast<unsigned>(m0 - carry * 12) + 1;
    std::int64_t y = m <= 2 ? year - 1 : year;
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;  // day 1 of the month
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the distance from 1 March of year 0 to 1 January 1970. For that date y = 1969, era
    // = 4, yoe = 369, doy = 306 and doe = 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468 + (day - 1);
}

void CivilFromDays(std::int64_t days, std::int64_t* year, unsigned* month, unsigned* day) {
    days += 719468;
    std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    std::int64_t doe = days - era * 146097;
    // Takes out the leap days before dividing. On the era's last day, doe = 146096, this is
    // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would reach 400.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    if (year) *year = m <= 2 ? y + 1 : y;
    if (month) *month = m;
    if (day) *day = d;
}

unsigned WeekdayFromDays(std::int64_t days) {
    // 1 January 1970 was a Thursday.
    std::int64_t w = (days + 4) % 7;
    // The remainder is negative for early dates: days = -5 gives -1, which becomes 6, a Saturday.
    return static_cast<unsigned>(w < 0 ? w + 7 : w);
}

bool IsLeapYear(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned DaysInMonth(std::int64_t year, unsigned month) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

const char* MonthAbbreviation(unsigned month) {
    static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return month >= 1 && month <= 12 ? names[month - 1] : "???";
}

const char* WeekdayAbbreviation(unsigned dayOfWeek) {
    static const char* const names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    return dayOfWeek < 7 ? names[dayOfWeek] : "???";
}

namespace {
// 30 December 1899 as a day count from 1 January 1970.
const std::int64_t kOleEpoch = DaysFromCivil(1899, 12, 30);
constexpr double kMsPerDay = 86400000.0;
}  // namespace

// 29 December 1899 06:00 has days = -1 and fraction 0.25, and becomes -1.25, not -0.75.
double ToOleDate(const KSystemTime& t) {
    std::int64_t days = DaysFromCivil(t.year, t.month, t.day) - kOleEpoch;
    double fraction =
        ((t.hour * 60.0 + t.minute) * 60.0 + t.second) / 86400.0 + t.milliseconds / kMsPerDay;
    // Before the epoch the whole part counts down while the fraction still counts up.
    return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

// NaN, infinities and out-of-range values are refused before any conversion to an integer, and
// *out is then left unwritten.
int FromOleDate(double value, KSystemTime* out) {
    // 1 January 100 and 31 December 9999, the limits of the platform's date type.
    if (!out || !std::isfinite(value) || value < -657434.0 || value >= 2958466.0) return 1;
    double whole = std::trunc(value);
    // The sign belongs to the day part alone: -1.25 splits into day -1 and 0.25, which is 06:00.
    double fraction = std::fabs(value - whole);
    std::int64_t ms = std::llround(fraction * kMsPerDay);
    std::int64_t days = static_cast<std::int64_t>(whole);
    if (ms >= 86400000) {  // rounding reached the next day
        ms -= 86400000;
        days += value >= 0 ? 1 : -1;
    }
    days += kOleEpoch;
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    out->year = static_cast<std::uint16_t>(y);
    out->month = static_cast<std::uint16_t>(m);
    out->day = static_cast<std::uint16_t>(d);
    out->dayOfWeek = static_cast<std::uint16_t>(WeekdayFromDays(days));
    out->hour = static_cast<std::uint16_t>(ms / 3600000);
    out->minute = static_cast<std::uint16_t>(ms / 60000 % 60);
    out->second = static_cast<std::uint16_t>(ms / 1000 % 60);
    out->milliseconds = static_cast<std::uint16_t>(ms % 1000);
    return 0;
}

}  // namespace platform
