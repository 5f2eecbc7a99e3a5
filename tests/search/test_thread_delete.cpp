// Deleting many threads of a list at once, and threads taken out of the lookups before that.
#include <gtest/gtest.h>

#include <cctype>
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

TEST(ThreadDelete, AnUnindexedThreadNeverAnswersForItsNameAgain) {
    // Threads of one name arise when articles arrive after the first was taken out of the
    // lookups. When the thread answering for the name goes, the next one in list order answers,
    // never one taken out already (it is destroyed with DeleteThreads, its pointer would dangle).
    struct Case {
        const char* name;
        bool deleteOne;  // delete the answering thread (else hand it back with RemoveThread)
    };
    const std::vector<Case> cases = {{"DeleteThread", true}, {"RemoveThread", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KThreadList list("Matched", 1);
        std::vector<KNewsThread*> same;
        for (int i = 0; i < 3; ++i) {
            auto* t = new KNewsThread("x", nullptr);
            t->AddArticle(new KNntpArticle(static_cast<std::int64_t>(i + 1)));
            list.AddThread(t);
            same.push_back(t);
        }
        ASSERT_EQ(list.FindByName("x"), same[0]);
        list.Unindex(same[1]);
        EXPECT_EQ(list.FindByName("x"), same[0]);
        if (c.deleteOne) {
            EXPECT_EQ(list.DeleteThread(same[0]), 0);
        } else {
            EXPECT_EQ(list.RemoveThread(same[0]), 0);
        }
        EXPECT_EQ(list.FindByName("X"), same[2]);
        EXPECT_EQ(list.DeleteThreads({same[1]}), 1);
        EXPECT_EQ(list.FindByName("x"), same[2]);
        EXPECT_EQ(list.Count(), 1);
        if (!c.deleteOne) {
            // A thread handed back and added again is in the lookups once more.
            list.AddThread(same[0]);
            EXPECT_EQ(list.FindByName("x"), same[2]);
            EXPECT_EQ(list.DeleteThread(same[2]), 0);
            EXPECT_EQ(list.FindByName("x"), same[0]);
        }
    }
}

TEST(ThreadDelete, DeleteUnindexedDeletesExactlyTheThreadsTakenOut) {
    struct Case {
        const char* name;
        std::vector<int> out;  // indexes of the threads to Unindex
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {"none", {}, {"a", "b", "c", "d"}},
        {"the middle ones", {1, 2}, {"a", "d"}},
        {"all", {0, 1, 2, 3}, {}},
        {"the first, twice", {0, 0}, {"b", "c", "d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KThreadList list("Matched", 1);
        int n = 0;
        for (const char* s : {"a", "b", "c", "d"}) Article(list, s, ++n);
        std::vector<KNewsThread*> out;
        for (int i : c.out) out.push_back(list.GetAt(i));
        for (KNewsThread* t : out) list.Unindex(t);
        EXPECT_EQ(list.DeleteUnindexed(), static_cast<std::int64_t>(4 - c.left.size()));
        EXPECT_EQ(Names(list), c.left);
        for (const std::string& s : c.left) EXPECT_NE(list.FindByName(s), nullptr) << s;
        EXPECT_EQ(list.DeleteUnindexed(), 0);  // nothing is left to delete
        // A new article of a deleted thread's subject starts a thread that stays.
        if (!c.out.empty()) {
            ASSERT_NE(Article(list, "a", 9), nullptr);
            EXPECT_EQ(list.DeleteUnindexed(), 0);
            EXPECT_NE(list.FindByName("a"), nullptr);
        }
    }
}

TEST(ThreadDelete, RemoveArticlesOfAOneArticleThread) {
    struct Case {
        const char* name;
        bool same;  // the list holds the thread's article (else another one)
        int destroy;
        std::int64_t left;
    };
    const std::vector<Case> cases = {
        {"its own article, destroyed", true, 1, 0},
        {"its own article, kept", true, 0, 0},
        {"an article of another thread", false, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto own = std::make_unique<KNntpArticle>(static_cast<std::int64_t>(1));
        auto other = std::make_unique<KNntpArticle>(static_cast<std::int64_t>(2));
        KNewsThread t("x", nullptr);  // after the articles: it goes before them
        t.AddArticle(own.get());
        KTmplList<KNntpArticle> gone("gone");
        gone.Add(c.same ? own.get() : other.get());
        EXPECT_EQ(t.RemoveArticles(&gone, c.destroy, 1), 0);
        if (c.same && c.destroy) (void)own.release();  // RemoveArticles deleted it
        EXPECT_EQ(t.ArticleCount(), c.left);
        if (c.left) {
            EXPECT_EQ(t.GetArticle(0), own.get());
        }
    }
}

}  // namespace

namespace {

// The index keys on the answering thread's own name. Threads of one name (spelt in other
// cases) made with AddThread; whichever leaves, and however, the next one in list order answers,
// also after the leaving thread's memory is used again.
TEST(ThreadDelete, TheNextThreadOfANameAnswersWhenTheAnsweringOneGoes) {
    const std::string name = "A subject long enough to live on the heap";
    std::string upper = name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* how;
        int gone;  // index of the thread that leaves
        int next;  // index of the thread answering afterwards, -1 none
    };
    const std::vector<Case> cases = {
        {"delete", 0, 1}, {"unindex", 0, 1}, {"remove", 0, 1},
        {"delete", 1, 0}, {"unindex", 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how) + " " + std::to_string(c.gone));
        KThreadList list("Matched", 0);
        std::vector<KNewsThread*> threads;
        for (const std::string& n : {name, upper, name}) {
            threads.push_back(new KNewsThread(n.c_str()));
            list.AddThread(threads.back());
        }
        ASSERT_EQ(list.FindByName(upper), threads[0]);
        KNewsThread* leaving = threads[static_cast<std::size_t>(c.gone)];
        if (std::string(c.how) == "delete") {
            ASSERT_EQ(list.DeleteThread(leaving), 0);
        } else if (std::string(c.how) == "unindex") {
            list.Unindex(leaving);
        } else {
            ASSERT_EQ(list.RemoveThread(leaving), 0);
            delete leaving;
        }
        // The freed name's memory taken by texts of the same size.
        std::vector<std::string> reuse(64, std::string(name.size(), 'x'));
        KNewsThread* want = threads[static_cast<std::size_t>(c.next)];
        EXPECT_EQ(list.FindByName(name), want);
        EXPECT_EQ(list.FindByName(upper), want);
        // The others leave one by one: each time the next answers, and at the end none.
        std::vector<KNewsThread*> left;
        for (KNewsThread* t : threads)
            if (t != leaving) left.push_back(t);
        if (std::string(c.how) == "unindex") list.DeleteUnindexed();
        ASSERT_EQ(list.DeleteThread(left[0]), 0);
        std::vector<std::string> again(64, std::string(name.size(), 'y'));
        EXPECT_EQ(list.FindByName(name), left[1]);
        ASSERT_EQ(list.DeleteThread(left[1]), 0);
        EXPECT_EQ(list.FindByName(name), nullptr);
        // A new thread of the name answers again.
        auto* fresh = new KNewsThread(name.c_str());
        list.AddThread(fresh);
        EXPECT_EQ(list.FindByName(upper), fresh);
    }
}

// Random adds, unindexes, removals, deletions and lookups against a model: a name is answered
// by the first thread of that name (in any case) in list order that was not taken out of the
// lookups. Unindexed threads leave the index only at its next use, and all at once when none
// that it counts stays; the answers must be the same as if each had left at once. The names
// live on the heap, so that a key left viewing a destroyed thread's name shows under ASan.
TEST(ThreadDelete, LookupsAgreeWithAModelWhateverIsUnindexedAddedOrDeleted) {
    const std::string stem = "a subject long enough to live on the heap, number ";
    auto nameOf = [&](int k, bool upper) {
        std::string n = stem + std::to_string(k);
        if (upper)
            for (char& ch : n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return n;
    };
    for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::uint64_t state = seed * 0x9E3779B97F4A7C15ull;
        auto next = [&state](std::uint64_t n) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return (state >> 33) % n;
        };
        KThreadList list("Matched", 0);
        struct Model {
            KNewsThread* t;
            int name;
            bool unindexed;
        };
        std::vector<Model> model;  // in list order
        auto expected = [&](int name) -> KNewsThread* {
            for (const Model& m : model)
                if (m.name == name && !m.unindexed) return m.t;
            return nullptr;
        };
        for (int step = 0; step < 3000; ++step) {
            const std::uint64_t op = next(100);
            if (op < 30 || model.empty()) {
                const int name = static_cast<int>(next(6));
                auto* t = new KNewsThread(nameOf(name, next(2) == 1).c_str());
                list.AddThread(t);
                model.push_back({t, name, false});
            } else if (op < 60) {
                Model& m = model[next(model.size())];
                list.Unindex(m.t);
                m.unindexed = true;
            } else if (op < 64) {
                // Most of the list leaves at once, as a delete of every row does.
                for (Model& m : model)
                    if (next(8) != 0) {
                        list.Unindex(m.t);
                        m.unindexed = true;
                    }
            } else if (op < 72) {
                std::int64_t gone = 0;
                for (const Model& m : model) gone += m.unindexed ? 1 : 0;
                ASSERT_EQ(list.DeleteUnindexed(), gone);
                std::vector<Model> kept;
                for (const Model& m : model)
                    if (!m.unindexed) kept.push_back(m);
                model.swap(kept);
            } else if (op < 78) {
                const std::size_t i = next(model.size());
                if (model[i].unindexed) continue;  // flagged threads go with DeleteUnindexed
                ASSERT_EQ(list.DeleteThread(model[i].t), 0);
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                const int name = static_cast<int>(next(6));
                ASSERT_EQ(list.FindByName(nameOf(name, next(2) == 1)), expected(name))
                    << "step " << step << " name " << name;
            }
            ASSERT_EQ(list.Count(), static_cast<std::int64_t>(model.size())) << "step " << step;
        }
        for (int name = 0; name < 6; ++name)
            EXPECT_EQ(list.FindByName(nameOf(name, false)), expected(name)) << name;
        list.DeleteUnindexed();
        for (std::int64_t i = list.Count(); i-- > 0;) list.DeleteThread(list.GetAt(i));
    }
}

}  // namespace
