// The message pump and the per-thread timer service that stand in for the window system's
// message loop and thread timers.
//
// PumpMessages() is what long loops call once per item: it fires the calling thread's due
// timers, then gives the front end's pump hook a chance to process its events, then runs the
// idle hook until it says it is done. Timers belong to the thread that set them and fire only
// during that thread's PumpMessages() (or RunDueTimers()), never from another thread.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// Front-end hooks, process wide. The pump hook processes pending user-interface events of the
// calling thread (Qt: processEvents; console: its poll loop). The idle hook is called with a
// counter starting at 0 for as long as it returns true. Either may be empty. The hooks run only
// on the thread that set them last; PumpMessages on any other thread fires its timers alone.
void SetPumpHook(std::function<void()> hook);
void SetIdleHook(std::function<bool(long count)> hook);

// Fires due timers of this thread, then the pump hook, then the idle hook. The hooks run at
// most once per kPumpIntervalMs on a thread (timers are checked on every call); the first pump
// of a thread, and the first after a hook was set, always runs them.
inline constexpr int kPumpIntervalMs = 5;
void PumpMessages();

// Per-thread timers. SetTimer returns a non-zero id that is unique in the process; the callback
// runs on the setting thread, during its pump, once per elapsed period (missed periods are not
// queued up: a late timer fires once and is rescheduled from now). KillTimer of an unknown id, or
// from another thread, returns false. A callback may kill its own timer or set new ones.
using TimerId = std::uint64_t;
TimerId SetTimer(std::uint32_t periodMs, std::function<void(TimerId)> callback);
bool KillTimer(TimerId id);

// Fires this thread's due timers; returns how many fired.
int RunDueTimers();

// Milliseconds until this thread's next timer is due (0 when one is due now), or -1 when the
// thread has no timers. Event loops use it as their poll time-out.
std::int64_t MsUntilNextTimer();

}  // namespace platform
