/*
 * Checks a KCB through its public calls: how often progress is due for a given total, what the
 * plain class answers to a pass, and what a KCBArg gives back for the kind of value it holds.
 */
#include <gtest/gtest.h>

#include "foundation/KCB.h"

TEST(CallbackInterval, FollowsTheProgressRule) {
    // Up to 250 the expected interval is a fifth of the total, rounded down but at least 1: 249
    // gives 49, and 3 gives 1 because 3 / 5 is 0.
    struct Case {
        std::int64_t total;
        std::int32_t interval;
    } cases[] = {{0, 1},     {3, 1},       {40, 8},       {100, 20},        {249, 49},
                 {250, 50},  {1000, 50},   {10000, 200},  {200000, 2000},   {9999999, 2000}};
    for (const auto& c : cases) {
        KCB cb("Probe");
        EXPECT_EQ(cb.Interval(c.total), c.interval) << "total " << c.total;
    }
}

TEST(CallbackInterval, IsCachedUntilBegin) {
    KCB cb("Probe");
    cb.Begin(1000);
    EXPECT_EQ(cb.Interval(), 50);
    EXPECT_EQ(cb.Interval(40), 50) << "a cached interval is answered whatever the total";
    cb.Begin(40);
    EXPECT_EQ(cb.Interval(), 8);
}

TEST(CallbackDefaults, AnswerZeroSoAPassRunsToItsEnd) {
    KCB cb("Probe");
    EXPECT_EQ(cb.Begin(5), 0);
    EXPECT_EQ(cb.Total(), 5);
    EXPECT_EQ(cb.Step(1), 0);
    EXPECT_EQ(cb.IsStopped(), 0);
    EXPECT_EQ(cb.Item(nullptr, 0), 0);
    EXPECT_EQ(cb.Event("group", 3, 1), 0);
    EXPECT_EQ(cb.Event2(), 0);
    EXPECT_EQ(cb.End(), 0);
}

TEST(CallbackArg, CarriesNumbersTextsAndObjects) {
    KObject obj("Thing");
    KCBArg n(std::int64_t{42}), t("text"), o(&obj), none;
    EXPECT_EQ(n.Number(), 42);
    EXPECT_STREQ(t.Text(), "text");
    EXPECT_EQ(o.Object<KObject>(), &obj);
    EXPECT_TRUE(none.IsNone());
    EXPECT_EQ(none.Object<KObject>(), nullptr);
    EXPECT_EQ(t.Number(), 0);
}
