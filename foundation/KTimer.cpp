/*
 * Keeps every live timer in one list so that the single platform callback, which receives just an
 * id, can find the timer and its handler. Construction adds a timer to the list, Start gives it
 * the platform id that OnTimer matches, and destruction stops it and takes it out. One lock guards
 * the list and the writes to the ids.
 */
#include "foundation/KTimer.h"

#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/KNumber.h"
#include "foundation/KTrace.h"

namespace {

unsigned long Addr(const void* p) {
    return reinterpret_cast<unsigned long>(p);
}

std::mutex g_listLock;
std::unique_ptr<KTmplList<KTimer>> g_timers;

}  // namespace

KTimer::KTimer(const char* name, std::uint64_t timeout, KCB* handler)
    : KObject(name, "KTimer"), handler_(handler), timeout_(timeout) {
    std::lock_guard lock(g_listLock);
    if (!g_timers) {
        // The first timer names the list for as long as it lives: "poll" gives
        // "KTimer::poll:lTimers".
        std::string listName = std::string("KTimer::") + (name ? name : "") + ":lTimers";
        g_timers = std::make_unique<KTmplList<KTimer>>(listName.c_str(), "KTimerList");
    }
    g_timers->Add(this);
}

KTimer::~KTimer() {
    // Must come before the lock: Stop takes g_listLock itself, and a std::mutex cannot be locked
    // twice by one thread.
    Stop();
    std::lock_guard lock(g_listLock);
    if (!g_timers) return;
    g_timers->Remove(this, 1);
    if (g_timers->Count() == 0) g_timers.reset();
}

KTmplList<KTimer>* KTimer::TimerList() {
    std::lock_guard lock(g_listLock);
    return g_timers.get();
}

platform::TimerId KTimer::Start(std::uint64_t timeout, KCB* handler) {
    if (timeout != 0) timeout_ = timeout;
    if (handler) handler_ = handler;
    if (timeout_ == 0) return 0;
    if (id_ != 0) platform::KillTimer(id_);
    // Without the limit the cast would wrap: 4294967296 would become 0 instead of 4294967295.
    std::uint32_t period = timeout_ > std::numeric_limits<std::uint32_t>::max()
                               ? std::numeric_limits<std::uint32_t>::max()
                               : static_cast<std::uint32_t>(timeout_);
    platform::TimerId id = platform::SetTimer(period, &KTimer::OnTimer);
    {
        // Other threads' callbacks read the ids while they walk the list.
        std::lock_guard lock(g_listLock);
        id_ = id;
    }
    if (id_ == 0)
        KTRACE(kTraceError, "%#lx %s %s %s,%s Error SetTimer Timeout=%s failed\n", Addr(this),
               GetName(), "KTmplList", "KTimer", "Start",
               NumberText(static_cast<std::int64_t>(timeout_), 10, 0));
    return id_;
}

int KTimer::Stop() {
    if (id_ != 0 && !platform::KillTimer(id_))
        KTRACE(kTraceError, "%#lx %s %s %s,%s Error KillTimer Id=%s failed\n", Addr(this),
               GetName(), "KTmplList", "KTimer", "Stop",
               NumberText(static_cast<std::int64_t>(id_), 10, 0));
    std::lock_guard lock(g_listLock);
    // From here on OnTimer finds no match for the old id.
    id_ = 0;
    return 0;
}

// Only stores the value; a running timer keeps its period until the next Start.
std::uint64_t KTimer::SetTimeout(std::uint64_t timeout) {
    std::uint64_t previous = timeout_;
    timeout_ = timeout;
    return previous;
}

// Takes effect at the next tick, since OnTimer reads the handler each time.
KCB* KTimer::SetHandler(KCB* handler) {
    KCB* previous = handler_;
    handler_ = handler;
    return previous;
}

void KTimer::OnTimer(platform::TimerId id) {
    // Find the timer under the lock, call it outside: the handler may create or destroy timers.
    KTimer* fired = nullptr;
    KCB* handler = nullptr;
    {
        std::lock_guard lock(g_listLock);
        if (!g_timers) return;
        for (KTimer* t : *g_timers)
            if (t->id_ == id) {
                fired = t;
                // Copied under the lock, so the call below reads nothing from the timer.
                handler = t->handler_;
                break;
            }
    }
    if (fired && handler) handler->Event(static_cast<const void*>(fired), 1, 0);
}
