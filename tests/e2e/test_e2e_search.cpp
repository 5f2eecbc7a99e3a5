// Group availability and threading against a real INN: the chunk walk from a read line, most
// recent first, the threads of text discussions and of multi-part binary posts, and a walk cut
// short after a chunk (the next chunk already asked for) followed by the next group.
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

// Raises the skip count (the console's Skip key) at the first article of the walk, while the
// first chunk is read and the next one has gone out ahead.
class SkipInFirstChunk : public KCB {
  public:
    explicit SkipInFirstChunk(std::int64_t* skip) : KCB("SkipInFirstChunk"), skip_(skip) {}
    int Event2(KCBArg, KCBArg, KCBArg, KCBArg, KCBArg) override {
        if (!raised_) *skip_ = 1;
        raised_ = true;
        return 0;
    }

  private:
    std::int64_t* skip_;
    bool raised_ = false;
};

TEST_F(SearchInnTest, ASkipBetweenChunksIsFollowedByTheNextGroup) {
    // The text group's walk stops after its first chunk; the binary group that follows on the
    // same connection gets its own GROUP reply and every overview line, as on a fresh session.
    struct Case {
        const char* name;
        std::int64_t chunk;
        int mostRecentFirst;
        std::vector<std::int64_t> firstIds;  // the text group's kept chunk: first and last
    } cases[] = {
        {"forward", 50, 0, {101, 150}},
        {"most recent first", 30, 1, {971, 1000}},
        {"forward, one article a chunk", 1, 0, {101, 101}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        commands.xovers.clear();
        auto s = Session();
        ASSERT_EQ(s->Connect(), 0);
        std::int64_t skip = 0;
        s->SetSkipCount(&skip);
        SkipInFirstChunk cb(&skip);
        {
            KNewsRCLine line(qtest::kInnTextGroup, ": 1-100", nullptr);
            KNewsGroup text(s.get(), qtest::kInnTextGroup, &line, true);
            text.SetArticlesCallback(&cb);
            KNntpNumberList* ids = text.AvailableIds(0, 0, c.chunk, c.mostRecentFirst, {});
            ASSERT_EQ(ids->Count(), c.firstIds[1] - c.firstIds[0] + 1);
            EXPECT_EQ(ids->GetAt(0), c.firstIds[0]);
            EXPECT_EQ(ids->GetAt(ids->Count() - 1), c.firstIds[1]);
            EXPECT_EQ(commands.xovers.size(), 1u);
            EXPECT_EQ(skip, 0);
            EXPECT_EQ(s->Ahead(), "");
        }
        KNewsRCLine line(qtest::kInnBinGroup, ":", nullptr);
        KNewsGroup bin(s.get(), qtest::kInnBinGroup, &line, true);
        EXPECT_EQ(bin.GetStatus(), 0);
        EXPECT_EQ(bin.First(), 1);
        EXPECT_EQ(bin.Last(), 600);
        EXPECT_EQ(bin.Count(), 600);
        auto parts = std::make_unique<KStringList>("parts", 1);
        parts->AddText("\\([0-9]+/[0-9]+\\)");
        KNewsGroup::ThreadLists lists;
        lists.part = parts.get();
        KNntpNumberList* ids = bin.AvailableIds(0, 0, 201, 0, lists);
        ASSERT_EQ(ids->Count(), 600);
        for (std::int64_t i = 0; i < ids->Count(); ++i) EXPECT_EQ(ids->GetAt(i), i + 1);
        KThreadList* threads = bin.Threads();
        ASSERT_EQ(threads->Count(), 60);
        for (std::int64_t i = 0; i < threads->Count(); ++i)
            EXPECT_EQ(threads->GetAt(i)->HasAllParts(), 1);
        EXPECT_EQ(s->GetStatus(), 0);
        EXPECT_EQ(s->Ahead(), "");
    }
}

}  // namespace
