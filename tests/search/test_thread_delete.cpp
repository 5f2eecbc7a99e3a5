// Deleting many threads of a list at once, and threads taken out of the lookups before that.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "nntp/KNntpArticle.h"
#include "search/KNewsThread.h"

namespace {

KNntpArticle* Article(KThreadList& list, const std::string& subject, int n) {
    auto* a = new KNntpArticle(static_cast<std::int64_t>(n));
    a->AddHeader("Subject", subject.c_str());
    if (!list.AddArticle(a, nullptr, nullptr, nullptr, nullptr)) {
        delete a;
        return nullptr;
    }
    return a;
}

std::vector<std::string> Names(KThreadList& list) {
    std::vector<std::string> out;
    for (std::int64_t i = 0; i < list.Count(); ++i) out.push_back(list.GetAt(i)->GetName());
    return out;
}

TEST(ThreadDelete, DeleteThreadsKeepsTheOthersInOrder) {
    struct Case {
        const char* name;
        std::vector<int> gone;  // indexes of the threads to delete
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {"none", {}, {"a", "b", "c", "d"}},
        {"the middle ones", {1, 2}, {"a", "d"}},
        {"all", {0, 1, 2, 3}, {}},
        {"the last", {3}, {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KThreadList list("Matched", 1);
        int n = 0;
        for (const char* s : {"a", "b", "c", "d"}) Article(list, s, ++n);
        std::unordered_set<KNewsThread*> gone;
        for (int i : c.gone) gone.insert(list.GetAt(i));
        EXPECT_EQ(list.DeleteThreads(gone), static_cast<std::int64_t>(c.gone.size()));
        EXPECT_EQ(Names(list), c.left);
        for (const std::string& s : c.left) EXPECT_NE(list.FindByName(s), nullptr) << s;
    }
}

TEST(ThreadDelete, AnUnindexedThreadIsNotFoundAndANewArticleStartsAThreadOfItsOwn) {
    KThreadList list("Matched", 1);
    Article(list, "a", 1);
    Article(list, "b", 2);
    KNewsThread* old = list.FindByName("b");
    ASSERT_NE(old, nullptr);
    list.Unindex(old);
    EXPECT_EQ(list.FindByName("b"), nullptr);
    EXPECT_EQ(list.Count(), 2);
    KNntpArticle* late = Article(list, "b", 3);
    ASSERT_NE(late, nullptr);
    KNewsThread* fresh = list.FindByName("b");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(fresh->ArticleCount(), 1);
    EXPECT_EQ(list.DeleteThreads({old}), 1);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(list.FindByName("b"), fresh);
    EXPECT_EQ(list.FindByName("b")->GetArticle(0), late);
}

}  // namespace
