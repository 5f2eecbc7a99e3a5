// A whole search run against the model news server: the four-group scenario (binaries with
// multi-part posts, a text group with replies, a group cross-posted with the first, a group the
// server does not carry), every newsrc file after the run, a second run that finds nothing, and
// a third that finds only what was posted in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "newsrc/KNewsRC.h"
#include "nntp/KNntpArticle.h"
#include "nntp/KNntpGroup.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"
#include "tests/search/RunHarness.h"
#include "tests/support/FakeNntpServer.h"
#include "tests/support/ScriptedNntpServer.h"

namespace {

using runtest::Recorder;
using runtest::RunFolder;

// A session that records where its matches went instead of leaving it to the files.
struct Delivery {
    std::vector<std::string> saved;   // "search:number"
    std::vector<std::string> folder;  // "folder:number"
};

std::string Ini(const RunFolder& dir, int port, const std::string& extraConfig = "",
                const std::string& extraHost = "") {
    return "[Config]\n"
           "MaxLines=100\n"
           "MaxArticles=0\n"
           "MaxGroups=-1\n"
           "RealSave=1\n"
           "UUList=\\[[0-9]+/[0-9]+\\]\n"
           "ReList=re:\n" +
           extraConfig +
           "\n[Host-fake]\n"
           "Host=127.0.0.1:" +
           std::to_string(port) +
           "\n"
           "NewsDir=" +
           dir.Path("news") +
           "\n"
           "InRC=search.rc\n"
           "OutRC=found.rc\n"
           "ReadRC=read.rc\n"
           "BadRC=bad.rc\n"
           "XRefRC=xref.rc\n"
           "SaveDirBase=" +
           dir.Path("save") +
           "\n"
           "MailBoxBase=" +
           dir.Path("mail") + "\n" + extraHost +
           "\n[XNewsFolders]\n"
           "Matches=;F;" +
           dir.Path("xnews/matches.mbx") +
           ";nomark;fake;save\n"
           "\n[SBinaries]\n"
           "G1=alt.bin\n"
           "P1=wanted\n"
           "N1=sample\n"
           "SaveDir=bin\n"
           "\n[SText]\n"
           "G1=comp.text\n"
           "P1=needle;B\n"
           "MailBox=text\n"
           "\n[SCross]\n"
           "G1=alt.cross,alt.missing\n"
           "P1=crossed\n"
           "XNewsFolder=Matches\n"
           "\n[SKillSpam]\n"
           "G1=.\n"
           "P1=spam\n";
}

qtest::FakeArticle Art(const std::string& subject, std::vector<std::string> lines = {"text"},
                       const std::string& refs = "") {
    qtest::FakeArticle a;
    a.subject = subject;
    a.lines = std::move(lines);
    a.references = refs;
    return a;
}

void FillServer(qtest::FakeNntpServer& fake) {
    // alt.bin 1-3 wanted parts, 4-5 a sample post (negative), 6-7 spam (killed), 8-9 others
    fake.Post("alt.bin", Art("Wanted Post [1/3]"));
    fake.Post("alt.bin", Art("Wanted Post [2/3]"));
    fake.Post("alt.bin", Art("Wanted Post [3/3]"));
    fake.Post("alt.bin", Art("Wanted sample [1/2]"));
    fake.Post("alt.bin", Art("Wanted sample [2/2]"));
    fake.Post("alt.bin", Art("Spam here [1/2]"));
    fake.Post("alt.bin", Art("Spam here [2/2]"));
    fake.Post("alt.bin", Art("Other thing"));
    fake.Post("alt.bin", Art("Other two"));
    // comp.text 1 topic, 2 reply with the needle, 3 reply without, 4 another topic
    fake.Post("comp.text", Art("Topic", {"hello"}));
    fake.Post("comp.text", Art("Re: Topic", {"a needle here"}, "<1.comp.text@fake.test>"));
    fake.Post("comp.text", Art("Re: Topic", {"nothing"}, "<1.comp.text@fake.test>"));
    fake.Post("comp.text", Art("Second", {"no"}));
    // alt.bin 10 / alt.cross 1: cross-posted, wanted and crossed; alt.cross 2 its own
    fake.CrossPost({"alt.bin", "alt.cross"}, Art("Wanted crossed"));
    fake.Post("alt.cross", Art("crossed alone"));
}

const char* kSearchRC =
    "alt.bin: \n"
    "comp.text: \n"
    "alt.cross: \n"
    "alt.missing: \n";

class SearchRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FillServer(fake_);
        ASSERT_EQ(fake_.Start(), 0);
        dir_.Write("news/search.rc", kSearchRC);
        dir_.Write("quelmar.ini", Ini(dir_, fake_.Port()));
    }

    int RunOnce(Recorder& rec) {
        KNewsSearchFile file(dir_.Path("quelmar.ini").c_str());
        EXPECT_EQ(file.Build("fake"), 0);
        KNewsSearchSession* s = file.GetSession();
        EXPECT_NE(s, nullptr);
        if (!s) return -1;
        rec.Install(s);
        int rc = file.Run();
        rec.Uninstall();
        return rc;
    }

    qtest::FakeNntpServer fake_;
    RunFolder dir_;
};

std::vector<std::string> Matches(const Recorder& rec) {
    std::vector<std::string> out;
    for (const auto& l : rec.log)
        if (l.rfind("match.Event(", 0) == 0) out.push_back(l);
    return out;
}

struct Files {
    std::string search, found, read, bad;
    bool operator==(const Files& o) const {
        return search == o.search && found == o.found && read == o.read && bad == o.bad;
    }
};

std::ostream& operator<<(std::ostream& o, const Files& f) {
    return o << "SearchRC:\n"
             << f.search << "FoundRC:\n"
             << f.found << "ReadRC:\n"
             << f.read << "BadRC:\n"
             << f.bad;
}

Files ReadFiles(const RunFolder& dir) {
    return {dir.Read("news/search.rc"), dir.Read("news/found.rc"), dir.Read("news/read.rc"),
            dir.Read("news/bad.rc")};
}

TEST_F(SearchRunTest, FourGroupsThreeRuns) {
    {
        Recorder rec;
        ASSERT_EQ(RunOnce(rec), 0) << rec.Dump();
        // alt.bin: the three wanted parts and the cross-post; not the sample post (negative
        // pattern), not the spam (killed, whole thread); comp.text: the reply with the needle
        // in its body; alt.cross: its own article (its cross-post was searched in alt.bin).
        EXPECT_EQ(Matches(rec), (std::vector<std::string>{
                                    "match.Event(1,Wanted Post,Binaries,1,0)",
                                    "match.Event(2,Wanted Post,Binaries,1,0)",
                                    "match.Event(3,Wanted Post,Binaries,1,0)",
                                    "match.Event(10,Wanted crossed,Binaries,1,0)",
                                    "match.Event(2,Topic,Text,1,0)",
                                    "match.Event(2,crossed alone,Cross,1,0)",
                                }));
        Files want{
            // Everything searched (alt.cross 1 through its cross-post); the group the server
            // does not carry stays as it was.
            "alt.bin: 1-10\ncomp.text: 1-4\nalt.cross: 1-2\nalt.missing: \n",
            // Read up to the nines ceiling but for the found articles: alt.bin 1-3 and 10,
            // comp.text 2, alt.cross 1 (found through the cross-post, its line added by "Y");
            // alt.cross 2 went to the "nomark" folder and is not shown as found.
            "alt.bin: 4-9,11-99\ncomp.text: 1,3-9\nalt.cross: 2-9\n",
            // Every examined article unread.
            "alt.bin: \ncomp.text: \nalt.cross: \n",
            // Available articles read.
            "alt.bin: 1-10\ncomp.text: 1-4\nalt.cross: 2\n",
        };
        EXPECT_EQ(ReadFiles(dir_), want) << rec.Dump();
        EXPECT_EQ(rec.Shown("GROUP alt.missing ... 411"), 1) << rec.Dump();
        // Each match is shown with where it stands: the group's count done and total, and its
        // place in its thread.
        std::vector<std::string> shown;
        for (const auto& l : rec.log)
            if (l.rfind("article.Event(", 0) == 0 && l.find('\'') != std::string::npos)
                shown.push_back(l);
        EXPECT_EQ(shown, (std::vector<std::string>{
                             "article.Event(1,1,Wanted Post,'1/10 (1/3)')",
                             "article.Event(2,2,Wanted Post,'2/10 (2/3)')",
                             "article.Event(3,3,Wanted Post,'3/10 (3/3)')",
                             "article.Event(10,10,Wanted crossed,'10/10 (1/1)')",
                             "article.Event(2,2,Topic,'2/4 (2/3)')",
                             "article.Event(2,1,crossed alone,'1/1 (1/1)')",
                         }));
        // The kill search's second Subject and the settled thread: only article 6 was offered.
        EXPECT_EQ(rec.Count("article.Event(-,6)"), 1);
        EXPECT_EQ(rec.Count("article.Event(-,7)"), 0);
    }
    const std::string ini = dir_.Read("quelmar.ini");
    EXPECT_NE(ini.find("\nQuit="), std::string::npos);
    EXPECT_NE(ini.find("\nWelcome="), std::string::npos);
    EXPECT_NE(ini.find("\nStats=Rcvd: h"), std::string::npos);
    {
        Recorder rec;
        ASSERT_EQ(RunOnce(rec), 0) << rec.Dump();
        EXPECT_TRUE(Matches(rec).empty());
        EXPECT_EQ(rec.Count("article.Event(-,"), 0);
        // Nothing searched or found changes. ReadRC and BadRC get the whole-file correction
        // of "C" (the lines run 1 wrote end at their sentinel from now on).
        Files want{
            "alt.bin: 1-10\ncomp.text: 1-4\nalt.cross: 1-2\nalt.missing: \n",
            "alt.bin: 4-9,11-99\ncomp.text: 1,3-9\nalt.cross: 2-9\n",
            "alt.bin: 1\ncomp.text: 1\nalt.cross: 1\n",
            "alt.bin: 1-99\ncomp.text: 1-9\nalt.cross: 2-9\n",
        };
        EXPECT_EQ(ReadFiles(dir_), want) << rec.Dump();
    }
    fake_.Post("alt.bin", Art("Wanted New [1/2]"));  // 11
    fake_.Post("alt.bin", Art("Wanted New [2/2]"));  // 12
    fake_.Post("comp.text", Art("Re: Second", {"needle again"}, "<4.comp.text@fake.test>"));
    fake_.Post("alt.cross", Art("crossed again"));  // 3
    {
        Recorder rec;
        ASSERT_EQ(RunOnce(rec), 0) << rec.Dump();
        EXPECT_EQ(Matches(rec), (std::vector<std::string>{
                                    "match.Event(11,Wanted New,Binaries,1,0)",
                                    "match.Event(12,Wanted New,Binaries,1,0)",
                                    "match.Event(5,Second,Text,1,0)",
                                    "match.Event(3,crossed again,Cross,1,0)",
                                }));
        Files want{
            "alt.bin: 1-12\ncomp.text: 1-5\nalt.cross: 1-3\nalt.missing: \n",
            "alt.bin: 4-9,13-99\ncomp.text: 1,3-4,6-9\nalt.cross: 2-9\n",
            // Corrected up to the sentinel again, then the examined articles unread.
            "alt.bin: 1-9\ncomp.text: 1-4,6-9\nalt.cross: 1-2,4-9\n",
            "alt.bin: 1-99\ncomp.text: 1-9\nalt.cross: 2-9\n",
        };
        EXPECT_EQ(ReadFiles(dir_), want) << rec.Dump();
    }
}

// A kill chosen while the session runs (here at its first match, inside the match callback)
// kills from the next article on, with or without a kill section in the settings; one added
// before the run kills from the first article.
TEST_F(SearchRunTest, KillAddedToARunningSessionTakesEffectAtOnce) {
    const std::string section = "\n[SKillSpam]\nG1=.\nP1=spam\n";
    ASSERT_NE(Ini(dir_, fake_.Port()).find(section), std::string::npos);
    const std::vector<std::string> all{
        "match.Event(1,Wanted Post,Binaries,1,0)",  "match.Event(2,Wanted Post,Binaries,1,0)",
        "match.Event(3,Wanted Post,Binaries,1,0)",  "match.Event(10,Wanted crossed,Binaries,1,0)",
        "match.Event(2,Topic,Text,1,0)",            "match.Event(2,crossed alone,Cross,1,0)"};
    const std::vector<std::string> crossedKilled{
        "match.Event(1,Wanted Post,Binaries,1,0)", "match.Event(2,Wanted Post,Binaries,1,0)",
        "match.Event(3,Wanted Post,Binaries,1,0)", "match.Event(2,Topic,Text,1,0)"};
    enum When { kNever, kBefore, kAtFirstMatch };
    struct Case {
        const char* name;
        bool killSection;
        When when;
        const char* expression;
        std::vector<std::string> want;
    } cases[] = {
        {"no kill", true, kNever, "", all},
        {"kill section, kill at the first match", true, kAtFirstMatch, "crossed", crossedKilled},
        {"no kill section, kill at the first match", false, kAtFirstMatch, "crossed",
         crossedKilled},
        {"no kill section, kill before the run", false, kBefore, "crossed", crossedKilled},
        // The kill reaches the articles after the one matched, not the thread already matched.
        {"no kill section, kill of the matched subject", false, kAtFirstMatch, "wanted post",
         all},
        {"kill section, kill before the run", true, kBefore, "wanted",
         {"match.Event(2,Topic,Text,1,0)", "match.Event(2,crossed alone,Cross,1,0)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunFolder dir;
        dir.Write("news/search.rc", kSearchRC);
        std::string ini = Ini(dir, fake_.Port());
        if (!c.killSection) ini.erase(ini.find(section), section.size());
        dir.Write("quelmar.ini", ini);
        KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
        ASSERT_EQ(file.Build("fake"), 0);
        KNewsSearchSession* s = file.GetSession();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->GetKillSearch() != nullptr, c.killSection);
        Recorder rec;
        rec.Install(s);
        auto kill = [&] {
            s->AddKillPattern(
                std::make_unique<KNewsSearchPattern>(c.expression, "Subject", "", "", 1, 0));
        };
        if (c.when == kBefore) kill();
        bool added = false;
        rec.match.spy = [&](const std::vector<KCBArg>&) {
            if (c.when != kAtFirstMatch || added) return;
            added = true;
            kill();
            // Not under the match in progress: the kill search takes it before the next article.
            EXPECT_EQ(s->PendingKillCount(), 1);
        };
        ASSERT_EQ(file.Run(), 0) << rec.Dump();
        rec.Uninstall();
        EXPECT_EQ(Matches(rec), c.want) << rec.Dump();
        EXPECT_EQ(s->PendingKillCount(), 0);
        if (c.when != kNever) {
            ASSERT_NE(s->GetKillSearch(), nullptr);
            EXPECT_EQ(s->GetKillSearch()->Patterns()->Count(), c.killSection ? 2 : 1);
        }
    }
}

}  // namespace

namespace {

// Every line of a newsrc text is "group: ranges" or "group! ranges", the ranges ascending.
bool ValidNewsrc(const std::string& text, std::string* why) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t sep = line.find_first_of(":!");
        if (sep == 0 || sep == std::string::npos || sep + 1 >= line.size() + 1) {
            *why = "no separator: " + line;
            return false;
        }
        std::string ranges = line.substr(sep + 1);
        if (!ranges.empty() && ranges[0] == ' ') ranges.erase(0, 1);
        long long last = 0;
        std::istringstream rs(ranges);
        std::string r;
        while (std::getline(rs, r, ',')) {
            long long lo = 0, hi = 0;
            char dash = 0;
            std::istringstream one(r);
            if (!(one >> lo)) {
                *why = "bad range in " + line;
                return false;
            }
            hi = lo;
            if (one >> dash) {
                if (dash != '-' || !(one >> hi)) {
                    *why = "bad range in " + line;
                    return false;
                }
            }
            if (lo <= last || hi < lo) {
                *why = "ranges out of order in " + line;
                return false;
            }
            last = hi;
        }
    }
    return true;
}

// The faults: the server goes away in the middle of a reply or between two groups, or answers
// a GROUP with garbage. The run ends (or goes on) with a clear line, every newsrc stays valid,
// and a second run over a healthy server finds exactly what a clean run finds, nothing twice.
TEST_F(SearchRunTest, FaultsLoseNothingAndFindNothingTwice) {
    // What a match is: the article's Message-ID and where it was found.
    struct Found {
        std::string id, where;
    };
    auto spyOn = [](Recorder& rec, std::vector<Found>* out) {
        rec.match.spy = [out](const std::vector<KCBArg>& args) {
            KNntpArticle* a = args[0].Object<KNntpArticle>();
            if (!a) return;
            const char* id = a->HeaderValue("Message-ID", 1);
            const char* g = a->HeaderValue("X-Qlm-NewsGroup", 1);
            out->push_back({id ? id : "",
                            std::string(a->GetGroup() ? a->GetGroup()->GetName() : (g ? g : "")) +
                                ":" + a->GetName()});
        };
    };
    std::set<std::string> cleanIds;
    {
        Recorder rec;
        std::vector<Found> f;
        spyOn(rec, &f);
        ASSERT_EQ(RunOnce(rec), 0);
        for (const auto& m : f) cleanIds.insert(m.id);
    }
    struct Case {
        const char* name;
        std::function<void(qtest::FakeNntpServer&, Recorder&)> arm;
        const char* shown;  // a line the faulty run shows
    };
    std::vector<Case> cases = {
        {"close mid-XOVER",
         [](qtest::FakeNntpServer& f, Recorder&) {
             f.Override("XOVER", {"224 overview follows", "1\tWanted Post [1/3]\tposter"}, 1, true);
         },
         "Search of fake ended: "},
        {"close mid-BODY",
         [](qtest::FakeNntpServer& f, Recorder&) {
             f.Override("BODY", {"222 1 <1.comp.text@fake.test> body", "hel"}, 1, true);
         },
         "Search of fake ended: "},
        {"close between groups",
         [](qtest::FakeNntpServer& f, Recorder& rec) {
             // Before comp.text is opened the server drops the connection.
             rec.group.OnCall("Event", 3, [&f] { f.Override("GROUP", {}, 1, true); });
         },
         "Search of fake ended: "},
        {"garbage GROUP reply",
         [](qtest::FakeNntpServer& f, Recorder&) {
             f.Override("GROUP", {"HELLO? this is no status line"}, 1, false);
         },
         "Cannot open alt.bin: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::FakeNntpServer fake;
        FillServer(fake);
        ASSERT_EQ(fake.Start(), 0);
        RunFolder dir;
        dir.Write("news/search.rc", kSearchRC);
        dir.Write("quelmar.ini", Ini(dir, fake.Port()));
        std::vector<Found> first, second;
        {
            Recorder rec;
            spyOn(rec, &first);
            c.arm(fake, rec);
            KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
            ASSERT_EQ(file.Build("fake"), 0);
            rec.Install(file.GetSession());
            file.Run();
            rec.Uninstall();
            EXPECT_GE(rec.Shown(c.shown), 1) << rec.Dump();
            if (std::getenv("RUN_DEBUG"))
                std::printf("%s\n%s", c.name,
                            (::testing::PrintToString(ReadFiles(dir)) + "\n" + rec.Dump()).c_str());
            for (const char* f :
                 {"news/search.rc", "news/found.rc", "news/read.rc", "news/bad.rc"}) {
                std::string why;
                EXPECT_TRUE(ValidNewsrc(dir.Read(f), &why)) << f << ": " << why;
            }
        }
        // What the faulty run counted as searched.
        KNewsRC searched(dir.Path("news/search.rc").c_str(), 1, 0);
        ASSERT_NE(searched.Lines(), nullptr);  // read now, before the second run rewrites it
        auto isSearched = [&](const std::string& where) {
            std::size_t colon = where.rfind(':');
            std::unique_ptr<KNewsRCLine> line = searched.CopyLine(where.substr(0, colon).c_str());
            return line && line->IsRead(std::stoll(where.substr(colon + 1)));
        };
        {
            Recorder rec;
            spyOn(rec, &second);
            KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
            ASSERT_EQ(file.Build("fake"), 0);
            rec.Install(file.GetSession());
            EXPECT_EQ(file.Run(), 0);
            rec.Uninstall();
        }
        // Nothing the faulty run counted as searched is found again, and no article that it
        // found and counted is found a second time under another group.
        std::set<std::string> firstCounted, all;
        for (const auto& m : first) {
            all.insert(m.id);
            if (isSearched(m.where)) firstCounted.insert(m.id);
        }
        std::set<std::string> secondIds;
        for (const auto& m : second) {
            EXPECT_FALSE(isSearched(m.where)) << m.where << " found again";
            EXPECT_EQ(firstCounted.count(m.id), 0u) << m.id << " found twice";
            EXPECT_TRUE(secondIds.insert(m.id).second) << m.id << " twice in one run";
            all.insert(m.id);
        }
        // Nothing is lost: both runs together find what a clean run finds.
        EXPECT_EQ(all, cleanIds);
    }
}

// The same searches over the simulated server: no network, and SearchRC stays as it was.
TEST(SearchRunSimulated, LeavesSearchRCUnchanged) {
    RunFolder dir;
    const std::string rc = "alt.binaries.test: 1-5\nalt.test: \n";
    dir.Write("news/search.rc", rc);
    std::string ini = Ini(dir, 1);
    ini.replace(ini.find("[Host-fake]"), 11, "[Host-Simulate]");
    dir.Write("quelmar.ini", ini + "\n[SSim]\nG1=test\nP1=Simulate Article\n");
    KNntpSession::SeedRandom(7);
    Recorder rec;
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
    ASSERT_EQ(file.Build("Simulate"), 0);
    ASSERT_TRUE(file.GetSession()->IsSimulated());
    rec.Install(file.GetSession());
    EXPECT_EQ(file.Run(), 0);
    rec.Uninstall();
    EXPECT_GT(rec.Count("match.Event("), 0) << rec.Dump();
    EXPECT_EQ(rec.Shown("Not Saved (Simulate) " + dir.Path("news/search.rc") + " "), 1)
        << rec.Dump();
    EXPECT_EQ(dir.Read("news/search.rc"), rc);
}

}  // namespace

namespace {

// The same faults played by the scripted server, line by line: the reply is cut where the
// script says, and the run must end with a clear line and untouched, valid newsrc files.
TEST(SearchRunScripted, ConnectionCutInsideReplies) {
    const std::vector<std::string> fmt = {
        "215 Order of fields", "Subject:", "From:",  "Date:",     "Message-ID:",
        "References:",         "Bytes:",   "Lines:", "Xref:full", "."};
    struct Case {
        const char* name;
        std::function<void(qtest::NntpScript&)> tail;  // after GROUP and the format
        std::string search;                            // SearchRC afterwards
    } cases[] = {
        {"mid-XOVER",
         [](qtest::NntpScript& s) {
             s.ExpectPrefix("XOVER")
                 .Send({"224 follows", "1\twanted one\tp@x\td\t<1@x>\t\t9\t1\tXref: x a.t:1"})
                 .SendRaw("2\twanted tw")
                 .CloseNow();
         },
         "a.t: \n"},
        {"mid-BODY",
         [](qtest::NntpScript& s) {
             s.ExpectPrefix("XOVER")
                 .Send(
                     {"224 follows", "1\tneedle topic\tp@x\td\t<1@x>\t\t9\t1\tXref: x a.t:1", "."})
                 .ExpectPrefix("STAT 1")
                 .Send("223 1 <1@x>")
                 .ExpectPrefix("BODY 1")
                 .Send({"222 1 <1@x> body", "first line"})
                 .SendRaw("second li")
                 .CloseNow();
         },
         "a.t: \n"},
        {"garbage GROUP", [](qtest::NntpScript&) {}, "a.t: \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::NntpScript script;
        script.Greeting(200).ExpectPrefix("SLAVE").Send("500 what?").Expect("GROUP a.t");
        if (std::string(c.name) == "garbage GROUP") {
            script.SendGarbageStatus().ExpectClose();
        } else {
            script.Send("211 2 1 2 a.t").Expect("LIST OVERVIEW.FMT").Send(fmt);
            c.tail(script);
        }
        qtest::ScriptedNntpServer server;
        server.AddConnection(script);
        ASSERT_EQ(server.Start(), 0);
        RunFolder dir;
        dir.Write("news/search.rc", "a.t: \n");
        dir.Write("quelmar.ini",
                  "[Config]\nMaxLines=100\nMaxArticles=0\nMaxGroups=-1\n"
                  "[Host-s]\nHost=127.0.0.1:" +
                      std::to_string(server.Port()) + "\nNewsDir=" + dir.Path("news") +
                      "\nInRC=search.rc\nOutRC=found.rc\nReadRC=read.rc\nBadRC=bad.rc\n"
                      "[SA]\nG1=a.t\nP1=needle;B\nP2=wanted\n");
        Recorder rec;
        KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
        ASSERT_EQ(file.Build("s"), 0);
        rec.Install(file.GetSession());
        const int run = file.Run();
        rec.Uninstall();
        server.WaitDone();
        EXPECT_TRUE(server.Ok()) << server.Report();
        // A run the server cut short is a failed run, not a clean one.
        if (rec.Shown("Search of s ended: ") > 0) {
            EXPECT_NE(run, 0);
        }
        EXPECT_GE(rec.Shown("Search of s ended: ") + rec.Shown("Cannot open a.t: "), 1)
            << rec.Dump();
        EXPECT_EQ(dir.Read("news/search.rc"), c.search) << rec.Dump();
        for (const char* f : {"news/found.rc", "news/read.rc", "news/bad.rc"}) {
            std::string why;
            EXPECT_TRUE(ValidNewsrc(dir.Read(f), &why)) << f << ": " << why;
        }
        // No "Quit" for a run the server cut short; a group that cannot be opened is skipped
        // and the run ends well.
        const bool cut = std::string(c.name) != "garbage GROUP";
        EXPECT_EQ(dir.Read("quelmar.ini").find("Quit=") == std::string::npos, cut);
    }
}

}  // namespace
