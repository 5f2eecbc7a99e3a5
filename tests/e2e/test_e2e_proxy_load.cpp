// Many newsreaders at once through one proxy: each on its own connection, thread and upstream
// session, none of them seeing another's articles.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ProxyTestUtil.h"
#include "tests/support/InnFixture.h"

namespace {

// Runs one INN server and one proxy, drives the proxy from a thread per reader and checks what
// each thread got back. Two barriers split the run: the readers log in and stop, the main thread
// checks the proxy's connection count, then all are released to fetch. Threads only record their
// findings; the main thread judges them after joining. Last, the count must drop to 0 and the
// proxy must end with 0 on SIGTERM.
constexpr const char* kGroup = "quelmar.load.text";
constexpr int kArticles = 1000;
// The badge check in the test repeats this number as a literal, so the two must change together.
constexpr int kReaders = 50;

class LoadInnTest : public qtest::InnTest {
  public:
    static void SetUpTestSuite() {
        StartInn(qtest::InnServer::Options(), {{kGroup, kArticles, {}}});
    }

  protected:
    apptest::TempDir dir;
};

TEST_F(LoadInnTest, FiftyNewsreadersEachFetchAThousandArticles) {
    dir.Write("inn.rc", std::string(kGroup) + ": \n");
    // Each reader's own search text, so the filter lines show whose searches ran.
    dir.Write("quelmar.ini", "[Config]\nServerPort=0\n[Host-inn]\nHost=127.0.0.1:" +
                                 std::to_string(Inn().Port()) + "\nInRC=" + dir.File("inn.rc") +
                                 "\n[STopic]\nG1=quelmar.load\nP1=Topic 7 of\n");
    proxytest::Proxy proxy(dir.File("quelmar.ini"), dir);
    ASSERT_NE(proxy.Port(), 0) << proxy.Output();

    struct Result {
        int fetched = 0, wrong = 0, marked = 0;
        std::string error;
    };
    // Sized before any thread starts and never resized, so each reader can write its own element
    // without a lock.
    std::vector<Result> results(kReaders);
    // The extra place in both barriers is the main thread's.
    std::barrier loggedIn(kReaders + 1);
    std::barrier go(kReaders + 1);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            Result& res = results[static_cast<std::size_t>(r)];
            qtest::NntpTestClient c;
            bool ok = c.Connect("127.0.0.1", proxy.Port(), std::chrono::milliseconds(60000)) == 0 &&
                      proxytest::Login(c, "inn:") == "281 Authentication Accepted";
            // A failed login is only noted here: the reader must still arrive at both barriers, or
            // everyone else would wait forever.
            if (!ok) res.error = "login failed: " + c.Error();
            loggedIn.arrive_and_wait();
            go.arrive_and_wait();
            if (!ok) return;
            if (proxytest::RawCommand(c, std::string("GROUP ") + kGroup, false).status.rfind("211", 0) != 0) {
                res.error = "GROUP failed";
                return;
            }
            // Each reader walks the group from its own starting point.
            for (int i = 0; i < kArticles; ++i) {
                // Wraps round so that each number from 1 to 1000 comes up once: reader 2 starts at
                // 75, reaches 1000, then takes 1 to 74.
                int n = (i + r * 37) % kArticles + 1;
                proxytest::Raw a = proxytest::RawCommand(c, "ARTICLE " + std::to_string(n), true);
                std::string id = "<" + std::to_string(n) + "." + kGroup + "@quelmar.test>";
                if (a.status != "220 " + std::to_string(n) + " " + id + " article") {
                    ++res.wrong;
                    if (res.error.empty()) res.error = "ARTICLE " + std::to_string(n) + ": " + a.status;
                    continue;
                }
                bool idLine = false;
                for (const std::string& l : a.lines) {
                    if (l == "Message-ID: " + id) idLine = true;
                    if (l.rfind("X-Qlm-Filter: Topic ", 0) == 0) ++res.marked;
                }
                // Such an article counts as both wrong and fetched, so a full fetched count alone
                // proves nothing about content.
                if (!idLine) ++res.wrong;
                ++res.fetched;
            }
            proxytest::RawCommand(c, "QUIT", false);
        });
    }
    loggedIn.arrive_and_wait();
    // All of them are connected at once: the title's badge says so.
    EXPECT_TRUE(proxytest::WaitForBadge(proxy, 50, 10)) << proxy.Output().substr(0, 4000);
    // Holding the readers until now keeps any from quitting before the badge is checked.
    go.arrive_and_wait();
    for (std::thread& t : readers) t.join();
    // "Topic 7 of" is in the subjects of articles 36-40 only.
    for (int r = 0; r < kReaders; ++r) {
        SCOPED_TRACE(r);
        const Result& res = results[static_cast<std::size_t>(r)];
        EXPECT_EQ(res.error, "");
        EXPECT_EQ(res.fetched, kArticles);
        EXPECT_EQ(res.wrong, 0);
        EXPECT_EQ(res.marked, 5);
    }
    EXPECT_TRUE(proxytest::WaitForBadge(proxy, 0, 20))
        << proxy.Output().substr(proxy.Output().size() > 6000 ? proxy.Output().size() - 6000 : 0);
    proxy.Agent().Signal(SIGTERM);
    EXPECT_EQ(proxy.Agent().Wait(30), 0);
}

}  // namespace
