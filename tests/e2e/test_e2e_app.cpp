// The controller and the console agent against a real INN: scheduled runs that find what was
// posted in between, HostList rotation, locked servers, Stop Soon, the store across restarts and
// a kill in the middle of a run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/KQuelmApp.h"
#include "newsrc/KNewsRC.h"
#include "nntp/KNntpArticle.h"
#include "search/KNewsThread.h"
#include "tests/app/AppTestUtil.h"
#include "tests/support/InnFixture.h"

namespace {

constexpr const char* kOne = "quelmar.app.one";  // 50 text articles: 10 topics of 5
constexpr const char* kTwo = "quelmar.app.two";  // 30
constexpr const char* kBig = "quelmar.app.big";  // 1000

class AppInnTest : public qtest::InnTest {
  public:
    static void SetUpTestSuite() {
        StartInn(qtest::InnServer::Options(), {{kOne, 50, {}}, {kTwo, 30, {}}, {kBig, 1000, {}}});
    }

  protected:
    apptest::TempDir dir;

    // A settings file with one server section per name (all on this INN unless a port is
    // given), each with its own newsrc files over groups.
    std::string Ini(const std::vector<std::pair<std::string, int>>& hosts,
                    const std::string& config, const std::vector<std::string>& groups,
                    const std::string& search = "P1=Topic") {
        std::string s = "[Config]\nMatchedArticles=" + dir.File("matched.txt") +
                        "\nReList=re:\nMaxChunk=201\nMaxArticles=0\nMaxGroups=-1\n" + config + "\n";
        for (const auto& [name, port] : hosts) {
            std::string rc;
            for (const auto& g : groups) rc += g + ": \n";
            dir.Write(name + ".rc", rc);
            s += "[Host-" + name +
                 "]\nHost=127.0.0.1:" + std::to_string(port ? port : Inn().Port()) +
                 "\nInRC=" + dir.File(name + ".rc") + "\nOutRC=" + dir.File(name + "-found.rc") +
                 "\nReadRC=" + dir.File(name + "-read.rc") +
                 "\nBadRC=" + dir.File(name + "-bad.rc") + "\nConnectRetryAttempts=1\n";
        }
        s += "[SApp]\nG1=quelmar.app\n" + search + "\n";
        dir.Write("quelmar.ini", s);
        return dir.File("quelmar.ini");
    }

    void PostArticle(const std::string& group, const std::string& subject, int n) {
        std::string f = dir.File("post" + std::to_string(n) + ".txt");
        std::ofstream(f) << "Newsgroups: " << group << "\nSubject: " << subject
                         << "\nFrom: fresh@quelmar.test\nMessage-ID: <fresh." << n << "."
                         << getpid() << "@quelmar.test>\n\nA fresh article.\n";
        ASSERT_EQ(Inn().Post({f}), 0) << Inn().Error();
    }
};

// Every newsrc file of the folder reads without an error line and holds the groups.
void ExpectNewsrcsRead(const apptest::TempDir& dir, const std::vector<std::string>& names) {
    for (const auto& n : names) {
        std::string path = dir.File(n);
        if (!std::filesystem::exists(path)) continue;
        KNewsRC rc(path.c_str(), 1, 0);
        EXPECT_EQ(rc.Open(), 0) << n;
        ASSERT_NE(rc.Lines(), nullptr) << n;
        EXPECT_EQ(rc.GetStatus(), 0) << n;
    }
}

std::string Lines(const apptest::RecordingView& view) {
    std::string s;
    for (const auto& l : view.lines) s += l + "\n";
    return s;
}

}  // namespace

TEST_F(AppInnTest, RestartOneRunsWaitsAndFindsWhatWasPostedInBetween) {
    Ini({{"inn", 0}}, "Restart=1\nHostList=inn", {kOne}, "P1=Topic\nPFresh=Fresh news");
    apptest::Agent agent({"-go", "-verbose", "-I" + dir.File("quelmar.ini")}, dir.File("out.txt"), dir.Path());
    ASSERT_TRUE(agent.WaitFor("Saving Matches ... done", 1, 60)) << agent.Output();
    EXPECT_EQ(agent.Count("Fresh news"), 0u);
    PostArticle(kOne, "Fresh news one", 1);
    PostArticle(kOne, "Fresh news two", 2);
    ASSERT_TRUE(agent.WaitFor("Saving Matches ... done", 2, 100)) << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(30), 0) << agent.Output();
    std::string out = agent.Output();
    std::size_t second = out.find("Kickoff inn in 0 seconds");
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_NE(out.find("Match", second), std::string::npos);
    EXPECT_NE(out.find("Fresh news one", second), std::string::npos) << out;
    EXPECT_NE(out.find("Fresh news two", second), std::string::npos) << out;
    // The articles of the first run are not found again.
    EXPECT_EQ(out.find("Topic 0 of", second), std::string::npos);
    std::string store = dir.Read("matched.txt");
    EXPECT_NE(store.find("Fresh news one"), std::string::npos);
    EXPECT_NE(store.find("Topic 0 of"), std::string::npos);
}

TEST_F(AppInnTest, HostListAlternatesBetweenTwoServers) {
    Ini({{"one", 0}, {"two", 0}}, "Restart=60\nHostList=one,two", {kOne});
    apptest::RecordingView view;
    KQuelmApp app(&view);
    view.app = &app;
    app.Init({"-I" + dir.File("quelmar.ini")}, "");
    app.pickFirstListedServer = true;
    ASSERT_EQ(app.StartUp(), KQuelmApp::StartAction::Idle);
    std::vector<std::string> searched;
    for (int i = 0; i < 3; ++i) {
        std::string server = app.ServerName();
        app.Go();
        EXPECT_EQ(app.LastResult(), 0);
        EXPECT_TRUE(view.Has(server + " Searching ..."));
        EXPECT_EQ(app.MinutesLeft(), 30u);
        searched.push_back(server);
    }
    EXPECT_EQ(searched, (std::vector<std::string>{"one", "two", "one"}));
    // Each server's own newsrc recorded its run: the second run of "one" found nothing new.
    EXPECT_NE(dir.Read("one-found.rc").find(kOne), std::string::npos);
    EXPECT_NE(dir.Read("two-found.rc").find(kOne), std::string::npos);
    app.Shutdown();
}

TEST_F(AppInnTest, LockedServerShowsTheLockAndReturns502) {
    // Nothing listens on the port: the connection is refused, and the listed result locks it.
    int refused = 1;
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        refused = ntohs(a.sin_port);
        close(s);
    }
    Ini({{"down", refused}}, "ConnectFailLock=10061:30,400:5", {kOne});
    apptest::RecordingView view;
    KQuelmApp app(&view);
    view.app = &app;
    app.Init({"down", "-I" + dir.File("quelmar.ini")}, "");
    app.StartUp();
    app.Go();
    EXPECT_EQ(app.LastResult(), 10061);
    std::string ini = dir.Read("quelmar.ini");
    EXPECT_NE(ini.find("TimeLock="), std::string::npos) << ini;
    EXPECT_NE(ini.find("ConnectFail Limit Exceeded"), std::string::npos);
    app.SetServerName("down");
    view.lines.clear();
    app.Go();
    EXPECT_EQ(app.LastResult(), 502);
    bool shown = false;
    for (const auto& l : view.lines)
        if (l.rfind("502 Server Locked until ", 0) == 0 && l.find(" down") != std::string::npos)
            shown = true;
    EXPECT_TRUE(shown);
    EXPECT_EQ(app.MinutesLeft(), 5u);  // Reconnect after a failed run
    app.Shutdown();
}

namespace {
// Asks for Stop Soon at the first match shown.
class StopSoonView : public apptest::RecordingView {
  public:
    bool asked = false;
    int ShowMatch(KObject* a, KObject* t, std::int64_t row, int added) override {
        if (!asked && app) {
            asked = true;
            app->StopSoon();
        }
        return RecordingView::ShowMatch(a, t, row, added);
    }
};
}  // namespace

TEST_F(AppInnTest, StopSoonFinishesTheGroupAndSavesTheMatches) {
    Ini({{"inn", 0}}, "", {kOne, kTwo});
    StopSoonView view;
    KQuelmApp app(&view);
    view.app = &app;
    app.Init({"inn", "-I" + dir.File("quelmar.ini")}, "");
    app.StartUp();
    app.Go();
    EXPECT_TRUE(view.asked) << Lines(view);
    EXPECT_EQ(view.Count("Stop Soon: the run ends after the group being searched"), 1);
    // All 50 articles of the first group matched; the second group was never started.
    std::int64_t articles = 0;
    for (std::int64_t i = 0; i < app.Matched()->Count(); ++i)
        articles += app.Matched()->GetAt(i)->ArticleCount();
    EXPECT_EQ(articles, 50);
    std::string store = dir.Read("matched.txt");
    EXPECT_NE(store.find(kOne), std::string::npos);
    EXPECT_EQ(store.find(kTwo), std::string::npos);
    EXPECT_EQ(dir.Read("inn-found.rc").find(kTwo), std::string::npos);
    app.Shutdown();
}

TEST_F(AppInnTest, StoreIsReadBackAtTheNextStartWithTheSameThreads) {
    Ini({{"inn", 0}}, "", {kOne, kTwo});
    std::vector<std::string> threads;
    {
        apptest::RecordingView view;
        KQuelmApp app(&view);
        view.app = &app;
        app.Init({"inn", "-I" + dir.File("quelmar.ini")}, "");
        app.StartUp();
        app.Go();
        ASSERT_EQ(app.LastResult(), 0);
        for (std::int64_t i = 0; i < app.Matched()->Count(); ++i)
            threads.push_back(app.Matched()->GetAt(i)->GetName());
        app.Shutdown();
    }
    ASSERT_EQ(threads.size(), 16u);  // 10 topics in the first group, 6 in the second
    apptest::RecordingView view;
    KQuelmApp app(&view);
    view.app = &app;
    app.Init({"-I" + dir.File("quelmar.ini")}, "");
    app.StartUp();
    std::vector<std::string> again;
    for (std::int64_t i = 0; i < app.Matched()->Count(); ++i)
        again.push_back(app.Matched()->GetAt(i)->GetName());
    EXPECT_EQ(again, threads);
    app.Shutdown();
}

TEST_F(AppInnTest, KilledMidRunTheNextStartReadsEverythingAndCarriesOn) {
    // Small chunks and a body pattern make the run long enough to be killed inside it.
    Ini({{"inn", 0}}, "MaxChunk=10\nMaxLines=100", {kBig, kOne}, "P1=Topic\nPBody=article;B");
    const std::vector<std::string> rcs = {"inn.rc", "inn-found.rc", "inn-read.rc", "inn-bad.rc"};
    // A store from earlier runs: its records must survive the kill and the next start.
    dir.Write(
        "matched.txt",
        "Message-ID,Date,From,Subject,Lines,XRef,Number,X-Group,X-Qlm-Profile,"
        "X-RCFileName,X-Qlm-MatchTime,X-Qlm-MatchPattern,X-XNewsFolder\r\n"
        "<old.1@x>\tdate\tfrom\tEarlier find one\t5\t\t1\talt.old\tinn\t\t09:00:00\tP1\tQ\r\n"
        "<old.2@x>\tdate\tfrom\tEarlier find two\t5\t\t2\talt.old\tinn\t\t09:00:01\tP1\tQ\r\n");
    {
        apptest::Agent agent({"-go", "-once", "-verbose", "inn", "-I" + dir.File("quelmar.ini")},
                             dir.File("out1.txt"), dir.Path());
        ASSERT_TRUE(agent.WaitFor("Match ", 5, 60)) << agent.Output();
        agent.Signal(SIGKILL);
        EXPECT_EQ(agent.Wait(10), 128 + SIGKILL);
        EXPECT_EQ(agent.Count("Saving Matches ... done"), 0u) << "the run ended before the kill";
    }
    ExpectNewsrcsRead(dir, rcs);
    std::string kept = dir.Read("matched.txt");
    EXPECT_NE(kept.find("Earlier find two"), std::string::npos) << "the store was torn";
    apptest::Agent again({"-go", "-once", "-verbose", "inn", "-I" + dir.File("quelmar.ini")},
                         dir.File("out2.txt"), dir.Path());
    EXPECT_EQ(again.Wait(120), 0) << again.Output();
    std::string out = again.Output();
    // The start read back the store the killed run left: two earlier finds and what the
    // killed run saved, summed up in one line.
    EXPECT_NE(out.find(" stored matches ("), std::string::npos) << out;
    EXPECT_EQ(out.find("RestoreSettings"), std::string::npos) << out;
    EXPECT_NE(out.find("Saving Matches ... done"), std::string::npos);
    EXPECT_NE(out.find("Saved "), std::string::npos);
    ExpectNewsrcsRead(dir, rcs);
    std::string store = dir.Read("matched.txt");
    EXPECT_NE(store.find("Earlier find one"), std::string::npos);
    EXPECT_NE(store.find("Earlier find two"), std::string::npos);
    EXPECT_NE(store.find(kBig), std::string::npos);
    // After the second run every article of both groups has been searched.
    KNewsRC searched(dir.File("inn.rc").c_str(), 1, 0);
    ASSERT_EQ(searched.Open(), 0);
    std::unique_ptr<KNewsRCLine> big = searched.CopyLine(kBig);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->IsRead(1000), 1);
    EXPECT_EQ(big->IsRead(1), 1);
}
