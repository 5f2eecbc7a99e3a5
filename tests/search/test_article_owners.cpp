// The owners of a group's articles while its threads are worked: every article of the list is
// found again, whatever order the list had them in and whatever order they are asked for in,
// and nothing that was not in the list is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nntp/KNntpArticle.h"
#include "search/KArticleOwners.h"

namespace {

// Articles made first, then put into a list in the order `order` gives (indexes into the made
// ones): so the list's order and the address order differ as the case says.
struct Made {
    std::vector<KNntpArticle*> byMaking;  // in the order they were made
    KNntpArticleList list;
};

void Fill(Made& m, int count, const std::vector<int>& order) {
    std::vector<std::unique_ptr<KNntpArticle>> made;
    for (int i = 0; i < count; ++i) {
        made.push_back(std::make_unique<KNntpArticle>(static_cast<std::int64_t>(i + 1)));
        m.byMaking.push_back(made.back().get());
    }
    for (int i : order) m.list.Append(std::move(made[static_cast<std::size_t>(i)]));
}

std::vector<int> Sequence(int count) {
    std::vector<int> v(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) v[static_cast<std::size_t>(i)] = i;
    return v;
}

}  // namespace

TEST(ArticleOwners, EveryArticleIsFoundWhateverTheOrders) {
    constexpr int kCount = 300;
    std::mt19937 random(15);
    auto shuffled = [&random](std::vector<int> v) {
        std::shuffle(v.begin(), v.end(), random);
        return v;
    };
    auto reversed = [](std::vector<int> v) {
        std::reverse(v.begin(), v.end());
        return v;
    };
    // Threads of 20 parts whose posts came interleaved: 0, 20, 40, ..., 1, 21, ...
    std::vector<int> interleaved;
    for (int part = 0; part < 20; ++part)
        for (int post = 0; post * 20 + part < kCount; ++post) interleaved.push_back(post * 20 + part);
    struct Case {
        const char* name;
        std::vector<int> listOrder;  // which made article the list holds at each place
        std::vector<int> askOrder;   // which made article is asked for, in turn
    } cases[] = {
        {"made and asked in order", Sequence(kCount), Sequence(kCount)},
        {"list in order, asked backwards", Sequence(kCount), reversed(Sequence(kCount))},
        {"list backwards, asked in order", reversed(Sequence(kCount)), Sequence(kCount)},
        {"list shuffled, asked shuffled", shuffled(Sequence(kCount)), shuffled(Sequence(kCount))},
        {"posts interleaved, asked by thread", interleaved, Sequence(kCount)},
        {"in order, asked by interleaved thread", Sequence(kCount), interleaved},
        {"one article", {0}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Made m;
        Fill(m, kCount, c.listOrder);
        ASSERT_EQ(m.list.Count(), static_cast<std::int64_t>(c.listOrder.size()));
        KArticleOwners owners(&m.list);
        EXPECT_EQ(m.list.Count(), 0);
        EXPECT_EQ(owners.Size(), c.listOrder.size());
        for (int i : c.askOrder) {
            KNntpArticle* a = m.byMaking[static_cast<std::size_t>(i)];
            KArticleOwners::Slot slot = owners.Find(a);
            ASSERT_TRUE(slot) << "article " << i + 1;
            ASSERT_EQ(slot.get(), a) << "article " << i + 1;
            // Asked again at once (a match, then its freeing): the same slot.
            EXPECT_TRUE(owners.Find(a) == slot);
            slot.reset();
            // Freed: still found, empty.
            KArticleOwners::Slot again = owners.Find(a);
            ASSERT_TRUE(again == slot);
            EXPECT_EQ(again.get(), nullptr);
        }
        owners.Clear();
        EXPECT_EQ(owners.Size(), 0u);
    }
}

TEST(ArticleOwners, WhatWasNotInTheListIsNotFound) {
    struct Case {
        const char* name;
        int listed;  // of 10 made, the first `listed` go into the list
    } cases[] = {{"none listed", 0}, {"some listed", 6}, {"all but one", 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Made m;
        std::vector<int> order = Sequence(c.listed);
        Fill(m, 10, order);
        KArticleOwners owners(&m.list);
        KNntpArticle outside(99);
        EXPECT_FALSE(owners.Find(&outside));
        EXPECT_FALSE(owners.Find(nullptr));
        for (int i = 0; i < c.listed; ++i) {
            KArticleOwners::Slot slot = owners.Find(m.byMaking[static_cast<std::size_t>(i)]);
            ASSERT_TRUE(slot);
            // Taken out (handed on to a pending record) stays found, empty.
            std::unique_ptr<KNntpArticle> taken = slot.Take();
            EXPECT_EQ(taken.get(), m.byMaking[static_cast<std::size_t>(i)]);
            EXPECT_TRUE(owners.Find(taken.get()) == slot);
            EXPECT_EQ(slot.get(), nullptr);
            // Taken once, nothing more to take; freeing it frees nothing.
            EXPECT_EQ(slot.Take(), nullptr);
            slot.reset();
            EXPECT_EQ(taken.get(), m.byMaking[static_cast<std::size_t>(i)]);
            // Right after a found one, one that is not there is still not found.
            EXPECT_FALSE(owners.Find(&outside));
        }
    }
    KArticleOwners none(nullptr);
    EXPECT_EQ(none.Size(), 0u);
    KNntpArticle a(1);
    EXPECT_FALSE(none.Find(&a));
}
