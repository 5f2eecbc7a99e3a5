// The run record of a server in its Host section of the search file: "Welcome" (the greeting of
// the last run), "Quit" (the last reply of a run that ended well), "Stats" (byte counts) and the
// time lock "TimeLock" that keeps the agent away from a server until a given time.
//
// KNewsSearchFile::Run, LockServer and GetTimeLock are built on these; they are separate so
// that a test can give them its own clock.
//
// Texts: a stamp is the 14-digit sortable local time (foundation/KDate.h); the readable form is
// the date, a blank and the time.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/KDate.h"

class KIniSection;
class KNntpSession;

// The clock the run record reads; the local time unless a test put its own.
using KRunClock = KSystemTime (*)();
KRunClock SetRunClock(KRunClock clock);  // null: the local time again. Returns the previous.
KSystemTime RunClockNow();

// Writes "Welcome", and "Quit" when quit is set, and "Stats" of the session into section.
void WriteRunRecord(KIniSection* section, KNntpSession* session, bool quit);
// The "Stats" value of the session's byte counts.
std::string StatsText(KNntpSession* session);
// Writes "TimeLock" for minutes (taken as 8 bits) from now; the readable end time goes to
// readableEnd when given. 0.
int WriteTimeLock(KIniSection* section, int minutes, const char* reason,
                  std::string* readableEnd = nullptr);
// 1 while the lock of section lasts (until and reason given out), else 0; an expired or empty
// lock is deleted.
int ReadTimeLock(KIniSection* section, std::string* until, std::string* reason);
