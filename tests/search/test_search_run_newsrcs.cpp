// The newsrc files of a run: the two sessions of one run (SaveRC, then the main session) share
// FoundRC, ReadRC and BadRC without locking each other out; XRefRC and KilledRC are created when
// missing; a newsrc whose lock another program holds stops the run with a message and is
// neither read as empty nor written.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <tuple>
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

// Progress saves inside a group rewrite the newsrc files whose lines changed since the last
// one. Opening the group corrects an empty ReadRC line to "1" and one with ranges up to the
// ceiling; working an article makes it unread there. A line that already holds the articles
// unread does not change, so a progress save does not rewrite it; one that had them read
// changes and is saved each time. At the group's end ReadRC's line is updated ("R") when
// articles were worked since the last progress save, changed or not, as ever.
TEST(SearchRunNewsrcs, AProgressSaveRewritesReadRCOnlyWhenItsLineChanged) {
    struct Case {
        const char* name;
        const char* readRC;  // before the run
        int articles;
        std::size_t readFiles;    // ReadRC files seen while the articles are worked
        const char* readRCAfter;  // after the run
        int updatedAtTheEnd;      // "Updating ... in ReadRC" at the group's end
    } cases[] = {
        // Article 1 (read by the correction) is unread at the first save; nothing after.
        {"held unread", "alt.main: \n", 12, 2, "alt.main: \n", 0},
        // Articles 10 and 11 are worked after the last save (after 9).
        {"held unread, a rest after the last save", "alt.main: \n", 11, 2, "alt.main: \n", 1},
        // 1-99 after the correction: every save has unread articles to write.
        {"held read", "alt.main: 1-12\n", 12, 4, "alt.main: 13-99\n", 0},
        // 1-2,11-99: the saves after 3 and 12 write changes, those after 6 and 9 none.
        {"some read", "alt.main: 1-2,11\n", 12, 2, "alt.main: 13-99\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::FakeNntpServer fake;
        for (int i = 1; i <= c.articles; ++i)
            fake.Post("alt.main", i == 5 ? "wanted five" : "other " + std::to_string(i));
        ASSERT_EQ(fake.Start(), 0);
        RunFolder dir;
        dir.Write("news/search.rc", "alt.main: \n");
        dir.Write("news/read.rc", c.readRC);
        dir.Write("quelmar.ini", Ini(dir, fake.Port(), "SaveProgressEvery=3\n"));
        Recorder rec;
        // The files as each article is worked: a rewrite makes a new file (a file system may
        // give it the number of the one it replaced: the change time tells them apart).
        using Identity = std::tuple<ino_t, std::int64_t, std::int64_t>;
        std::set<Identity> readFiles, searchFiles;
        auto identity = [&dir](const char* rc) {
            struct stat st {};
            if (::stat(dir.Path(rc).c_str(), &st) != 0) return Identity{};
            return Identity{st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
        };
        rec.article.spy = [&](const std::vector<KCBArg>&) {
            readFiles.insert(identity("news/read.rc"));
            searchFiles.insert(identity("news/search.rc"));
        };
        EXPECT_EQ(RunBoth(dir, rec), (std::vector<int>{0})) << rec.Dump();
        EXPECT_EQ(rec.Count("match.Event("), 1) << rec.Dump();
        // A save after every 3 articles: SearchRC is rewritten at each.
        EXPECT_EQ(searchFiles.size(), static_cast<std::size_t>(1 + (c.articles - 1) / 3));
        EXPECT_EQ(readFiles.size(), c.readFiles);
        EXPECT_EQ(dir.Read("news/read.rc"), c.readRCAfter);
        EXPECT_EQ(dir.Read("news/search.rc"), "alt.main: 1-" + std::to_string(c.articles) + "\n");
        EXPECT_EQ(rec.Shown("in ReadRC done"), c.updatedAtTheEnd) << rec.Dump();
    }
}
