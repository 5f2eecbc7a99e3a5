// KTimer: a named periodic timer over the calling thread's timer service (platform/KPump.h).
// When its period elapses it calls its handler's Event with (the timer, 1, 0), on the thread that
// started it, while that thread pumps its messages (PumpMessages or the front end's loop).
//
// All timers of the process are in one list, which the single platform callback walks to find
// the timer that fired. The list is created by the first timer and destroyed with the last; it
// is guarded by a lock, because the proxy's client threads create and destroy timers too.
//
// Ownership: the handler is not owned and must outlive the timer's running time (or be replaced
// by SetHandler(nullptr)). A handler's Event may stop, restart or destroy its own timer.
#pragma once

#include <cstdint>

#include "foundation/KCB.h"
#include "foundation/KList.h"
#include "platform/KPump.h"

class KTimer : public KObject {
  public:
    explicit KTimer(const char* name, std::uint64_t timeout = 0, KCB* handler = nullptr);
    ~KTimer() override;
    KTimer(const KTimer&) = delete;
    KTimer& operator=(const KTimer&) = delete;

    // A non-zero timeout and a non-null handler replace the stored ones; then, when the timeout
    // is not 0, starts the platform timer. Returns its id, 0 when nothing was started. A running
    // timer is stopped first, so a second Start never leaves a timer behind that nobody holds.
    // Periods beyond the platform's 32-bit milliseconds (about 49 days) are held at its limit.
    platform::TimerId Start(std::uint64_t timeout = 0, KCB* handler = nullptr);
    // 0. Stops the platform timer when running (from the thread that started it; from another
    // thread the platform refuses and the Error line "KillTimer Id=<id> failed" is written); the
    // id is 0 afterwards in every case.
    int Stop();

    std::uint64_t SetTimeout(std::uint64_t timeout);
    std::uint64_t GetTimeout() const { return timeout_; }
    KCB* SetHandler(KCB* handler);
    KCB* GetHandler() const { return handler_; }
    // The platform's id while running, 0 when stopped.
    platform::TimerId GetId() const { return id_; }

    // The process's timer list, null when no timer exists. For inspection: valid until the next
    // timer is created or destroyed.
    static KTmplList<KTimer>* TimerList();

  private:
    static void OnTimer(platform::TimerId id);

    KCB* handler_;
    std::uint64_t timeout_;
    platform::TimerId id_ = 0;
};
