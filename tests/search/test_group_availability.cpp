// Group availability against the model news server: the chunk walk over the unread ranges, the
// growing chunk after an empty one, most recent first, each mark option, bad and unavailable
// ids with their progress lines, the skip count, and the simulated group.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "newsrc/KNewsRCLine.h"
#include "nntp/KNntpSession.h"
#include "search/KNewsGroup.h"
#include "search/KNewsSearchSession.h"
#include "search/KNewsThread.h"
#include "tests/support/FakeNntpServer.h"

namespace {

class Lines : public KCB {
  public:
    Lines() : KCB("Lines") {}
    std::vector<std::string> texts;
    int Event2(KCBArg text, KCBArg, KCBArg, KCBArg, KCBArg) override {
        std::string t = text.Text() ? text.Text() : "";
        if (t.rfind("test: ", 0) == 0) t = t.substr(6);
        texts.push_back(t);
        return 0;
    }
    bool Has(const std::string& t) const {
        return std::find(texts.begin(), texts.end(), t) != texts.end();
    }
};

struct World {
    qtest::FakeNntpServer fake;
    std::unique_ptr<KNewsSearchSession> session;
    Lines lines;

    World(const std::string& letters, void (*fill)(qtest::FakeNntpServer&)) {
        fill(fake);
        EXPECT_EQ(fake.Start(), 0);
        session = std::make_unique<KNewsSearchSession>(
            "test", nullptr, nullptr, fake.Host(), fake.Port(), "", "", nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, letters.c_str(), 1, 0, 0, 1);
        session->SetTimeout(5000);
        session->SetReportTarget(&lines);
        EXPECT_EQ(session->Connect(), 0);
    }
    // The XOVER commands on the wire, a chunk's sent ahead included.
    std::vector<std::string> Xovers() const {
        std::vector<std::string> out;
        for (const auto& c : fake.Received())
            if (c.rfind("XOVER", 0) == 0) out.push_back(c);
        return out;
    }
    // The XOVER commands whose reply the walk took: each shows its progress line once, when it
    // is its turn ("XOVER a-b ... " before the reply), where one sent ahead and dropped never
    // shows.
    std::vector<std::string> Taken() const {
        std::vector<std::string> out;
        const std::string tail = " ... ";
        for (const auto& t : lines.texts)
            if (t.rfind("XOVER", 0) == 0 && t.size() > tail.size() &&
                t.compare(t.size() - tail.size(), tail.size(), tail) == 0)
                out.push_back(t.substr(0, t.size() - tail.size()));
        return out;
    }
};

std::vector<std::int64_t> Ids(KNntpNumberList* list) {
    return list ? list->Numbers() : std::vector<std::int64_t>();
}

std::vector<std::int64_t> Span(std::int64_t a, std::int64_t b) {
    std::vector<std::int64_t> v;
    for (std::int64_t i = a; i <= b; ++i) v.push_back(i);
    return v;
}

TEST(GroupAvailability, ChunkWalkFromTheReadLine) {
    // Read 1-100, group 50-150, budget 100, chunk 20.
    World w("MRKYCEXFGUZB+", [](qtest::FakeNntpServer& f) {
        f.SetFirstNumber("alt.test", 50);
        f.Fill("alt.test", 101);
    });
    KNewsRCLine line("alt.test", ": 1-100", nullptr);
    KNewsGroup group(w.session.get(), "alt.test", &line, true);
    EXPECT_EQ(group.First(), 50);
    EXPECT_EQ(group.Last(), 150);
    KNntpNumberList* ids = group.AvailableIds(100, 0, 20, 0, {});
    EXPECT_EQ(Ids(ids), Span(101, 150));
    EXPECT_EQ(w.Xovers(),
              (std::vector<std::string>{"XOVER 101-120", "XOVER 121-140", "XOVER 141-150"}));
    EXPECT_EQ(group.AvailableIds(100, 0, 20, 0, {}), ids);  // computed once
    EXPECT_EQ(w.Xovers().size(), 3u);
    EXPECT_TRUE(w.lines.Has("50 Available ids"));
    EXPECT_EQ(group.GetUnavailableIds()->Count(), 0);
    // Threading ran over the fetched articles (one thread per distinct subject here).
    EXPECT_EQ(group.Threads()->TotalArticles(), 50);
}

TEST(GroupAvailability, NoChunkIsAskedForPastTheBudgetOrTheRange) {
    // The next chunk goes out ahead while one is read; where the budget (MaxArticles) or the
    // range ends the walk, nothing beyond is asked for, on the wire either.
    struct Case {
        const char* name;
        std::int64_t budget, chunk;
        std::vector<int> removed;
        std::vector<std::string> taken, wire;
        std::int64_t ids;
    };
    const std::vector<Case> cases = {
        {"the budget ends inside a chunk", 45, 20, {},
         {"XOVER 101-120", "XOVER 121-140", "XOVER 141-145"},
         {"XOVER 101-120", "XOVER 121-140", "XOVER 141-145"}, 45},
        {"the budget, with a gap: a larger last chunk", 45, 20, {105, 106, 107, 108, 109},
         {"XOVER 101-120", "XOVER 121-140", "XOVER 141-150"},
         {"XOVER 101-120", "XOVER 121-140", "XOVER 141-150"}, 45},
        {"a gap in the last chunk before the budget", 30, 20, {125, 126},
         {"XOVER 101-120", "XOVER 121-130", "XOVER 131-132"},
         {"XOVER 101-120", "XOVER 121-130", "XOVER 131-132"}, 30},
        {"the range ends", 0, 30, {},
         {"XOVER 101-130", "XOVER 131-160", "XOVER 161-180"},
         {"XOVER 101-130", "XOVER 131-160", "XOVER 161-180"}, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> removed = c.removed;
        World w("MRKYCEXFGUZB+", [](qtest::FakeNntpServer& f) { f.Fill("alt.test", 180); });
        for (int n : removed) w.fake.Remove("alt.test", n);
        KNewsRCLine line("alt.test", ": 1-100", nullptr);
        KNewsGroup group(w.session.get(), "alt.test", &line, true);
        KNntpNumberList* ids = group.AvailableIds(c.budget, 0, c.chunk, 0, {});
        EXPECT_EQ(ids->Count(), c.ids);
        EXPECT_EQ(w.Taken(), c.taken);
        EXPECT_EQ(w.Xovers(), c.wire);
        EXPECT_EQ(w.session->Ahead(), "");
    }
}

TEST(GroupAvailability, EmptyChunkMakesTheNextOneLarger) {
    World w("MRKYCEXFGUZB+", [](qtest::FakeNntpServer& f) {
        f.Fill("alt.test", 200);
        for (int n = 101; n <= 120; ++n) f.Remove("alt.test", n);
    });
    KNewsRCLine line("alt.test", ": 1-100", nullptr);
    KNewsGroup group(w.session.get(), "alt.test", &line, true);
    KNntpNumberList* ids = group.AvailableIds(100, 0, 20, 0, {});
    // 101-120 brings nothing: the next chunk is 20 + 20 + 1 long.
    auto x = w.Taken();
    ASSERT_GE(x.size(), 2u);
    EXPECT_EQ(x[0], "XOVER 101-120");
    EXPECT_EQ(x[1], "XOVER 121-161");
    // On the wire, 121-140 went out ahead while 101-120 was read (a full chunk was expected);
    // its reply was dropped, and 121-161 asked for after it.
    auto wire = w.Xovers();
    ASSERT_GE(wire.size(), 3u);
    EXPECT_EQ(wire[0], "XOVER 101-120");
    EXPECT_EQ(wire[1], "XOVER 121-140");
    EXPECT_EQ(wire[2], "XOVER 121-161");
    EXPECT_EQ(ids->GetAt(0), 121);
    EXPECT_EQ(ids->Count(), 80);
    EXPECT_EQ(Ids(ids), Span(121, 200));
}

// What a thread list holds: each thread's name and its articles' numbers, in order.
std::vector<std::pair<std::string, std::vector<std::int64_t>>> Shape(KThreadList* threads) {
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> out;
    for (std::int64_t i = 0; i < threads->Count(); ++i) {
        KNewsThread* t = threads->GetAt(i);
        std::vector<std::int64_t> numbers;
        for (std::int64_t j = 0; j < t->ArticleCount(); ++j)
            numbers.push_back(t->GetArticle(j)->Number());
        out.emplace_back(t->GetName(), numbers);
    }
    return out;
}

// Records what threading tells the articles callback.
class ThreadEvents : public KCB {
  public:
    ThreadEvents() : KCB("ThreadEvents") {}
    struct Event {
        std::int64_t index, number;
        KNntpArticle* article;
        KNewsThread* thread;
    };
    std::vector<Event> events;
    int begins = 0, ends = 0;
    std::int64_t begun = -1;
    int Begin(std::int64_t count) override {
        ++begins;
        begun = count;
        events.clear();  // the fetch's own events come first; threading begins afresh
        return 0;
    }
    int End() override { return ++ends, 0; }
    int Event2(KCBArg index, KCBArg article, KCBArg number, KCBArg thread, KCBArg) override {
        events.push_back({index.Number(), number.Number(), article.Object<KNntpArticle>(),
                          thread.Object<KNewsThread>()});
        return 0;
    }
};

TEST(GroupAvailability, AForwardWalkThreadsEachChunkAsThreadingTheWholeListWould) {
    // Posts of several parts, replies and single articles interleaved, with gaps and read
    // articles bridged by the gap: whatever the chunk, the threads are those of threading the
    // fetched list in order once, and the callback hears of every article in order, the
    // thread it went to given every few articles.
    auto fill = [](qtest::FakeNntpServer& f) {
        for (int n = 1; n <= 120; ++n) {
            std::string subject;
            switch (n % 5) {
                case 0: subject = "Re: talk " + std::to_string(n % 3); break;
                case 1: subject = "talk " + std::to_string(n % 3); break;
                case 2: subject = "Name." + std::to_string(n % 4) + " (" + std::to_string(n % 7 + 1) + "/7)"; break;
                case 3: subject = "Name." + std::to_string(n % 4) + " (" + std::to_string(n % 7 + 1) + "/7)"; break;
                default: subject = "single " + std::to_string(n); break;
            }
            f.Post("alt.test", subject);
        }
        for (int n : {17, 40, 41, 42, 99}) f.Remove("alt.test", n);
    };
    struct Case {
        std::int64_t chunk, gap;
        const char* line;
    };
    const Case cases[] = {{1, 0, ": 1-10"},       {3, 0, ": 1-10"},   {7, 0, ": 1-10,30-33"},
                          {7, 5, ": 1-10,30-33"}, {50, 5, ": 1-10"},  {1000, 0, ":"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("chunk " + std::to_string(c.chunk) + " gap " + std::to_string(c.gap) +
                     " line " + c.line);
        World w("MRKYCEXFGUZB+", fill);
        KNewsRCLine line("alt.test", c.line, nullptr);
        KNewsGroup group(w.session.get(), "alt.test", &line, true);
        ThreadEvents events;
        group.SetArticlesCallback(&events);
        auto reply = std::make_unique<KStringList>("re", 1);
        reply->AddText("re:");
        auto parts = std::make_unique<KStringList>("parts", 1);
        parts->AddText("\\([0-9]+/[0-9]+\\)");
        KNewsGroup::ThreadLists lists;
        lists.reply = reply.get();
        lists.part = parts.get();
        group.AvailableIds(0, c.gap, c.chunk, 0, lists);
        KNntpArticleList* fetched = group.GetArticles();
        ASSERT_GT(fetched->Count(), 50);
        KThreadList reference("reference", 0);
        for (std::int64_t i = 0; i < fetched->Count(); ++i)
            reference.AddArticle(fetched->GetAt(i), lists.reply, lists.post, lists.part,
                                 lists.prefix);
        EXPECT_EQ(Shape(group.Threads()), Shape(&reference));
        EXPECT_LT(group.Threads()->Count(), fetched->Count());  // threads of several articles
        ASSERT_EQ(static_cast<std::int64_t>(events.events.size()), fetched->Count());
        EXPECT_EQ(events.begun, fetched->Count());
        EXPECT_EQ(events.ends, 2);  // the walk's and threading's
        std::int64_t given = 0;
        for (std::int64_t i = 0; i < fetched->Count(); ++i) {
            const auto& e = events.events[static_cast<std::size_t>(i)];
            EXPECT_EQ(e.index, i);
            EXPECT_EQ(e.article, fetched->GetAt(i));
            EXPECT_EQ(e.number, fetched->GetAt(i)->Number());
            if (!e.thread) continue;
            ++given;
            bool holds = false;
            for (std::int64_t j = 0; j < e.thread->ArticleCount(); ++j)
                holds = holds || e.thread->GetArticle(j) == e.article;
            EXPECT_TRUE(holds) << "article " << e.number;
        }
        EXPECT_GT(given, 0);
        // Threaded once: every article in exactly one thread.
        EXPECT_EQ(group.Threads()->TotalArticles(), fetched->Count());
    }
}

TEST(GroupAvailability, MostRecentFirst) {
    World w("MRKYCEXFGUZB+", [](qtest::FakeNntpServer& f) { f.Fill("alt.test", 100); });
    KNewsRCLine line("alt.test", ":", nullptr);
    KNewsGroup group(w.session.get(), "alt.test", &line, true);
    KNntpNumberList* ids = group.AvailableIds(1000, 0, 30, 1, {});
    EXPECT_EQ(w.Xovers(), (std::vector<std::string>{"XOVER 71-100", "XOVER 41-70", "XOVER 11-40",
                                                    "XOVER 1-10"}));
    ASSERT_EQ(ids->Count(), 100);
    EXPECT_EQ(ids->GetAt(0), 71);
    // Threading takes the fetched list (newest chunk first) in reverse: the oldest chunk's
    // articles, from its top down, come first.
    EXPECT_EQ(group.Threads()->GetAt(0)->GetArticle(0)->Number(), 10);
    EXPECT_EQ(group.Threads()->TotalArticles(), 100);
}

TEST(GroupAvailability, BridgedGapsFetchReadArticlesAndDropThem) {
    // Read 1-100, 103-104 and 108-110 of 1-130. A gap of 5 makes one range 101-130 of it; the
    // read articles fetched on the way are dropped from the group's articles, the others stay
    // in order, whatever the chunk.
    std::vector<std::int64_t> want = {101, 102, 105, 106, 107};
    for (std::int64_t n = 111; n <= 130; ++n) want.push_back(n);
    struct Case {
        std::int64_t gap, chunk;
        std::vector<std::string> xovers;
    };
    const std::vector<Case> cases = {
        {0, 50, {"XOVER 101-102", "XOVER 105-107", "XOVER 111-130"}},
        {5, 50, {"XOVER 101-130"}},
        {5,
         4,
         {"XOVER 101-104", "XOVER 105-108", "XOVER 109-112", "XOVER 113-116", "XOVER 117-120",
          "XOVER 121-124", "XOVER 125-128", "XOVER 129-130"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("gap " + std::to_string(c.gap) + " chunk " + std::to_string(c.chunk));
        World w("MRKYCEXFGUZB+", [](qtest::FakeNntpServer& f) { f.Fill("alt.test", 130); });
        KNewsRCLine line("alt.test", ": 1-100,103-104,108-110", nullptr);
        KNewsGroup group(w.session.get(), "alt.test", &line, true);
        KNntpNumberList* ids = group.AvailableIds(100, c.gap, c.chunk, 0, {});
        EXPECT_EQ(Ids(ids), want);
        EXPECT_EQ(w.Xovers(), c.xovers);
        std::vector<std::int64_t> fetched;
        for (KNntpArticle* a : *group.GetArticles()) fetched.push_back(a->Number());
        EXPECT_EQ(fetched, want);
        EXPECT_EQ(group.Threads()->TotalArticles(), static_cast<std::int64_t>(want.size()));
        EXPECT_EQ(group.GetUnavailableIds()->Count(), 0);
        for (std::int64_t n : {103, 104, 108, 109, 110}) EXPECT_EQ(line.IsRead(n), 1) << n;
    }
}

TEST(GroupAvailability, MarkOptions) {
    struct Case {
        const char* name;
        const char* letters;
        const char* readLine;
        void (*fill)(qtest::FakeNntpServer&);
        std::int64_t chunk;
        std::vector<std::string> lines;    // progress lines that must be there
        std::vector<std::string> absent;   // and lines that must not
        std::vector<std::int64_t> read;    // numbers read afterwards
        std::vector<std::int64_t> unread;  // numbers still unread
        std::vector<std::int64_t> unavailable;
    };
    auto expired = [](qtest::FakeNntpServer& f) {
        f.SetFirstNumber("alt.test", 50);
        f.Fill("alt.test", 20);  // 50-69
    };
    auto hole = [](qtest::FakeNntpServer& f) {
        f.Fill("alt.test", 30);
        f.Remove("alt.test", 25);
    };
    auto late = [](qtest::FakeNntpServer& f) {
        f.Fill("alt.test", 40);
        for (int n = 21; n <= 30; ++n) f.Remove("alt.test", n);
    };
    auto fifteen = [](qtest::FakeNntpServer& f) {
        f.Fill("alt.test", 60);
        for (int n = 21; n <= 35; ++n) f.Remove("alt.test", n);
    };
    // Only 21-25 are unread (the read line holds 26-30) and they are gone: no article is found.
    auto none = [](qtest::FakeNntpServer& f) {
        f.Fill("alt.test", 30);
        for (int n = 21; n <= 25; ++n) f.Remove("alt.test", n);
    };
    const std::vector<Case> cases = {
        {"G marks expired numbers",
         "G",
         ": 1-10",
         expired,
         20,
         {"Marking Bad Articles 11-49 in alt.test as Read"},
         {},
         {11, 30, 49},
         {50},
         {}},
        {"without G they stay",
         "B",
         ": 1-10",
         expired,
         20,
         {},
         {"Marking Bad Articles 11-49 in alt.test as Read"},
         {},
         {11, 49},
         {}},
        {"U marks a hole read",
         "UB",
         ": 1-20",
         hole,
         20,
         {"Marking Article 25 in alt.test as Read as unread and unavailable"},
         {},
         {25},
         {},
         {}},
        {"without U the hole is unavailable",
         "B",
         ": 1-20",
         hole,
         20,
         {"Not Marking Article 25 in alt.test as Read which is unread and unavailable",
          "1 Unavailable ids"},
         {},
         {},
         {25},
         {25}},
        {"H marks up to the first article", "H", ": 1-20", late, 20, {}, {}, {21, 30}, {}, {}},
        {"without H the numbers stay", "B", ": 1-20", late, 20, {}, {}, {}, {21, 30}, {}},
        {"Z collects bad ids and marks them",
         "ZB",
         ": 1-20",
         late,
         5,
         {"Marking 5 Bad Articles in alt.test as Read",
          "Marking Bad Article 21,22,23,24,25 in alt.test as Read", "5 Bad ids: 21 22 23 24 25 "},
         {},
         {21, 25},
         {},
         {}},
        {"without Z they are reported one by one",
         "B",
         ": 1-20",
         late,
         5,
         {"Not Marking Article 21 in alt.test as Read as None read yet"},
         {},
         {},
         {21},
         {21, 22, 23, 24, 25}},
        {"fifteen bad ids: eleven and four",
         "Z",
         ": 1-20",
         fifteen,
         15,
         {"Marking 15 Bad Articles in alt.test as Read",
          "Marking Bad Article 21,22,23,24,25,26,27,28,29,30,31 in alt.test as Read",
          "Marking Bad Article 32,33,34,35 in alt.test as Read"},
         {},
         {21, 35},
         {},
         {}},
        {"no article found: bad ids stay without B",
         "Z",
         ": 1-20,26-30",
         none,
         5,
         {"Not Marking 5 Articles in alt.test as Read as None read yet"},
         {},
         {},
         {21, 25},
         {}},
        {"no article found: B marks them",
         "ZB",
         ": 1-20,26-30",
         none,
         5,
         {"Marking 5 Bad Articles in alt.test as Read"},
         {},
         {21, 25},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w(c.letters, c.fill);
        KNewsRCLine line("alt.test", c.readLine, nullptr);
        KNewsGroup group(w.session.get(), "alt.test", &line, true);
        group.AvailableIds(100, 0, c.chunk, 0, {});
        for (const auto& t : c.lines)
            EXPECT_TRUE(w.lines.Has(t)) << t << "\n"
                                        << [&] {
                                               std::string a;
                                               for (auto& l : w.lines.texts) a += l + "\n";
                                               for (auto& l : w.fake.Received())
                                                   a += "> " + l + "\n";
                                               return a;
                                           }();
        for (const auto& t : c.absent) EXPECT_FALSE(w.lines.Has(t)) << t;
        for (std::int64_t n : c.read) EXPECT_TRUE(line.IsRead(n)) << n;
        for (std::int64_t n : c.unread) EXPECT_FALSE(line.IsRead(n)) << n;
        EXPECT_EQ(Ids(group.GetUnavailableIds()), c.unavailable);
    }
}

TEST(GroupAvailability, SkipCountStopsAfterTheChunk) {
    World w("MRKYCEXFGUZB+", [](qtest::FakeNntpServer& f) { f.Fill("alt.test", 100); });
    std::int64_t skip = 0;
    w.session->SetSkipCount(&skip);
    KNewsRCLine line("alt.test", ": 1-10", nullptr);
    KNewsGroup group(w.session.get(), "alt.test", &line, true);
    skip = 1;  // a Skip arrives before the walk: nothing is fetched, the count stays
    KNntpNumberList* ids = group.AvailableIds(100, 0, 20, 0, {});
    EXPECT_EQ(ids->Count(), 0);
    EXPECT_EQ(skip, 1);
}

// Raises the skip count while the first article of a chunk arrives.
class SkipDuringChunk : public KCB {
  public:
    explicit SkipDuringChunk(std::int64_t* skip, std::int64_t raise)
        : KCB("SkipDuringChunk"), skip_(skip), raise_(raise) {}
    int Event2(KCBArg, KCBArg, KCBArg, KCBArg, KCBArg) override {
        if (!raised_) *skip_ = raise_;
        raised_ = true;
        return 0;
    }

  private:
    std::int64_t* skip_;
    std::int64_t raise_;
    bool raised_ = false;
};

TEST(GroupAvailability, SkipDuringAChunkEndsTheWalkAfterIt) {
    // The chunk under way is finished and kept; the walk stops there and takes one off the count
    // (a Skip All of three leaves two for the groups that follow).
    struct Case {
        std::int64_t raise, left;
    };
    for (const Case& c : {Case{1, 0}, Case{3, 2}}) {
        SCOPED_TRACE(c.raise);
        World w("MRKYCEXFGUZB+", [](qtest::FakeNntpServer& f) { f.Fill("alt.test", 100); });
        std::int64_t skip = 0;
        w.session->SetSkipCount(&skip);
        SkipDuringChunk cb(&skip, c.raise);
        KNewsRCLine line("alt.test", ": 1-10", nullptr);
        KNewsGroup group(w.session.get(), "alt.test", &line, true);
        group.SetArticlesCallback(&cb);
        KNntpNumberList* ids = group.AvailableIds(100, 0, 20, 0, {});
        EXPECT_EQ(w.Taken(), (std::vector<std::string>{"XOVER 11-30"}));
        // The next chunk had gone out ahead before the skip came; its reply is read off, so
        // the next command of the session gets its own reply.
        EXPECT_EQ(w.Xovers(), (std::vector<std::string>{"XOVER 11-30", "XOVER 31-50"}));
        EXPECT_EQ(w.session->Ahead(), "");
        EXPECT_EQ(Ids(ids), Span(11, 30));
        EXPECT_EQ(skip, c.left);
        EXPECT_EQ(w.session->StatGroup("alt.test"), 0);
        EXPECT_EQ(w.session->ReplyCode(), 211);
    }
}

TEST(GroupAvailability, SimulatedGroupGrowsAndGetsPostSubjects) {
    KNntpSession::SeedRandom(11);
    KNewsSearchSession session("Simulate", nullptr, nullptr, "Simulate", 119, "", "", nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               "MRKYCEXFGUZB+", 1, 0, 0, 1);
    ASSERT_EQ(session.Connect(), 0);
    KNewsRCLine line("alt.binaries.test", ": 1-100", nullptr);
    KNewsGroup group(&session, "alt.binaries.test", &line, true);
    auto parts = std::make_unique<KStringList>("parts", 1);
    parts->AddText("\\[[0-9]+/[0-9]+\\]");
    KNewsGroup::ThreadLists lists;
    lists.part = parts.get();
    KNntpNumberList* ids = group.AvailableIds(300, 0, 100, 0, lists);
    ASSERT_GT(ids->Count(), 0);
    EXPECT_GT(group.Last(), 100);
    EXPECT_LE(group.Last(), 100 + 1 + 299);
    KNntpArticle* a = group.GetArticles()->GetAt(0);
    std::string subject = a->Subject()->Text();
    EXPECT_TRUE(subject.rfind("Simulate Article", 0) == 0) << subject;
    // Binary posts: fewer threads than articles, parts counted.
    EXPECT_LT(group.Threads()->Count(), group.GetArticles()->Count());

    // The same seed gives the same walk.
    KNntpSession::SeedRandom(11);
    KNewsSearchSession again("Simulate", nullptr, nullptr, "Simulate", 119, "", "", nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "MRKYCEXFGUZB+",
                             1, 0, 0, 1);
    ASSERT_EQ(again.Connect(), 0);
    KNewsRCLine line2("alt.binaries.test", ": 1-100", nullptr);
    KNewsGroup group2(&again, "alt.binaries.test", &line2, true);
    KNntpNumberList* ids2 = group2.AvailableIds(300, 0, 100, 0, lists);
    EXPECT_EQ(Ids(ids2), Ids(ids));
    EXPECT_STREQ(group2.GetArticles()->GetAt(0)->Subject()->Text(), subject.c_str());
}

// The count the progress is measured against.
class BeginCount : public KCB {
  public:
    BeginCount() : KCB("BeginCount") {}
    std::vector<std::int64_t> begun;
    int Begin(std::int64_t count) override {
        begun.push_back(count);
        return KCB::Begin(count);
    }
};

TEST(GroupAvailability, ProgressCountsWhatIsToComeEvenBeforeAnythingIsMarked) {
    // A line without ranges has the whole group to come: counted as 0, the progress would be
    // reported (and the title drawn) for every single article.
    struct Case {
        const char* name;
        const char* line;
        std::int64_t budget;
        std::int64_t count;
    } cases[] = {
        {"no ranges: the group's size", ": ", 0, 100},
        {"no ranges, a smaller budget", ": ", 30, 30},
        {"ranges: what is unread", ": 1-10", 0, 90},
        {"ranges, a smaller budget", ": 1-10", 25, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w("MRKYCEXFGUZB+", [](qtest::FakeNntpServer& f) { f.Fill("alt.test", 100); });
        BeginCount cb;
        KNewsRCLine line("alt.test", c.line, nullptr);
        KNewsGroup group(w.session.get(), "alt.test", &line, true);
        group.SetArticlesCallback(&cb);
        KNntpNumberList* ids = group.AvailableIds(c.budget, 0, 20, 0, {});
        ASSERT_NE(ids, nullptr);
        ASSERT_FALSE(cb.begun.empty());
        EXPECT_EQ(cb.begun.front(), c.count);
        EXPECT_EQ(ids->Count(), c.count);
        EXPECT_GT(cb.Interval(), 1);
    }
}

}  // namespace
