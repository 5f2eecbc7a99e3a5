#include "platform/KPump.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_hookLock;
std::function<void()> g_pumpHook;
std::function<bool(long)> g_idleHook;
// The hooks belong to the front end's thread: other threads (the proxy's clients) pump only
// their own timers, never the window's or the console's event loop.
std::thread::id g_hookThread;
// Bumped whenever a hook is set, so that a new hook runs at the next pump of every thread.
std::atomic<std::uint64_t> g_hookGeneration{1};

struct Timer {
    std::uint32_t periodMs;
    Clock::time_point due;
    std::function<void(TimerId)> callback;
};

// Timers are per thread, so the map needs no lock; ids are unique across threads.
thread_local std::map<TimerId, Timer> t_timers;
std::atomic<TimerId> g_nextId{1};

}  // namespace

void SetPumpHook(std::function<void()> hook) {
    std::lock_guard lock(g_hookLock);
    g_pumpHook = std::move(hook);
    g_hookThread = std::this_thread::get_id();
    g_hookGeneration.fetch_add(1);
}

void SetIdleHook(std::function<bool(long)> hook) {
    std::lock_guard lock(g_hookLock);
    g_idleHook = std::move(hook);
    g_hookThread = std::this_thread::get_id();
    g_hookGeneration.fetch_add(1);
}

TimerId SetTimer(std::uint32_t periodMs, std::function<void(TimerId)> callback) {
    TimerId id = g_nextId.fetch_add(1);
    t_timers[id] = Timer{periodMs, Clock::now() + std::chrono::milliseconds(periodMs),
                         std::move(callback)};
    return id;
}

bool KillTimer(TimerId id) { return t_timers.erase(id) != 0; }

namespace {

// The timers due at `now`, fired; PumpMessages passes the time it read for itself, so that a
// pump reads the clock once.
int RunTimersDueAt(Clock::time_point now) {
    // Collect first: callbacks may add or kill timers while we walk.
    std::vector<TimerId> due;
    for (auto& [id, t] : t_timers)
        if (t.due <= now) due.push_back(id);
    int fired = 0;
    for (TimerId id : due) {
        auto it = t_timers.find(id);
        if (it == t_timers.end()) continue;
        // An earlier callback may have pumped: a timer that fired inside that nested pump was
        // rescheduled there and is not due again now.
        if (it->second.due > now) continue;
        it->second.due = now + std::chrono::milliseconds(it->second.periodMs);
        auto callback = it->second.callback;  // copy: the callback may kill its own timer
        callback(id);
        ++fired;
    }
    return fired;
}

}  // namespace

int RunDueTimers() {
    // Without timers there is nothing to be due: no clock read (a pump runs once per row or
    // article in the long loops).
    if (t_timers.empty()) return 0;
    return RunTimersDueAt(Clock::now());
}

std::int64_t MsUntilNextTimer() {
    if (t_timers.empty()) return -1;
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& [id, t] : t_timers) next = std::min(next, t.due);
    if (next <= now) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
}

void PumpMessages() {
    // Long loops pump once per article, several times per article; the front end's events
    // need looking at only every few milliseconds (a key or a signal waits at most that long),
    // and the hook is a system call (poll) or a whole event-loop pass. So the hook runs at most
    // once per kPumpIntervalMs on each thread; the first call of a thread always runs it.
    // One reading of the clock serves the timers and the hook's interval (a run pumps millions
    // of times).
    thread_local Clock::time_point t_lastPump{};
    thread_local std::uint64_t t_hookGeneration = 0;
    const auto now = Clock::now();
    RunTimersDueAt(now);
    const std::uint64_t generation = g_hookGeneration.load(std::memory_order_relaxed);
    if (generation == t_hookGeneration && t_lastPump != Clock::time_point{} &&
        now - t_lastPump < std::chrono::milliseconds(kPumpIntervalMs))
        return;
    t_lastPump = now;
    t_hookGeneration = generation;
    std::function<void()> pump;
    std::function<bool(long)> idle;
    {
        std::lock_guard lock(g_hookLock);
        if (g_hookThread != std::this_thread::get_id()) return;
        pump = g_pumpHook;
        idle = g_idleHook;
    }
    if (pump) pump();
    if (idle)
        for (long count = 0; idle(count); ++count) {
        }
}

}  // namespace platform
