// Clock times, time stamps and durations as text.
//
// The system's own time stamp is 14 digits of local time, year first ("%04d%02d%02d%02d%02d%02d"),
// optionally followed by ":" and three digits of milliseconds; it sorts and compares as a number.
//
// Lifetimes: functions documented as returning a string-pool text follow the pool's rule
// (KString.h: valid until 50 further pool texts are made, in any thread). TimeText and ClockText
// return a buffer of the calling thread that its next call of the same function overwrites.
#pragma once

#include <cstdint>

#include "platform/KDate.h"

using platform::KSystemTime;

// Date "%04d%02d%02d" when withDate, then time "%02d%02d%02d" when withTime, then ":%03d" with
// the milliseconds when withMs. "" for a null time. String-pool text.
const char* StampText(const KSystemTime* time, int withTime, int withMs, int withDate);

// Reads a stamp into time: year, month, day, hour, minute, second, and the milliseconds after a
// ":" when the text has one. Each field takes at most its width of digits and stops at the first
// other character; fields that are missing become 0, as do the day of week and the milliseconds
// of a text without ":". Returns the number of fields read (0 for a null text).
int ParseStamp(KSystemTime* time, const char* text);

// "hh:mm:ss" or, with letters, "hhhmmmsss" ("12h05m09s"); withMs adds "." and three digits.
// A null time returns the buffer as the previous call left it. Per-thread buffer.
const char* TimeText(const KSystemTime* time, int withMs, int letters);

// The date of time in the layout of the C library's ctime text: month abbreviation, the day
// right-aligned in two characters, the year ("Jan 12 2005", "Jan  5 2005"). "" for a null time.
// String-pool text.
const char* DateText(const KSystemTime* time);

// The current local time. compact: StampText (withTime, withMs, withDate). Otherwise DateText
// when withDate, then, when withTime, a blank if a date was written and TimeText (withMs,
// letters). String-pool text.
const char* NowText(int withTime, int withMs, int withDate, int compact, int letters);

// A stored stamp shown as the non-compact NowText would show that moment. String-pool text.
const char* FormatStamp(const char* stamp, int withTime, int withMs, int withDate, int letters);

// The current local time as "%H:%M:%S". Per-thread buffer.
const char* ClockText();

// 1, 0 or -1 as the leading number of a (ParseInt64) is greater than, equal to or less than
// that of b; -2 when either text is null or has 13 characters or fewer.
int CompareStamps(const char* a, const char* b);

// 1 when text is null or empty, or when the stamp before its first ";" is not later than now
// (a malformed stamp counts as due); 0 when it lies in the future.
int StampIsDue(const char* text);

// The stamp plus seconds (negative goes back), in calendar arithmetic over local time as the
// stamp writes it (no daylight-saving shifts), as a 14-digit stamp; milliseconds are dropped.
// Fields beyond their range carry over (month 13 is January of the next year). Results before
// year 0 or after 9999 stop at 00000101000000 and 99991231235959. String-pool text.
const char* StampAddSeconds(const char* stamp, std::int64_t seconds);

// Milliseconds as "1d 1h1m2s", "60m0s", "0s": each unit is used only for values strictly
// greater than one of it, so 60000 gives "60s". String-pool text.
const char* DurationText(std::int64_t milliseconds);
