// Group availability and threading against a real INN: the chunk walk from a read line, most
// recent first, and the threads of text discussions and of multi-part binary posts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "newsrc/KNewsRCLine.h"
#include "search/KNewsGroup.h"
#include "search/KNewsSearchSession.h"
#include "tests/support/InnFixture.h"

namespace {

class Commands : public KCB {
  public:
    Commands() : KCB("Commands") {}
    std::vector<std::string> xovers;
    int Event2(KCBArg text, KCBArg, KCBArg, KCBArg, KCBArg) override {
        std::string t = text.Text() ? text.Text() : "";
        size_t at = t.find("XOVER ");
        if (at != std::string::npos) {
            std::string c = t.substr(at);
            c = c.substr(0, c.find(" ..."));
            if (xovers.empty() || xovers.back() != c) xovers.push_back(c);
        }
        return 0;
    }
};

class SearchInnTest : public qtest::InnTest {
  public:
    static void SetUpTestSuite() { StartInn(qtest::InnServer::Options(), DefaultFills()); }

  protected:
    std::unique_ptr<KNewsSearchSession> Session() {
        auto s = std::make_unique<KNewsSearchSession>(
            "inn", nullptr, nullptr, "127.0.0.1", Inn().Port(), "", "", nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, "MRKYCEXFGUZB+", 1, 0, 0, 1);
        s->SetTimeout(10000);
        s->SetReportTarget(&commands);
        return s;
    }
    Commands commands;
};

TEST_F(SearchInnTest, ChunkWalkAndTextThreads) {
    auto s = Session();
    ASSERT_EQ(s->Connect(), 0);
    KNewsRCLine line(qtest::kInnTextGroup, ": 1-100", nullptr);
    KNewsGroup group(s.get(), qtest::kInnTextGroup, &line, true);
    auto reply = std::make_unique<KStringList>("re", 1);
    reply->AddText("re:");
    KNewsGroup::ThreadLists lists;
    lists.reply = reply.get();
    KNntpNumberList* ids = group.AvailableIds(300, 0, 50, 0, lists);
    ASSERT_EQ(ids->Count(), 300);
    EXPECT_EQ(ids->GetAt(0), 101);
    EXPECT_EQ(ids->GetAt(299), 400);
    ASSERT_GE(commands.xovers.size(), 2u);
    EXPECT_EQ(commands.xovers[0], "XOVER 101-150");
    EXPECT_EQ(commands.xovers[1], "XOVER 151-200");
    EXPECT_EQ(group.GetUnavailableIds()->Count(), 0);
    // Five articles a topic, the four replies with "Re: ": 60 threads of 5.
    EXPECT_EQ(group.Threads()->Count(), 60);
    for (std::int64_t i = 0; i < group.Threads()->Count(); ++i)
        EXPECT_EQ(group.Threads()->GetAt(i)->ArticleCount(), 5);
}

TEST_F(SearchInnTest, MostRecentFirstFromTheTop) {
    auto s = Session();
    ASSERT_EQ(s->Connect(), 0);
    KNewsRCLine line(qtest::kInnTextGroup, ": 1-900", nullptr);
    KNewsGroup group(s.get(), qtest::kInnTextGroup, &line, true);
    KNntpNumberList* ids = group.AvailableIds(1000, 0, 30, 1, {});
    EXPECT_EQ(ids->Count(), 100);
    EXPECT_EQ(commands.xovers, (std::vector<std::string>{"XOVER 971-1000", "XOVER 941-970",
                                                         "XOVER 911-940", "XOVER 901-910"}));
}

TEST_F(SearchInnTest, BinaryPostsMakeCompleteThreads) {
    auto s = Session();
    ASSERT_EQ(s->Connect(), 0);
    KNewsRCLine line(qtest::kInnBinGroup, ":", nullptr);
    KNewsGroup group(s.get(), qtest::kInnBinGroup, &line, true);
    auto parts = std::make_unique<KStringList>("parts", 1);
    parts->AddText("\\([0-9]+/[0-9]+\\)");
    KNewsGroup::ThreadLists lists;
    lists.part = parts.get();
    KNntpNumberList* ids = group.AvailableIds(0, 0, 201, 0, lists);
    ASSERT_EQ(ids->Count(), 600);
    // Ten parts a file: 60 threads, each complete with every part.
    KThreadList* threads = group.Threads();
    ASSERT_EQ(threads->Count(), 60);
    for (std::int64_t i = 0; i < threads->Count(); ++i) {
        KNewsThread* t = threads->GetAt(i);
        EXPECT_EQ(t->PartCount(KNewsThread::kFirstPartCount), 10);
        EXPECT_EQ(t->Status(0, nullptr), 3);
        EXPECT_EQ(t->HasAllParts(), 1);
    }
}

}  // namespace
