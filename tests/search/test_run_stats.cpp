// The run record and time locks of a server: "Welcome", "Quit" and "Stats" after Run, a lock
// honoured until its minute and then removed, minutes taken as 8 bits, no Host section.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/KIniFile.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"
#include "search/KRunStats.h"
#include "tests/search/RunHarness.h"
#include "tests/support/ScriptedNntpServer.h"

namespace {

KSystemTime g_now;
KSystemTime TestNow() {
    return g_now;
}

KSystemTime At(int h, int m, int s = 0) {
    KSystemTime t;
    t.year = 2026;
    t.month = 3;
    t.day = 14;
    t.hour = static_cast<std::uint16_t>(h);
    t.minute = static_cast<std::uint16_t>(m);
    t.second = static_cast<std::uint16_t>(s);
    return t;
}

class ClockGuard {
  public:
    ClockGuard() { old_ = SetRunClock(&TestNow); }
    ~ClockGuard() { SetRunClock(old_); }

  private:
    KRunClock old_;
};

TEST(TimeLock, HonouredUntilItsMinuteThenRemoved) {
    struct Case {
        int minutes;
        KSystemTime read;
        int locked;
    } cases[] = {
        {60, At(11, 14, 59), 1},  // set at 10:15: locked until 11:15
        {60, At(11, 15), 0},      {60, At(12, 0), 0},
        {300, At(15, 14, 59), 1},  // the full 300 minutes, not a byte's 44
        {300, At(10, 59), 1},     {300, At(15, 15), 0},
        {0, At(10, 15), 0},       // a lock of no time is due at once
        {-5, At(10, 15), 0},
    };
    for (const auto& c : cases) {
        runtest::RunFolder dir;
        dir.Write("quelmar.ini", "[Host-srv]\nHost=x\n");
        runtest::Recorder rec;
        ClockGuard clock;
        g_now = At(10, 15);
        {
            KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
            ASSERT_EQ(file.Build("srv"), 0);
            EXPECT_EQ(file.LockServer(c.minutes, "DataExceeded"), 0);
        }
        ASSERT_EQ(rec.app.status.size(), 1u);
        EXPECT_EQ(rec.app.status[0].rfind("Locking srv until Mar 14 2026 ", 0), 0u)
            << rec.app.status[0];
        g_now = c.read;
        KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
        ASSERT_EQ(file.Build("srv"), 0);
        std::string until, reason;
        EXPECT_EQ(file.GetTimeLock(&until, &reason), c.locked) << c.minutes;
        const std::string text = dir.Read("quelmar.ini");
        if (c.locked) {
            EXPECT_EQ(reason, "DataExceeded");
            EXPECT_EQ(until.rfind("Mar 14 2026 1", 0), 0u) << until;
            EXPECT_NE(text.find("TimeLock=20260314"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("TimeLock"), std::string::npos) << text;
        }
    }
}

TEST(TimeLock, WrittenEntryReadsBack) {
    runtest::RunFolder dir;
    dir.Write("quelmar.ini", "[Host-srv]\nHost=x\n[Host-other]\nHost=y\n");
    ClockGuard clock;
    g_now = At(23, 50);
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
    ASSERT_EQ(file.Build("srv"), 0);
    // Another server by name; the lock crosses midnight.
    EXPECT_EQ(file.LockServer(20, "ConnectFail", "other"), 0);
    EXPECT_NE(
        dir.Read("quelmar.ini").find("TimeLock=20260315001000;Mar 15 2026 00:10:00;ConnectFail"),
        std::string::npos)
        << dir.Read("quelmar.ini");
    EXPECT_EQ(file.GetTimeLock(nullptr, nullptr), 0);  // srv is not locked
    EXPECT_EQ(file.GetTimeLock(nullptr, nullptr, "other"), 1);
    EXPECT_EQ(file.GetTimeLock(nullptr, nullptr, "nohost"), 0);
    EXPECT_EQ(file.LockServer(20, "x", "nohost"), 0);  // no Host section: nothing written
    EXPECT_EQ(dir.Read("quelmar.ini").find("nohost"), std::string::npos);
}

// Run against a server that refuses at the greeting, and one that is not there at all.
TEST(RunRecord, FailedConnectWritesWelcomeAndStatsNotQuit) {
    struct Case {
        int greeting;
        int result;
    } cases[] = {{502, 502}, {400, 400}};
    for (const auto& c : cases) {
        qtest::ScriptedNntpServer server;
        server.AddConnection(qtest::NntpScript().Greeting(c.greeting));
        ASSERT_EQ(server.Start(), 0);
        runtest::RunFolder dir;
        dir.Write("news/s.rc", "alt.test: \n");
        dir.Write("quelmar.ini", "[Host-srv]\nHost=127.0.0.1:" + std::to_string(server.Port()) +
                                     "\nInRC=" + dir.Path("news/s.rc") + "\nOutRC=" +
                                     dir.Path("news/f.rc") + "\n[STest]\nG1=alt\nP1=x\n");
        runtest::Recorder rec;
        KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
        ASSERT_EQ(file.Build("srv"), 0);
        rec.Install(file.GetSession());
        EXPECT_EQ(file.Run(), c.result);
        rec.Uninstall();
        const std::string text = dir.Read("quelmar.ini");
        EXPECT_NE(text.find("Welcome="), std::string::npos) << text;
        EXPECT_NE(text.find(";" + std::to_string(c.greeting) + " "), std::string::npos) << text;
        EXPECT_NE(text.find("Stats=Rcvd: h0, b0, o"), std::string::npos) << text;
        EXPECT_EQ(text.find("Quit="), std::string::npos) << text;
        // No newsrc file is written by a run that never connected.
        EXPECT_EQ(dir.Read("news/s.rc"), "alt.test: \n");
        EXPECT_EQ(dir.Read("news/f.rc"), "");
    }
}

// How often a file of the folder was replaced since the watch began: the renames of the
// temporary files its writer makes ("." name ".tmp..."), each under a name of its own (the
// events of renames onto the one name could be merged into one).
class RenameCounter {
  public:
    explicit RenameCounter(const std::string& folder)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_MOVED_FROM);
    }
    ~RenameCounter() {
        if (fd_ >= 0) close(fd_);
    }
    int Count(const std::string& name) {
        const std::string temp = "." + name + ".tmp";
        alignas(inotify_event) char buf[8192];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->len && std::string(e->name).rfind(temp, 0) == 0) ++count_;
                p += sizeof(inotify_event) + e->len;
            }
        }
        return count_;
    }
    bool Ok() const { return fd_ >= 0; }

  private:
    int fd_;
    int count_ = 0;
};

// The record's keys reach the settings file together: one rewrite of it per record, whatever
// else the file holds, and the keys the file had before are kept.
TEST(RunRecord, WrittenInOneRewriteOfTheSettings) {
    struct Case {
        const char* what;
        bool run;  // through a run against a server refusing at its greeting, else directly
        std::vector<std::string> keys;
    } cases[] = {
        {"a refused run: Welcome and Stats", true, {"Welcome=", "Stats=Rcvd: h0, b0, o"}},
        {"written without a session", false, {"Welcome=20260314", "Stats=Rcvd: h0, b0, o0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qtest::ScriptedNntpServer server;
        server.AddConnection(qtest::NntpScript().Greeting(502));
        ASSERT_EQ(server.Start(), 0);
        runtest::RunFolder dir;
        dir.Write("news/s.rc", "alt.test: \n");
        dir.Write("quelmar.ini", "[Host-srv]\nHost=127.0.0.1:" + std::to_string(server.Port()) +
                                     "\nInRC=" + dir.Path("news/s.rc") +
                                     "\nOutRC=" + dir.Path("news/f.rc") +
                                     "\nWelcome=before\nKept=1\n" + "[STest]\nG1=alt\nP1=x\n");
        runtest::Recorder rec;
        ClockGuard clock;
        g_now = At(9, 30);
        KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
        ASSERT_EQ(file.Build("srv"), 0);
        const std::string folder =
            dir.Path("quelmar.ini").substr(0, dir.Path("quelmar.ini").rfind('/'));
        RenameCounter renames(folder);
        ASSERT_TRUE(renames.Ok());
        if (c.run) {
            rec.Install(file.GetSession());
            EXPECT_EQ(file.Run(), 502);
            rec.Uninstall();
        } else {
            WriteRunRecord(file.GetSection("Host-srv"), nullptr, true);
        }
        EXPECT_EQ(renames.Count("quelmar.ini"), 1);
        const std::string text = dir.Read("quelmar.ini");
        for (const std::string& k : c.keys)
            EXPECT_NE(text.find("\n" + k), std::string::npos) << k << text;
        EXPECT_EQ(text.find("Welcome=before"), std::string::npos) << text;
        EXPECT_NE(text.find("\nKept=1\n"), std::string::npos) << text;
    }
}

TEST(RunRecord, NoHostSectionRunsAndWritesNothing) {
    runtest::RunFolder dir;
    dir.Write("quelmar.ini", "[Config]\nInRC=" + dir.Path("s.rc") + "\n[STest]\nG1=alt\nP1=x\n");
    dir.Write("s.rc", "");
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
    ASSERT_EQ(file.Build(""), 0);
    runtest::Recorder rec;
    EXPECT_EQ(file.Run(), 0);  // no subscribed groups
    EXPECT_EQ(rec.Shown("No Subscribed Groups"), 1);
    EXPECT_EQ(dir.Read("quelmar.ini").find("Welcome"), std::string::npos);
    KNewsSearchFile empty(dir.Path("none.ini").c_str());
    EXPECT_EQ(empty.Run(), 1);  // no session at all
}

}  // namespace
