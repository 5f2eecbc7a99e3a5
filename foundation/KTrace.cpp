#include "foundation/KTrace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "foundation/KString.h"

namespace {

// Lock order is always g_traceLock, then g_fileLock.
std::recursive_mutex g_traceLock;
std::mutex g_fileLock;
std::mutex g_escapeLock;

long g_lineNumber = 1;
int g_linesSinceOpen = 1;
int g_debugLevel = 4;
std::FILE* g_file = nullptr;
std::string g_path;
// The day (yyyymmdd) of the last date line written; 0: none yet in this run.
long g_lastDay = 0;
// A file at least this large is renamed to ktrace.txt.1 (replacing the older one) before the
// next line is appended, so the trace keeps two generations and never grows without end.
std::int64_t g_rotateBytes = 8 * 1024 * 1024;

// Messages are bounded: the file shows at most 200 characters of a line anyway.
constexpr size_t kMessageBuffer = 8192;
constexpr size_t kFileLineLimit = 200;

const std::string& PathLocked() {
    if (g_path.empty()) {
        const char* dir = std::getenv("QUELMAR_TRACE_DIR");
        g_path = (dir && *dir) ? std::string(dir) + "/ktrace.txt" : std::string("ktrace.txt");
    }
    return g_path;
}

}  // namespace

int TraceFlags(const void*, const void*, int kind) {
    if (kind & (0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x2000)) return 0;
    return kind | kTraceFlagTime | kTraceFlagFile;
}

namespace {

// Errors, warnings and notices are read by users: the object address their call sites put
// first ("0x55d0c1a2b3c4 ") tells a user nothing and differs on every run, so it goes. Dump
// and debug lines keep it, for the developer who follows one object through a run.
void DropLeadingAddress(char* message) {
    if (message[0] != '0' || message[1] != 'x') return;
    char* p = message + 2;
    while (std::isxdigit(static_cast<unsigned char>(*p))) ++p;
    if (p == message + 2 || *p != ' ') return;
    std::memmove(message, p + 1, std::strlen(p + 1) + 1);
}

}  // namespace

void TraceWrite(int flags, const char* format, ...) {
    std::lock_guard lock(g_traceLock);
    char message[kMessageBuffer];
    va_list args;
    va_start(args, format);
    if (format)
        std::vsnprintf(message, sizeof message, format, args);
    else
        message[0] = '\0';
    va_end(args);
    if (!(flags & (kTraceDump | kTraceDebug))) DropLeadingAddress(message);
    for (char* p = message; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if ((c < 0x20 || c > 0x7E) && c != '\r' && c != '\n') *p = '~';
    }
    char prefix[64];
    int n = std::snprintf(prefix, sizeof prefix, "%5ld", g_lineNumber);
    ++g_lineNumber;
    if (flags & kTraceFlagTime) {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::snprintf(prefix + n, sizeof prefix - n, " %02d:%02d:%02d", tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
    }
    if (flags & kTraceFlagFile) {
        std::string line = prefix;
        line += ' ';
        line += message;
        TraceToFile(line.c_str());
        if (g_linesSinceOpen > 1) {
            g_linesSinceOpen = 1;
            TraceToFile(nullptr);
        } else {
            ++g_linesSinceOpen;
        }
    }
}

void TraceToFile(const char* line) {
    std::lock_guard lock(g_fileLock);
    if (!line) {
        if (g_file) std::fclose(g_file);
        g_file = nullptr;
        return;
    }
    if (!g_file) {
        // Always appended: a run never destroys what earlier runs wrote, and a write that
        // fails (a full disk) loses at most its own line. A file grown past the limit becomes
        // the older generation by a rename, which moves nothing and cannot half-fail.
        const std::string& path = PathLocked();
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && st.st_size >= g_rotateBytes)
            std::rename(path.c_str(), (path + ".1").c_str());
        g_file = std::fopen(path.c_str(), "a");
        if (!g_file) return;  // dropped silently; the next line tries again
    }
    // The lines carry the time of day only: a line with the date starts each run and each new
    // day, so that runs appended to one file can be told apart.
    {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        long day = (tm.tm_year + 1900L) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
        if (day != g_lastDay) {
            g_lastDay = day;
            char stamp[96];
            std::snprintf(stamp, sizeof stamp, "%s %04d-%02d-%02d %02d:%02d:%02d process %ld\n",
                          kTraceDateMark, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                          tm.tm_min, tm.tm_sec, static_cast<long>(::getpid()));
            std::fputs(stamp, g_file);
        }
    }
    size_t len = std::strlen(line);
    if (len > kFileLineLimit) len = kFileLineLimit;
    std::fwrite(line, 1, len, g_file);
    if (len == 0 || line[len - 1] != '\n') std::fputc('\n', g_file);
}

const char* CutText(const char* text, std::int64_t limit) {
    if (!text || limit < 0 || static_cast<std::int64_t>(std::strlen(text)) <= limit) return text;
    return PoolCopy(std::string(text, static_cast<size_t>(limit)).c_str());
}

const char* EscapeText(const char* text) {
    if (!text) return nullptr;
    std::lock_guard lock(g_escapeLock);
    std::string out;
    out.reserve(std::strlen(text));
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p >= 0x20 && *p <= 0x7E) {
            out += static_cast<char>(*p);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", *p);
            out += '~';
            out += hex;
        }
    }
    return PoolCopy(out.c_str());
}

int SetDebugLevel(unsigned type) {
    static const int levels[] = {0, 1, 2, 4, 8, 16};
    int level = type < 6 ? levels[type] : 64;
    int previous;
    {
        std::lock_guard lock(g_traceLock);
        previous = g_debugLevel;
        g_debugLevel = level;
    }
    TraceWrite(TraceFlags(nullptr, nullptr, kTraceNotice), "%s %s,%s DebugLevel = %d\n", "KTrace",
               "", "SetDebugLevel", level);
    return previous;
}

int GetDebugLevel() {
    std::lock_guard lock(g_traceLock);
    return g_debugLevel;
}

const char* TraceFilePath() {
    std::lock_guard lock(g_fileLock);
    return PoolCopy(PathLocked().c_str());
}

void TraceResetForTest() {
    std::lock_guard lock(g_traceLock);
    std::lock_guard flock(g_fileLock);
    if (g_file) std::fclose(g_file);
    g_file = nullptr;
    g_lastDay = 0;
    g_rotateBytes = 8 * 1024 * 1024;
    g_lineNumber = 1;
    g_linesSinceOpen = 1;
    g_path.clear();
}

void TraceSetRotateSizeForTest(std::int64_t bytes) {
    std::lock_guard lock(g_fileLock);
    g_rotateBytes = bytes;
}
