// What a thread keeps per thread: its article list names itself after the thread only when
// asked, and answers as a list of the thread's articles.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nntp/KNntpArticle.h"
#include "search/KNewsThread.h"

namespace {

TEST(ThreadStorage, ArticleListIsNamedAfterItsThreadAsItIsNow) {
    struct Case {
        const char* first;
        const char* renamed;  // null: kept
        int articles;
    };
    const Case cases[] = {
        {"Some.Post.Name.0001 - [01/05] - \"name.part01.rar\" yEnc", nullptr, 3},
        {"short", nullptr, 1},
        {"before", "after a rename", 2},
        {"", nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        KNewsThread thread(c.first);
        std::vector<std::unique_ptr<KNntpArticle>> articles;
        for (int i = 0; i < c.articles; ++i) {
            articles.push_back(std::make_unique<KNntpArticle>(std::int64_t{i + 1}));
            thread.AddArticle(articles.back().get());
        }
        if (c.renamed) thread.SetName(c.renamed);
        const std::string want =
            std::string("KNewsThread::") + (c.renamed ? c.renamed : c.first) + ":mArticles";
        EXPECT_STREQ(thread.Articles()->GetName(), want.c_str());
        ASSERT_EQ(thread.ArticleCount(), c.articles);
        for (int i = 0; i < c.articles; ++i)
            EXPECT_EQ(thread.GetArticle(i), articles[static_cast<std::size_t>(i)].get());
        EXPECT_EQ(thread.Articles()->IndexOf(articles.back().get()), c.articles - 1);
    }
}

}  // namespace
