// The platform's clock and calendar: the broken-down local time the engine's stamps are made
// from, and proleptic Gregorian day arithmetic (no time zones, no leap seconds), which the stamp
// arithmetic and the "platform date value" of XNews files (days since 30 December 1899, time of
// day as the fraction) are built on.
#pragma once

#include <cstdint>

namespace platform {

// A broken-down time as the local-time call delivers it; every field an unsigned 16-bit value.
// dayOfWeek is 0 for Sunday.
struct KSystemTime {
    std::uint16_t year = 0;
    std::uint16_t month = 0;  // 1..12
    std::uint16_t dayOfWeek = 0;
    std::uint16_t day = 0;  // 1..31
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint16_t milliseconds = 0;
};

// The current local time (C library's local time zone), with milliseconds.
KSystemTime GetLocalTime();

// Days from 1 January 1970 to the given date; the month may lie outside 1..12 and the day
// outside the month (they carry over, as mktime does).
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day);
// The date of a day count from 1 January 1970.
void CivilFromDays(std::int64_t days, std::int64_t* year, unsigned* month, unsigned* day);
// 0 for Sunday.
unsigned WeekdayFromDays(std::int64_t days);
bool IsLeapYear(std::int64_t year);
unsigned DaysInMonth(std::int64_t year, unsigned month);

// "Jan" .. "Dec" for 1..12, "Sun" .. "Sat" for 0..6; "???" outside.
const char* MonthAbbreviation(unsigned month);
const char* WeekdayAbbreviation(unsigned dayOfWeek);

// The platform date value: days since 30 December 1899 00:00 with the time of day as the
// fraction. Dates before it count down with a positive fraction, as the platform's type does.
double ToOleDate(const KSystemTime& t);
// 0 on success; 1 when the value is not a date of years 100..9999 (the range the type covers).
int FromOleDate(double value, KSystemTime* out);

}  // namespace platform
