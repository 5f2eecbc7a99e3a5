// quelmar-cli against a real INN as cron and a user start it: a single server given on the
// command line is searched at every call, HostList rotates across processes, waits are never
// below a minute (Restart=0 refused), and the SaveRC and main sessions of one run share their
// newsrc files (a file locked by another program stops the run with a message).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "newsrc/KNewsRC.h"
#include "tests/app/AppTestUtil.h"
#include "tests/support/InnFixture.h"

namespace {

constexpr const char* kOne = "quelmar.cron.one";  // 20 text articles
constexpr const char* kTwo = "quelmar.cron.two";  // 20

class ScheduleInnTest : public qtest::InnTest {
  public:
    static void SetUpTestSuite() {
        StartInn(qtest::InnServer::Options(), {{kOne, 20, {}}, {kTwo, 20, {}}});
    }

  protected:
    apptest::TempDir dir;
    int posted = 0;

    // One Host section per name, all on this INN, each with its own newsrc files over groups.
    void Ini(const std::vector<std::string>& hosts, const std::string& config,
             const std::vector<std::string>& groups, const std::string& hostExtra = "",
             const std::string& tail = "") {
        std::string s = "[Config]\nMatchedArticles=" + dir.File("matched.txt") +
                        "\nReList=re:\nMaxChunk=201\nMaxArticles=0\nMaxGroups=-1\n" + config + "\n";
        for (const auto& name : hosts) {
            std::string rc;
            for (const auto& g : groups) rc += g + ": \n";
            dir.Write(name + ".rc", rc);
            s += "[Host-" + name + "]\nHost=127.0.0.1:" + std::to_string(Inn().Port()) +
                 "\nInRC=" + dir.File(name + ".rc") + "\nOutRC=" + dir.File(name + "-found.rc") +
                 "\nReadRC=" + dir.File(name + "-read.rc") +
                 "\nBadRC=" + dir.File(name + "-bad.rc") + "\nConnectRetryAttempts=1\n" +
                 hostExtra;
        }
        s += "[SCron]\nG1=quelmar.cron\nP1=Topic\nPFresh=Fresh news\n" + tail;
        dir.Write("quelmar.ini", s);
    }

    void Post(const std::string& group, const std::string& subject) {
        std::string f = dir.File("post" + std::to_string(++posted) + ".txt");
        std::ofstream(f) << "Newsgroups: " << group << "\nSubject: " << subject
                         << "\nFrom: fresh@quelmar.test\nMessage-ID: <cron." << posted << "."
                         << getpid() << "@quelmar.test>\n\nA fresh article.\n";
        ASSERT_EQ(Inn().Post({f}), 0) << Inn().Error();
    }

    // One cron call: quelmar-cli -go -once [args], its exit code and output.
    std::pair<int, std::string> Call(const std::vector<std::string>& args, const std::string& out) {
        std::vector<std::string> all = {"-go", "-once", "-verbose", "-I" + dir.File("quelmar.ini")};
        all.insert(all.end(), args.begin(), args.end());
        apptest::Agent agent(all, dir.File(out), dir.Path());
        int rc = agent.Wait(120);
        return {rc, agent.Output()};
    }
};

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(ScheduleInnTest, OneServerGivenToCronIsSearchedAtEveryCall) {
    // An empty stored server, as the last-used section of earlier versions held it.
    Ini({"inn"}, "Restart=60", {kOne}, "", "\n[Quelmar-LastUsed]\nServer=\n");
    for (int call = 1; call <= 3; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        Post(kOne, "Fresh news " + std::to_string(call));
        auto [rc, out] = Call({"inn"}, "out" + std::to_string(call) + ".txt");
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(Count(out, "inn Searching ..."), 1u) << out;
        // Each call finds what was posted since the one before, and only that is fresh (the
        // matches read back from the store are shown before the run starts).
        const std::string run = out.substr(out.find("inn Searching ..."));
        EXPECT_NE(run.find("Fresh news " + std::to_string(call)), std::string::npos) << run;
        if (call > 1) {
            EXPECT_EQ(run.find("Fresh news " + std::to_string(call - 1)), std::string::npos)
                << run;
        }
    }
    EXPECT_NE(dir.Read("quelmar.ini").find("Server=inn"), std::string::npos);
}

TEST_F(ScheduleInnTest, HostListRotationGoesOnFromOneCronCallToTheNext) {
    Ini({"one", "two"}, "Restart=60\nHostList=one,two", {kOne});
    std::vector<std::string> searched;
    for (int call = 1; call <= 4; ++call) {
        auto [rc, out] = Call({}, "out" + std::to_string(call) + ".txt");
        EXPECT_EQ(rc, 0) << out;
        for (const char* s : {"one", "two"})
            if (out.find(std::string(s) + " Searching ...") != std::string::npos)
                searched.push_back(s);
    }
    EXPECT_EQ(searched, (std::vector<std::string>{"one", "two", "one", "two"}));
    // Each server's own newsrc recorded its searches.
    for (const char* s : {"one", "two"}) {
        KNewsRC rc(dir.File(std::string(s) + ".rc").c_str(), 1, 0);
        auto line = rc.CopyLine(kOne);
        ASSERT_NE(line, nullptr) << s;
        EXPECT_EQ(line->IsRead(20), 1) << s;
    }
}

TEST_F(ScheduleInnTest, WaitsAreAtLeastOneMinuteAndRestartZeroIsRefused) {
    struct Case {
        const char* config;
        int rc;  // 0, or any failure
        const char* shown;
        bool searched;
    } cases[] = {
        {"Restart=0\nHostList=one,two", 1, "Restart=0 refused: the wait between runs must be at "
                                           "least 1 minute",
         false},
        {"Restart=1\nHostList=one,two", 0, "== two [1] ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        Ini({"one", "two"}, c.config, {kOne});
        auto [rc, out] = Call({}, "out.txt");
        if (c.rc == 0) {
            EXPECT_EQ(rc, 0) << out;
        } else {
            EXPECT_NE(rc, 0) << out;  // the settings cannot be run
        }
        EXPECT_NE(out.find(c.shown), std::string::npos) << out.substr(out.size() - 600);
        EXPECT_EQ(out.find("== two [0] "), std::string::npos) << out;
        EXPECT_EQ(out.find("one Searching ...") != std::string::npos, c.searched) << out;
    }
}

TEST_F(ScheduleInnTest, SaveRCAndMainSessionShareTheirNewsrcFiles) {
    Ini({"inn"}, "Restart=60", {kOne}, "SaveRC=" + dir.File("inn-save.rc") + "\n");
    dir.Write("inn-save.rc", std::string(kTwo) + ": \n");
    auto [rc, out] = Call({"inn"}, "out1.txt");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("Cannot use "), std::string::npos) << out;
    EXPECT_EQ(Count(out, "inn Searching ..."), 2u) << out;
    // The found, read and bad marks of both sessions reached the shared files.
    for (const char* name : {"inn-found.rc", "inn-read.rc", "inn-bad.rc"}) {
        SCOPED_TRACE(name);
        const std::string text = dir.Read(name);
        EXPECT_NE(text.find(std::string(kOne) + ":"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(kTwo) + ":"), std::string::npos) << text;
    }
    EXPECT_EQ(dir.Read("ktrace.txt").find("No file to write"), std::string::npos);
    // Nothing is found a second time.
    auto [rc2, out2] = Call({"inn"}, "out2.txt");
    EXPECT_EQ(rc2, 0) << out2;
    EXPECT_EQ(out2.find("Match 1:"), std::string::npos) << out2;
}

TEST_F(ScheduleInnTest, ANewsrcLockedByAnotherProgramStopsTheRunWithAMessage) {
    Ini({"inn"}, "Restart=60", {kOne});
    dir.Write("inn-found.rc", std::string(kOne) + ": 1-5\n");
    const std::string before = dir.Read("inn-found.rc");
    int fd = ::open(dir.File("inn-found.rc").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto [rc, out] = Call({"inn"}, "out.txt");
    ::close(fd);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("Cannot use " + dir.File("inn-found.rc") +
                       ": it is in use (locked) by another program or session; the search of "
                       "inn stops"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Match 1:"), std::string::npos) << out;
    EXPECT_EQ(dir.Read("inn-found.rc"), before);
    EXPECT_EQ(dir.Read("inn.rc"), std::string(kOne) + ": \n");
}
