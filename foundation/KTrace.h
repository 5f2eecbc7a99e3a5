// The trace log, ktrace.txt: one gate that decides which kinds of line are wanted, and one
// writer that numbers, time-stamps and writes them. Safe to call from any thread.
//
// Call pattern at every site: test the gate first, and format nothing when it says 0:
//     if (int f = TraceFlags(nullptr, nullptr, kTraceError))
//         TraceWrite(f, "%#lx %s %s %s,%s Error %s\n", ...);
// KTRACE(kind, fmt, ...) does exactly that.
//
// The file is ktrace.txt in the folder named by QUELMAR_TRACE_DIR, else the working directory.
// Lines are appended (see kTraceDateMark); it is closed after every second line. An error or
// notice line loses the object address its call site puts first: those lines are read by users.
#pragma once

#include <cstdint>

inline constexpr int kTraceError = 0x401;
inline constexpr int kTraceNotice = 0x400;
inline constexpr int kTraceWarning = 0x2;
inline constexpr int kTraceDump = 0x8;
inline constexpr int kTraceDebug = 0x10;

inline constexpr int kTraceFlagTime = 0x4000;
inline constexpr int kTraceFlagFile = 0x400;

// The gate: 0 for the suppressed kinds (any of 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x2000), else
// kind | 0x4000 | 0x400. The two pointers are ignored.
int TraceFlags(const void* unused1, const void* unused2, int kind);

// The writer. With flags 0 it still formats and advances the line number but writes nothing.
void TraceWrite(int flags, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends one line to the trace file (cut to 200 characters, line feed added when missing);
// null closes the file.
void TraceToFile(const char* line);

// The text itself when null or not longer than limit, else a string-pool copy cut to limit.
const char* CutText(const char* text, std::int64_t limit = 5000);

// String-pool copy with every byte outside 0x20..0x7E written as "~" and two hex digits.
const char* EscapeText(const char* text);

// Maps 0,1,2,3,4,5,other to 0,1,2,4,8,16,64, stores it, writes the Notice line, returns the old.
int SetDebugLevel(unsigned type);
int GetDebugLevel();

// Where the trace file goes (for tests and for messages that name it).
const char* TraceFilePath();

// The trace file is appended to across runs, never truncated. The first line of a run, and the
// first of each new day, is preceded by a date line that begins with kTraceDateMark. A file of
// 8 MiB or more is renamed to ktrace.txt.1 (replacing the older one) before the next line.
inline constexpr const char* kTraceDateMark = "=====";

// Test support: closes the file and starts a new "run" (line 1, a new date line).
void TraceResetForTest();
// Test support: the size at which the file is rotated (until the next TraceResetForTest).
void TraceSetRotateSizeForTest(std::int64_t bytes);

#define KTRACE(kind, ...)                                           \
    do {                                                            \
        if (int ktrace_flags_ = TraceFlags(nullptr, nullptr, kind)) \
            TraceWrite(ktrace_flags_, __VA_ARGS__);                 \
    } while (0)
