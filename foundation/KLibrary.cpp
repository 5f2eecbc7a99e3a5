#include "foundation/KLibrary.h"

#include <csignal>
#include <mutex>

#include "foundation/KNumber.h"
#include "foundation/KString.h"
#include "foundation/KTrace.h"

namespace {
std::mutex g_lock;
int g_starts = 0;
}  // namespace

int LibraryStartup() {
    std::lock_guard lock(g_lock);
    if (g_starts++ == 0) {
        // A peer that closes while we write must give an error code, not end the process.
        std::signal(SIGPIPE, SIG_IGN);
    }
    return 0;
}

int LibraryShutdown() {
    std::lock_guard lock(g_lock);
    if (g_starts > 0 && --g_starts == 0) {
        ClearStringPool();
        ClearNumberPool();
        TraceToFile(nullptr);  // the last lines reach the disk
    }
    return 0;
}

bool LibraryStarted() {
    std::lock_guard lock(g_lock);
    return g_starts > 0;
}
