// An article's fetches against the scripted server: HEAD with folded headers, one header by
// XHDR when HEAD fails, BODY with the expected line count, and the failure texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nntp/KNntpArticle.h"
#include "nntp/KNntpGroup.h"
#include "nntp/KNntpSession.h"
#include "tests/nntp/test_session_support.h"

using nntptest::Selected;
using nntptest::ServerAndSession;
using qtest::NntpScript;

namespace {

TEST(NntpArticleFetch, HeadWithFoldedHeaders) {
    NntpScript s = Selected("alt.test", 1, 9);
    s.Expect("STAT 5")
        .Send("223 5 <5@x>")
        .Expect("HEAD 5")
        .Send({"221 5 <5@x> head", "Subject: part one", "\tand two", "  and three",
               "From: someone@x", "X-Long:", " folded value", "Message-ID: <5@x>", "."});
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    KNntpGroup group("alt.test", t.session.get(), true);
    KNntpArticle a("5", &group);
    // A missing header fetches all of them; found afterwards.
    KNntpHeader* from = a.From(0);
    ASSERT_NE(from, nullptr);
    EXPECT_STREQ(from->Text(), "someone@x");
    EXPECT_TRUE(a.IsComplete());
    // Unfolded as the article means it: the line breaks go, the folding white space stays.
    EXPECT_STREQ(a.HeaderValue("Subject"), "part one\tand two  and three");
    EXPECT_STREQ(a.HeaderValue("X-Long"), "folded value");
    // Complete: a header the server does not have is empty, and nothing more is asked.
    EXPECT_EQ(a.FindHeader("Lines", 1), KNntpArticle::EmptyHeader());
    EXPECT_EQ(a.FindHeader("Lines", 0), nullptr);
    EXPECT_GT(t.session->GetCount(KNntpSession::kReceived, KNntpSession::kHeaders), 60u);
    t.Finish();
}

TEST(NntpArticleFetch, HeadReplacesOverviewHeadersAndKeepsRepeatedOnes) {
    // Headers the overview gave (one of them differing from the article's own) and a HEAD reply
    // with repeated headers, a long fold and a header named like our bookkeeping "Number".
    struct Case {
        const char* what;
        bool cut;  // the connection ends in the middle of the reply
    };
    const Case cases[] = {{"whole reply", false}, {"reply cut short", true}};
    for (const auto& c : cases) {
        std::vector<std::string> reply{"221 5 <5@x> head", "Received: by one",
                                       "Subject: the real subject", "Received: by two"};
        if (c.cut) {
            reply.push_back("Path: cut");
        } else {
            reply.push_back("X-Fold: start");
            for (int i = 0; i < 2000; ++i) reply.push_back(" " + std::to_string(i % 10));
            reply.insert(reply.end(), {"Number: 99", "Received: by one", "."});
        }
        NntpScript s = Selected("alt.test", 1, 9);
        s.Expect("STAT 5").Send("223 5 <5@x>").Expect("HEAD 5").Send(reply);
        if (c.cut) s.CloseNow();
        ServerAndSession t({s});
        ASSERT_EQ(t.connected, 0);
        KNntpGroup group("alt.test", t.session.get(), true);
        KNntpArticle a("5", &group);
        a.AddHeader("Subject", "the overview subject");
        a.AddHeader("Lines", "12");
        a.HeaderList(0);
        std::vector<std::string> names, values;
        for (const auto& h : *a.Headers()) {
            names.emplace_back(h->Name());
            values.emplace_back(h->Value());
        }
        EXPECT_STREQ(a.HeaderValue("Subject"), "the real subject") << c.what;
        EXPECT_EQ(std::count(names.begin(), names.end(), "Subject"), 1) << c.what;
        EXPECT_STREQ(a.HeaderValue("Lines"), "12") << c.what;  // the reply has none
        EXPECT_STREQ(a.GetName(), "5") << c.what;
        EXPECT_STREQ(a.HeaderValue("Number", 1, 1), "5") << c.what;
        if (c.cut) {
            EXPECT_FALSE(a.IsComplete()) << c.what;
            EXPECT_EQ(a.GetStatus(), 1) << c.what;
            EXPECT_EQ(std::count(names.begin(), names.end(), "Received"), 2) << c.what;
            t.server.WaitDone();
            continue;
        }
        EXPECT_TRUE(a.IsComplete());
        const std::vector<std::string> wantNames{"Lines",  "Received", "Subject", "Received",
                                                 "X-Fold", "Number",   "Received"};
        EXPECT_EQ(names, wantNames);
        std::string fold = "start";
        for (int i = 0; i < 2000; ++i) fold += " " + std::to_string(i % 10);
        EXPECT_EQ(values[4], fold);
        EXPECT_EQ(values[5], "99");  // a public header; the article stays number 5
        EXPECT_EQ(values[6], "by one");
        t.Finish();
    }
}

TEST(NntpArticleFetch, OneHeaderByXhdrWhenHeadFails) {
    NntpScript s = Selected("alt.test", 1, 9);
    s.Expect("STAT 5")
        .Send("223 5 <5@x>")
        .Expect("HEAD 5")
        .Send("500 no HEAD today")
        .Expect("XHDR Lines 5")
        .Send({"221 Lines follow", "5 42", "."});
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    KNntpGroup group("alt.test", t.session.get(), true);
    KNntpArticle a("5", &group);
    EXPECT_EQ(a.Lines(0), 42);
    EXPECT_FALSE(a.IsComplete());
    EXPECT_EQ(a.GetStatus(), 1);  // the HEAD failure stays on the article
    EXPECT_FALSE(t.session->IsBusy());
    t.Finish();
}

TEST(NntpArticleFetch, BodyLinesAndShortfalls) {
    struct Case {
        const char* what;
        int sent;
        int lines;
        const char* error;
    };
    const Case cases[] = {
        {"whole", 5, 5, ""},
        {"short", 3, 5, "Got 3 lines, expected 5"},
        {"no Lines header, whole", 3, 0, ""},
        // The connection breaks before the end line.
        {"no Lines header, cut", -3, 0, "BODY 5 failed after 3 lines"},
        {"cut where Lines is right", -5, 5, "BODY 5 failed after 5 lines"},
        {"cut and short", -3, 5, "Got 3 lines, expected 5"},
    };
    for (const auto& c0 : cases) {
        Case c = c0;
        bool cut = c.sent < 0;
        if (cut) c.sent = -c.sent;
        NntpScript s = Selected("alt.test", 1, 9);
        std::vector<std::string> reply{"222 5 <5@x> body"};
        for (int i = 1; i <= c.sent; ++i)
            reply.push_back(i == 2 ? "..dotted" : "line " + std::to_string(i));
        if (!cut) reply.push_back(".");
        s.Expect("STAT 5").Send("223 5 <5@x>").Expect("BODY 5").Send(reply);
        if (cut) s.CloseNow();
        ServerAndSession t({s});
        ASSERT_EQ(t.connected, 0);
        KNntpGroup group("alt.test", t.session.get(), true);
        KNntpArticle a("5", &group);
        if (c.lines) a.AddHeaderNumber("Lines", c.lines);
        struct Progress : KCB {
            std::int64_t expected = -1, last = 0;
            bool ended = false;
            int Begin(std::int64_t n) override {
                expected = n;
                return 0;
            }
            int Step(std::int64_t i) override {
                last = i;
                return 0;
            }
            int End() override {
                ended = true;
                return 0;
            }
        } progress;
        a.SetBodyCallback(&progress);
        const std::int64_t count = c.lines ? c.lines : 1;  // 0 would only look
        KStringList* body = a.Body(count);
        ASSERT_NE(body, nullptr) << c.what;
        EXPECT_EQ(body->Count(), c.sent) << c.what;
        EXPECT_STREQ(body->GetAt(1)->Text(), ".dotted");  // the stuffed dot removed
        EXPECT_STREQ(a.HeaderValue("X-Qlm-Error-Body"), c.error) << c.what;
        EXPECT_EQ(progress.expected, c.lines);
        EXPECT_EQ(progress.last, c.sent);
        EXPECT_TRUE(progress.ended);
        EXPECT_EQ(a.Body(count), body);  // fetched once
        EXPECT_GT(t.session->GetCount(KNntpSession::kReceived, KNntpSession::kBodies), 20u);
        EXPECT_FALSE(t.session->IsBusy());
        if (cut)
            t.server.WaitDone();
        else
            t.Finish();
    }
}

TEST(NntpArticleFetch, MissingBodyIsRecorded) {
    NntpScript s = Selected("alt.test", 1, 9);
    s.Expect("STAT 5").Send("223 5 <5@x>").Expect("BODY 5").Send("423 no such article");
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    KNntpGroup group("alt.test", t.session.get(), true);
    KNntpArticle a("5", &group);
    a.AddHeader("Lines", "10");
    EXPECT_EQ(a.Body(10), nullptr);
    EXPECT_EQ(a.GetBody(), nullptr);
    EXPECT_STREQ(a.HeaderValue("X-Qlm-Error-Body"), "BODY 5 failed no such article");
    t.Finish();
}

TEST(NntpArticleFetch, BodyOfAnArticleTheServerLacksStopsAtStat) {
    NntpScript s = Selected("alt.test", 1, 9);
    s.Expect("STAT 6").Send("423 no such article");
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    KNntpGroup group("alt.test", t.session.get(), true);
    KNntpArticle a("6", &group);
    EXPECT_EQ(a.Body(10), nullptr);
    EXPECT_EQ(a.Body(-1, 0)->Count(), 0);  // a place for lines read from elsewhere
    t.Finish();
}

}  // namespace

namespace {

// Body lines as the article has them, and as a server sends them (RFC 3977 3.1.1: a line that
// begins with a dot gets a second one in front).
std::string Stuffed(const std::string& line) {
    return !line.empty() && line[0] == '.' ? "." + line : line;
}

}  // namespace

TEST(NntpArticleFetch, DotStuffedLinesArriveAsTheArticleHasThem) {
    struct Case {
        const char* what;
        std::vector<std::string> body;  // the article's own lines
    };
    const Case cases[] = {
        {"a lone dot", {"before", ".", "after"}},
        {"two dots", {"..", "..x"}},
        {"yEnc line that starts with a dot", {"=ybegin line=128 size=3 name=a", ".Kl*", "=yend"}},
        {"dots inside and at the end only", {"a.b", "end."}},
        {"empty lines kept", {"", ".", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> reply{"222 5 <5@x> body"};
        for (const auto& l : c.body) reply.push_back(Stuffed(l));
        reply.push_back(".");
        NntpScript s = Selected("alt.test", 1, 9);
        s.Expect("STAT 5").Send("223 5 <5@x>").Expect("BODY 5").Send(reply);
        ServerAndSession t({s});
        ASSERT_EQ(t.connected, 0);
        KNntpGroup group("alt.test", t.session.get(), true);
        KNntpArticle a("5", &group);
        a.AddHeaderNumber("Lines", static_cast<std::int64_t>(c.body.size()));
        KStringList* body = a.Body(static_cast<std::int64_t>(c.body.size()));
        ASSERT_NE(body, nullptr);
        std::vector<std::string> got;
        for (KString* l : *body) got.emplace_back(l->View());
        EXPECT_EQ(got, c.body);
        EXPECT_STREQ(a.HeaderValue("X-Qlm-Error-Body"), "");
        t.Finish();
    }
}

TEST(NntpArticleFetch, HeadUnstuffsAndUnfoldsKeepingTheWhiteSpace) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;  // header lines as sent
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"tab fold", {"Subject: a", "\tb"}, "Subject", "a\tb"},
        {"blank fold", {"Subject: a", " b"}, "Subject", "a b"},
        {"several folds", {"Subject: one", "  two", "\tthree"}, "Subject", "one  two\tthree"},
        {"value on the next line", {"X-Long:", " folded value"}, "X-Long", "folded value"},
        {"stuffed header line", {"..Odd: v"}, ".Odd", "v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> reply{"221 5 <5@x> head"};
        reply.insert(reply.end(), c.lines.begin(), c.lines.end());
        reply.insert(reply.end(), {"Message-ID: <5@x>", "."});
        NntpScript s = Selected("alt.test", 1, 9);
        s.Expect("STAT 5").Send("223 5 <5@x>").Expect("HEAD 5").Send(reply);
        ServerAndSession t({s});
        ASSERT_EQ(t.connected, 0);
        KNntpGroup group("alt.test", t.session.get(), true);
        KNntpArticle a("5", &group);
        a.HeaderList(0);
        EXPECT_TRUE(a.IsComplete());
        EXPECT_STREQ(a.HeaderValue(c.name, 1), c.value);
        t.Finish();
    }
}

TEST(NntpArticleFetch, RawReaderKeepsTheLinesAsSent) {
    // The relay's reader: every line as the server sent it, the end line included.
    NntpScript s = Selected("alt.test", 1, 9);
    s.Expect("BODY 5").Send({"222 5 <5@x> body", "..x", "..", "plain", "."});
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    ASSERT_EQ(t.session->StatGroup("alt.test"), 0);
    t.session->SendCommand("BODY 5");
    ASSERT_EQ(t.session->ReadReply(), 222);
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) got.emplace_back(t.session->ReadLine());
    EXPECT_EQ(got, (std::vector<std::string>{"..x", "..", "plain", "."}));
    t.Finish();
}

// A lookup of the private list that may also answer from the public one finds a header the
// article has publicly before it asks any server: no XHDR goes out, and no private copy (a
// simulated server makes one up for any name) comes to stand in front of the real value.
// A name neither list has is still fetched.
TEST(NntpArticleFetch, PrivateLookupAlsoPublicAnswersFromThePublicListBeforeFetching) {
    struct Case {
        const char* name;
        const char* expect;  // null: the value the server gives
        bool inPublic;
    };
    const Case cases[] = {
        {"Subject", "A real subject", true},
        {"Message-ID", "<real@example>", true},
        {"Organization", nullptr, false},
    };

    // Simulated: the made-up value is "N Name N" cut after the first blank.
    KNntpSession::SeedRandom(99);
    KNntpSession sim("Simulate-news", nullptr, 119);
    sim.Connect();
    KNntpGroup simGroup("alt.sim", &sim, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("simulated ") + c.name);
        KNntpArticle a("17", &simGroup);
        if (c.inPublic) a.AddHeader(c.name, c.expect);
        std::string want = c.expect ? c.expect : std::string(c.name) + " 17";
        EXPECT_EQ(std::string(a.HeaderValue(c.name, 1, 1, 1)), want);
        EXPECT_EQ(a.PrivateHeaders()->FindByName(c.name) != nullptr, !c.inPublic);
        EXPECT_EQ(a.Headers()->FindByName(c.name) != nullptr, c.inPublic);
    }

    // A real server: the script fails on any command it does not expect.
    NntpScript s = Selected("alt.test", 1, 9);
    s.Expect("STAT 5").Send("223 5 <5@x>").Expect("XHDR Organization 5").Send(
        {"221 Organization follows", "5 Example Org", "."});
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    KNntpGroup group("alt.test", t.session.get(), true);
    KNntpArticle a("5", &group);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("server ") + c.name);
        if (c.inPublic) a.AddHeader(c.name, c.expect);
        std::string want = c.expect ? c.expect : "Example Org";
        const char* got = a.HeaderValue(c.name, 0, 1, 1);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), want);
    }
    t.Finish();
}
