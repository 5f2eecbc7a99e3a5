// The overview fetch with the next span sent ahead, against the scripted server: the next XOVER
// goes out before the lines of the current one are read, its reply is taken by the call for that
// span, and it never passes for the reply of anything else: another span, a command after a stop,
// an error reply, a connection that goes away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nntp/KNntpGroup.h"
#include "nntp/KNntpSession.h"
#include "tests/nntp/test_session_support.h"

using nntptest::InnFormat;
using nntptest::OverLine;
using nntptest::Selected;
using nntptest::ServerAndSession;
using qtest::NntpScript;

namespace {

std::vector<std::string> Lines(int from, int to, bool end = true) {
    std::vector<std::string> lines;
    for (int n = from; n <= to; ++n) lines.push_back(OverLine(n));
    if (end) lines.push_back(".");
    return lines;
}

std::vector<std::string> Reply(int from, int to) {
    std::vector<std::string> lines = Lines(from, to);
    lines.insert(lines.begin(), "224 follows");
    return lines;
}

std::vector<std::int64_t> Numbers(KNntpArticleList* list) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < list->Count(); ++i) out.push_back(list->GetAt(i)->Number());
    return out;
}

std::vector<std::int64_t> Span(std::int64_t a, std::int64_t b) {
    std::vector<std::int64_t> v;
    for (std::int64_t i = a; i <= b; ++i) v.push_back(i);
    return v;
}

// The first chunk, 1-3, with 4-6 announced as the next span: the server only sends the status
// line of 1-3 until it has seen "XOVER 4-6", which the client must send before it reads on.
NntpScript FirstChunkThenAhead() {
    NntpScript s = Selected("alt.test", 1, 20);
    s.Expect("LIST OVERVIEW.FMT")
        .Send(InnFormat())
        .Expect("XOVER 1-3")
        .Send("224 follows")
        .Expect("XOVER 4-6")
        .Send(Lines(1, 3));
    return s;
}

TEST(OverviewPipeline, NextSpanGoesOutBeforeTheLinesAndItsReplyIsTakenByItsCall) {
    // What the client does after the first chunk, and what the server then sees and answers.
    struct Case {
        const char* name;
        std::int64_t from, howMany;          // the second ArticleList call
        std::vector<std::string> afterAhead;  // the script after the lines of 1-3
        std::vector<std::int64_t> numbers;   // the articles of both calls
        const char* shown;                   // a progress line the second call shows
    };
    auto script = [](std::vector<std::string> tail) {
        NntpScript s = FirstChunkThenAhead();
        // "<" marks a line the server expects; anything else it sends.
        for (const std::string& t : tail)
            if (t.rfind("<", 0) == 0)
                s.Expect(t.substr(1));
            else
                s.Send(t);
        // Nothing more may come from the client before its keep-alive gets its own answer.
        s.Expect("DATE").Send("111 20261225120000");
        return s;
    };
    std::vector<std::string> r46 = Reply(4, 6), r48 = Reply(4, 8);
    std::vector<std::string> taken(r46);
    std::vector<std::string> other(r46);
    other.push_back("<XOVER 4-8");
    other.insert(other.end(), r48.begin(), r48.end());
    std::vector<std::string> short46 = {"224 follows", OverLine(4), OverLine(6), "."};
    const Case cases[] = {
        {"the span sent ahead", 4, 3, taken, Span(1, 6), "test: XOVER 4-6 ... 224 follows"},
        {"another span: the reply ahead is dropped", 4, 5, other, Span(1, 8),
         "test: XOVER 4-8 ... 224 follows"},
        {"a reply ahead with a gap", 4, 3, short46, {1, 2, 3, 4, 6},
         "test: XOVER 4-6 ... 224 follows - Got 2 of 3 Shortfall"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerAndSession t({script(c.afterAhead)});
        ASSERT_EQ(t.connected, 0);
        KNntpGroup group("alt.test", t.session.get());
        group.SetNextSpan(4, 3);
        EXPECT_EQ(group.ArticleList(1, 3)->Count(), 3);
        EXPECT_EQ(t.session->Ahead(), "XOVER 4-6");
        KNntpArticleList* list = group.ArticleList(c.from, c.howMany);
        EXPECT_EQ(Numbers(list), c.numbers);
        EXPECT_EQ(t.session->Ahead(), "");
        EXPECT_TRUE(t.reports.Passed(c.shown)) << t.reports.All();
        // Each span's progress line shows once, in the order of the calls.
        EXPECT_TRUE(t.reports.Shows("test: XOVER 1-3 ... 224 follows - Got 3 of 3"))
            << t.reports.All();
        EXPECT_FALSE(t.session->IsBusy());
        EXPECT_EQ(t.session->KeepAlive(), 111);
        EXPECT_EQ(t.session->GetStatus(), 0);
        t.Finish();
    }
}

TEST(OverviewPipeline, TheNextCommandAfterAStopGetsItsOwnReply) {
    // The walk stops after 1-3; the reply sent ahead for 4-6 (data or an error) is read off
    // before the next command, whatever that is, and that command gets its own reply.
    struct Case {
        const char* name;
        std::vector<std::string> aheadReply;
        const char* command;                    // what the server expects next
        std::vector<std::string> commandReply;  // and answers
    };
    const Case cases[] = {
        {"data, then GROUP", Reply(4, 6), "GROUP alt.other", {"211 5 1 5 alt.other"}},
        {"data, then STAT", Reply(4, 6), "STAT 2", {"223 2 <2@example.com>"}},
        {"an error, then GROUP", {"503 overview unavailable"}, "GROUP alt.other",
         {"211 5 1 5 alt.other"}},
        {"no data, then XHDR", {"423 no articles in that range"}, "XHDR Subject 1-2",
         {"221 Subject follows", "1 Subject 1", "2 Subject 2", "."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NntpScript s = FirstChunkThenAhead();
        s.Send(c.aheadReply).Expect(c.command).Send(c.commandReply);
        ServerAndSession t({s});
        ASSERT_EQ(t.connected, 0);
        KNntpGroup group("alt.test", t.session.get());
        group.SetNextSpan(4, 3);
        EXPECT_EQ(group.ArticleList(1, 3)->Count(), 3);
        EXPECT_EQ(t.session->Ahead(), "XOVER 4-6");
        const std::string command = c.command;
        if (command.rfind("GROUP", 0) == 0) {
            KNntpGroup other("alt.other", t.session.get(), true);
            EXPECT_EQ(other.GetStatus(), 0);
            EXPECT_EQ(other.Count(), 5);
            EXPECT_EQ(other.Last(), 5);
            EXPECT_EQ(t.session->CurrentGroup(), "alt.other");
        } else if (command.rfind("STAT", 0) == 0) {
            EXPECT_EQ(group.StatNumber(2), 0);
            EXPECT_EQ(t.session->CurrentLine(), "2 <2@example.com>");
        } else {
            t.session->SetXOverSupported(false);
            EXPECT_EQ(Numbers(group.ArticleList(1, 2)), Span(1, 3));  // nothing added twice
        }
        EXPECT_EQ(t.session->Ahead(), "");
        EXPECT_EQ(t.session->GetStatus(), 0);
        // The dropped reply shows no progress line.
        EXPECT_FALSE(t.reports.Passed("XOVER 4-6")) << t.reports.All();
        t.Finish();
    }
}

TEST(OverviewPipeline, AnErrorReplyToTheSpanSentAheadIsReportedAsAnyOther) {
    // A refusal of the span sent ahead reads as the refusal of that span: XOVER goes off and
    // the span comes by XHDR, as when it is sent in its turn.
    NntpScript s = FirstChunkThenAhead();
    s.Send("423 no articles in that range")
        .Expect("XHDR Subject 4-6")
        .Send({"221 Subject follows", "4 Subject 4", "5 Subject 5", "6 Subject 6", "."});
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    KNntpGroup group("alt.test", t.session.get());
    group.SetNextSpan(4, 3);
    EXPECT_EQ(group.ArticleList(1, 3)->Count(), 3);
    EXPECT_EQ(Numbers(group.ArticleList(4, 3)), Span(1, 6));
    EXPECT_TRUE(t.reports.Passed("test: XOVER 4-6 ... 423 no articles in that range"))
        << t.reports.All();
    EXPECT_FALSE(t.session->XOverSupported());
    EXPECT_EQ(t.session->Ahead(), "");
    t.Finish();
}

TEST(OverviewPipeline, NothingIsSentAheadForAnEmptyOrOverlappingSpanOrAfterAnError) {
    struct Case {
        const char* name;
        std::int64_t nextFrom, nextHowMany;
        std::vector<std::string> firstReply;
        std::int64_t articles;
    };
    const Case cases[] = {
        {"past the group's end", 21, 5, Reply(1, 3), 3},
        {"no span", 4, 0, Reply(1, 3), 3},
        {"overlapping the current span", 3, 3, Reply(1, 3), 3},
        {"after an error reply", 4, 3, {"412 no group"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NntpScript s = Selected("alt.test", 1, 20);
        s.Expect("LIST OVERVIEW.FMT").Send(InnFormat()).Expect("XOVER 1-3").Send(c.firstReply);
        if (c.articles == 0)  // the refusal turns XOVER off: the span comes by XHDR
            s.Expect("XHDR Subject 1-3").Send({"221 Subject follows", "."});
        s.Expect("DATE").Send("111 20261225120000");
        ServerAndSession t({s});
        ASSERT_EQ(t.connected, 0);
        KNntpGroup group("alt.test", t.session.get());
        group.SetNextSpan(c.nextFrom, c.nextHowMany);
        EXPECT_EQ(group.ArticleList(1, 3)->Count(), c.articles);
        EXPECT_EQ(t.session->Ahead(), "");
        EXPECT_EQ(t.session->KeepAlive(), 111);
        t.Finish();
    }
}

TEST(OverviewPipeline, TheSpanSentAheadServesOneCallOnly) {
    // A span announced for one call is forgotten by it: the call after sends nothing ahead.
    NntpScript s = FirstChunkThenAhead();
    s.Send(Reply(4, 6))
        .Expect("DATE")
        .Send("111 20261225120000");
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    KNntpGroup group("alt.test", t.session.get());
    group.SetNextSpan(4, 3);
    group.ArticleList(1, 3);
    EXPECT_EQ(group.ArticleList(4, 3)->Count(), 6);
    EXPECT_EQ(t.session->Ahead(), "");
    EXPECT_EQ(t.session->KeepAlive(), 111);
    t.Finish();
}

TEST(OverviewPipeline, AConnectionLostUnderAReplyLeavesNothingAhead) {
    // The server goes away in the lines of 1-3 (with 4-6 already asked for) or in the reply of
    // 4-6: what came is kept, the session is in error, and a reconnected session asks for 4-6
    // anew on its new connection instead of waiting for a reply that went with the old one.
    struct Case {
        const char* name;
        bool inFirst;  // true: lost in the lines of 1-3; false: in the reply of 4-6
        std::vector<std::int64_t> numbers;
    };
    const Case cases[] = {
        {"in the lines of the current span", true, {1, 2}},
        {"in the reply sent ahead", false, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NntpScript s = Selected("alt.test", 1, 20);
        s.Expect("LIST OVERVIEW.FMT").Send(InnFormat()).Expect("XOVER 1-3").Send("224 follows");
        s.Expect("XOVER 4-6");
        if (c.inFirst) {
            s.Send(Lines(1, 2, false)).CloseNow();
        } else {
            s.Send(Lines(1, 3)).Send({"224 follows", OverLine(4)}).CloseNow();
        }
        NntpScript again;
        again.Greeting(200)
            .Expect("GROUP alt.test")
            .Send("211 20 1 20 alt.test")
            .Expect("XOVER 4-6")
            .Send(Reply(4, 6));
        ServerAndSession t({s, again});
        ASSERT_EQ(t.connected, 0);
        KNntpGroup group("alt.test", t.session.get());
        group.SetNextSpan(4, 3);
        group.ArticleList(1, 3);
        if (!c.inFirst) group.ArticleList(4, 3);
        EXPECT_EQ(Numbers(group.GetArticles()), c.numbers);
        EXPECT_NE(t.session->GetStatus(), 0);
        EXPECT_TRUE(t.session->XOverSupported());
        EXPECT_FALSE(t.session->IsBusy());
        // Reconnected: the reply of 4-6 went with the old connection.
        t.session->Close();
        t.session->SetStatus(0, "test", "test");
        ASSERT_EQ(t.session->Connect(), 0);
        EXPECT_EQ(t.session->Ahead(), "");
        KNntpGroup after("alt.test", t.session.get());
        EXPECT_EQ(Numbers(after.ArticleList(4, 3)), Span(4, 6));
        t.Finish();
    }
}

}  // namespace
