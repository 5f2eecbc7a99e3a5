#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TraceCapture.h"
#include "foundation/KTimer.h"
#include "platform/KPump.h"

namespace {

using Clock = std::chrono::steady_clock;

// Records every tick: which timer, on which thread, when, with which arguments.
class Recorder : public KCB {
  public:
    struct Tick {
        KTimer* timer;
        std::thread::id thread;
        Clock::time_point at;
        std::int64_t second, third;
    };
    int Event(KCBArg a, KCBArg b, KCBArg c, KCBArg, KCBArg) override {
        ticks.push_back(
            {a.Object<KTimer>(), std::this_thread::get_id(), Clock::now(), b.Number(), c.Number()});
        if (onTick) onTick(a.Object<KTimer>());
        return 0;
    }
    std::vector<Tick> ticks;
    std::function<void(KTimer*)> onTick;
};

void PumpFor(std::chrono::milliseconds span) {
    auto end = Clock::now() + span;
    while (Clock::now() < end) {
        PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// On a thread of its own, so the thread that receives the ticks is the one that started the
// timer and not merely the test's main thread.
TEST(Timer, TicksArriveOnTheStartingThreadDuringItsPumpKeepingThePeriod) {
    std::vector<Recorder::Tick> ticks;
    std::thread::id worker;
    KTimer* started = nullptr;
    std::size_t beforePump = 0;
    std::thread t([&] {
        worker = std::this_thread::get_id();
        Recorder r;
        KTimer timer("Pace", 50, &r);
        started = &timer;
        ASSERT_NE(timer.Start(), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        beforePump = r.ticks.size();
        PumpFor(std::chrono::milliseconds(1000));
        timer.Stop();
        ticks = r.ticks;
    });
    // Meanwhile this thread pumps too; it must never receive the worker's ticks.
    auto end = Clock::now() + std::chrono::milliseconds(1200);
    while (Clock::now() < end) {
        PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    t.join();
    EXPECT_EQ(beforePump, 0u) << "nothing fires before the thread pumps";
    ASSERT_GE(ticks.size(), 10u);
    ASSERT_LE(ticks.size(), 22u);
    std::vector<double> gaps;
    for (size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_EQ(ticks[i].thread, worker);
        EXPECT_EQ(ticks[i].timer, started);
        EXPECT_EQ(ticks[i].second, 1);
        EXPECT_EQ(ticks[i].third, 0);
        if (i)
            gaps.push_back(
                std::chrono::duration<double, std::milli>(ticks[i].at - ticks[i - 1].at).count());
    }
    std::sort(gaps.begin(), gaps.end());
    double median = gaps[gaps.size() / 2];
    std::printf("timer period 50 ms: %zu ticks, median gap %.1f ms, max %.1f ms\n", ticks.size(),
                median, gaps.back());
    EXPECT_GE(median, 45.0);
    EXPECT_LE(median, 90.0);
}

TEST(Timer, StartWithoutTimeoutStartsNothing) {
    Recorder r;
    KTimer timer("Zero", 0, &r);
    EXPECT_EQ(timer.Start(0, nullptr), 0u);
    EXPECT_EQ(timer.GetId(), 0u);
    EXPECT_EQ(platform::MsUntilNextTimer(), -1) << "no platform timer was asked for";
    platform::TimerId id = timer.Start(5, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(timer.GetId(), id);
    EXPECT_EQ(timer.GetTimeout(), 5u) << "a non-zero timeout replaces the stored one";
    timer.Stop();
    EXPECT_EQ(platform::MsUntilNextTimer(), -1);
}

TEST(Timer, StopWhenStoppedIsQuiet) {
    TraceCapture trace;
    KTimer timer("Quiet", 10);
    EXPECT_EQ(timer.Stop(), 0);
    EXPECT_EQ(timer.Stop(), 0);
    EXPECT_EQ(trace.Text(), "");
}

TEST(Timer, StopFromAnotherThreadIsRefusedAndTraced) {
    TraceCapture trace;
    KTimer timer("Foreign", 10);
    platform::TimerId id = timer.Start();
    ASSERT_NE(id, 0u);
    std::thread([&] { EXPECT_EQ(timer.Stop(), 0); }).join();
    EXPECT_EQ(timer.GetId(), 0u) << "the id is 0 in every case";
    std::string text = trace.Text();
    std::string expect =
        " Foreign KTmplList KTimer,Stop Error KillTimer Id=" + std::to_string(id) + " failed";
    EXPECT_NE(text.find(expect), std::string::npos) << text;
    // The platform timer lives on in this thread; its ticks reach no timer and are ignored.
    Recorder r;
    timer.SetHandler(&r);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    EXPECT_EQ(platform::RunDueTimers(), 1);
    EXPECT_TRUE(r.ticks.empty());
    EXPECT_TRUE(platform::KillTimer(id));
}

TEST(Timer, TheListComesAndGoesWithItsTimers) {
    ASSERT_EQ(KTimer::TimerList(), nullptr);
    {
        KTimer first("First");
        auto* list = KTimer::TimerList();
        ASSERT_NE(list, nullptr);
        EXPECT_STREQ(list->GetName(), "KTimer::First:lTimers");
        {
            KTimer second("Second");
            EXPECT_EQ(list->Count(), 2);
            EXPECT_EQ(list->GetAt(1), &second);
        }
        EXPECT_EQ(KTimer::TimerList(), list);
        EXPECT_EQ(list->Count(), 1);
    }
    EXPECT_EQ(KTimer::TimerList(), nullptr) << "the last timer took the list with it";
    KTimer next("Next");
    ASSERT_NE(KTimer::TimerList(), nullptr);
    EXPECT_STREQ(KTimer::TimerList()->GetName(), "KTimer::Next:lTimers");
}

TEST(Timer, EachTickReachesTheTimerWhosePeriodElapsed) {
    Recorder a, b;
    KTimer fast("Fast", 1, &a);
    KTimer slow("Slow", 100000, &b);
    KTimer silent("NoHandler", 1);
    fast.Start();
    slow.Start();
    silent.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    PumpMessages();
    ASSERT_EQ(a.ticks.size(), 1u);
    EXPECT_EQ(a.ticks[0].timer, &fast);
    EXPECT_TRUE(b.ticks.empty());
}

TEST(Timer, SettersAnswerThePreviousValues) {
    Recorder a, b;
    KTimer timer("Setters", 10, &a);
    EXPECT_EQ(timer.SetTimeout(20), 10u);
    EXPECT_EQ(timer.GetTimeout(), 20u);
    EXPECT_EQ(timer.SetHandler(&b), &a);
    EXPECT_EQ(timer.GetHandler(), &b);
    timer.Start(1, &a);
    EXPECT_EQ(timer.GetHandler(), &a) << "Start replaces the handler";
    EXPECT_EQ(timer.GetTimeout(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    PumpMessages();
    EXPECT_EQ(a.ticks.size(), 1u);
    EXPECT_TRUE(b.ticks.empty());
}

TEST(Timer, RestartLeavesNoOrphanAndLongPeriodsAreHeld) {
    Recorder r;
    KTimer timer("Restart", 1, &r);
    platform::TimerId first = timer.Start();
    platform::TimerId second = timer.Start();
    EXPECT_NE(first, second);
    EXPECT_FALSE(platform::KillTimer(first)) << "the first platform timer was stopped";
    timer.Stop();
    // 2^32 + 5 ms must not become a 5 ms timer.
    timer.Start((std::uint64_t{1} << 32) + 5);
    EXPECT_GT(platform::MsUntilNextTimer(), 4000000000LL);
    EXPECT_EQ(timer.GetTimeout(), (std::uint64_t{1} << 32) + 5);
    timer.Stop();
}

TEST(Timer, AHandlerMayStopOrDestroyItsOwnTimer) {
    Recorder r;
    auto timer = std::make_unique<KTimer>("SelfDestroy", 1, &r);
    auto other = std::make_unique<KTimer>("SelfStop", 1, &r);
    r.onTick = [&](KTimer* t) {
        if (t == timer.get())
            timer.reset();
        else
            t->Stop();
    };
    timer->Start();
    other->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    PumpMessages();
    EXPECT_EQ(r.ticks.size(), 2u);
    EXPECT_EQ(timer, nullptr);
    EXPECT_EQ(other->GetId(), 0u);
    EXPECT_EQ(platform::MsUntilNextTimer(), -1);
}

}  // namespace

namespace {

// Proxy client threads make and drop timers while others tick: each thread sees only its own.
TEST(Timer, ThreadsShareTheListSafely) {
    constexpr int kThreads = 4;
    constexpr int kTimers = 20;
    std::vector<std::thread> threads;
    std::vector<int> foreign(kThreads, 0), ticks(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &foreign, &ticks] {
            Recorder r;
            std::vector<std::unique_ptr<KTimer>> timers;
            for (int round = 0; round < 5; ++round) {
                for (int i = 0; i < kTimers; ++i) {
                    std::string name = "T" + std::to_string(t) + "-" + std::to_string(i);
                    timers.push_back(std::make_unique<KTimer>(name.c_str(), 1 + i % 3, &r));
                    timers.back()->Start();
                }
                PumpFor(std::chrono::milliseconds(20));
                timers.clear();
            }
            for (auto& tick : r.ticks)
                if (tick.thread != std::this_thread::get_id()) ++foreign[t];
            ticks[t] = static_cast<int>(r.ticks.size());
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(foreign[t], 0) << "thread " << t;
        EXPECT_GT(ticks[t], 0) << "thread " << t;
    }
    EXPECT_EQ(KTimer::TimerList(), nullptr);
}

}  // namespace
