// The newsrc files of a run: the two sessions of one run (SaveRC, then the main session) share
// FoundRC, ReadRC and BadRC without locking each other out; XRefRC and KilledRC are created when
// missing; a newsrc whose lock another program holds stops the run with a message and is
// neither read as empty nor written.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "newsrc/KNewsRC.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"
#include "tests/search/RunHarness.h"
#include "tests/support/FakeNntpServer.h"

namespace {

using runtest::Recorder;
using runtest::RunFolder;

std::string Ini(const RunFolder& dir, int port, const std::string& extraHost) {
    return "[Config]\nMaxLines=0\nMaxArticles=0\nMaxGroups=-1\nRealSave=1\nReList=re:\n"
           "\n[Host-fake]\nHost=127.0.0.1:" +
           std::to_string(port) + "\nNewsDir=" + dir.Path("news") +
           "\nInRC=search.rc\nOutRC=found.rc\nReadRC=read.rc\nBadRC=bad.rc\n" + extraHost +
           "\n[SAll]\nG1=alt.\nP1=wanted\n";
}

// The main session's group and the SaveRC session's group, each with one wanted article.
void Fill(qtest::FakeNntpServer& fake) {
    fake.Post("alt.main", "wanted main");
    fake.Post("alt.main", "other main");
    fake.Post("alt.save", "wanted save");
    fake.Post("alt.save", "other save");
}

// Runs the sessions of one run the way the controller does: the SaveRC session first, then
// the main session, on one search file.
std::vector<int> RunBoth(const RunFolder& dir, Recorder& rec) {
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
    EXPECT_EQ(file.Build("fake"), 0);
    std::vector<int> results;
    for (KNewsSearchSession* s : {file.GetSaveSession(), file.GetSession()}) {
        if (!s) continue;
        rec.Install(s);
        results.push_back(file.Run(s));
        rec.Uninstall();
    }
    return results;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST(SearchRunNewsrcs, TheSessionsOfOneRunShareTheirNewsrcFiles) {
    qtest::FakeNntpServer fake;
    Fill(fake);
    ASSERT_EQ(fake.Start(), 0);
    RunFolder dir;
    dir.Write("news/search.rc", "alt.main: \n");
    dir.Write("news/save.rc", "alt.save: \n");
    dir.Write("quelmar.ini", Ini(dir, fake.Port(), "SaveRC=save.rc\n"));
    Recorder rec;
    EXPECT_EQ(RunBoth(dir, rec), (std::vector<int>{0, 0})) << rec.Dump();
    // The SaveRC session saves every article of its groups; the main one only the wanted.
    EXPECT_EQ(rec.Count("match.Event("), 3) << rec.Dump();
    // Both sessions' marks are in the shared files: the second session could open them.
    for (const char* rc : {"news/found.rc", "news/read.rc", "news/bad.rc"}) {
        SCOPED_TRACE(rc);
        const std::string text = dir.Read(rc);
        EXPECT_TRUE(Has(text, "alt.save:")) << text;
        EXPECT_TRUE(Has(text, "alt.main:")) << text;
    }
    EXPECT_EQ(rec.Shown("Cannot use "), 0) << rec.Dump();
    // A found article is unread in FoundRC, an article searched and not found read.
    struct Mark {
        const char* group;
        KArticleNumber number;
        int read;
    } marks[] = {{"alt.main", 1, 0}, {"alt.main", 2, 1}, {"alt.save", 1, 0}, {"alt.save", 2, 0}};
    KNewsRC found(dir.Path("news/found.rc").c_str(), 1, 0);
    for (const auto& m : marks) {
        auto line = found.CopyLine(m.group);
        ASSERT_NE(line, nullptr) << m.group;
        EXPECT_EQ(line->IsRead(m.number), m.read) << m.group << " " << m.number;
    }
    // A second run finds nothing again.
    Recorder again;
    EXPECT_EQ(RunBoth(dir, again), (std::vector<int>{0, 0}));
    EXPECT_EQ(again.Count("match.Event("), 0) << again.Dump();
}

TEST(SearchRunNewsrcs, XRefRCAndKilledRCAreCreatedWhenMissing) {
    qtest::FakeNntpServer fake;
    Fill(fake);
    ASSERT_EQ(fake.Start(), 0);
    RunFolder dir;
    dir.Write("news/search.rc", "alt.main: \n");
    dir.Write("quelmar.ini", Ini(dir, fake.Port(), "XRefRC=xref.rc\nKilledRC=killed.rc\n"));
    Recorder rec;
    EXPECT_EQ(RunBoth(dir, rec), (std::vector<int>{0}));
    EXPECT_TRUE(dir.Exists("news/xref.rc"));
    EXPECT_TRUE(dir.Exists("news/killed.rc"));
}

TEST(SearchRunNewsrcs, ANewsrcLockedByAnotherProgramStopsTheRunAndIsLeftAlone) {
    struct Case {
        const char* file;
    } cases[] = {{"news/search.rc"}, {"news/found.rc"}, {"news/read.rc"}, {"news/bad.rc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        qtest::FakeNntpServer fake;
        Fill(fake);
        ASSERT_EQ(fake.Start(), 0);
        RunFolder dir;
        dir.Write("news/search.rc", "alt.main: \n");
        dir.Write("news/found.rc", "alt.main: 1-99\n");
        dir.Write("news/read.rc", "alt.main: \n");
        dir.Write("news/bad.rc", "alt.main: 1\n");
        dir.Write("quelmar.ini", Ini(dir, fake.Port(), ""));
        const std::string before = dir.Read(c.file);
        int fd = ::open(dir.Path(c.file).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        Recorder rec;
        EXPECT_EQ(RunBoth(dir, rec), (std::vector<int>{KNewsSearchSession::kNewsrcUnusable}));
        ::close(fd);
        EXPECT_EQ(rec.Shown("Cannot use " + dir.Path(c.file) + ": it is in use (locked) by "
                            "another program or session; the search of fake stops"),
                  1)
            << rec.Dump();
        EXPECT_EQ(rec.Count("match.Event("), 0);
        EXPECT_EQ(fake.Connections(), 0u);  // nothing searched
        EXPECT_EQ(dir.Read(c.file), before);
        EXPECT_EQ(dir.Read("news/search.rc"), "alt.main: \n");
    }
}
