/*
 * Drives the application's controller and its search callbacks without any network: settings go
 * into a temporary folder, the engine's hooks (run, lockServer, currentLine) are replaced by
 * lambdas, and the checks read what the controller shows, counts, waits for and writes. The full
 * path is Init, StartUp, one or more Go calls and Shutdown; tests that need less set the settings
 * path and a server name and call Go directly. Callback tests play the engine's part themselves,
 * with Begin, then Event or Event2, then End, either on their own or from inside the run hook.
 * State passes from one controller to the next only through files: the settings, the matched
 * articles and the article store.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AppTestUtil.h"
#include "app/KQuelmApp.h"
#include "app/KQuelmCallbacks.h"
#include "foundation/KDate.h"
#include "foundation/KIniFile.h"
#include "foundation/KNumber.h"
#include "folders/KNntpStorage.h"
#include "newsrc/KNewsRC.h"
#include "nntp/KNntpArticle.h"
#include "platform/KPump.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"
#include "search/KNewsThread.h"

using apptest::FakeList;
using apptest::RecordingView;
using apptest::TempDir;

namespace {

// Writes both InRC files as a side effect and returns only the text of the settings, which the
// caller has to write. extraConfig ends up as the last line of [Config] and extraSections after
// [SOne], so a new section must bring its own heading. The waits checked below come from here:
// Restart=60 after a good run and Reconnect=5 after a failed one, each divided by the number of
// servers once a server list exists.
std::string Settings(const TempDir& dir, const std::string& extraConfig = "",
                     const std::string& extraSections = "") {
    // Both servers' InRC files subscribe to a group the search selects, and every group is
    // searched: settings a run accepts.
    dir.Write("a.rc", "alt.test: \n");
    dir.Write("b.rc", "alt.test: \n");
    // HostList names zz although no [Host-zz] is written: the server list must leave it out, so
    // its count is 2 and not 3.
    return "[Config]\r\nHostList=a,b,zz\r\nRestart=60\r\nReconnect=5\r\nMaxGroups=-1\r\n"
           "MatchedArticles=" +
           dir.File("matched.txt") + "\r\nReList=re:\r\nUUList=\\([0-9]+/[0-9]+\\)\r\n" +
           extraConfig + "\r\n[Host-a]\r\nHost=Simulate\r\nInRC=" + dir.File("a.rc") +
           "\r\n\r\n[Host-b]\r\nHost=Simulate\r\nInRC=" + dir.File("b.rc") +
           "\r\nConnectFailLock=400:30\r\n\r\n[SOne]\r\nG1=.\r\nP1=x\r\n" + extraSections;
}

// One controller per process at a time: the fixture makes it and its recording front end.
struct Fixture {
    // The order of the members matters: they are destroyed from last to first, so the controller
    // goes before the view it reports to and before the folder that holds its files.
    TempDir dir;
    RecordingView view;
    std::unique_ptr<KQuelmApp> app;
    // The server name at each call of the default run hook, in order. It stays empty in a test
    // that puts its own lambda in Engine().run.
    std::vector<std::string> runs;

    // View and controller need each other, so the controller is made with the view's address and
    // the view gets its pointer back afterwards. Setting the path here is what lets a test call Go
    // without Init and StartUp.
    explicit Fixture(const std::string& extraConfig = "", const std::string& sections = "") {
        dir.Write("quelmar.ini", Settings(dir, extraConfig, sections));
        app = std::make_unique<KQuelmApp>(&view);
        view.app = app.get();
        app->SetSettingsPath(dir.File("quelmar.ini"));
        // Stands in for the search: notes the server and reports success with 0. The lambda holds
        // this, so a Fixture has to stay at the address where it was built.
        app->Engine().run = [this](KNewsSearchFile*, KNewsSearchSession*) {
            runs.push_back(app->ServerName());
            return 0;
        };
    }
};

// The caller owns the article and must keep it alive while it uses the pointer. The extra
// arguments 1, 1 put X-Group among the private headers; the others are public. A test that reads a
// private header has to pass the same two flags to HeaderValue.
std::unique_ptr<KNntpArticle> Article(std::int64_t n, const char* subject, const char* id) {
    auto a = std::make_unique<KNntpArticle>(n);
    a->AddHeader("Subject", subject);
    a->AddHeader("Message-ID", id);
    a->AddHeader("From", "someone@example.org");
    a->AddHeader("Date", "1 Dec 2020 10:00:00");
    a->AddHeader("Lines", "10");
    a->AddHeader("X-Group", "alt.test", 1, 1);
    return a;
}

}  // namespace

// Without -I the settings path is the folder given to Init plus quelmar.ini, and it is the same
// whether or not the file exists; only StartUp finds out, with CannotOpen. Neither case asks for a
// run, so no countdown may be running afterwards.
TEST(Controller, StartUp) {
    struct Case {
        std::vector<std::string> args;
        bool writeIni;
        KQuelmApp::StartAction action;
        std::string lastTitle;
    } cases[] = {
        {{}, true, KQuelmApp::StartAction::Idle, "Ready ..."},
        {{}, false, KQuelmApp::StartAction::CannotOpen, "Cannot open Ini File "},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.writeIni) dir.Write("quelmar.ini", Settings(dir));
        RecordingView view;
        KQuelmApp app(&view);
        view.app = &app;
        app.Init(c.args, dir.Path());
        EXPECT_EQ(app.SettingsPath(), dir.File("quelmar.ini"));
        EXPECT_EQ(app.StartUp(), c.action);
        // Stops the test here when no title was set, since back() on an empty vector is undefined.
        ASSERT_FALSE(view.titles.empty());
        EXPECT_NE(view.titles.back().find(c.lastTitle), std::string::npos) << view.titles.back();
        EXPECT_FALSE(app.TimerRunning());
    }
}

// Init takes the bare argument as the server, so the name is "a" until StartUp has read the
// settings and puts the stored "b" in its place. The folder "/nowhere" does no harm because -I
// names the file in full.
TEST(Controller, LastUsedServerWinsOverTheCommandLine) {
    Fixture f("", "\r\n[Quelmar-LastUsed]\r\nServer=b\r\n");
    f.app->Init({"a", "-I" + f.dir.File("quelmar.ini")}, "/nowhere");
    EXPECT_EQ(f.app->ServerName(), "a");
    f.app->StartUp();
    EXPECT_EQ(f.app->ServerName(), "b");
}

// Three entries give two patterns, because k2 has no value. Without -keepkilllocal StartUp drops
// the patterns and also takes the entries out of the settings file.
TEST(Controller, LocalKillsKeptOrRemoved) {
    struct Case {
        bool keep;
        std::int64_t patterns;
        bool reported;
        bool entriesLeft;
    } cases[] = {{true, 2, true, true}, {false, 0, false, false}};
    for (const auto& c : cases) {
        Fixture f("", "\r\n[SKillLocal]\r\nk1=spam offer\r\nk2=\r\nk3=more spam\r\n");
        std::vector<std::string> args = {"-I" + f.dir.File("quelmar.ini")};
        if (c.keep) args.push_back("-keepkilllocal");
        f.app->Init(args, "");
        f.app->StartUp();
        EXPECT_EQ(f.app->LocalKills()->Patterns()->Count(), c.patterns);
        EXPECT_EQ(f.view.Has("KillThread spam offer"), c.reported);
        // Opens the settings again after StartUp, so the check sees what is in the file and not
        // what the controller holds. A missing section counts as a missing entry.
        KIniFile ini(f.dir.File("quelmar.ini").c_str());
        KIniSection* s = ini.GetSection("SKillLocal");
        EXPECT_EQ(s && s->GetEntry("k1") != nullptr, c.entriesLeft);
    }
}

// Each item is short:prefix, and the short form replaces the start of the group name:
// ab:alt.binaries turns alt.binaries.test into ab.test. An item without a colon, the x, is passed
// over, but an empty item ends the list, so c:comp after ",," has no effect. Since one controller
// serves all the cases, the third one also shows that a new list replaces the previous one: c:comp
// from the second case is gone.
TEST(Controller, DisplayNames) {
    struct Case {
        const char* names;
        const char* group;
        const char* shown;
    } cases[] = {
        {"ab:alt.binaries", "alt.binaries.test", "ab.test"},
        {"ab:alt.binaries,x,c:comp", "comp.lang.c", "c.lang.c"},
        {"ab:alt.binaries,,c:comp", "comp.lang.c", "comp.lang.c"},
        {"", "alt.test", "alt.test"},
    };
    Fixture f;
    for (const auto& c : cases) {
        f.app->ReplaceNames(c.names);
        EXPECT_STREQ(f.app->GetDisplayName(c.group), c.shown) << c.names;
    }
}

TEST(Run, HostListAlternatesAndDividesRestart) {
    Fixture f;
    f.app->Init({"a", "-I" + f.dir.File("quelmar.ini")}, "");
    f.app->StartUp();
    ASSERT_NE(f.app->ServerList(), nullptr);
    EXPECT_EQ(f.app->ServerList()->Count(), 2);  // zz has no section
    // Four runs are two full rounds, enough to see the list wrap from b back to a. Each wait is
    // Restart divided by the servers that count: 60 / 2 = 30.
    for (int i = 0; i < 4; ++i) {
        f.app->Go();
        EXPECT_EQ(f.app->MinutesLeft(), 30u);
        EXPECT_TRUE(f.app->TimerRunning());
    }
    EXPECT_EQ(f.runs, (std::vector<std::string>{"a", "b", "a", "b"}));
}

// [Host-b] has ConnectFailLock=400:30, so a run that ends with 400 must lock the server for 30
// minutes. The second Go then has to find the lock in the settings file, which is the only place
// where it was recorded.
TEST(Run, ConnectFailLockLocksTheServerAndTheNextTryGets502) {
    Fixture f;
    int locked = 0;
    f.app->Engine().run = [&](KNewsSearchFile*, KNewsSearchSession*) { return 400; };
    // Does the locking itself: it writes TimeLock into the section of the server as end time,
    // readable end time and reason, separated by semicolons. The end is now plus minutes * 60,
    // here 30 * 60 = 1800 seconds, so the lock is still in force when the second Go follows.
    f.app->Engine().lockServer = [&](KNewsSearchFile* file, int minutes, const char* reason,
                                     const char* server) {
        ++locked;
        EXPECT_EQ(minutes, 30);
        EXPECT_STREQ(reason, "ConnectFail Limit Exceeded");
        std::string stamp = StampAddSeconds(NowText(1, 0, 1, 1, 0), minutes * 60);
        std::string value = stamp + ";" + FormatStamp(stamp.c_str(), 1, 0, 1, 0) + ";" + reason;
        file->WriteString((std::string("Host-") + server).c_str(), "TimeLock", value.c_str());
        return 0;
    };
    f.app->SetServerName("b");
    f.app->Go();
    EXPECT_EQ(locked, 1);
    EXPECT_EQ(f.app->LastResult(), 400);
    EXPECT_EQ(f.app->MinutesLeft(), 5u);  // Reconnect, no server list yet
    f.app->SetServerName("b");
    // Drops the lines of the first run, so that the search for the 502 line below sees only the
    // second attempt.
    f.view.lines.clear();
    f.app->Go();
    // The run hook would answer 400 again; 502 shows that the lock was noticed instead, and the
    // count of locks staying at 1 shows that it was not renewed.
    EXPECT_EQ(f.app->LastResult(), 502);
    EXPECT_EQ(locked, 1);
    bool shown = false;
    // The line holds a time that changes with every test run, so only its start and its last two
    // characters, a space and the server name, are compared. rfind with position 0 tests for a
    // prefix.
    for (const auto& l : f.view.lines)
        if (l.rfind("502 Server Locked until ", 0) == 0 && l.size() > 2 &&
            l.substr(l.size() - 2) == " b")
            shown = true;
    EXPECT_TRUE(shown);
}

// Calls the controller from inside its own run, as a user pressing buttons would. A nested Go
// starts no second run but asks for a stop; StopSoon then turns that into a softer request, with
// Asap and one pending skip set and the stop request back at 0. After the run neither the busy
// state nor the skip may remain.
TEST(Run, GoWhileBusyAndStopSoonDuringARun) {
    Fixture f;
    // The values start at -1, which none of the checks below accepts, so a hook that was not
    // called makes the test fail.
    struct Seen {
        int stop = -1;
        std::int64_t asap = -1, skip = -1;
    } seen;
    f.app->Engine().run = [&](KNewsSearchFile*, KNewsSearchSession*) {
        f.app->Go();
        seen.stop = f.app->StopRequest();
        f.app->StopSoon();
        seen.asap = f.app->Asap();
        seen.skip = f.app->SkipCount();
        EXPECT_EQ(f.app->StopRequest(), 0);  // OnAsap withdrew it
        return 0;
    };
    f.app->SetServerName("a");
    f.app->Go();
    EXPECT_EQ(seen.stop, 1);
    EXPECT_EQ(seen.asap, 1);
    EXPECT_EQ(seen.skip, 1);
    // Said in words once; the step's name is the trace's.
    EXPECT_EQ(f.view.Count("Stop Soon: the run ends after the group being searched"), 1);
    for (const char* internal : {"OnSkipgroup", "OnAsap", "Asap"})
        EXPECT_FALSE(f.view.Has(internal)) << internal;
    bool busy = false;
    for (const auto& t : f.view.titles)
        if (t.find("Busy") != std::string::npos) busy = true;
    EXPECT_TRUE(busy);
    EXPECT_EQ(f.app->IsBusy(), 0);
    EXPECT_EQ(f.app->SkipCount(), 0);
}

// Two minutes at 61 ticks each make the 122 ticks; the MaxTime test likewise spends 61 ticks on
// its one minute. The last tick of the countdown starts the run by itself, so the run's first line
// follows directly on the last Kickoff line.
TEST(Timer, KickoffLinesAndTheNextRun) {
    Fixture f;
    f.app->SetServerName("a");
    f.app->SetCountdown(2, 60);
    for (int i = 0; i < 122; ++i) f.app->TimerTick();
    std::vector<std::string> expected = {"Kickoff a in 1 minutes",  "Kickoff a in 60 seconds",
                                         "Kickoff a in 45 seconds", "Kickoff a in 30 seconds",
                                         "Kickoff a in 15 seconds", "Kickoff a in 3 seconds",
                                         "Kickoff a in 2 seconds",  "Kickoff a in 0 minutes",
                                         "Kickoff a in 0 seconds",  "a Building ..."};
    // Guards begin() + 10 below. The run goes on to write lines of its own, so just the first ten
    // are compared.
    ASSERT_GE(f.view.lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(f.view.lines.begin(), f.view.lines.begin() + 10), expected);
    EXPECT_EQ(f.runs, std::vector<std::string>{"a"});
    // The countdown's end started the run at once (no run to stop soon).
    EXPECT_EQ(f.app->Asap(), 1);
    EXPECT_FALSE(f.view.Has("Stop Soon: the run ends after the group being searched"));
}

// OpenIni keeps the settings in use, so the countdown cannot start a run when it ends. With 1
// minute and 0 seconds left a single tick is enough to end it. The kickoff is put off by one
// minute and no server is chosen, so the index stays at -1.
TEST(Timer, IniIsBusyPostponesByAMinute) {
    Fixture f;
    f.app->SetServerName("a");
    ASSERT_NE(f.app->OpenIni("", 0, 0), nullptr);
    f.app->SetCountdown(1, 0);
    f.app->TimerTick();
    EXPECT_TRUE(f.view.Has("Ini is Busy"));
    EXPECT_EQ(f.app->MinutesLeft(), 1u);
    EXPECT_EQ(f.app->ServerIndex(), -1);
    EXPECT_TRUE(f.runs.empty());
    // Pairs with the OpenIni above; it comes last because the file must be in use while the tick
    // is handled.
    f.app->CloseIni();
}

TEST(Store, SaveThenLoadGivesTheSameThreads) {
    // Lives outside the inner block because the first controller and its folder have to be gone
    // before the second controller is made, while the saved matches must still be there to load.
    TempDir keep;
    std::vector<std::string> names, times;
    std::string ini;
    {
        Fixture f;
        ini = f.dir.Read("quelmar.ini");
        keep.Write("quelmar.ini", ini);
        f.app->SetSettingsPath(keep.File("quelmar.ini"));
        auto a1 = Article(11, "Holiday pictures", "<1@x>");
        auto a2 = Article(12, "Holiday pictures", "<2@x>");
        auto a3 = Article(13, "Other post", "<3@x>");
        a1->AddHeader("X-Qlm-MatchTime", "01:02:03", 1, 1);
        // The two articles with the same subject are added with another one between them, so
        // threading has to go by subject and not by neighbourhood: three articles, two threads.
        for (auto* a : {a1.get(), a3.get(), a2.get()}) f.app->AddMatch(a, nullptr);
        ASSERT_EQ(f.app->Matched()->Count(), 2);
        f.app->SaveMatches(keep.File("matched.txt").c_str(), nullptr);
        for (std::int64_t i = 0; i < f.app->Matched()->Count(); ++i) {
            KNewsThread* t = f.app->Matched()->GetAt(i);
            names.push_back(t->GetName());
            for (std::int64_t k = 0; k < t->ArticleCount(); ++k)
                times.push_back(t->GetArticle(k)->HeaderValue("X-Qlm-MatchTime", 1, 1));
        }
        // Article 11 came with a match time of its own, and adding it as a match must not replace
        // that time.
        EXPECT_EQ(times[0], "01:02:03");
    }
    std::string text = keep.Read("matched.txt");
    // The store begins with a line that names its columns. Files already saved depend on these
    // names and their order, so a change here is a change of the file format.
    EXPECT_EQ(text.rfind("Message-ID,Date,From,Subject,Lines,XRef,Number,X-Group,X-Qlm-Profile,"
                         "X-RCFileName,X-Qlm-MatchTime,X-Qlm-MatchPattern,X-XNewsFolder\r\n",
                         0),
              0u);
    // A second controller that shares only the file with the first. It calls LoadMatches directly,
    // without StartUp, so whatever it holds came from that call.
    RecordingView view;
    KQuelmApp app(&view);
    view.app = &app;
    app.SetSettingsPath(keep.File("quelmar.ini"));
    app.LoadMatches(keep.File("matched.txt").c_str());
    ASSERT_EQ(app.Matched()->Count(), 2);
    std::vector<std::string> names2, times2;
    for (std::int64_t i = 0; i < app.Matched()->Count(); ++i) {
        KNewsThread* t = app.Matched()->GetAt(i);
        names2.push_back(t->GetName());
        for (std::int64_t k = 0; k < t->ArticleCount(); ++k)
            times2.push_back(t->GetArticle(k)->HeaderValue("X-Qlm-MatchTime", 1, 1));
    }
    EXPECT_EQ(names2, names);
    EXPECT_EQ(times2, times);
    // times2 has one entry for each article, so the line reads "Loaded 3 stored matches (2
    // threads)". The names of internal steps must not reach the user.
    EXPECT_TRUE(view.Has("Loaded " + std::to_string(times2.size()) +
                         " stored matches (2 threads) from " + keep.File("matched.txt")))
        << view.lines.back();
    EXPECT_FALSE(view.Has("LoadMatches") || view.Has("LoadMatches done"));
}

// On loading, each stored match is compared with the newsrc it names. Here 1-10 are read: number 5
// is dropped, number 20 stays. Number 5 also stays when it lies in a folder. A group that the
// newsrc does not list is dropped, but if the newsrc itself is missing nothing can be decided and
// the match is kept.
TEST(Store, LoadDropsWhatTheNewsrcShowsRead) {
    Fixture f;
    f.dir.Write("found.rc", "alt.test: 1-10\n");
    std::string rc = f.dir.File("found.rc");
    std::string head =
        "Message-ID,Date,From,Subject,Lines,XRef,Number,X-Group,X-Qlm-Profile,X-RCFileName,"
        "X-Qlm-MatchTime,X-Qlm-MatchPattern,X-XNewsFolder\r\n";
    // Builds one record with the thirteen fields in the order of head. The header line is
    // separated by commas, the records by tabs, and an empty field still needs its tab or the
    // later ones move up by one column.
    auto rec = [&](const char* id, const char* subject, int n, const char* group,
                   const char* rcName, const char* folder) {
        return std::string(id) + "\tdate\tfrom\t" + subject + "\t5\t\t" + std::to_string(n) + "\t" +
               group + "\ta\t" + rcName + "\t10:00:00\tP1\t" + folder + "\r\n";
    };
    struct Case {
        std::string store;
        std::int64_t threads;
    } cases[] = {
        {head + rec("<r@x>", "read one", 5, "alt.test", rc.c_str(), ""), 0},
        {head + rec("<f@x>", "in a folder", 5, "alt.test", rc.c_str(), "Queue"), 1},
        {head + rec("<u@x>", "unread", 20, "alt.test", rc.c_str(), ""), 1},
        {head + rec("<g@x>", "group not in newsrc", 3, "alt.other", rc.c_str(), ""), 0},
        {head + rec("<m@x>", "newsrc missing", 3, "alt.test", "/nonexistent/x.rc", ""), 1},
        // No header: the seven standard fields, from the first line on.
        {"<h@x>\tdate\tfrom\tno header\t10\t\t7\r\n<i@x>\tdate\tfrom\tsecond\t10\t\t8\r\n", 2},
    };
    for (const auto& c : cases) {
        // One controller loads all the stores, so the threads of the case before must go first or
        // they would be counted again.
        f.app->Matched()->Clear();
        f.dir.Write("store.txt", c.store);
        f.app->LoadMatches(f.dir.File("store.txt").c_str());
        EXPECT_EQ(f.app->Matched()->Count(), c.threads) << c.store;
    }
}

// A cross-reference is the news server followed by group:number pairs. With a single pair it tells
// nothing beyond the article's own group and number, so its column is saved empty; with two or
// more the whole text is kept.
TEST(Store, XRefOfOneGroupIsSavedEmpty) {
    struct Case {
        const char* xref;
        bool kept;
    } cases[] = {{"news.example alt.test:5", false}, {"news.example alt.test:5 alt.other:9", true}};
    for (const auto& c : cases) {
        Fixture f;
        auto a = Article(5, "cross", "<c@x>");
        a->AddHeader("Xref", c.xref);
        f.app->AddMatch(a.get(), nullptr);
        f.app->SaveMatches(f.dir.File("m.txt").c_str(), nullptr);
        std::string text = f.dir.Read("m.txt");
        EXPECT_EQ(text.find(c.xref) != std::string::npos, c.kept) << text;
    }
}

TEST(Store, HideUnhideAndFilter) {
    Fixture f;
    FakeList list;
    // The view has to know the list before the first AddMatch, because the rows are added as the
    // matches come in.
    f.view.matchList = &list;
    auto a1 = Article(1, "first text post", "<1@x>");
    auto a2 = Article(2, "second text post", "<2@x>");
    f.app->AddMatch(a1.get(), nullptr);
    f.app->AddMatch(a2.get(), nullptr);
    ASSERT_EQ(list.rows.size(), 2u);
    // The last argument gives the direction, while the lists are passed in the same order both
    // times: 1 moves the selected threads from matched to hidden, 0 brings the hidden ones back.
    // With nothing selected, hiding changes nothing.
    f.app->MoveThreads(&list, f.app->Matched(), f.app->Hidden(), 1);  // nothing selected
    EXPECT_EQ(f.app->Hidden()->Count(), 0);
    list.rows[0].selected = true;
    f.app->MoveThreads(&list, f.app->Matched(), f.app->Hidden(), 1);
    EXPECT_EQ(f.app->Matched()->Count(), 1);
    EXPECT_EQ(f.app->Hidden()->Count(), 1);
    EXPECT_EQ(list.rows.size(), 1u);
    f.app->MoveThreads(&list, f.app->Matched(), f.app->Hidden(), 0);
    // Rebuilds the rows after the hidden thread has come back. matchedRows follows what the filter
    // shows and not how many threads are held, which is why it falls to 0 below while both threads
    // are still there.
    f.app->Filter(&list, f.app->Matched(), 0, 0, 1);
    EXPECT_EQ(list.rows.size(), 2u);
    EXPECT_EQ(f.app->matchedRows, 2);
    // Text posts are status 0 or 1: "Complete Binaries" shows none of them.
    f.app->Filter(&list, f.app->Matched(), 1, 1, 0);
    EXPECT_EQ(list.rows.size(), 0u);
    EXPECT_EQ(f.app->matchedRows, 0);
}

// Each pending skip is spent on one article: the callback answers 1 and the count falls 2, 1, 0,
// after which it answers 0 again. A call without an article answers 0 and leaves the count at 2,
// so a skip is not lost on a report that has nothing to skip.
TEST(Callbacks, ArticleCallbackUsesUpPendingSkips) {
    Fixture f;
    KSearchArticleCB cb(f.app.get());
    auto a = Article(1, "s", "<1@x>");
    cb.Begin(10);
    f.app->SkipCount() = 2;
    struct Step {
        bool withArticle;
        int answer;
        std::int64_t skipLeft;
    } steps[] = {{false, 0, 2}, {true, 1, 1}, {true, 1, 0}, {true, 0, 0}};
    for (const auto& s : steps) {
        // Called through KCB, the type under which a session hands out its callback, as the
        // storing test further down shows.
        int r = static_cast<KCB&>(cb).Event(s.withArticle ? a.get() : nullptr, 1, nullptr, "");
        EXPECT_EQ(r, s.answer);
        EXPECT_EQ(f.app->SkipCount(), s.skipLeft);
    }
    // The callback remembers the last article, and End forgets it, so the pointer is not kept once
    // the article's owner may have released it.
    EXPECT_EQ(f.app->CurrentArticle(), a.get());
    cb.End();
    EXPECT_EQ(f.app->CurrentArticle(), nullptr);
}

TEST(Callbacks, ArticleCallbackTitlesTheRunWithoutATitlePerArticle) {
    // A group of one-article threads: the title follows the threads, but not one per article;
    // the first thread is titled at once and, after a pause, the thread under way.
    struct Case {
        const char* name;
        const char* label;
        int threads;
    } cases[] = {{"numbered", "", 400}, {"labelled", "Label", 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        KSearchArticleCB cb(f.app.get());
        auto a = Article(1, "s", "<1@x>");
        // One thread more than the loop uses: with 400 in the case there are 401, and the last is
        // kept for the report after the pause.
        std::vector<std::unique_ptr<KNewsThread>> threads;
        for (int i = 0; i <= c.threads; ++i)
            threads.push_back(std::make_unique<KNewsThread>(("t" + std::to_string(i)).c_str()));
        // The view may hold titles from building the controller, so the checks count from here and
        // not from zero.
        const std::size_t before = f.view.titles.size();
        // Each one-article thread begins with a count of 1.
        std::string expect = *c.label ? c.label : NumberRatioText(1, 1);
        for (int i = 0; i < c.threads; ++i) {
            cb.Begin(1);
            static_cast<KCB&>(cb).Event(a.get(), i + 1, threads[i].get(), c.label);
            cb.End();
            if (i == 0) {
                ASSERT_EQ(f.view.titles.size(), before + 1);
                EXPECT_NE(f.view.titles.back().find(expect), std::string::npos)
                    << f.view.titles.back();
            }
        }
        // 400 threads reported in quick succession must give fewer than 200 titles. The limit is
        // loose on purpose, because the number depends on how fast the loop runs.
        EXPECT_LT(f.view.titles.size() - before, static_cast<std::size_t>(c.threads) / 2);
        // The pause has to be longer than the time during which the callback holds titles back;
        // then the very next report must set one, and exactly one. For the unlabelled case that
        // title shows the ratio for 401 and 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const std::size_t settled = f.view.titles.size();
        cb.Begin(1);
        static_cast<KCB&>(cb).Event(a.get(), c.threads + 1, threads[c.threads].get(), c.label);
        cb.End();
        ASSERT_EQ(f.view.titles.size(), settled + 1);
        expect = *c.label ? c.label : NumberRatioText(c.threads + 1, 1);
        EXPECT_NE(f.view.titles.back().find(expect), std::string::npos) << f.view.titles.back();
    }
}

TEST(Callbacks, OverviewArticlesPumpEveryFewArticlesAndWithEachDisplayUpdate) {
    // A timer due at every pump counts the pumps: the overview's per-article reports pump with
    // each display update (every Interval articles) and at least every kPumpEvery articles,
    // not once per article.
    constexpr int kEvery = KSearchGroupArticlesCB::kPumpEvery;
    struct Case {
        const char* name;
        std::int64_t total;  // Begin's count: sets the display interval
        int calls;
        int threadEvery;  // every n-th call gives a thread (the threading pass), 0: none
        // The range allows a little more than the plain quotient. With a pump every 32 calls, 4000
        // calls give 125 to 127; in the threading pass 1000 / 32 is 31, and the 10 calls that
        // bring a thread may each add one, hence 32 to 41.
        int minPumps, maxPumps;
    } cases[] = {
        // 200,000 articles: a display update every 2000; pumps every 32 calls only.
        {"big group", 200000, 4000, 0, 4000 / kEvery, 4000 / kEvery + 2},
        // 3 articles: every report updates the display, so every one pumps as before.
        {"tiny group", 3, 3, 0, 3, 3},
        // 40 articles: an update every 8 calls.
        {"small group", 40, 40, 0, 5, 5},
        // Threads given every 100 calls: each one pumps too.
        {"threading pass", 200000, 1000, 100, 1000 / kEvery + 1, 1000 / kEvery + 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        KSearchGroupArticlesCB cb(f.app.get());
        KNewsThread thread("t");
        // Declared outside the loop because the timer's lambda reads it: at each pump it notes the
        // number of the call under way, and 0 stands for the time before the first call.
        int at = 0;
        std::vector<int> pumpedAt;
        platform::TimerId timer = platform::SetTimer(0, [&](platform::TimerId) {
            pumpedAt.push_back(at);
        });
        cb.Begin(c.total);
        for (at = 1; at <= c.calls; ++at) {
            const bool withThread = c.threadEvery > 0 && at % c.threadEvery == 0;
            static_cast<KCB&>(cb).Event2(at, nullptr, at,
                                         withThread ? static_cast<void*>(&thread) : nullptr);
            if (withThread) {
                ASSERT_FALSE(pumpedAt.empty());
                EXPECT_EQ(pumpedAt.back(), at) << "a thread's report pumps";
            }
        }
        cb.End();
        // The lambda refers to at and pumpedAt, which end with this pass of the loop, so the timer
        // must be gone before that.
        platform::KillTimer(timer);
        EXPECT_GE(static_cast<int>(pumpedAt.size()), c.minPumps);
        EXPECT_LE(static_cast<int>(pumpedAt.size()), c.maxPumps);
        // The total alone would accept pumps bunched together at one end. This checks the gap
        // between neighbouring pumps, and the line after the loop checks the stretch from the last
        // pump to the last call.
        int last = 0;
        for (int p : pumpedAt) {
            EXPECT_LE(p - last, kEvery) << "no pump between calls " << last << " and " << p;
            last = p;
        }
        EXPECT_LE(c.calls - last, kEvery);
    }
}

// Skip and read steps that were asked for in one group must not act on the next, so the start of a
// group sets both to 0. The second half checks that a match without session and search is still
// listed, that its own profile survives, and that the state is 5 between Begin and End and 3
// afterwards.
TEST(Callbacks, GroupStartClearsStepsAndMatchKeepsProfile) {
    Fixture f;
    f.app->SkipCount() = 3;
    f.app->ReadCount() = 2;
    KSearchGroupCB g(f.app.get());
    g.Begin(4);
    static_cast<KCB&>(g).Event(nullptr, 1);
    EXPECT_EQ(f.app->SkipCount(), 0);
    EXPECT_EQ(f.app->ReadCount(), 0);

    KSearchMatchCB m(f.app.get());
    auto a = Article(1, "kept", "<1@x>");
    a->AddHeader("X-Qlm-Profile", "elsewhere");
    m.Begin(1);
    EXPECT_EQ(f.app->GetState(), 5);
    static_cast<KCB&>(m).Event(a.get(), nullptr, nullptr, 1, 0);
    m.End();
    EXPECT_EQ(f.app->GetState(), 3);
    ASSERT_EQ(f.app->Matched()->Count(), 1);
    EXPECT_STREQ(f.app->Matched()->GetAt(0)->GetArticle(0)->HeaderValue("X-Qlm-Profile"),
                 "elsewhere");
    EXPECT_EQ(f.view.matches, std::vector<std::string>{"+1"});
}

// An article that several searches matched is reported once per search (index 1..n of one
// Begin/End): it is one match in the list and in the run's summary, and each search counts in
// the group's and the rows' counts.
// A match gets the run's profile once, in the delivered text and the record alike: announced
// (Event2) before its record, the record takes the profile the announcement gave; a record of an
// article not announced, or of one announced before another, still gets it; an article's own
// profile stays.
TEST(Callbacks, AMatchGetsTheProfileOnce) {
    struct Step {
        int article;
        bool announce;  // Event2; else the record (Event, index 1)
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool ownProfiles;  // article 0 has a private profile of its own, article 1 a public one
    } cases[] = {
        {"announced, then recorded", {{0, true}, {0, false}}, false},
        {"recorded only", {{0, false}}, false},
        {"another announced before the record", {{1, true}, {0, false}}, false},
        {"announced and recorded, then another recorded", {{0, true}, {0, false}, {1, false}},
         false},
        {"their own profiles", {{0, true}, {0, false}, {1, true}, {1, false}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::vector<std::unique_ptr<KNntpArticle>> articles;
        articles.push_back(Article(1, "first", "<1@x>"));
        articles.push_back(Article(2, "second", "<2@x>"));
        if (c.ownProfiles) {
            articles[0]->AddHeader("X-Qlm-Profile", "elsewhere", 1, 1);
            articles[1]->AddHeader("X-Qlm-Profile", "elsewhere");
        }
        KSearchMatchCB m(f.app.get());
        KNewsSearch search("S", 0, "", "", "X");
        std::string profile;
        // The steps happen inside a run because only then is there a run file and a server whose
        // name becomes the profile. The name is taken at the same moment, so that the comparison
        // below uses what the callback saw.
        f.app->Engine().run = [&](KNewsSearchFile*, KNewsSearchSession*) {
            EXPECT_NE(f.app->RunFile(), nullptr);
            profile = f.app->ServerName();
            for (const Step& s : c.steps) {
                KNntpArticle* a = articles[static_cast<std::size_t>(s.article)].get();
                if (s.announce) {
                    // An announcement stands alone, without Begin and End; only a record, which
                    // follows below, is counted as a match.
                    static_cast<KCB&>(m).Event2(a, nullptr, &search, 0, 0);
                    continue;
                }
                m.Begin(1);
                static_cast<KCB&>(m).Event(a, nullptr, &search, 1, 0);
                m.End();
            }
            return 0;
        };
        f.app->SetServerName("a");
        f.app->Go();
        // An empty profile means that the hook was not reached, and then the comparisons below
        // would have nothing to compare with.
        ASSERT_FALSE(profile.empty());
        for (const Step& s : c.steps) {
            KNntpArticle* a = articles[static_cast<std::size_t>(s.article)].get();
            // Collects the profile from the public and the private headers together. A second copy
            // in either list makes the vector longer than one and fails the test, which a plain
            // HeaderValue call would not notice. An article that was only announced is checked
            // too.
            std::vector<std::string> values;
            for (KNntpHeaderList* list : {a->Headers(), a->PrivateHeaders()})
                for (const auto& h : *list)
                    if (h->Name() == "X-Qlm-Profile") values.emplace_back(h->Value());
            EXPECT_EQ(values, std::vector<std::string>{c.ownProfiles ? "elsewhere" : profile})
                << "article " << s.article;
        }
        // The subjects differ, so each recorded article makes a thread of its own and the threads
        // equal the number of record steps.
        EXPECT_EQ(f.app->Matched()->Count(),
                  static_cast<std::int64_t>(std::count_if(
                      c.steps.begin(), c.steps.end(), [](const Step& s) { return !s.announce; })));
    }
}

// Three counters move differently. For articles matched by 1, 3 and 8 searches, matchedRows ends
// at 12, one for each search; summaryMatches grows by 3, one for each article; and groupMatches is
// 8, the searches of the last article alone, since each article here starts with a Begin of its
// own.
TEST(Callbacks, AnArticleOfSeveralSearchesIsOneMatchCountedForEach) {
    struct Case {
        const char* name;
        std::vector<int> searchesPerArticle;  // one article each
    } cases[] = {
        {"one search", {1}},
        {"eight searches", {8}},
        {"articles of 1, 3 and 8 searches", {1, 3, 8}},
        {"two searches, then one", {2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        KSearchMatchCB m(f.app.get());
        std::vector<std::unique_ptr<KNewsSearch>> searches;
        for (int i = 0; i < 8; ++i)
            searches.push_back(
                std::make_unique<KNewsSearch>(("S" + std::to_string(i)).c_str(), 0, "", "", "X"));
        std::vector<std::unique_ptr<KNntpArticle>> articles;
        std::int64_t rows = 0;
        std::vector<std::string> shown;
        for (std::size_t k = 0; k < c.searchesPerArticle.size(); ++k) {
            const int n = c.searchesPerArticle[k];
            const std::string id = "<" + std::to_string(k) + "@x>";
            articles.push_back(Article(static_cast<std::int64_t>(k + 1),
                                       ("post " + std::to_string(k)).c_str(), id.c_str()));
            const std::int64_t before = f.app->summaryMatches;
            m.Begin(n);
            // The index runs from 1 to n within a single Begin and End, and that is how the
            // callback can tell a further search of the same article from a new match.
            for (int i = 1; i <= n; ++i)
                EXPECT_EQ(static_cast<KCB&>(m).Event(articles.back().get(), nullptr,
                                                     searches[static_cast<std::size_t>(i - 1)].get(),
                                                     i, 0),
                          0);
            m.End();
            rows += n;
            // The view is told of each match once, with a running number, so eight searches on one
            // article still give a single entry.
            shown.push_back("+" + std::to_string(k + 1));
            EXPECT_EQ(f.app->groupMatches, n);
            EXPECT_EQ(f.app->summaryMatches, before + 1);
        }
        EXPECT_EQ(f.app->matchedRows, rows);
        EXPECT_EQ(f.app->Matched()->Count(),
                  static_cast<std::int64_t>(c.searchesPerArticle.size()));
        EXPECT_EQ(f.app->Matched()->TotalArticles(),
                  static_cast<std::int64_t>(c.searchesPerArticle.size()));
        EXPECT_EQ(f.view.matches, shown);
        // Each record names the first search that matched its article.
        for (std::int64_t t = 0; t < f.app->Matched()->Count(); ++t)
            EXPECT_STREQ(f.app->Matched()->GetAt(t)->GetArticle(0)->HeaderValue(
                             "X-Qlm-MatchPattern", 1, 1),
                         "S0");
    }
}

// The slot is passed as an untyped pointer, so its type here has to be exactly the 32-bit integer
// that the callback writes through it. The start value 0 makes sure that the positive number
// checked below was written by the call.
TEST(Callbacks, NntpCBShowsTheLineAndFillsTheSlot) {
    Fixture f;
    std::int32_t slot = 0;
    int r = static_cast<KCB*>(f.app->GetNntpCB())
                ->Event2("news: 200 hello", 0, static_cast<void*>(&slot));
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(f.view.Has("news: 200 hello"));
    EXPECT_GT(slot, 0);
}

// During a run with MaxTime the timer counts down the limit instead of the wait for the next run.
// When it ends, the run is asked to stop after the current group, and no new one is started. Once
// the run is over the countdown is set again, this time to Restart.
TEST(Run, MaxTimeRunningOutDuringARunStopsSoon) {
    Fixture f;
    f.dir.Write("quelmar.ini", Settings(f.dir, "") + "\r\n");
    {
        // The inner block ends this object before the controller opens the same file.
        KIniFile ini(f.dir.File("quelmar.ini").c_str());
        ini.WriteString("Host-a", "MaxTime", "1");
    }
    std::uint64_t minutesInRun = 0;
    bool timerInRun = false;
    f.app->Engine().run = [&](KNewsSearchFile*, KNewsSearchSession*) {
        minutesInRun = f.app->MinutesLeft();
        timerInRun = f.app->TimerRunning();
        for (int i = 0; i < 61; ++i) f.app->TimerTick();  // the limit's minute goes by
        EXPECT_EQ(f.app->Asap(), 1);
        EXPECT_EQ(f.app->StopRequest(), 0);
        return 0;
    };
    f.app->SetServerName("a");
    f.app->Go();
    EXPECT_EQ(minutesInRun, 1u);
    EXPECT_TRUE(timerInRun);
    EXPECT_TRUE(f.view.Has("Stop Soon: the run ends after the group being searched"));
    EXPECT_EQ(f.app->MinutesLeft(), 60u);  // Restart, no server list
}

// No server list is loaded, so the waits are the plain 60 and 5. A result of 481 locks the server
// only if the server's last line contains one of the DataExceeded words, whatever the case of the
// letters: "quota exceeded" matches QUOTA, while "481 denied" matches nothing and simply waits
// Reconnect.
TEST(Run, ResultsChooseTheWaitAndDataLimitsLockTheServer) {
    struct Case {
        int result;
        const char* line;
        std::uint64_t minutes;
        int locks;
    } cases[] = {
        {0, "205 bye", 60, 0},
        {1, "205 bye", 60, 0},  // 1 waits Restart, not Reconnect
        {481, "481 download quota exceeded", 5, 1},
        {481, "481 denied", 5, 0},
    };
    for (const auto& c : cases) {
        Fixture f("DataExceeded=volume,QUOTA");
        int locks = 0;
        f.app->Engine().run = [&](KNewsSearchFile*, KNewsSearchSession*) { return c.result; };
        // Supplies the last line from the server, the text in which the DataExceeded words are
        // looked for.
        f.app->Engine().currentLine = [&](KNewsSearchSession*) { return std::string(c.line); };
        f.app->Engine().lockServer = [&](KNewsSearchFile*, int minutes, const char* reason,
                                         const char* server) {
            ++locks;
            EXPECT_EQ(minutes, 60);
            EXPECT_STREQ(reason, "Limit Exceeded");
            EXPECT_STREQ(server, "a");
            return 0;
        };
        f.app->SetServerName("a");
        f.app->Go();
        EXPECT_EQ(f.app->MinutesLeft(), c.minutes) << c.result;
        EXPECT_EQ(locks, c.locks) << c.line;
    }
}

TEST(Controller, NoLoadNeitherReadsNorWritesTheStore) {
    struct Case {
        bool noLoad;
        std::int64_t loaded;
        bool rewritten;
    } cases[] = {{false, 1, true}, {true, 0, false}};
    for (const auto& c : cases) {
        Fixture f;
        // This store has no header line, while a save begins with one, so any save changes the
        // file. That is why comparing the whole text is enough to tell whether it was written.
        const std::string store = "<a@x>\tdate\tfrom\tstored one\t10\t\t7\r\n";
        f.dir.Write("matched.txt", store);
        std::vector<std::string> args = {"-I" + f.dir.File("quelmar.ini")};
        if (c.noLoad) args.push_back("-noload");
        f.app->Init(args, "");
        f.app->StartUp();
        EXPECT_EQ(f.app->Matched()->Count(), c.loaded);
        // A run in between: its end saves the store only without -noload.
        f.app->SetServerName("a");
        f.app->Go();
        EXPECT_EQ(f.dir.Read("matched.txt") != store, c.rewritten) << "after the run";
        EXPECT_EQ(f.app->LastStorePath().empty(), c.noLoad);
        // Puts the old text back after the run, so that the check after Shutdown sees only what
        // Shutdown itself writes.
        f.dir.Write("matched.txt", store);
        f.app->Shutdown();
        EXPECT_EQ(f.dir.Read("matched.txt") != store, c.rewritten) << "after the shutdown";
    }
}

// Without the setting bodies are read. Once it is given, the 1 turns it on, while "yes" gives 0
// just as "0" does.
TEST(Controller, ReadBodiesSetting) {
    struct Case {
        const char* value;
        int readBodies;
    } cases[] = {{nullptr, 1}, {"1", 1}, {"0", 0}, {"yes", 0}};
    for (const auto& c : cases) {
        Fixture f(c.value ? std::string("ReadBodies=") + c.value : std::string());
        f.app->Init({"-I" + f.dir.File("quelmar.ini")}, "");
        f.app->StartUp();
        EXPECT_EQ(f.app->ReadBodies(), c.readBodies) << (c.value ? c.value : "(none)");
    }
}

// Both sides must agree before a match is stored: the server needs Storage and a StorageBase, the
// search needs Storage and the name of that server. The match has to appear in the list as well as
// in the store.
TEST(Run, MatchesOfAStoringSearchGoToTheArticleStore) {
    Fixture f;
    {
        KIniFile ini(f.dir.File("quelmar.ini").c_str());
        ini.WriteString("Host-a", "Storage", "yes");
        ini.WriteString("Host-a", "StorageBase", f.dir.File("store").c_str());
        ini.WriteString("SOne", "Storage", "1");
        ini.WriteString("SOne", "StorageServer", "a");
    }
    f.app->Engine().run = [&](KNewsSearchFile*, KNewsSearchSession* s) {
        // SetMatchCallback returns the callback it replaces, so setting null and then putting the
        // old one back is a way to read it. The second call is essential, or the session would be
        // left without a callback.
        KCB* match = s->SetMatchCallback(nullptr);
        s->SetMatchCallback(match);
        EXPECT_NE(match, nullptr);
        // Returning 1 makes the LastResult check below fail, so a missing callback or an empty
        // list of searches cannot pass unnoticed.
        if (!match || s->Searches()->Count() == 0) return 1;
        auto a = Article(42, "stored match", "<42@x>");
        match->Begin(1);
        match->Event(a.get(), nullptr, s->Searches()->GetAt(0), 1, 0);
        match->End();
        return 0;
    };
    f.app->SetServerName("a");
    f.app->Go();
    EXPECT_EQ(f.app->LastResult(), 0);
    EXPECT_EQ(f.app->Matched()->Count(), 1);
    bool stored = false;
    // The iterator throws on a path that does not exist; asking first turns a store that was not
    // created into a failed check instead of an exception.
    if (std::filesystem::exists(f.dir.File("store")))
        for (auto& e : std::filesystem::recursive_directory_iterator(f.dir.File("store")))
            if (e.is_regular_file()) stored = true;
    EXPECT_TRUE(stored);
}

namespace {

// One process of the agent after another on the same settings, as cron starts them: start-up,
// the runs, the shutdown that records the last-used server. Answers the servers searched.
std::vector<std::string> OneProcess(const TempDir& dir, const std::vector<std::string>& args,
                                    int runs, std::vector<std::string>* lines = nullptr) {
    // Builds its own view and controller instead of a Fixture, because a Fixture writes new
    // settings each time and here the file must carry the last server from one call to the next.
    RecordingView view;
    KQuelmApp app(&view);
    view.app = &app;
    std::vector<std::string> searched;
    app.Engine().run = [&](KNewsSearchFile*, KNewsSearchSession*) {
        searched.push_back(app.ServerName());
        return 0;
    };
    // Set before StartUp, where the server is chosen: with no server given or stored, the first
    // name in HostList is taken, so "b,a" begins with b.
    app.pickFirstListedServer = true;
    app.Init(args, dir.Path());
    // If StartUp could not open the settings no run is made, but Shutdown is still called.
    if (app.StartUp() != KQuelmApp::StartAction::CannotOpen)
        for (int i = 0; i < runs; ++i) app.Go();
    app.Shutdown();
    if (lines) *lines = view.lines;
    return searched;
}

// Tells apart two states that look alike: "(none)" if the section, the entry or its value is
// missing, and an empty string if the entry is there without text.
std::string LastUsedServer(const TempDir& dir) {
    KIniFile ini(dir.File("quelmar.ini").c_str());
    KIniSection* s = ini.GetSection("Quelmar-LastUsed");
    KIniEntry* e = s ? s->GetEntry("Server") : nullptr;
    return e && e->Value() ? e->Value() : "(none)";
}

}  // namespace

// With HostList emptied there is nothing to rotate, so three processes in a row must stay with the
// same server. An empty stored name does not count and leaves the command line's b in place; a
// stored b wins over an a from the command line.
TEST(Run, OneServerWithoutHostListIsKeptAcrossRunsAndProcesses) {
    struct Case {
        const char* label;
        const char* storedSection;  // the last-used section before the first process
        std::vector<std::string> args;
        std::vector<std::string> expected;  // per process, two runs each
    } cases[] = {
        {"no stored server", "", {"a"}, {"a", "a"}},
        {"an empty stored server", "\r\n[Quelmar-LastUsed]\r\nServer=\r\n", {"b"}, {"b", "b"}},
        {"a stored server wins", "\r\n[Quelmar-LastUsed]\r\nServer=b\r\n", {"a"}, {"b", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        dir.Write("quelmar.ini", Settings(dir, "", c.storedSection));
        {
            KIniFile ini(dir.File("quelmar.ini").c_str());
            ini.WriteString("Config", "HostList", "");
        }
        for (int process = 0; process < 3; ++process) {
            std::vector<std::string> args = c.args;
            // With -go StartUp makes a run by itself. Together with the one Go call in OneProcess
            // that makes the two runs expected of each process.
            args.push_back("-go");
            EXPECT_EQ(OneProcess(dir, args, 1), c.expected) << "process " << process;
            EXPECT_EQ(LastUsedServer(dir), c.expected.front());
        }
    }
}

// The rotation lives only in the settings file: each Shutdown stores the server just used, and the
// next process goes on with the one after it. After a comes b, and after b the list wraps to a.
// The stored c is not in the list, so the process after it begins at the front with a.
TEST(Run, EachProcessContinuesTheRotationOfHostList) {
    struct Case {
        const char* hostList;
        std::vector<std::string> args;
        std::vector<std::string> expected;  // one run per process
    } cases[] = {
        {"a,b", {}, {"a", "b", "a", "b", "a"}},
        {"b,a", {}, {"b", "a", "b", "a", "b"}},
        // A server given on the command line that the list does not hold runs first (and is
        // stored as last used only until the list takes over).
        {"a,b", {"c"}, {"c", "a", "b", "a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostList);
        TempDir dir;
        dir.Write("c.rc", "alt.test: \n");  // a run refuses an InRC it cannot read
        dir.Write("quelmar.ini",
                  Settings(dir, "", "\r\n[Host-c]\r\nHost=Simulate\r\nInRC=" + dir.File("c.rc") +
                                        "\r\n"));
        {
            KIniFile ini(dir.File("quelmar.ini").c_str());
            ini.WriteString("Config", "HostList", c.hostList);
        }
        std::vector<std::string> searched;
        for (std::size_t p = 0; p < c.expected.size(); ++p) {
            // Only the first process gets the command line of the case. From then on the stored
            // server alone decides, which is the situation being tested.
            std::vector<std::string> args = c.args;
            if (p > 0) args.clear();  // later calls from cron name no server
            for (const auto& s : OneProcess(dir, args, 1)) searched.push_back(s);
        }
        EXPECT_EQ(searched, c.expected);
    }
}

// The wait is divided by the number of servers in whole numbers and then raised to 1 if it came
// out as 0: 1 / 2 gives 0, so 1. Settings that are themselves below one minute are not raised but
// refused at start-up; "none" has no number in it and is refused like 0 and -5.
TEST(Run, TheWaitBetweenRunsIsNeverBelowOneMinute) {
    struct Case {
        const char* restart;
        const char* reconnect;
        const char* hostList;
        int result;
        std::uint64_t minutes;  // 0: refused at start-up
    } cases[] = {
        {"1", "5", "a,b", 0, 1},   // Restart below the number of servers
        {"3", "5", "a,b", 0, 1},   // 3 / 2 rounds down to 1
        {"60", "5", "a,b", 0, 30},
        {"60", "1", "a,b", 400, 1},  // Reconnect 1 over two servers
        {"0", "5", "a,b", 0, 0},
        {"-5", "5", "", 0, 0},
        {"none", "5", "", 0, 0},
        {"60", "0", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("Restart=") + c.restart + " Reconnect=" + c.reconnect);
        Fixture f;
        {
            KIniFile ini(f.dir.File("quelmar.ini").c_str());
            ini.WriteString("Config", "Restart", c.restart);
            ini.WriteString("Config", "Reconnect", c.reconnect);
            ini.WriteString("Config", "HostList", c.hostList);
        }
        f.app->Engine().run = [&](KNewsSearchFile*, KNewsSearchSession*) { return c.result; };
        f.app->Init({"a", "-I" + f.dir.File("quelmar.ini")}, "");
        const KQuelmApp::StartAction action = f.app->StartUp();
        if (c.minutes == 0) {
            EXPECT_EQ(action, KQuelmApp::StartAction::CannotOpen);
            bool refused = false;
            for (const auto& l : f.view.lines)
                if (l.find("refused: the wait between runs must be at least 1 minute") !=
                    std::string::npos)
                    refused = true;
            EXPECT_TRUE(refused);
            EXPECT_FALSE(f.app->TimerRunning());
            // After a refusal the case is finished, since a run would have no valid wait to follow
            // it.
            continue;
        }
        for (int i = 0; i < 3; ++i) {
            f.app->Go();
            EXPECT_EQ(f.app->MinutesLeft(), c.minutes) << "run " << i;
        }
    }
}

// Go by hand must end the countdown that was running. If it went on during the run it would reach
// its end two seconds later and ask the new run to stop soon. So the timer may run during the
// second run only when MaxTime sets a limit, and MaxTime=0 means no limit.
TEST(Run, GoByHandDuringTheCountdownStartsARunWithoutTheOldCountdown) {
    struct Case {
        const char* maxTime;  // nullptr: no MaxTime
        bool timerInRun;
        std::uint64_t minutesInRun;
    } cases[] = {{nullptr, false, 0}, {"0", false, 0}, {"7", true, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxTime ? c.maxTime : "(none)");
        Fixture f;
        if (c.maxTime) {
            KIniFile ini(f.dir.File("quelmar.ini").c_str());
            ini.WriteString("Host-a", "MaxTime", c.maxTime);
        }
        // Starts as true, the opposite of what two of the cases expect, so the hook has to run a
        // second time for them to pass.
        bool timerInRun = true;
        std::uint64_t minutesInRun = 0;
        int calls = 0;
        f.app->Engine().run = [&](KNewsSearchFile*, KNewsSearchSession*) {
            if (++calls == 2) {
                timerInRun = f.app->TimerRunning();
                minutesInRun = f.app->MinutesLeft();
            }
            return 0;
        };
        f.app->SetServerName("a");
        f.app->Go();  // the first run; then the countdown to the next one runs
        ASSERT_TRUE(f.app->TimerRunning());
        f.app->SetCountdown(1, 2);  // two seconds before that countdown would end
        f.app->SetServerName("a");
        f.app->Go();  // by hand
        EXPECT_EQ(timerInRun, c.timerInRun);
        if (c.timerInRun) {
            EXPECT_EQ(minutesInRun, c.minutesInRun);
        }
        EXPECT_EQ(f.app->Asap(), 0);
        EXPECT_FALSE(f.view.Has("Stop Soon: the run ends after the group being searched"));
    }
}

// The session's storage and the match callback must work on the same store object. Match 42 is
// stored, the session purges it as read, and then match 60 is stored through the callback. A
// second object with its own copy of the index would still know 42 and bring its line back when it
// saves 60.
TEST(Run, OneStoreObjectPerStorageBaseKeepsWhatTheSessionPurged) {
    Fixture f;
    {
        KIniFile ini(f.dir.File("quelmar.ini").c_str());
        ini.WriteString("Host-a", "Storage", "yes");
        ini.WriteString("Host-a", "StorageBase", f.dir.File("store").c_str());
        ini.WriteString("SOne", "Storage", "1");
        ini.WriteString("SOne", "StorageServer", "a");
    }
    // What the newsreader read: article 42 of alt.test, not 60.
    f.dir.Write("reader.rc", "alt.test: 1-50\n");
    struct Step {
        std::int64_t number;
        const char* id;
        bool purgeAfter;  // the session's purge of what was read comes after this match
    } steps[] = {{42, "<42@x>", true}, {60, "<60@x>", false}};
    f.app->Engine().run = [&](KNewsSearchFile*, KNewsSearchSession* s) {
        KCB* match = s->SetMatchCallback(nullptr);
        s->SetMatchCallback(match);
        if (!match || s->Searches()->Count() == 0 || !s->Storage()) return 1;
        for (const auto& step : steps) {
            auto a = Article(step.number, "stored match", step.id);
            match->Begin(1);
            match->Event(a.get(), nullptr, s->Searches()->GetAt(0), 1, 0);
            match->End();
            if (step.purgeAfter) {
                // Made anew from the reader's file, where 1-50 are read: 42 falls inside and is
                // purged, 60 lies outside and stays.
                KNewsRC read(f.dir.File("reader.rc").c_str(), 1, 0);
                EXPECT_EQ(s->Storage()->PurgeRead("a", &read), 0);
            }
        }
        return 0;
    };
    f.app->SetServerName("a");
    f.app->Go();
    EXPECT_EQ(f.app->LastResult(), 0);
    // Sorts the files of the store into indexes and articles. One index and one article file must
    // remain: the purge has to remove the file of 42 as well as its line.
    std::vector<std::string> indexes;
    std::size_t articleFiles = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(f.dir.File("store"))) {
        if (!e.is_regular_file()) continue;
        if (e.path().filename() == "index.txt")
            indexes.push_back(e.path().string());
        else
            ++articleFiles;
    }
    ASSERT_EQ(indexes.size(), 1u);
    std::ifstream in(indexes[0]);
    std::string index((std::istreambuf_iterator<char>(in)), {});
    // The purged article's line stays gone: no object wrote back the line of a removed file.
    EXPECT_EQ(index.find("<42@x>"), std::string::npos) << index;
    EXPECT_NE(index.find("<60@x>"), std::string::npos) << index;
    EXPECT_EQ(articleFiles, 1u);
}

namespace {
// Searches inside each line, because the messages checked here join a path in a temporary folder
// with text from the system.
bool HasPart(const RecordingView& v, const std::string& part) {
    for (const auto& l : v.lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}
// Joins all the lines for the output of a failed check, where the message that did appear is the
// best clue.
std::string Lines(const RecordingView& v) {
    std::string out;
    for (const auto& l : v.lines) out += l + "\n";
    return out;
}
}  // namespace

// A store that exists but cannot be read is neither taken for a missing one nor replaced by
// this run's matches; the status says why. A missing store is simply created.
TEST(Store, AStoreThatCannotBeReadIsNeverWrittenOver) {
    struct Case {
        const char* what;
        // Called with the store's path before Init, so that StartUp already meets whatever it
        // creates there.
        std::function<void(const std::string&)> make;  // puts something at the store's path
        const char* reason;                            // part of the line that says why
        bool written;
    };
    // A link to itself cannot be resolved and a folder cannot be read as a file; in both cases
    // something is there, which must not be taken for a missing store. The reasons are the
    // system's own error texts, so they depend on the platform's wording.
    const Case cases[] = {
        {"a link that loops",
         [](const std::string& p) { ASSERT_EQ(::symlink(p.c_str(), p.c_str()), 0); },
         "Too many levels of symbolic links", false},
        {"a folder in the file's place",
         [](const std::string& p) { std::filesystem::create_directory(p); }, "Is a directory",
         false},
        {"missing", [](const std::string&) {}, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        const std::string store = f.dir.File("matched.txt");
        c.make(store);
        // symlink_status looks at the link itself and does not follow it, so it can give a type
        // even for the link that loops.
        std::filesystem::file_status before = std::filesystem::symlink_status(store);
        f.app->Init({"-I" + f.dir.File("quelmar.ini")}, "");
        f.app->StartUp();
        if (c.reason) {
            EXPECT_TRUE(HasPart(f.view, std::string("Cannot read the matched articles ") + store +
                                            ": " + c.reason))
                << Lines(f.view);
        }
        // Gives the controller something to save; the end of the run and the shutdown are both
        // occasions on which it would write the store.
        auto a = Article(5, "new match", "<n@x>");
        f.app->AddMatch(a.get(), nullptr);
        f.app->SetServerName("a");
        f.app->Go();
        f.app->Shutdown();
        if (c.written) {
            EXPECT_NE(f.dir.Read("matched.txt").find("<n@x>"), std::string::npos);
        } else {
            // The type must be the same as before: a save that replaced the link or the folder
            // with a new file would show up here as a regular file.
            EXPECT_EQ(std::filesystem::symlink_status(store).type(), before.type());
            EXPECT_TRUE(HasPart(f.view, "Matched articles not saved: " + store))
                << Lines(f.view);
        }
    }
}
