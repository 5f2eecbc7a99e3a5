// Threads: subject keys of multi-part posts and replies, Status 0-3, complete and all-parts
// tests, the column text, removals with the match-pattern hand-over, ReThread, SelectThreads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SearchTestUtil.h"
#include "search/KNewsSearch.h"
#include "search/KNewsThread.h"

using searchtest::List;
using searchtest::MakeArticle;

namespace {

// Two alternatives, one for round and one for square brackets, each needing digits on both sides
// of the slash: "(1/3)" and "[01/12]" match, "(1/)" and a mixed "(1/3]" do not.
constexpr const char* kParts = "\\([0-9]+/[0-9]+\\)|\\[[0-9]+/[0-9]+\\]";

// The tests hand these out as raw pointers, so a Lists object has to stay alive for as long as a
// thread list or thread is called with its members.
struct Lists {
    std::unique_ptr<KStringList> reply = List("re:");
    std::unique_ptr<KStringList> parts = List(kParts);
};

// Numbers the articles from 1 in the order given, so v[0] is article 1. The caller's vector keeps
// ownership, which is why lists filled from it are made with 0 and not with 1.
std::vector<std::unique_ptr<KNntpArticle>> Articles(std::initializer_list<const char*> subjects) {
    std::vector<std::unique_ptr<KNntpArticle>> v;
    std::int64_t n = 1;
    for (const char* s : subjects) v.push_back(MakeArticle(n++, {{"Subject", s}}));
    return v;
}

// The part mark and the reply prefix are both taken off before the lookup: "Re: Pics (2/3)" loses
// "Re:" and "(2/3)" and ends at the key "Pics", the same as "Pics (1/3)".
TEST(Threads, BinaryPartsAndRepliesShareOneThread) {
    Lists l;
    auto arts =
        Articles({"Pics (1/3)", "Pics (2/3)", "Re: Pics (2/3)", "Other [01/12]", "other [02/12]"});
    KThreadList list("g", 0);
    for (auto& a : arts) list.AddArticle(a.get(), l.reply.get(), nullptr, l.parts.get(), nullptr);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_STREQ(list.GetAt(0)->GetName(), "Pics");
    EXPECT_EQ(list.GetAt(0)->ArticleCount(), 3);
    // The total comes from the number after the slash, here the 3 of "(1/3)", not from counting
    // the three articles; the second thread has two articles of a total of 12.
    EXPECT_EQ(list.GetAt(0)->PartCount(KNewsThread::kFirstPartCount), 3);
    EXPECT_EQ(list.GetAt(1)->ArticleCount(), 2);  // case-insensitive lookup
    EXPECT_EQ(list.TotalArticles(), 5);
    // The last article added was "other [02/12]", so the thread it joined is the one remembered,
    // although that thread was begun by an earlier article.
    EXPECT_EQ(list.LastFound(), list.GetAt(1));
}

TEST(Threads, StatusAndCompleteness) {
    Lists l;
    struct Case {
        const char* name;
        std::vector<const char*> subjects;
        // 3 is a post complete by count and 2 one with articles still lacking. Several articles
        // that are only replies, or that carry no part marks, give 1, and one plain article gives
        // 0.
        int status;
        int complete;
        // Stricter than complete: each part number must be present, where complete only compares
        // the number of articles with the total.
        int allParts;
    };
    // "replies only" has two of three parts just like "parts 1 and 3", yet gets 1 and not 2,
    // because both its subjects start with the reply prefix.
    const std::vector<Case> cases = {
        {"all three parts", {"P (1/3)", "P (2/3)", "P (3/3)"}, 3, 1, 1},
        {"parts 1 and 3", {"P (1/3)", "P (3/3)"}, 2, 0, 0},
        {"replies only", {"Re: P (1/3)", "Re: P (2/3)"}, 1, 0, 0},
        {"single plain", {"Hello"}, 0, 0, 0},
        {"two plain", {"Hello", "Re: Hello"}, 1, 0, 0},
        // Three articles, two copies of part 1: complete by count, but part 2 is missing.
        {"copies", {"P (1/3)", "P (1/3)", "P (3/3)"}, 3, 1, 0},
    };
    for (const Case& c : cases) {
        // Made with 1 because the articles are released to it below; no unique_ptr is left to free
        // them.
        KThreadList list("g", 1);
        std::int64_t n = 1;
        for (const char* s : c.subjects)
            list.AddArticle(MakeArticle(n++, {{"Subject", s}}).release(), l.reply.get(), nullptr,
                            l.parts.get(), nullptr);
        // The subjects of a case all reduce to one key. Were they split, GetAt(0) would judge only
        // some of the articles.
        ASSERT_EQ(list.Count(), 1) << c.name;
        KNewsThread* t = list.GetAt(0);
        // Status needs the reply patterns to tell a thread of replies from an incomplete post; the
        // two checks after it do without them.
        EXPECT_EQ(t->Status(0, l.reply.get()), c.status) << c.name;
        EXPECT_EQ(t->IsComplete(), c.complete) << c.name;
        EXPECT_EQ(t->HasAllParts(), c.allParts) << c.name;
    }
}

// With no part patterns no total is ever read from the subjects, so however many articles gather,
// here 50, there is nothing to be complete against and the largest part count is -1.
TEST(Threads, WithoutPartHeadersNeverComplete) {
    KThreadList list("g", 1);
    for (int i = 0; i < 50; ++i)
        list.AddArticle(MakeArticle(i + 1, {{"Subject", "same"}}).release(), nullptr, nullptr,
                        nullptr, nullptr);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.GetAt(0)->IsComplete(), 0);
    EXPECT_EQ(list.GetAt(0)->PartCount(KNewsThread::kLargestPartCount), -1);

    Lists l;
    KThreadList big("b", 1);
    for (int i = 1; i <= 300; ++i) {
        std::string s = "Big (" + std::to_string(i) + "/300)";
        big.AddArticle(MakeArticle(i, {{"Subject", s.c_str()}}).release(), nullptr, nullptr,
                       l.parts.get(), nullptr);
        // Asking once at 299 of 300 checks the exact limit, and also that an answer given early
        // does not stick: the article added next must turn it into 1.
        if (i == 299) {
            EXPECT_EQ(big.GetAt(0)->IsComplete(), 0);
        }
    }
    EXPECT_EQ(big.GetAt(0)->IsComplete(), 1);
    EXPECT_EQ(big.GetAt(0)->HasAllParts(), 1);
}

TEST(Threads, ColumnText) {
    Lists l;
    struct Case {
        std::vector<const char*> subjects;
        // Nonzero values go to SetTotal; 0 means the thread is left to count its own articles.
        std::uint64_t total;
        const char* text;
    };
    // The subject shown is that of the last article, after a count. With a part total the count is
    // padded to its width, so 4 of 12 gives "(04/12)"; without one it is the bare "(2)", and a
    // single plain article gets none. In the last case SetTotal's 7 replaces the count of 1, while
    // the 2 after the slash still comes from the subject.
    const std::vector<Case> cases = {
        {{"Post (1/12)", "Post (2/12)", "Post (3/12)", "Post (4/12)"}, 0, "(04/12) Post (4/12)"},
        {{"Hello", "Re: Hello"}, 0, "(2) Re: Hello"},
        {{"Hello"}, 0, "Hello"},
        {{"Set [1/2]"}, 7, "(7/2) Set [1/2]"},
    };
    for (const Case& c : cases) {
        KThreadList list("g", 1);
        std::int64_t n = 1;
        for (const char* s : c.subjects)
            list.AddArticle(MakeArticle(n++, {{"Subject", s}, {"From", "me"}}).release(),
                            l.reply.get(), nullptr, l.parts.get(), nullptr);
        if (c.total) list.GetAt(0)->SetTotal(c.total);
        EXPECT_STREQ(list.GetAt(0)->ColumnText("Subject"), c.text);
        // The count belongs to the subject column only; other columns give the header's text as it
        // is.
        EXPECT_STREQ(list.GetAt(0)->ColumnText("From"), "me");
    }
}

TEST(Threads, RemovalKeepsTheMatchPattern) {
    KThreadList list("g", 0);
    auto arts = Articles({"a", "a", "a"});
    for (auto& a : arts) list.AddArticle(a.get(), nullptr, nullptr, nullptr, nullptr);
    KNewsThread* t = list.GetAt(0);
    // Only the first article carries the pattern. The two that follow have none of their own, so a
    // value found on them later must have been handed over.
    arts[0]->AddHeader("X-Qlm-MatchPattern", "rar\\Pics", 1, 1);
    // The 0 keeps the article from being destroyed, since arts still owns it. As it leaves, its
    // pattern passes to the next article of the thread.
    EXPECT_EQ(t->RemoveArticle(arts[0].get(), 0, 1), 0);
    EXPECT_EQ(t->ArticleCount(), 2);
    EXPECT_STREQ(arts[1]->HeaderValue("X-Qlm-MatchPattern", 1, 1), "rar\\Pics");

    // The removal of a whole set has to hand the pattern on as well: arts[1], which has just
    // received it, leaves, and arts[2] must now hold it.
    KTmplList<KNntpArticle> gone("gone");
    gone.Add(arts[1].get());
    EXPECT_EQ(t->RemoveArticles(&gone, 0, 1), 0);
    EXPECT_EQ(t->ArticleCount(), 1);
    EXPECT_STREQ(arts[2]->HeaderValue("X-Qlm-MatchPattern", 1, 1), "rar\\Pics");
    // Nothing remains to take the pattern over; the thread is merely left empty and can still be
    // asked for its count.
    t->RemoveArticle(arts[2].get(), 0, 1);
    EXPECT_EQ(t->ArticleCount(), 0);
}

TEST(Threads, ReThreadFollowsChangedListsAndFlags) {
    // Each case threads the subjects with the first lists, then rebuilds with the second: the
    // subject keys cached with the first lists must not decide the new threads.
    struct Case {
        const char* name;
        std::vector<const char*> subjects;
        const char* reply1;
        const char* post1;
        // Passing a post list is not enough for it to be used: with 0 here, "Song - remix" keeps
        // its full name even though " - remix" is in the list.
        int usePost1;
        const char* reply2;
        const char* post2;
        int usePost2;
        std::vector<std::string> before;  // thread name:count, in list order
        std::vector<std::string> after;
    };
    // The rebuild goes from the last thread to the first, which is why even unchanged lists turn
    // A, B, C into C, B, A. With the post list switched on, "Tune" is made first, then "Song", and
    // "Song - remix", now cut to "Song", joins it: "Tune:1", "Song:2".
    const std::vector<Case> cases = {
        {"a reply prefix added",
         {"Topic", "Re: Topic", "Other", "Re: Other", "Re: Topic"},
         "",
         "",
         0,
         "re:",
         "",
         0,
         {"Topic:1", "Re: Topic:2", "Other:1", "Re: Other:1"},
         // From the last thread back: "Re: Other" joins "Other" (not yet taken), which then
         // makes the new "Other"; the two "Re: Topic" join "Topic" likewise.
         {"Other:2", "Topic:3"}},
        {"the post list switched on",
         {"Song - remix", "Song", "Tune"},
         "",
         " - remix",
         0,
         "",
         " - remix",
         1,
         {"Song - remix:1", "Song:1", "Tune:1"},
         {"Tune:1", "Song:2"}},
        {"the post list switched off again",
         {"Song - remix", "Song"},
         "",
         " - remix",
         1,
         "",
         " - remix",
         0,
         {"Song:2"},
         {"Song - remix:1", "Song:1"}},
        {"nothing changed keeps every thread",
         {"A", "B", "A", "C"},
         "",
         "",
         0,
         "",
         "",
         0,
         {"A:2", "B:1", "C:1"},
         {"C:1", "B:1", "A:2"}},
    };
    // Gives name and count in list order, so a comparison also fails when the right threads stand
    // in the wrong order.
    auto shape = [](KThreadList& list) {
        std::vector<std::string> out;
        for (std::int64_t i = 0; i < list.Count(); ++i)
            out.push_back(std::string(list.GetAt(i)->GetName()) + ":" +
                          std::to_string(list.GetAt(i)->ArticleCount()));
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply1 = List(c.reply1), post1 = List(c.post1);
        auto reply2 = List(c.reply2), post2 = List(c.post2);
        // The subjects of a case are a vector, which cannot become an initializer_list; the empty
        // call only yields a vector of the right type to fill below.
        auto arts = Articles(std::initializer_list<const char*>{});
        std::int64_t n = 1;
        for (const char* s : c.subjects) arts.push_back(MakeArticle(n++, {{"Subject", s}}));
        KThreadList list("g", 0);
        for (auto& a : arts)
            list.AddArticle(a.get(), reply1.get(), post1.get(), nullptr, nullptr, 0, c.usePost1);
        EXPECT_EQ(shape(list), c.before);
        EXPECT_EQ(list.ReThread(reply2.get(), post2.get(), nullptr, nullptr, 0, c.usePost2), 0);
        EXPECT_EQ(shape(list), c.after);
        // No article may be lost or counted twice while threads are taken apart and joined.
        EXPECT_EQ(list.TotalArticles(), static_cast<std::int64_t>(c.subjects.size()));
        // The index agrees with the list: every thread is found by its name, and a new article
        // joins the thread of its key.
        for (std::int64_t i = 0; i < list.Count(); ++i)
            EXPECT_EQ(list.FindByName(list.GetAt(i)->GetName()), list.GetAt(i));
        // Repeats a subject already threaded, so under the second lists it must join an existing
        // thread. In the first case "Re: Topic" goes to "Topic", raising it from 3 to 4 articles
        // with the thread count unchanged.
        auto extra = MakeArticle(99, {{"Subject", c.subjects.back()}});
        KNewsThread* joined = list.AddArticle(extra.get(), reply2.get(), post2.get(), nullptr,
                                              nullptr, 0, c.usePost2);
        EXPECT_EQ(list.Count(), static_cast<std::int64_t>(c.after.size()));
        EXPECT_GE(joined->ArticleCount(), 2);
    }
}

TEST(Threads, ReThreadKeepsDuplicateNamesInOrder) {
    // Threads of the same name (moved in from another list) answer lookups in list order, also
    // while the rebuild takes them one by one.
    KThreadList list("g", 0);
    auto arts = Articles({"X", "X", "Y"});
    // The threads are built by hand because AddArticle would put both "X" articles into one
    // thread, whereas AddThread lists a thread as it is, even when its name is taken.
    auto* first = new KNewsThread("X");
    auto* second = new KNewsThread("X");
    auto* third = new KNewsThread("Y");
    first->AddArticle(arts[0].get());
    second->AddArticle(arts[1].get());
    third->AddArticle(arts[2].get());
    list.AddThread(first);
    list.AddThread(second);
    list.AddThread(third);
    EXPECT_EQ(list.FindByName("x"), first);
    // Without any pattern lists the plain subjects are the keys.
    EXPECT_EQ(list.ReThread(nullptr, nullptr, nullptr, nullptr), 0);
    // "Y" is rebuilt first, then the second "X" joins the first one not yet taken, which is
    // rebuilt last: one thread "X" of two articles.
    ASSERT_EQ(list.Count(), 2);
    EXPECT_STREQ(list.GetAt(0)->GetName(), "Y");
    EXPECT_STREQ(list.GetAt(1)->GetName(), "X");
    EXPECT_EQ(list.GetAt(1)->ArticleCount(), 2);
    EXPECT_EQ(list.FindByName("X"), list.GetAt(1));
}

TEST(Threads, NamesAreFoundInAnyCaseAndOnlyThen) {
    // Names across the eight-byte steps of the index's hash, with the bytes next to the capitals
    // ('@', '[', '`', '{') and bytes above ASCII, which no case mapping touches.
    struct Case {
        std::string name;
        std::vector<std::string> same;   // found as the thread
        // The bytes '@' and '`', '[' and '{', and \x84 and \xa4 are 0x20 apart, just like 'A' and
        // 'a'. A case folding that flips that bit without checking for a letter would wrongly
        // match these. The name with a trailing zero byte must fail on its length of 9 against 8.
        std::vector<std::string> other;  // found as nothing
    } cases[] = {
        {"", {""}, {" "}},
        {"a", {"A"}, {"b", "a "}},
        {"Some.Post", {"some.post", "SOME.POST", "sOmE.pOsT"}, {"Some.Pos", "Some.Post."}},
        {"ABCDEFGH", {"abcdefgh", "AbCdEfGh"}, {"abcdefgi", std::string("abcdefgh\0", 9)}},
        {"Big.Post.Name.0123 [01/20]", {"big.post.name.0123 [01/20]", "BIG.POST.NAME.0123 [01/20]"},
         {"big.post.name.0123 {01/20]", "big.post.name.0123 [01/20}"}},
        {"@[`{ AZaz", {"@[`{ azAZ", "@[`{ aZAz"}, {"`[`{ azaz", "@{`{ azaz", "@[@{ azaz"}},
        {"\xc3\x84rger \xc3\xa4", {"\xc3\x84RGER \xc3\xa4", "\xc3\x84rGeR \xc3\xa4"},
         {"\xc3\xa4rger \xc3\xa4", "\xe3\x84rger \xc3\xa4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KThreadList list("g", 0);
        // Stands first in the list, so a lookup that simply answered with the first thread would
        // not pass.
        auto* filler = new KNewsThread("something else entirely");
        auto* t = new KNewsThread(c.name.c_str());
        list.AddThread(filler);
        list.AddThread(t);
        for (const std::string& n : c.same) EXPECT_EQ(list.FindByName(n), t) << n;
        for (const std::string& n : c.other) EXPECT_EQ(list.FindByName(n), nullptr) << n;
    }
    // Many names: each found in other cases, none mistaken for another.
    KThreadList many("g", 0);
    std::vector<KNewsThread*> threads;
    for (int i = 0; i < 3000; ++i) {
        threads.push_back(new KNewsThread(("Post.Name." + std::to_string(i) + " yEnc").c_str()));
        many.AddThread(threads.back());
    }
    // Runs only after all 3000 are added, so each lookup goes through the full index, including
    // names entered before it grew to that size.
    for (int i = 0; i < 3000; ++i) {
        EXPECT_EQ(many.FindByName("POST.NAME." + std::to_string(i) + " YENC"), threads[i]) << i;
        // The trailing space makes a near miss of an existing name, which must find nothing.
        EXPECT_EQ(many.FindByName("post.name." + std::to_string(i) + " yenc "), nullptr) << i;
    }
}

// The first article is "[new] Song", yet the thread is named "Song": the prefix is stripped even
// when no such thread exists yet. "[old] [new] Song" shows that several prefixes in a row are
// taken off.
TEST(Threads, PrefixListFindsStrippedThreads) {
    auto prefixes = List("\\[[a-z]+\\] *");
    KThreadList list("g", 0);
    auto arts = Articles({"[new] Song", "Song", "[old] [new] Song", "Tune"});
    for (auto& a : arts) list.AddArticle(a.get(), nullptr, nullptr, nullptr, prefixes.get());
    ASSERT_EQ(list.Count(), 2);
    EXPECT_STREQ(list.GetAt(0)->GetName(), "Song");
    EXPECT_EQ(list.GetAt(0)->ArticleCount(), 3);
}

TEST(Threads, SelectThreadsTakesAllButIncompletePosts) {
    Lists l;
    // A single thread holding the articles of three different posts; SelectThreads has to sort
    // them into threads by subject before it can judge each.
    KNewsThread source("src");
    auto arts = Articles({"P (1/3)", "P (3/3)", "Q (1/2)", "Q (2/2)", "Re: R (1/4)"});
    for (auto& a : arts) source.AddArticle(a.get());
    auto removed = KThreadList::SelectThreads(&source, 0, l.reply.get(), l.parts.get(), nullptr);
    ASSERT_NE(removed, nullptr);
    // P is an incomplete post with non-replies (status 2) and stays; Q (3) and R (1) go.
    EXPECT_EQ(removed->TotalArticles(), 3);
    // With 4 the incomplete P is taken too. That all five articles are found again also shows that
    // the first call left the source as it was.
    auto all = KThreadList::SelectThreads(&source, 4, l.reply.get(), l.parts.get(), nullptr);
    EXPECT_EQ(all->TotalArticles(), 5);
}

// The source is installed as a plain function, which cannot capture the test's local list, so the
// list reaches it through this pointer.
KNewsSearchList* gSessionSearches = nullptr;
KTmplList<KNewsSearch>* SessionSearches() {
    return gSessionSearches;
}

TEST(Threads, ArticleMatchPattern) {
    // Searches of the controller's loaded session, for articles that come without a search.
    KNewsSearchList session("session");
    // The group entry is matched within the group name, so "pictures" covers "alt.pictures" but
    // not "alt.music", while the "." of the second search fits either.
    auto pics = std::make_unique<KNewsSearch>("Pics", 1, "", "", "X-Qlm");
    pics->AddGroups("pictures");
    pics->AddPattern(std::make_unique<KNewsSearchPattern>("jpg", "Subject", "Jpg", "", 1, 1));
    auto any = std::make_unique<KNewsSearch>("Any", 1, "", "", "X-Qlm");
    any->AddGroups(".");
    any->AddPattern(std::make_unique<KNewsSearchPattern>("jpg", "Subject", "AnyJpg", "", 1, 1));
    // Order decides here: both searches match "a.jpg" in "alt.pictures", and the one added first
    // gives the answer, "Jpg".
    session.Add(std::move(pics));
    session.Add(std::move(any));
    // Points at a local object, so both the pointer and the source have to be reset before the
    // test ends.
    gSessionSearches = &session;
    SetSessionSearchesSource(&SessionSearches);

    struct Case {
        const char* name;
        const char* subject;
        const char* group;
        bool publicGroup;      // the overview gives a private header; a file may give a public one
        const char* recorded;  // an "X-Qlm-MatchPattern" already there, or null
        const char* patternName;
        const char* expression;
        // When false, the search is still built but neither matched nor passed on, which leaves
        // the session's searches to decide.
        bool withSearch;
        const char* want;
    };
    // A recorded value beats the search, and a given search beats the session. A search passed in
    // adds its own name, "Rar\Pics", while a session search gives the pattern name alone, "Jpg".
    const Case cases[] = {
        {"recorded value wins", "file.rar", "", false, "Old\\Pics", "Rar", "rar", true,
         "Old\\Pics"},
        {"matched pattern and search", "file.rar", "", false, nullptr, "Rar", "rar", true,
         "Rar\\Pics"},
        {"unnamed pattern: its expression", "file.rar", "", false, nullptr, "", "rar", true,
         "rar\\Pics"},
        {"search without a matched positive", "file.zip", "", false, nullptr, "Rar", "rar", true,
         "Pics"},
        {"session search of the article's group", "a.jpg", "alt.pictures", false, nullptr, "", "",
         false, "Jpg"},
        {"the first that matches among those of the group", "a.jpg", "alt.music", false, nullptr,
         "", "", false, "AnyJpg"},
        {"public group header", "a.jpg", "alt.pictures", true, nullptr, "", "", false, "Jpg"},
        {"nothing applies", "a.txt", "alt.pictures", false, nullptr, "", "", false, "None"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = MakeArticle(1, {{"Subject", c.subject}});
        if (*c.group) a->AddHeader("X-Group", c.group, 1, c.publicGroup ? 0 : 1);
        if (c.recorded) a->AddHeader("X-Qlm-MatchPattern", c.recorded, 1, 1);
        KNewsSearch s("Pics", 1, "", "", "X-Qlm");
        s.AddPattern(
            std::make_unique<KNewsSearchPattern>(c.expression, "Subject", c.patternName, "", 1, 1));
        // Has to come before ArticleMatchPattern, which relies on the pattern this match leaves
        // noted in the search. "file.zip" does not match "rar", so only the search name "Pics" is
        // left to report.
        if (c.withSearch) s.Match(a.get(), 0);
        EXPECT_STREQ(ArticleMatchPattern(a.get(), c.withSearch ? &s : nullptr), c.want);
        // The answer is also written to the article, where a later call finds it as the recorded
        // value. "None" is not written, so the article stays open to a later match.
        if (std::string(c.want) != "None") {
            EXPECT_STREQ(a->HeaderValue("X-Qlm-MatchPattern", 1, 1), c.want);
        } else {
            EXPECT_FALSE(a->HasHeader("X-Qlm-MatchPattern", 1));
        }
    }
    // Removes the source before the session list goes out of scope; otherwise later lookups would
    // follow a dangling pointer.
    SetSessionSearchesSource(nullptr);
    gSessionSearches = nullptr;
}

}  // namespace
