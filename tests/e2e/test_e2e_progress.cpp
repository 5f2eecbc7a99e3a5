// A run killed with SIGKILL in the middle of a big group against a real INN: the next run goes
// on from the progress saved inside the group. Every match reaches the mailbox, and no match is
// delivered again beyond the articles worked since the last save before the kill.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "newsrc/KNewsRC.h"
#include "tests/app/AppTestUtil.h"
#include "tests/support/InnFixture.h"

namespace {

constexpr const char* kBig = "quelmar.progress.big";  // 1000 text articles
constexpr int kArticles = 1000;
constexpr int kEvery = 25;  // SaveProgressEvery

class ProgressInnTest : public qtest::InnTest {
  public:
    static void SetUpTestSuite() { StartInn(qtest::InnServer::Options(), {{kBig, kArticles, {}}}); }

  protected:
    apptest::TempDir dir;

    void Ini() {
        dir.Write("inn.rc", std::string(kBig) + ": \n");
        dir.Write("quelmar.ini",
                  "[Config]\nMatchedArticles=" + dir.File("matched.txt") +
                      "\nMailBoxBase=" + dir.File("mail") +
                      "\nReList=re:\nMaxChunk=50\nMaxArticles=0\nMaxGroups=-1\nMaxLines=100\n"
                      "SaveProgressEvery=" +
                      std::to_string(kEvery) + "\n[Host-inn]\nHost=127.0.0.1:" +
                      std::to_string(Inn().Port()) + "\nInRC=" + dir.File("inn.rc") +
                      "\nOutRC=" + dir.File("inn-found.rc") + "\nReadRC=" +
                      dir.File("inn-read.rc") + "\nConnectRetryAttempts=1\n"
                      // A body pattern: every article is fetched whole, so the run takes long
                      // enough to be killed inside the group.
                      "[SAll]\nG1=quelmar.progress\nP1=.;B\nMailBox=all\n");
    }

    // Message-ID header values in the mailbox, with their counts.
    std::map<std::string, int> Delivered() const {
        std::map<std::string, int> ids;
        std::ifstream in(dir.File("mail/all"), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("Message-ID: ", 0) == 0) ++ids[line.substr(12)];
        }
        return ids;
    }
};

}  // namespace

TEST_F(ProgressInnTest, AKillInsideABigGroupRedeliversAtMostTheWorkSinceTheLastSave) {
    struct Case {
        std::size_t killAfter;  // "Match " lines shown before the SIGKILL
    } cases[] = {{40}, {150}};
    for (const auto& c : cases) {
        SCOPED_TRACE("kill after " + std::to_string(c.killAfter) + " matches");
        std::filesystem::remove_all(dir.File("mail"));
        for (const char* f : {"inn-found.rc", "inn-read.rc", "matched.txt"})
            std::filesystem::remove(dir.File(f));
        Ini();
        {
            apptest::Agent agent({"-go", "-once", "-verbose", "inn", "-I" + dir.File("quelmar.ini")},
                                 dir.File("out1.txt"), dir.Path());
            ASSERT_TRUE(agent.WaitFor("\nMatch ", c.killAfter, 120)) << agent.Output();
            agent.Signal(SIGKILL);
            ASSERT_EQ(agent.Wait(10), 128 + SIGKILL);
        }
        // The progress reached SearchRC: the next run does not start the group again.
        KNewsRC saved(dir.File("inn.rc").c_str(), 1, 0);
        auto line = saved.CopyLine(kBig);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->IsRead(1), 1) << line->LineText();
        const std::map<std::string, int> before = Delivered();
        // Nothing is marked searched that was not delivered.
        std::int64_t searched = 0;
        for (int n = 1; n <= kArticles; ++n) searched += line->IsRead(n);
        EXPECT_LE(searched, static_cast<std::int64_t>(before.size())) << line->LineText();

        apptest::Agent again({"-go", "-once", "-verbose", "inn", "-I" + dir.File("quelmar.ini")},
                             dir.File("out2.txt"), dir.Path());
        ASSERT_EQ(again.Wait(300), 0) << again.Output();
        const std::map<std::string, int> after = Delivered();
        // Every article matched and reached the mailbox once; the few worked since the last
        // save before the kill may have been delivered a second time, never more.
        EXPECT_EQ(after.size(), static_cast<std::size_t>(kArticles));
        std::size_t twice = 0;
        for (const auto& [id, count] : after) {
            EXPECT_LE(count, 2) << id;
            if (count > 1) ++twice;
        }
        EXPECT_LE(twice, static_cast<std::size_t>(kEvery)) << "delivered twice";
        KNewsRC done(dir.File("inn.rc").c_str(), 1, 0);
        auto all = done.CopyLine(kBig);
        ASSERT_NE(all, nullptr);
        EXPECT_EQ(all->IsRead(kArticles), 1);
    }
}
