#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
