// The numbers of a chunked overview fetch: each call answers every listed article's number in
// order, whether the list only grew (numbered incrementally) or lost an article in between.
#include <gtest/gtest.h>

#include <vector>

#include "nntp/KNntpGroup.h"
#include "nntp/KNntpSession.h"
#include "tests/support/FakeNntpServer.h"

namespace {

TEST(GroupNumbers, EveryCallAnswersAllListedNumbers) {
    qtest::FakeNntpServer fake;
    fake.Fill("alt.test", 12);
    ASSERT_EQ(fake.Start(), 0);
    KNntpSession s("t", fake.Host(), fake.Port());
    ASSERT_EQ(s.Connect(), 0);
    KNntpGroup g("alt.test", &s);
    auto numbers = [](KNntpNumberList* l) {
        return l ? l->Numbers() : std::vector<std::int64_t>{};
    };
    EXPECT_EQ(numbers(g.Articles(1, 3)), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(numbers(g.Articles(4, 3)), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    // An article taken out of the list in between: the next answer is built again.
    g.GetArticles()->Release(1);
    EXPECT_EQ(numbers(g.Articles(7, 2)), (std::vector<std::int64_t>{1, 3, 4, 5, 6, 7, 8}));
    // The last one taken out: the pointer check notices it too.
    g.GetArticles()->Release(-1);
    EXPECT_EQ(numbers(g.Articles(9, 1)), (std::vector<std::int64_t>{1, 3, 4, 5, 6, 7, 9}));
    // LastArticle puts its number in front: the following call numbers the list afresh.
    EXPECT_EQ(g.LastArticle(), 12);
    EXPECT_EQ(numbers(g.Articles(10, 1)), (std::vector<std::int64_t>{1, 3, 4, 5, 6, 7, 9, 10}));
}

}  // namespace
