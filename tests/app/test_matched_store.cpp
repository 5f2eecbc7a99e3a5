// The matched-articles store read back: a store written, loaded and saved again is the same
// bytes, and the loaded list has the same threads with the same articles.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AppTestUtil.h"
#include "tests/foundation/TraceCapture.h"
#include "app/KQuelmApp.h"
#include "nntp/KNntpArticle.h"
#include "search/KNewsSearch.h"
#include "search/KNewsThread.h"

using apptest::TempDir;

namespace {

constexpr const char* kHeader =
    "Message-ID,Date,From,Subject,Lines,XRef,Number,X-Group,X-Qlm-Profile,X-RCFileName,"
    "X-Qlm-MatchTime,X-Qlm-MatchPattern,X-XNewsFolder\r\n";

struct Post {
    std::int64_t number;
    std::string subject;
    std::string id;
    // Further headers: name, value, private.
    std::vector<std::pair<std::string, std::string>> extra = {};
    std::vector<std::pair<std::string, std::string>> extraPrivate = {};
};

std::string Ini(const TempDir& dir) {
    return "[Config]\r\nMatchedArticles=" + dir.File("matched.txt") +
           "\r\nReList=re:\r\nUUList=\\([0-9]+/[0-9]+\\)\r\n";
}

std::unique_ptr<KNntpArticle> Make(const Post& p) {
    auto a = std::make_unique<KNntpArticle>(p.number);
    a->AddHeader("Subject", p.subject);
    a->AddHeader("Message-ID", p.id);
    a->AddHeader("From", "someone@example.org");
    a->AddHeader("Date", "1 Dec 2020 10:00:00");
    a->AddHeader("Lines", "10");
    a->AddHeader("X-Group", "alt.test", 1, 1);
    for (const auto& [n, v] : p.extra) a->AddHeader(n, v, 1, 0);
    for (const auto& [n, v] : p.extraPrivate) a->AddHeader(n, v, 1, 1);
    return a;
}

// Each thread's name and its articles' Message-IDs, in list order.
using Shape = std::vector<std::pair<std::string, std::vector<std::string>>>;
Shape ShapeOf(KThreadList* list) {
    Shape shape;
    for (std::int64_t i = 0; i < list->Count(); ++i) {
        KNewsThread* t = list->GetAt(i);
        std::vector<std::string> ids;
        for (std::int64_t k = 0; k < t->ArticleCount(); ++k)
            ids.push_back(t->GetArticle(k)->HeaderValue("Message-ID", 1));
        shape.emplace_back(t->GetName(), std::move(ids));
    }
    return shape;
}

std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Every article's Message-ID, sorted.
std::vector<std::string> Ids(const Shape& shape) {
    std::vector<std::string> ids;
    for (const auto& t : shape) ids.insert(ids.end(), t.second.begin(), t.second.end());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Loads the store at `from` into a new controller and saves it to `to`; its threads.
Shape LoadAndSave(const TempDir& dir, const std::string& from, const std::string& to) {
    KQuelmApp app(nullptr);
    app.SetSettingsPath(dir.File("quelmar.ini"));
    app.LoadMatches(from.c_str());
    EXPECT_EQ(app.SaveMatches(to.c_str(), nullptr), 0);
    return ShapeOf(app.Matched());
}

std::vector<Post> ManyParts(int parts) {
    std::vector<Post> posts;
    for (int k = 1; k <= parts; ++k) {
        posts.push_back({1000 + k,
                         "Big.Post.rar yEnc (" + std::to_string(k) + "/" + std::to_string(parts) +
                             ")",
                         "<part" + std::to_string(k) + "@x>"});
        if (k % 50 == 0)
            posts.push_back({5000 + k, "between the parts " + std::to_string(k),
                             "<other" + std::to_string(k) + "@x>"});
    }
    return posts;
}

TEST(MatchedStore, WrittenLoadedAndSavedAgainIsTheSameBytes) {
    struct Case {
        const char* name;
        std::vector<Post> posts;
    } cases[] = {
        {"text posts and a reply",
         {{1, "Holiday pictures", "<1@x>"},
          {2, "Re: Holiday pictures", "<2@x>"},
          {3, "Other post", "<3@x>"}}},
        {"empty fields",
         {{4, "", "<4@x>", {{"From", ""}, {"Date", ""}, {"Lines", ""}}},
          {5, "no lines", "<5@x>", {{"Lines", ""}}, {{"X-Group", ""}}}}},
        {"tabs and line ends inside values",
         {{6, "tab\tinside\tsubject", "<6@x>", {{"From", "two\r\nlines"}}},
          {7, "\tleading tab", "<7@x>", {{"Date", "cr\ronly"}}}}},
        {"very long subjects",
         {{8, std::string(100000, 's') + " (1/2)", "<8@x>"},
          {9, std::string(100000, 's') + " (2/2)", "<9@x>"},
          {10, std::string(700000, 'l'), "<10@x>"}}},
        {"cross-posts and one-group Xref",
         {{11, "crossed", "<11@x>", {{"Xref", "news.example alt.test:11 alt.other:7"}}},
          {12, "one group", "<12@x>", {{"Xref", "news.example alt.test:12"}}},
          {13, "three groups", "<13@x>", {{"Xref", "news.example a:1 b:2 c:3"}}}}},
        {"bookkeeping fields",
         {{14,
           "kept in a folder",
           "<14@x>",
           {{"X-XNewsFolder", "Queue"}},
           {{"X-Qlm-Profile", "a"},
            {"X-Qlm-MatchTime", "01:02:03"},
            {"X-Qlm-MatchPattern", "P1\\SOne"},
            {"X-RCFileName", "/nonexistent/a.rc"}}},
          {15, "same id twice in its thread", "<15@x>"},
          {16, "same id twice in its thread", "<15@x>"}}},
        {"many articles per thread", ManyParts(400)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.Write("quelmar.ini", Ini(dir));
        const std::string first = dir.File("first.txt"), second = dir.File("second.txt"),
                          third = dir.File("third.txt");
        Shape written;
        {
            KQuelmApp app(nullptr);
            app.SetSettingsPath(dir.File("quelmar.ini"));
            std::vector<std::unique_ptr<KNntpArticle>> articles;
            for (const Post& p : c.posts) articles.push_back(Make(p));
            for (auto& a : articles) app.AddMatch(a.get(), nullptr);
            ASSERT_EQ(app.SaveMatches(first.c_str(), nullptr), 0);
            written = ShapeOf(app.Matched());
        }
        // The controller that matched had no settings open, so no part or reply lists: the
        // loader threads with the settings' lists, which may join and reorder records.
        const std::string bytes = dir.Read("first.txt");
        ASSERT_EQ(bytes.rfind(kHeader, 0), 0u);
        ASSERT_GT(bytes.size(), std::string(kHeader).size());
        Shape loaded = LoadAndSave(dir, first, second);
        const std::string again = dir.Read("second.txt");
        EXPECT_EQ(SortedLines(again), SortedLines(bytes));
        EXPECT_EQ(Ids(loaded), Ids(written));
        // Loaded with the same lists it was written with: the same threads, the same bytes.
        EXPECT_EQ(LoadAndSave(dir, second, third), loaded);
        EXPECT_EQ(dir.Read("third.txt"), again);
    }
}

// A store whose header line orders, spells or repeats the columns otherwise loads the same
// articles as the store written with the usual columns.
TEST(MatchedStore, OtherColumnOrdersLoadTheSameArticles) {
    const std::string canonical =
        std::string(kHeader) +
        "<a@x>\tdate a\tfrom a\tFirst post (1/2)\t10\t\t21\talt.test\ta\t\t01:00:00\tP1\tQueue\r\n"
        "<b@x>\tdate b\tfrom b\tFirst post (2/2)\t11\tsrv g:1 h:2\t22\talt.test\t\t\t01:30:00\t\tQueue\r\n"
        "<c@x>\t\t\tSecond\t\t\t23\talt.test\t\t\t02:00:00\tP2\tQueue\r\n";
    struct Case {
        const char* name;
        std::string store;
    } cases[] = {
        {"as written", canonical},
        {"columns reversed",
         "X-XNewsFolder,X-Qlm-MatchPattern,X-Qlm-MatchTime,X-RCFileName,X-Qlm-Profile,X-Group,"
         "Number,XRef,Lines,Subject,From,Date,Message-ID\r\n"
         "Queue\tP1\t01:00:00\t\ta\talt.test\t21\t\t10\tFirst post (1/2)\tfrom a\tdate a\t<a@x>\r\n"
         "Queue\t\t01:30:00\t\t\talt.test\t22\tsrv g:1 h:2\t11\tFirst post (2/2)\tfrom b\tdate b\t<b@x>\r\n"
         "Queue\tP2\t02:00:00\t\t\talt.test\t23\t\t\tSecond\t\t\t<c@x>\r\n"},
        {"names spelt in other cases, LF line ends",
         "message-id,date,from,subject,lines,xref,Number,x-group,x-qlm-profile,x-rcfilename,"
         "x-qlm-matchtime,x-qlm-matchpattern,x-xnewsfolder\n"
         "<a@x>\tdate a\tfrom a\tFirst post (1/2)\t10\t\t21\talt.test\ta\t\t01:00:00\tP1\tQueue\n"
         "<b@x>\tdate b\tfrom b\tFirst post (2/2)\t11\tsrv g:1 h:2\t22\talt.test\t\t\t01:30:00\t\tQueue\n"
         "<c@x>\t\t\tSecond\t\t\t23\talt.test\t\t\t02:00:00\tP2\tQueue"},
        {"a repeated column: the later value holds",
         "Subject,Message-ID,Date,From,Subject,Lines,XRef,Number,X-Group,X-Qlm-Profile,"
         "X-RCFileName,X-Qlm-MatchTime,X-Qlm-MatchPattern,X-XNewsFolder\r\n"
         "old\t<a@x>\tdate a\tfrom a\tFirst post (1/2)\t10\t\t21\talt.test\ta\t\t01:00:00\tP1\t"
         "Queue\r\n"
         "old\t<b@x>\tdate b\tfrom b\tFirst post (2/2)\t11\tsrv g:1 h:2\t22\talt.test\t\t\t01:30:00\t\t"
         "Queue\r\n"
         "\t<c@x>\t\t\tSecond\t\t\t23\talt.test\t\t\t02:00:00\tP2\tQueue\r\n"},
        {"names with a colon",
         "Message-ID:,Date:,From:,Subject:,Lines:,XRef:,Number,X-Group:,X-Qlm-Profile:,"
         "X-RCFileName:,X-Qlm-MatchTime:,X-Qlm-MatchPattern:,X-XNewsFolder:\r\n"
         "<a@x>\tdate a\tfrom a\tFirst post (1/2)\t10\t\t21\talt.test\ta\t\t01:00:00\tP1\tQueue\r\n"
         "<b@x>\tdate b\tfrom b\tFirst post (2/2)\t11\tsrv g:1 h:2\t22\talt.test\t\t\t01:30:00\t\tQueue\r\n"
         "<c@x>\t\t\tSecond\t\t\t23\talt.test\t\t\t02:00:00\tP2\tQueue\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.Write("quelmar.ini", Ini(dir));
        dir.Write("in.txt", c.store);
        Shape shape = LoadAndSave(dir, dir.File("in.txt"), dir.File("out.txt"));
        ASSERT_EQ(shape.size(), 2u);
        EXPECT_EQ(shape[0].second, (std::vector<std::string>{"<a@x>", "<b@x>"}));
        EXPECT_EQ(dir.Read("out.txt"), canonical);
    }
}

// The inode of the file at path (0 when there is none): a save replaces the file by a new one.
ino_t InodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A save of a store the controller wrote already writes it again exactly when something the
// store holds (or the file itself) changed since; either way the file holds what a save to a
// new file holds.
TEST(MatchedStore, SavedAgainOnlyWhenSomethingChanged) {
    using Change = std::function<void(KQuelmApp&, const TempDir&)>;
    auto first = [](KQuelmApp& app) { return app.Matched()->GetAt(0)->GetArticle(0); };
    struct Case {
        const char* name;
        Change change;
        bool rewritten;
        const char* holds;  // a text the store must hold afterwards ("" for none)
        const char* lacks;  // a text it must no longer hold
    } cases[] = {
        {"nothing changed", [](KQuelmApp&, const TempDir&) {}, false, "<2@x>", ""},
        {"a value set in place",
         [&](KQuelmApp& app, const TempDir&) {
             KNntpHeaderList* h = first(app)->Headers();
             h->SetValueAt(h->FindIndexByName("Subject"), "Holiday photos");
         },
         true, "\tHoliday photos\t", "\tHoliday pictures\t"},
        {"the threads reordered through the list's own list",
         [](KQuelmApp& app, const TempDir&) {
             KNewsThreadList* list = app.Matched()->Threads();
             KNewsThread* t = list->GetAt(0);
             list->RemoveAt(0);
             list->Add(t);
         },
         true, "<1@x>", ""},
        {"a thread's article taken out through the thread's list",
         [](KQuelmApp& app, const TempDir&) {
             KTmplList<KNntpArticle>* list = app.Matched()->GetAt(0)->Articles();
             KNntpArticle* a = list->GetAt(0);
             list->RemoveAt(0);
             delete a;  // the matched list owned it
         },
         true, "<3@x>", "<1@x>"},
        {"a thread hidden",
         [](KQuelmApp& app, const TempDir&) {
             KNewsThread* t = app.Matched()->GetAt(0);
             app.Matched()->RemoveThread(t);
             app.Hidden()->AddThread(t);
         },
         true, "<3@x>", "<1@x>"},
        {"a public header's value replaced",
         [&](KQuelmApp& app, const TempDir&) {
             first(app)->AddHeader("X-XNewsFolder", "Other", 1, 0);
         },
         true, "\tOther\r\n", "\tQueue\r\n"},
        {"the same value set again",
         [&](KQuelmApp& app, const TempDir&) {
             first(app)->AddHeader("X-XNewsFolder", "Queue", 1, 0);
         },
         true, "\tQueue\r\n", ""},
        {"a private header added",
         [&](KQuelmApp& app, const TempDir&) {
             first(app)->AddHeader("X-Qlm-Profile", "night", 1, 1);
         },
         true, "\tnight\t", ""},
        {"a header removed",
         [&](KQuelmApp& app, const TempDir&) {
             KNntpHeaderList* h = first(app)->Headers();
             h->RemoveAt(h->FindIndexByName("X-XNewsFolder"));
         },
         true, "<2@x>", "\tQueue\r\n"},
        {"a new match",
         [](KQuelmApp& app, const TempDir&) {
             auto a = Make({9, "A later post", "<9@x>"});
             app.AddMatch(a.get(), nullptr);
         },
         true, "<9@x>", ""},
        {"an article taken out of its thread",
         [](KQuelmApp& app, const TempDir&) {
             KNewsThread* t = app.Matched()->GetAt(app.Matched()->Count() - 1);
             t->RemoveArticle(t->GetArticle(0), app.Matched()->OwnsArticles(), 1);
         },
         true, "<1@x>", "<3@x>"},
        {"a hidden thread shown again",
         [](KQuelmApp& app, const TempDir&) {
             app.MoveThreads(nullptr, app.Matched(), app.Hidden(), 0);
         },
         true, "<5@x>", ""},
        {"the file removed",
         [](KQuelmApp&, const TempDir& dir) { std::remove(dir.File("matched.txt").c_str()); },
         true, "<2@x>", ""},
        {"the file rewritten in place with other bytes of the same length",
         [](KQuelmApp&, const TempDir& dir) {
             std::string bytes = dir.Read("matched.txt");
             bytes[bytes.size() - 3] = 'Z';
             std::ofstream(dir.File("matched.txt"), std::ios::binary | std::ios::in) << bytes;
         },
         true, "<2@x>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.Write("quelmar.ini", Ini(dir));
        const std::string store = dir.File("matched.txt");
        KQuelmApp app(nullptr);
        app.SetSettingsPath(dir.File("quelmar.ini"));
        std::vector<Post> posts = {{1, "Holiday pictures", "<1@x>", {{"X-XNewsFolder", "Queue"}}},
                                   {2, "Re: Holiday pictures", "<2@x>"},
                                   {3, "Other post", "<3@x>", {{"X-XNewsFolder", "Kept"}}},
                                   {5, "Hidden post", "<5@x>"}};
        for (const Post& p : posts) {
            auto a = Make(p);
            app.AddMatch(a.get(), nullptr);
        }
        // The last post's thread is hidden: not in the store until it is shown again.
        KNewsThread* hidden = app.Matched()->GetAt(app.Matched()->Count() - 1);
        ASSERT_EQ(app.Matched()->RemoveThread(hidden), 0);
        app.Hidden()->AddThread(hidden);
        ASSERT_EQ(app.SaveMatches(store.c_str(), nullptr), 0);
        ASSERT_EQ(dir.Read("matched.txt").find("<5@x>"), std::string::npos);
        // Saved twice with nothing between: the second is the first's file.
        const ino_t saved = InodeOf(store);
        ASSERT_NE(saved, 0u);
        ASSERT_EQ(app.SaveMatches(store.c_str(), nullptr), 0);
        ASSERT_EQ(InodeOf(store), saved);
        // Known unchanged without a walk; any change of the list makes that unknown.
        EXPECT_TRUE(app.UnchangedSinceWritten());
        const std::string before = dir.Read("matched.txt");
        c.change(app, dir);
        const bool fileChange = std::string(c.name).rfind("the file", 0) == 0;
        EXPECT_EQ(app.UnchangedSinceWritten(), !c.rewritten || fileChange);
        const ino_t changed = InodeOf(store);
        ASSERT_EQ(app.SaveMatches(store.c_str(), nullptr), 0);
        EXPECT_EQ(InodeOf(store) != changed, c.rewritten);
        const std::string after = dir.Read("matched.txt");
        if (!c.rewritten) {
            EXPECT_EQ(after, before);
        }
        if (*c.holds) {
            EXPECT_NE(after.find(c.holds), std::string::npos) << after;
        }
        if (*c.lacks) {
            EXPECT_EQ(after.find(c.lacks), std::string::npos) << after;
        }
        // What a save to a new file writes: the store holds the same.
        ASSERT_EQ(app.SaveMatches(dir.File("fresh.txt").c_str(), nullptr), 0);
        EXPECT_EQ(after, dir.Read("fresh.txt"));
    }
}

// Every article of the matched list, in all its threads.
std::int64_t ArticlesIn(KThreadList* list) {
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < list->Count(); ++i) n += list->GetAt(i)->ArticleCount();
    return n;
}

// An article matched again is in its thread once, however long the thread and however the
// first copy got there (a run, a thread hidden and shown again).
TEST(MatchedStore, AnArticleMatchedAgainIsInItsThreadOnce) {
    constexpr int kParts = 2000;
    struct Case {
        const char* name;
        Post again;
        bool hideFirst;  // the post's thread hidden and shown again before
        std::int64_t added;
    } cases[] = {
        {"a part of a long post", {7, "Big.Post.rar yEnc", "<part7@x>"}, false, 0},
        {"its last part", {kParts, "Big.Post.rar yEnc", "<part2000@x>"}, false, 0},
        {"a new part", {kParts + 1, "Big.Post.rar yEnc", "<part2001@x>"}, false, 1},
        {"the same id in another thread", {9, "Other post", "<part9@x>"}, false, 1},
        {"after its thread was hidden and shown", {8, "Big.Post.rar yEnc", "<part8@x>"},
         true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.Write("quelmar.ini", Ini(dir));
        auto app = std::make_unique<KQuelmApp>(nullptr);
        app->SetSettingsPath(dir.File("quelmar.ini"));
        for (int k = 1; k <= kParts; ++k) {
            // One subject: without part lists the parts are one thread by it.
            auto a = Make({1000 + k, "Big.Post.rar yEnc", "<part" + std::to_string(k) + "@x>"});
            app->AddMatch(a.get(), nullptr);
        }
        ASSERT_EQ(ArticlesIn(app->Matched()), kParts);
        ASSERT_EQ(app->Matched()->Count(), 1);
        if (c.hideFirst) {
            KNewsThread* t = app->Matched()->GetAt(0);
            ASSERT_EQ(app->Matched()->RemoveThread(t), 0);
            app->Hidden()->AddThread(t);
            app->MoveThreads(nullptr, app->Matched(), app->Hidden(), 0);
            ASSERT_EQ(ArticlesIn(app->Matched()), kParts);
        }
        const std::int64_t threads = app->Matched()->Count();
        auto a = Make(c.again);
        app->AddMatch(a.get(), nullptr);
        EXPECT_EQ(ArticlesIn(app->Matched()), kParts + c.added);
        EXPECT_GE(app->Matched()->Count(), threads);
    }
}

// Closing saves the store, hidden threads included, in both modes; only a controller told that
// the process ends with it leaves its lists' articles unfreed, through its destruction too.
TEST(MatchedStore, ClosingSavesTheStoreAndFreesTheListsUnlessTheProcessEnds) {
    struct Case {
        const char* name;
        bool leaveToExit;
        int posts;
    } cases[] = {
        {"freed at close", false, 6},
        {"left to the exit", true, 6},
        {"left to the exit, nothing matched", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.Write("quelmar.ini", Ini(dir));
        auto app = std::make_unique<KQuelmApp>(nullptr);
        app->SetSettingsPath(dir.File("quelmar.ini"));
        app->leaveListsToExit = c.leaveToExit;
        for (int k = 1; k <= c.posts; ++k) {
            auto a = Make({k, "Post number " + std::to_string(k % 3), "<" + std::to_string(k) + "@x>"});
            app->AddMatch(a.get(), nullptr);
        }
        const std::int64_t threads = app->Matched()->Count();
        if (threads > 1) {  // one thread hidden: it is saved at close all the same
            KNewsThread* t = app->Matched()->GetAt(threads - 1);
            ASSERT_EQ(app->Matched()->RemoveThread(t), 0);
            app->Hidden()->AddThread(t);
        }
        KThreadList* matched = app->Matched();
        KThreadList* hidden = app->Hidden();
        KThreadList* reading = app->Reading();
        app->OnClose();
        const std::string store = dir.Read("matched.txt");
        for (int k = 1; k <= c.posts; ++k)
            EXPECT_NE(store.find("<" + std::to_string(k) + "@x>"), std::string::npos) << k;
        EXPECT_EQ(ArticlesIn(matched), c.leaveToExit ? c.posts : 0);
        EXPECT_EQ(matched->Count(), c.leaveToExit ? threads : 0);
        EXPECT_EQ(hidden->Count(), 0);
        app.reset();
        if (c.leaveToExit) {
            // Still whole after the controller is gone; freed here, where the process would end.
            EXPECT_EQ(ArticlesIn(matched), c.posts);
            delete hidden;
            delete reading;
            delete matched;
        }
    }
}

// Every record holds each field as the article's value with its tabs, CRs and LFs made blanks
// (anything else of it as it is), whatever the value's length and wherever such a byte sits:
// the store is written several records at a time, so many records go into one save.
TEST(MatchedStore, EachFieldIsTheValueWithItsBreaksMadeBlanks) {
    struct Case {
        std::string subject;
        std::string from;
    };
    std::vector<Case> cases;
    const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t length = 1; length <= 26; ++length)
        for (char brk : {'\t', '\r', '\n'})
            for (std::size_t at = 0; at < length; ++at) {
                std::string v = text.substr(0, length);
                v[at] = brk;
                // The From holds the break twice, the second one eight bytes on when it fits.
                std::string from = "x" + v + "y";
                if (at + 9 < from.size()) from[at + 9] = brk == '\t' ? '\n' : '\t';
                cases.push_back({v, from});
            }
    // Bytes next to the breaks (a blank, other control bytes, bytes above ASCII) stay.
    cases.push_back({std::string("\x08\x0b\x0c\x0e\x1f\x89\x8a\x8d\xff end"), "plain"});
    cases.push_back({std::string("tail\t"), std::string(17, '\n')});

    TempDir dir;
    dir.Write("quelmar.ini", Ini(dir));
    KQuelmApp app(nullptr);
    app.SetSettingsPath(dir.File("quelmar.ini"));
    std::vector<std::unique_ptr<KNntpArticle>> articles;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = "<" + std::to_string(i) + "@x>";
        articles.push_back(
            Make({static_cast<std::int64_t>(i + 1), cases[i].subject, id, {{"From", cases[i].from}}}));
        app.AddMatch(articles.back().get(), nullptr);
    }
    ASSERT_EQ(app.SaveMatches(dir.File("m.txt").c_str(), nullptr), 0);
    const std::string bytes = dir.Read("m.txt");
    ASSERT_EQ(bytes.rfind(kHeader, 0), 0u);

    auto blanks = [](std::string v) {
        for (char& c : v)
            if (c == '\t' || c == '\r' || c == '\n') c = ' ';
        return v;
    };
    // Records by Message-ID: their Subject and From fields.
    std::map<std::string, std::pair<std::string, std::string>> records;
    std::size_t at = std::string(kHeader).size();
    while (at < bytes.size()) {
        std::size_t end = bytes.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        std::vector<std::string> fields;
        std::size_t from = at;
        for (std::size_t tab; (tab = bytes.find('\t', from)) < end; from = tab + 1)
            fields.push_back(bytes.substr(from, tab - from));
        fields.push_back(bytes.substr(from, end - from));
        ASSERT_EQ(fields.size(), 13u) << bytes.substr(at, end - at);
        records[fields[0]] = {fields[3], fields[2]};
        at = end + 2;
    }
    ASSERT_EQ(records.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const auto& r = records["<" + std::to_string(i) + "@x>"];
        EXPECT_EQ(r.first, blanks(cases[i].subject));
        EXPECT_EQ(r.second, blanks(cases[i].from));
    }
}

// True when every public and private record of the article, and its header indexes, lie inside
// the article's own allocation.
bool HeadersInside(KNntpArticle* a) {
    const char* begin = reinterpret_cast<const char*>(a);
    const char* end = begin + malloc_usable_size(a);
    auto inside = [&](const void* p) {
        const char* at = static_cast<const char*>(p);
        return at >= begin && at < end;
    };
    for (KNntpHeaderList* list : {a->Headers(), a->PrivateHeaders()}) {
        if (list->Count() > 0 && !inside(list->IndexStorage())) return false;
        for (const KNntpHeader* h : *list)
            if (!inside(h)) return false;
    }
    return true;
}

// A loaded article is one allocation, with what the load adds to it (the profile of a record
// without one, the match time of a record without one, the part numbers) included.
TEST(MatchedStore, LoadedArticlesHoldTheirHeadersInOneAllocation) {
    struct Case {
        const char* name;
        std::string record;
        bool profileAdded;  // the record has no profile: the load gives it the session's
    } cases[] = {
        {"every field", "<a@x>\tdate\tfrom\tFirst post (1/2)\t10\t\t21\talt.test\tP\t\t01:00:00\tP1\tQueue\r\n",
         false},
        {"no profile", "<a@x>\tdate\tfrom\tFirst post (1/2)\t10\t\t21\talt.test\t\t\t01:00:00\tP1\tQueue\r\n",
         true},
        {"no match time", "<a@x>\tdate\tfrom\tFirst post (1/2)\t10\t\t21\talt.test\tP\t\t\tP1\tQueue\r\n",
         false},
        {"neither, no digits in the subject",
         "<a@x>\tdate\tfrom\tFirst post\t10\t\t21\talt.test\t\t\t\t\tQueue\r\n", true},
        {"only the id and the number", "<a@x>\t\t\t\t\t\t21\t\t\t\t\t\tQueue\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.Write("quelmar.ini", Ini(dir));
        dir.Write("in.txt", std::string(kHeader) + c.record);
        KQuelmApp app(nullptr);
        app.SetSettingsPath(dir.File("quelmar.ini"));
        app.LoadMatches(dir.File("in.txt").c_str());
        ASSERT_EQ(ArticlesIn(app.Matched()), 1);
        KNntpArticle* a = app.Matched()->GetAt(0)->GetArticle(0);
        EXPECT_STREQ(a->HeaderValue("Message-ID", 1), "<a@x>");
        EXPECT_EQ(a->HasHeader("X-Qlm-Profile"), c.profileAdded);
        EXPECT_TRUE(a->HasHeader("X-Qlm-MatchTime", 1));
        EXPECT_TRUE(HeadersInside(a));
    }
}

// A new match's copy is one allocation with what the match adds to it: the match time, and,
// where it starts a thread, the pattern that names the match. The further parts of a thread,
// and an article that comes with its match time, are copied so too.
TEST(MatchedStore, MatchedCopiesHoldTheirHeadersInOneAllocation) {
    struct Case {
        const char* name;
        std::vector<Post> posts;  // matched in turn by one search
        std::string search = "Pictures";
    } cases[] = {
        {"a text post", {{1, "Holiday pictures", "<1@x>"}}},
        {"the parts of a post",
         {{1, "Big.Post.rar yEnc (1/3)", "<1@x>"},
          {2, "Big.Post.rar yEnc (2/3)", "<2@x>"},
          {3, "Big.Post.rar yEnc (3/3)", "<3@x>"}}},
        {"a post with its match time and profile",
         {{4, "timed", "<4@x>", {}, {{"X-Qlm-MatchTime", "01:02:03"}, {"X-Qlm-Profile", "p"}}}}},
        {"long headers", {{5, std::string(3000, 's'), "<5@x>", {{"From", std::string(500, 'f')}}}}},
        {"a search of a long name", {{6, "named at length", "<6@x>"}}, std::string(300, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.Write("quelmar.ini", Ini(dir));
        KQuelmApp app(nullptr);
        app.SetSettingsPath(dir.File("quelmar.ini"));
        KNewsSearch search(c.search.c_str(), 0, "", "", "X");
        std::vector<std::unique_ptr<KNntpArticle>> articles;
        for (const Post& p : c.posts) {
            articles.push_back(Make(p));
            app.AddMatch(articles.back().get(), &search);
        }
        ASSERT_EQ(ArticlesIn(app.Matched()), static_cast<std::int64_t>(c.posts.size()));
        for (std::int64_t t = 0; t < app.Matched()->Count(); ++t) {
            KNewsThread* thread = app.Matched()->GetAt(t);
            for (std::int64_t i = 0; i < thread->ArticleCount(); ++i) {
                KNntpArticle* a = thread->GetArticle(i);
                SCOPED_TRACE(a->HeaderValue("Message-ID", 1));
                EXPECT_TRUE(a->HasHeader("X-Qlm-MatchTime", 1));
                EXPECT_EQ(a->HasHeader("X-Qlm-MatchPattern", 1), i == 0);
                if (i == 0) {
                    EXPECT_EQ(a->HeaderValue("X-Qlm-MatchPattern", 1, 1), c.search);
                }
                EXPECT_TRUE(HeadersInside(a));
            }
        }
    }
}

}  // namespace

namespace {

// One line of a store written by hand: a record with a subject of that many bytes (a distinct
// post each, so each is a thread of its own), or a line that is no record.
struct StoreLine {
    std::size_t subjectBytes;
    bool record = true;
};

constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;

std::string RecordText(std::size_t i, std::size_t subjectBytes, std::string* subject,
                       std::string* id) {
    *id = "<r" + std::to_string(i) + "@x>";
    *subject = "Post " + std::to_string(i) + " ";
    subject->append(subjectBytes > subject->size() ? subjectBytes - subject->size() : 0,
                    static_cast<char>('a' + i % 26));
    return *id + "\t1 Dec 2020 10:00:00\tsomeone@example.org\t" + *subject + "\t10\t\t" +
           std::to_string(100 + i) + "\talt.test\t\t\t10:00:00\t\tQueue";
}

// The subject length that makes record i's line, with its end, exactly `bytes` long.
std::size_t SubjectFor(std::size_t i, std::size_t bytes, std::size_t endBytes) {
    std::string subject, id;
    const std::size_t fixed = RecordText(i, 0, &subject, &id).size() - subject.size();
    return bytes - endBytes - fixed;
}

}  // namespace

TEST(MatchedStore, EveryRecordLoadsWhereverItLiesInTheFile) {
    struct Case {
        const char* what;
        bool header;         // the store's header line first
        bool longHeader;     // a first line over the record limit instead
        const char* end;     // the line end
        bool lastEnd;        // the last line has its end
        std::vector<StoreLine> lines;  // subjectBytes 0: a line of exactly the record limit
    };
    std::vector<StoreLine> many;
    for (std::size_t i = 0; i < 9000; ++i) many.push_back({(i * 37) % 700});
    std::vector<StoreLine> longOnes = {{10},          {kMaxRecordBytes}, {20}, {30},
                                       {0},           {40},             {kMaxRecordBytes * 3},
                                       {50},          {kMaxRecordBytes}};
    const Case cases[] = {
        {"records of every length, across the whole file", true, false, "\n", true, many},
        {"CR LF ends, the last line without one", true, false, "\r\n", false, many},
        {"records over the limit between, and last, the limit itself kept", true, false, "\n",
         false, longOnes},
        {"the same with CR LF and a last end", true, false, "\r\n", true, longOnes},
        {"no header line: the first line is a record", false, false, "\n", true,
         {{10}, {kMaxRecordBytes}, {20}}},
        {"an over-long first line: it is record 1, skipped", false, true, "\n", true,
         {{10}, {20}}},
        {"the header alone", true, false, "\n", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.Write("quelmar.ini", Ini(dir));
        const std::size_t endBytes = std::strlen(c.end);
        std::string text;
        std::map<std::string, std::string> want;  // id -> subject of each record kept
        std::vector<std::string> tooLong;           // the trace's words for each one skipped
        std::size_t index = 0;
        if (c.header) text += std::string(kHeader).substr(0, std::strlen(kHeader) - 2) + c.end;
        if (c.longHeader) {
            text += std::string(kMaxRecordBytes + 5, 'h') + c.end;
            tooLong.push_back("Record " + std::to_string(++index) + " too long");
        }
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            const std::size_t bytes = c.lines[i].subjectBytes == 0
                                          ? SubjectFor(i, kMaxRecordBytes, endBytes)
                                          : c.lines[i].subjectBytes;
            std::string subject, id;
            const std::string record = RecordText(i, bytes, &subject, &id);
            const bool last = i + 1 == c.lines.size();
            text += record;
            if (!last || c.lastEnd) text += c.end;
            ++index;
            if (record.size() + ((!last || c.lastEnd) ? endBytes : 0) > kMaxRecordBytes)
                tooLong.push_back("Record " + std::to_string(index) + " too long");
            else
                want[id] = subject;
        }
        dir.Write("matched.txt", text);
        TraceCapture trace;
        KQuelmApp app(nullptr);
        app.SetSettingsPath(dir.File("quelmar.ini"));
        app.LoadMatches(dir.File("matched.txt").c_str());
        std::map<std::string, std::string> got;
        KThreadList* list = app.Matched();
        for (std::int64_t t = 0; t < list->Count(); ++t)
            for (std::int64_t k = 0; k < list->GetAt(t)->ArticleCount(); ++k) {
                KNntpArticle* a = list->GetAt(t)->GetArticle(k);
                got[a->HeaderValue("Message-ID", 1)] = a->HeaderValue("Subject", 1);
            }
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        std::vector<std::string> traced;
        for (const std::string& line : trace.Lines()) {
            const std::size_t at = line.find("Record ");
            if (at != std::string::npos && line.find(" too long") != std::string::npos)
                traced.push_back(line.substr(at, line.find(" too long") + 9 - at));
        }
        EXPECT_EQ(traced, tooLong);
    }
}
