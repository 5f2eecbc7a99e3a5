// The edges of a search run against the model news server: the group limit, the group filter,
// settled threads, the articles-per-thread limit, found-before articles, MasterRC, the answers
// of the callbacks, and cross-post marking with its letters.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "folders/KNntpStorage.h"
#include "newsrc/KNewsRC.h"
#include "nntp/KNntpArticle.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"
#include "tests/search/RunHarness.h"
#include "tests/support/FakeNntpServer.h"

namespace {

using runtest::Recorder;
using runtest::RunFolder;

struct Setup {
    std::string config;    // extra Config lines
    std::string host;      // extra Host lines
    std::string sections;  // search sections
    std::string searchRC;  // SearchRC text
    std::string foundRC;   // FoundRC text (empty: none yet)
};

// One run over the fake server; the recorder sees it, arm() prepares callbacks.
struct Outcome {
    int rc = -1;
    std::string search, found;
};

Outcome RunWith(qtest::FakeNntpServer& fake, RunFolder& dir, const Setup& s, Recorder& rec,
                const std::function<void(KNewsSearchSession*)>& arm = nullptr) {
    dir.Write("news/search.rc", s.searchRC);
    if (!s.foundRC.empty()) dir.Write("news/found.rc", s.foundRC);
    // The case's own Config lines first: the first of two keys is the one read.
    dir.Write("quelmar.ini", "[Config]\n" + s.config +
                                 "MaxLines=100\nMaxArticles=0\nMaxGroups=-1\nReList=re:\n"
                                 "UUList=\\[[0-9]+/[0-9]+\\]\n"
                                 "\n[Host-fake]\nHost=127.0.0.1:" +
                                 std::to_string(fake.Port()) + "\nNewsDir=" + dir.Path("news") +
                                 "\nInRC=search.rc\nOutRC=found.rc\n" + s.host + "\n" + s.sections);
    Outcome o;
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
    if (file.Build("fake") != 0) return o;
    rec.Install(file.GetSession());
    if (arm) arm(file.GetSession());
    o.rc = file.Run();
    rec.Uninstall();
    o.search = dir.Read("news/search.rc");
    o.found = dir.Read("news/found.rc");
    return o;
}

std::vector<std::string> Grep(const Recorder& rec, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : rec.log)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

TEST(SearchRunEdges, GroupLimitCountsGroupsWithNewArticles) {
    struct Case {
        const char* limit;
        std::vector<std::string> opened;  // group.Event lines with a group
    } cases[] = {
        {"0", {}},
        {"2", {"group.Event(a.one,0)", "group.Event(a.empty,1)", "group.Event(a.two,2)"}},
        {"-1",
         {"group.Event(a.one,0)", "group.Event(a.empty,1)", "group.Event(a.two,2)",
          "group.Event(a.three,3)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        qtest::FakeNntpServer fake;
        fake.Post("a.one", "x1");
        fake.AddGroup("a.empty");
        fake.Post("a.two", "x2");
        fake.Post("a.three", "x3");
        ASSERT_EQ(fake.Start(), 0);
        RunFolder dir;
        Recorder rec;
        Outcome o =
            RunWith(fake, dir,
                    {std::string("MaxGroups=") + c.limit + "\n", "", "[SAll]\nG1=a.\nP1=x\n",
                     "a.one: \na.empty: \na.two: \na.three: \n", ""},
                    rec);
        EXPECT_EQ(o.rc, 0);
        std::vector<std::string> opened;
        for (const auto& l : Grep(rec, "group.Event("))
            if (l.find("(-,") == std::string::npos) opened.push_back(l);
        EXPECT_EQ(opened, c.opened);
    }
}

TEST(SearchRunEdges, GroupFilterSkipsGroups) {
    struct Case {
        const char* filter;
        int matches;
    } cases[] = {{"", 2}, {"!test", 1}, {"test", 1}, {"nothing", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        qtest::FakeNntpServer fake;
        fake.Post("alt.test.x", "wanted");
        fake.Post("alt.other", "wanted");
        ASSERT_EQ(fake.Start(), 0);
        RunFolder dir;
        Recorder rec;
        std::string host = *c.filter ? std::string("GroupFilter=") + c.filter + "\n" : "";
        Outcome o = RunWith(
            fake, dir, {"", host, "[SAll]\nG1=alt\nP1=wanted\n", "alt.test.x: \nalt.other: \n", ""},
            rec);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(rec.Count("match.Event("), c.matches);
    }
}

TEST(SearchRunEdges, ThreadsSettleAndBudget) {
    struct Case {
        const char* name;
        std::string sections, config;
        int matches;         // match.Event calls
        int matchedOnce;     // article.Event(-,..) calls: articles offered for matching
        std::string search;  // SearchRC afterwards
    } cases[] = {
        // Headers only, the first article matches: all ten saved (each is offered to the
        // article callback), the other nine saved with the first one's searches.
        {"first matches", "[SA]\nG1=a.t\nP1=post\n", "", 10, 10, "a.t: 1-10\n"},
        // The first does not match: the other nine are marked searched without matching.
        {"first does not match", "[SA]\nG1=a.t\nP1=nomatch\n", "", 0, 1, "a.t: 1-10\n"},
        // A body search and an articles-per-thread limit of 4: four examined in this run.
        {"per-thread limit", "[SA]\nG1=a.t\nP1=zzz;B\n", "MaxArtsPerThread=4\n", 0, 4,
         "a.t: 1-4\n"},
        // A kill pattern on the subject kills the whole thread: nothing is offered after it.
        {"kill on subject", "[SA]\nG1=a.t\nP1=post\n[SKill]\nG1=.\nP1=post\n", "", 0, 1,
         "a.t: 1-10\n"},
        // A kill pattern on the body kills only the articles whose bodies hit (1 and 2); the
        // third matches and the rest of the thread goes with it.
        {"kill on body", "[SA]\nG1=a.t\nP1=post\n[SKill]\nG1=.\nP1=bad;B\n", "", 8, 10,
         "a.t: 1-10\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::FakeNntpServer fake;
        for (int i = 1; i <= 10; ++i) {
            qtest::FakeArticle a;
            a.subject = "A post [" + std::to_string(i) + "/10]";
            a.lines = {i == 1 || i == 2 ? "bad body" : "fine body"};
            fake.Post("a.t", a);
        }
        ASSERT_EQ(fake.Start(), 0);
        RunFolder dir;
        Recorder rec;
        Outcome o = RunWith(fake, dir, {c.config, "", c.sections, "a.t: \n", ""}, rec);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(rec.Count("match.Event("), c.matches) << rec.Dump();
        EXPECT_EQ(rec.Count("article.Event(-,"), c.matchedOnce);
        EXPECT_EQ(o.search, c.search);
    }
}

TEST(SearchRunEdges, FoundBeforeWithRealSaveZero) {
    struct Case {
        const char* letters;
        int matches;
        int notSaving;
    } cases[] = {{"MRKYEFGUZB", 0, 1}, {"MRKYEXFGUZB", 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.letters);
        qtest::FakeNntpServer fake;
        fake.Post("a.t", "wanted one");
        fake.Post("a.t", "other");
        ASSERT_EQ(fake.Start(), 0);
        RunFolder dir;
        Recorder rec;
        // Article 1 is unread in FoundRC: found before.
        Outcome o = RunWith(fake, dir,
                            {std::string("RealSave=0\nMarkXRef=") + c.letters + "\n", "",
                             "[SA]\nG1=a.t\nP1=wanted\nSaveDir=x\n", "a.t: \n", "a.t: 2-9\n"},
                            rec);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(rec.Count("match.Event("), c.matches);
        EXPECT_EQ(rec.Shown("Not Saving:Already found 1 in a.t"), c.notSaving) << rec.Dump();
        EXPECT_FALSE(dir.Exists("x"));  // RealSave 0 writes nothing
    }
}

TEST(SearchRunEdges, MasterRCGroupTakesItsPlace) {
    qtest::FakeNntpServer fake;
    fake.Post("g.a", "x");
    ASSERT_EQ(fake.Start(), 0);
    RunFolder dir;
    dir.Write("master.rc", "g.a: \ng.b: \ng.new: 1-3\ng.c: \ng.off! \n");
    Recorder rec;
    Outcome o = RunWith(fake, dir,
                        {"", "MasterRC=" + dir.Path("master.rc") + "\n", "[SA]\nG1=zzz\nP1=x\n",
                         "g.a: 1\ng.b: \ng.c: \n", ""},
                        rec);
    EXPECT_EQ(o.rc, 0);
    // Subscribed and not caught up; the unsubscribed master line is not taken.
    EXPECT_EQ(o.search, "g.a: 1\ng.b: \ng.new: \ng.c: \n");
    EXPECT_EQ(dir.Read("master.rc"), "g.a: \ng.b: \ng.new: 1-3\ng.c: \ng.off! \n");
}

TEST(SearchRunEdges, CallbackAnswers) {
    struct Case {
        const char* name;
        std::function<void(Recorder&)> arm;
        int matches;
        std::string search;
    } cases[] = {
        // A skip answer for an article skips it and the rest of its thread: they stay unread.
        {"article skip", [](Recorder& r) { r.article.AnswerAt("Event", 1, 1); }, 2,
         "t.one: 3\nt.two: 1\n"},
        // groupCallback Begin non-zero: the run ends at once, nothing is searched.
        {"group begin", [](Recorder& r) { r.group.AnswerAt("Begin", 1, 1); }, 0,
         "t.one: \nt.two: \n"},
        // matchCallback End non-zero: the run ends after the group's bookkeeping.
        {"match end", [](Recorder& r) { r.match.AnswerAt("End", 1, 1); }, 1, "t.one: 1\nt.two: \n"},
        // groupArticles Event non-zero: the group's threads are skipped, the run ends.
        {"group articles", [](Recorder& r) { r.groupArticles.AnswerAt("Event", 1, 1); }, 0,
         "t.one: \nt.two: \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::FakeNntpServer fake;
        fake.Post("t.one", "wanted [1/2]");
        fake.Post("t.one", "wanted [2/2]");
        fake.Post("t.one", "wanted other");
        fake.Post("t.two", "wanted too");
        ASSERT_EQ(fake.Start(), 0);
        RunFolder dir;
        Recorder rec;
        c.arm(rec);
        Outcome o =
            RunWith(fake, dir, {"", "", "[SA]\nG1=t.\nP1=wanted\n", "t.one: \nt.two: \n", ""}, rec);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(rec.Count("match.Event("), c.matches) << rec.Dump();
        EXPECT_EQ(o.search, c.search);
    }
}

TEST(SearchRunEdges, CrossPostLetters) {
    struct Case {
        const char* name;
        const char* letters;
        std::string searchRC;
        std::string search;  // SearchRC afterwards
        std::string found;   // FoundRC afterwards
        const char* shown;
    } cases[] = {
        // "M": the cross-post is marked searched in the other subscribed group, so it is not
        // searched again there; "Y": FoundRC gets the other group, the article unread in it.
        {"M and Y", "MYE", "a.b: \nc.d: \n", "a.b: 1\nc.d: 1\n", "a.b: 2-9\nc.d: 2-9\n", nullptr},
        // Without "M" the other group's SearchRC line is not marked; the article is searched
        // (and found) again there.
        {"no M", "YE", "a.b: \nc.d: \n", "a.b: 1\nc.d: 1\n", "a.b: 2-9\nc.d: 2-9\n",
         "Not Marking Search XRefs - Article 1 in c.d search.rc"},
        // "N": no cross-post marking in FoundRC: c.d's line (made when c.d is searched) shows
        // nothing found, and "E" takes it out of the subscription as empty.
        {"N", "MNE", "a.b: \nc.d: \n", "a.b: 1\nc.d: 1\n", "a.b: 2-9\nc.d! 1-9\n", nullptr},
        // "S" verifies on the server first: the number is there with the same id.
        {"S", "SMYE", "a.b: \nc.d: \n", "a.b: 1\nc.d: 1\n", "a.b: 2-9\nc.d: 2-9\n", nullptr},
        // A found cross-post into a group SearchRC does not list adds it unsubscribed.
        {"unsubscribed", "MYE", "a.b: \n", "a.b: 1\nc.d! \n", "a.b: 2-9\n", "Adding c.d to "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::FakeNntpServer fake;
        qtest::FakeArticle a;
        a.subject = "wanted both";
        fake.CrossPost({"a.b", "c.d"}, a);
        ASSERT_EQ(fake.Start(), 0);
        RunFolder dir;
        Recorder rec;
        Outcome o = RunWith(fake, dir,
                            {std::string("MarkXRef=") + c.letters + "\n", "",
                             "[SA]\nG1=.\nP1=wanted\n", c.searchRC, ""},
                            rec);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.search, c.search) << rec.Dump();
        EXPECT_EQ(o.found, c.found) << rec.Dump();
        if (c.shown) {
            EXPECT_EQ(rec.Shown(c.shown), 1) << rec.Dump();
        }
        EXPECT_EQ(rec.Count("match.Event("),
                  std::string(c.letters).find('M') == std::string::npos ? 2 : 1);
    }
}

// An overview without Xref: cross-post marking (of matched and, with "R", of unmatched
// articles) finds nothing to mark and asks the server for nothing, whatever the letters.
TEST(SearchRunEdges, CrossPostMarkingNeverFetchesAMissingXref) {
    struct Case {
        const char* name;
        const char* letters;
        std::string search;  // SearchRC afterwards
    } cases[] = {
        {"matched and unmatched marked", "MRKYCE", "a.b: 1-3\nc.d: \n"},
        {"verified on the server", "SMRYE", "a.b: 1-3\nc.d: \n"},
        {"the defaults", nullptr, "a.b: 1-3\nc.d: \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::FakeNntpServer::Options options;
        options.overviewFormat = {"Subject:", "From:", "Date:", "Message-ID:",
                                  "References:", "Bytes:", "Lines:"};
        qtest::FakeNntpServer fake(options);
        qtest::FakeArticle crossed;
        crossed.subject = "wanted crossed";
        fake.CrossPost({"a.b", "c.d"}, crossed);
        fake.Post("a.b", "wanted alone");
        fake.Post("a.b", "other");
        ASSERT_EQ(fake.Start(), 0);
        RunFolder dir;
        Recorder rec;
        Outcome o = RunWith(fake, dir,
                            {c.letters ? std::string("MarkXRef=") + c.letters + "\n" : "", "",
                             "[SA]\nG1=a.b\nP1=wanted\n", "a.b: \nc.d: \n", ""},
                            rec);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(rec.Count("match.Event("), 2) << rec.Dump();
        // c.d is not searched (the search names a.b only) and nothing marks it.
        EXPECT_EQ(o.search, c.search) << rec.Dump();
        for (const char* command : {"XHDR", "HEAD", "ARTICLE", "STAT"})
            EXPECT_EQ(fake.CommandCount(command), 0u) << command;
    }
}

// With StorageRCLink the store is purged of what FoundRC shows as read when the run ends.
TEST(SearchRunEdges, StorageLinkedToFoundRC) {
    struct Case {
        const char* link;
        std::int64_t left;
    } cases[] = {{"1", 1}, {"0", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        qtest::FakeNntpServer fake;
        fake.Post("a.t", "one");
        fake.Post("a.t", "two");
        ASSERT_EQ(fake.Start(), 0);
        RunFolder dir;
        {
            KNntpStorage store(dir.Path("store").c_str());
            for (int n : {1, 2}) {
                KNntpArticle a(n);
                a.AddHeader("Message-ID", "<" + std::to_string(n) + "@x>");
                a.AddHeader("Subject", "s");
                a.AddHeader("X-Group", "a.t");
                a.Body(-1, 0);
                ASSERT_NE(store.AddArticle(&a, "a.t", "fake", 1), nullptr);
            }
        }
        Recorder rec;
        // FoundRC: 1 read (the user has seen it), 2 unread (still found).
        Outcome o = RunWith(fake, dir,
                            {"",
                             std::string("Storage=yes\nStorageBase=") + dir.Path("store") +
                                 "\nStorageRCLink=" + c.link + "\n",
                             "[SA]\nG1=a.t\nP1=zzz\n", "a.t: 1-2\n", "a.t: 1,3-9\n"},
                            rec);
        EXPECT_EQ(o.rc, 0);
        KNntpStorage store(dir.Path("store").c_str());
        KNntpStorageServer* server = store.GetServer("fake", 0);
        ASSERT_NE(server, nullptr);
        std::int64_t left = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path("store/fake/a.t")))
            if (e.path().filename() != "index.txt") ++left;
        EXPECT_EQ(left, c.left);
    }
}

}  // namespace
