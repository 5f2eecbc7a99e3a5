#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/KPump.h"

TEST(ThreadTimers, FireOnlyOnTheSettingThreadDuringItsPump) {
    int fired = 0;
    std::thread::id firedOn;
    auto id = platform::SetTimer(10, [&](platform::TimerId) {
        ++fired;
        firedOn = std::this_thread::get_id();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    EXPECT_EQ(fired, 0) << "nothing fires outside the pump";
    std::thread other([] { EXPECT_EQ(platform::RunDueTimers(), 0); });
    other.join();
    EXPECT_EQ(fired, 0) << "another thread's pump does not fire our timers";
    platform::PumpMessages();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(firedOn, std::this_thread::get_id());
    EXPECT_TRUE(platform::KillTimer(id));
    EXPECT_FALSE(platform::KillTimer(id));
    EXPECT_EQ(platform::MsUntilNextTimer(), -1);
}

TEST(ThreadTimers, ACallbackMayKillItsOwnTimer) {
    int fired = 0;
    platform::SetTimer(0, [&](platform::TimerId self) {
        ++fired;
        platform::KillTimer(self);
    });
    platform::RunDueTimers();
    platform::RunDueTimers();
    EXPECT_EQ(fired, 1);
}

TEST(PumpHooks, PumpThenIdleUntilDone) {
    int pumped = 0;
    long idleCalls = 0;
    platform::SetPumpHook([&] { ++pumped; });
    platform::SetIdleHook([&](long count) {
        ++idleCalls;
        return count < 2;
    });
    platform::PumpMessages();
    platform::SetPumpHook(nullptr);
    platform::SetIdleHook(nullptr);
    EXPECT_EQ(pumped, 1);
    EXPECT_EQ(idleCalls, 3);
}

// A callback that pumps (as every long loop of a run does) lets the other due timers fire
// inside it; the outer pump must not fire them a second time for the same period.
TEST(ThreadTimers, ATimerFiredInsideANestedPumpIsNotFiredAgainByTheOuterOne) {
    struct Case {
        const char* what;
        int timers;        // timers due at once, the first of which pumps in its callback
        int nestedPumps;   // pumps inside that callback
    } cases[] = {{"two timers, one nested pump", 2, 1},
                 {"three timers, two nested pumps", 3, 2},
                 {"two timers, no nested pump", 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> fired(static_cast<std::size_t>(c.timers), 0);
        std::vector<platform::TimerId> ids;
        for (int i = 0; i < c.timers; ++i)
            ids.push_back(platform::SetTimer(50, [&, i](platform::TimerId) {
                ++fired[static_cast<std::size_t>(i)];
                if (i == 0)
                    for (int n = 0; n < c.nestedPumps; ++n) platform::PumpMessages();
            }));
        // All due now: wait one period.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        platform::PumpMessages();
        for (int i = 0; i < c.timers; ++i)
            EXPECT_EQ(fired[static_cast<std::size_t>(i)], 1) << "timer " << i;
        for (auto id : ids) EXPECT_TRUE(platform::KillTimer(id));
    }
}

// A loop that pumps per article must not make a system call per article: the hook runs at most
// once per interval, yet never waits longer than that, and a newly set hook runs at once.
TEST(PumpHooks, HookRunsAtMostOncePerIntervalButNeverLater) {
    int pumped = 0;
    platform::SetPumpHook([&] { ++pumped; });
    const auto begin = std::chrono::steady_clock::now();
    const int calls = 200000;
    for (int i = 0; i < calls; ++i) platform::PumpMessages();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - begin)
                        .count();
    EXPECT_GE(pumped, 1);
    EXPECT_LE(pumped, ms / platform::kPumpIntervalMs + 2) << "in " << ms << " ms";
    EXPECT_LT(pumped, calls / 10);
    // Once the interval has passed, the next pump runs the hook.
    std::this_thread::sleep_for(std::chrono::milliseconds(platform::kPumpIntervalMs + 2));
    int before = pumped;
    platform::PumpMessages();
    EXPECT_EQ(pumped, before + 1);
    // A hook set now runs at the very next pump, interval or not.
    int other = 0;
    platform::SetPumpHook([&] { ++other; });
    platform::PumpMessages();
    EXPECT_EQ(other, 1);
    platform::SetPumpHook(nullptr);
    // Timers are still checked on every call.
    int fired = 0;
    platform::SetTimer(0, [&](platform::TimerId self) {
        ++fired;
        platform::KillTimer(self);
    });
    platform::PumpMessages();
    EXPECT_EQ(fired, 1);
}
