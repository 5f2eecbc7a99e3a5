/*
 * Converts times between KSystemTime, compact digit stamps and readable text, and compares, shifts
 * and measures them. Stamps run from year down to second, so their digits sort in time order;
 * ParseStamp takes them apart and Stamp builds them, and StampAddSeconds goes through both. Texts
 * are returned through PoolCopy, except that TimeText and ClockText reuse a buffer per thread,
 * which their next call on that thread overwrites.
 */
#include "foundation/KDate.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "foundation/KNumber.h"
#include "foundation/KString.h"

namespace {

// The parts are independent and always come in the order date, time, milliseconds: 5 March 2024,
// 14:07:09.042 with all three gives 20240305140709:042. With none selected the result is empty.
std::string Stamp(const KSystemTime& t, bool withTime, bool withMs, bool withDate) {
    char buffer[64];
    size_t n = 0;
    if (withDate)
        n += static_cast<size_t>(
            std::snprintf(buffer + n, sizeof buffer - n, "%04d%02d%02d", t.year, t.month, t.day));
    if (withTime)
        n += static_cast<size_t>(std::snprintf(buffer + n, sizeof buffer - n, "%02d%02d%02d",
                                               t.hour, t.minute, t.second));
    if (withMs)
        n += static_cast<size_t>(
            std::snprintf(buffer + n, sizeof buffer - n, ":%03d", t.milliseconds));
    return std::string(buffer, n);
}

std::string Date(const KSystemTime& t) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s %2d %d", platform::MonthAbbreviation(t.month), t.day,
                  t.year);
    return buffer;
}

std::string Time(const KSystemTime& t, bool withMs, bool letters) {
    char buffer[48];
    unsigned long h = t.hour, m = t.minute, s = t.second, ms = t.milliseconds;
    if (withMs)
        std::snprintf(buffer, sizeof buffer,
                      letters ? "%02luh%02lum%02lus.%03lu" : "%02lu:%02lu:%02lu.%03lu", h, m, s,
                      ms);
    else
        std::snprintf(buffer, sizeof buffer, letters ? "%02luh%02lum%02lus" : "%02lu:%02lu:%02lu",
                      h, m, s);
    return buffer;
}

// Milliseconds appear only as part of the time, so withMs has no effect without withTime.
std::string Readable(const KSystemTime& t, bool withTime, bool withMs, bool withDate,
                     bool letters) {
    std::string out;
    if (withDate) out = Date(t);
    if (withTime) {
        if (withDate) out += ' ';
        out += Time(t, withMs, letters);
    }
    return out;
}

// Reads up to width digits; the field stays 0 when none is there.
bool Field(const char*& p, int width, std::uint16_t* out) {
    int value = 0, n = 0;
    while (n < width && *p >= '0' && *p <= '9') {
        value = value * 10 + (*p++ - '0');
        ++n;
    }
    // Nothing was consumed here, so the caller can stop with p still at the offending character. A
    // short field does count: a lone 7 at the end of the text is read as 7.
    if (n == 0) return false;
    *out = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

const char* StampText(const KSystemTime* time, int withTime, int withMs, int withDate) {
    if (!time) return PoolCopy(std::string_view());
    return PoolCopy(std::string_view(Stamp(*time, withTime, withMs, withDate)));
}

// Returns how many fields were read, 0 to 7, stopping at the first one without a digit. The time
// is zeroed first, so 20240305 returns 3 and leaves midnight. Ranges are not checked: month 13 is
// stored as it stands.
int ParseStamp(KSystemTime* time, const char* text) {
    if (!time) return 0;
    *time = KSystemTime{};
    if (!text) return 0;
    const char* p = text;
    std::uint16_t* fields[] = {&time->year, &time->month,  &time->day,
                               &time->hour, &time->minute, &time->second};
    const int widths[] = {4, 2, 2, 2, 2, 2};
    int read = 0;
    for (int i = 0; i < 6; ++i) {
        if (!Field(p, widths[i], fields[i])) return read;
        ++read;
    }
    if (std::strchr(text, ':') && *p == ':') {
        ++p;
        // The digits are taken as a plain count, not as a fraction: ":5" means 5 milliseconds, not
        // 500.
        if (Field(p, 3, &time->milliseconds)) ++read;
    }
    return read;
}

const char* TimeText(const KSystemTime* time, int withMs, int letters) {
    thread_local char buffer[48] = "";
    if (!time) return buffer;
    std::string text = Time(*time, withMs, letters);
    std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
    return buffer;
}

const char* DateText(const KSystemTime* time) {
    if (!time) return PoolCopy(std::string_view());
    return PoolCopy(std::string_view(Date(*time)));
}

const char* NowText(int withTime, int withMs, int withDate, int compact, int letters) {
    KSystemTime now = platform::GetLocalTime();
    // The compact form has no use for letters; only the readable one passes it on.
    if (compact) return PoolCopy(std::string_view(Stamp(now, withTime, withMs, withDate)));
    return PoolCopy(std::string_view(Readable(now, withTime, withMs, withDate, letters)));
}

const char* FormatStamp(const char* stamp, int withTime, int withMs, int withDate, int letters) {
    KSystemTime t;
    ParseStamp(&t, stamp);
    return PoolCopy(std::string_view(Readable(t, withTime, withMs, withDate, letters)));
}

const char* ClockText() {
    thread_local char buffer[16] = "";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(buffer, sizeof buffer, "%H:%M:%S", &tm);
    return buffer;
}

// Returns 1, 0 or -1, or -2 when either stamp is null or has fewer than 14 characters, so a date
// alone cannot be compared.
int CompareStamps(const char* a, const char* b) {
    if (!a || !b || std::strlen(a) <= 13 || std::strlen(b) <= 13) return -2;
    std::int64_t x = ParseInt64(a), y = ParseInt64(b);
    return x > y ? 1 : (x < y ? -1 : 0);
}

// Null or empty text counts as due. Only the part before the first semicolon is compared with the
// local time.
int StampIsDue(const char* text) {
    if (!text || !*text) return 1;
    std::string stamp(text, std::strcspn(text, ";"));
    std::string now = Stamp(platform::GetLocalTime(), true, false, true);
    // The -2 for a stamp that is too short also passes this test, so such a stamp is due.
    return CompareStamps(stamp.c_str(), now.c_str()) <= 0 ? 1 : 0;
}

const char* StampAddSeconds(const char* stamp, std::int64_t seconds) {
    KSystemTime t;
    ParseStamp(&t, stamp);
    std::int64_t days = platform::DaysFromCivil(t.year, t.month, t.day);
    std::int64_t total = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    // Years 0 and 9999 bound what a 14-digit stamp can say.
    const std::int64_t low = platform::DaysFromCivil(0, 1, 1) * 86400;
    const std::int64_t high = platform::DaysFromCivil(9999, 12, 31) * 86400 + 86399;
    std::int64_t sum;
    // When the addition overflows, the sign of seconds tells which bound was passed.
    if (__builtin_add_overflow(total, seconds, &sum)) sum = seconds < 0 ? low : high;
    if (sum < low) sum = low;
    if (sum > high) sum = high;
    // Rounds down for negative sums too, so that secondOfDay stays within 0 to 86399: a sum of -1
    // gives day -1 and second 86399, where plain division would give day 0 and second -1.
    std::int64_t dayCount = sum >= 0 ? sum / 86400 : -((-sum + 86399) / 86400);
    std::int64_t secondOfDay = sum - dayCount * 86400;
    KSystemTime r;
    std::int64_t year;
    unsigned month, day;
    platform::CivilFromDays(dayCount, &year, &month, &day);
    r.year = static_cast<std::uint16_t>(year);
    r.month = static_cast<std::uint16_t>(month);
    r.day = static_cast<std::uint16_t>(day);
    r.hour = static_cast<std::uint16_t>(secondOfDay / 3600);
    r.minute = static_cast<std::uint16_t>(secondOfDay / 60 % 60);
    r.second = static_cast<std::uint16_t>(secondOfDay % 60);
    return PoolCopy(std::string_view(Stamp(r, true, false, true)));
}

// Splits off days, hours and minutes in turn, each step leaving the remainder to the next:
// 90061500 gives "1d 1h1m1s". The leftover milliseconds are dropped, not rounded.
const char* DurationText(std::int64_t milliseconds) {
    std::int64_t value = milliseconds;
    std::int64_t days = 0, hours = 0, minutes = 0, secs = 0;
    if (value > 86400000) {
        days = value / 86400000;
        value %= 86400000;
    }
    if (value > 3600000) {
        hours = value / 3600000;
        value %= 3600000;
    }
    if (value > 60000) {
        minutes = value / 60000;
        value %= 60000;
    }
    if (value > 1000) secs = value / 1000;
    std::string out;
    if (days != 0) out += std::to_string(days) + "d ";
    // Once a larger unit has been written, the smaller ones follow even when zero: 86405000 gives
    // "1d 0h0m5s", while 5000 gives just "5s".
    if (hours != 0 || !out.empty()) out += std::to_string(hours) + "h";
    if (minutes != 0 || !out.empty()) out += std::to_string(minutes) + "m";
    out += std::to_string(secs) + "s";
    return PoolCopy(std::string_view(out));
}
