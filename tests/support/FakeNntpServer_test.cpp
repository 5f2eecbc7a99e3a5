/*
 * Runs the fake news server over real loopback connections and checks the replies that a
 * line-based test client gets back. Each server test fills the model, starts the server, connects
 * one or more clients and compares codes, status lines and data lines. Selected group, current
 * article and login belong to a connection, so the order of commands within a test is part of what
 * it checks. Model content and overrides belong to the server, and some tests change them while a
 * client is connected. One further test draws ports from the free-port helper.
 */
#include "tests/support/FakeNntpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/NntpTestClient.h"
#include "tests/support/lib/NetUtil.h"

using qtest::FakeArticle;
using qtest::FakeNntpServer;
using qtest::NntpTestClient;

namespace {

// alt.test: articles 1..5 ("Subject i"), 3 removed; alt.other: one article whose body has a
// line starting with a dot; a cross-post to both.
void Model(FakeNntpServer& fake) {
    fake.Fill("alt.test", 5);
    // The number stays used after the removal: the next article in the group becomes 6, and ranges
    // such as 2-4 skip the gap.
    fake.Remove("alt.test", 3);
    FakeArticle a;
    a.subject = "Dotted";
    a.messageId = "<dot@fake.test>";
    a.lines = {".starts with a dot", "plain"};
    fake.Post("alt.other", a);
    FakeArticle x;
    x.subject = "Both";
    x.messageId = "<both@fake.test>";
    // Must come after the other posts, because the expected replies name its numbers: 6 in
    // alt.test, where 1 to 5 were given out, and 2 in alt.other, after the dotted article.
    fake.CrossPost({"alt.test", "alt.other"}, x);
    fake.AddGroup("alt.empty");
}

}  // namespace

TEST(FakeNntpServer, AnswersLikeINN) {
    FakeNntpServer fake;
    Model(fake);
    ASSERT_EQ(fake.Start(), 0);
    NntpTestClient c;
    ASSERT_EQ(c.Connect(fake.Host(), fake.Port()), 0) << c.Error();
    EXPECT_EQ(c.GreetingCode(), 200);

    // The rows share one connection and run in order. STAT 1 gets 412 only because no GROUP came
    // before it, LISTGROUP without a name uses the group just selected, NEXT gives 5 because STAT
    // 4 made 4 current, and HEAD 2 finds the cross-post only once alt.other is selected.
    struct Case {
        std::string command;
        std::string status;  // the status line, or its start when it ends with "*"
        std::vector<std::string> lines;
    };
    // GROUP replies hold count, lowest and highest number: alt.test has 5 articles from 1 to 6,
    // and an empty group reports 0 1 0. The Bytes field in the overview counts the whole article
    // with CR LF on each line: for article 5 that is 216 for the headers, 2 for the blank line and
    // 3 x 13 for the body, 257 together. References is empty, hence the two tabs after the message
    // id.
    std::vector<Case> cases = {
        {"STAT 1", "412 *", {}},
        {"MODE READER", "200 *", {}},
        {"GROUP nope", "411 *", {}},
        {"GROUP alt.test", "211 5 1 6 alt.test", {}},
        {"LISTGROUP", "211 5 1 6 alt.test", {"1", "2", "4", "5", "6"}},
        {"XHDR Subject 2-4", "221 *", {"2 Subject 2", "4 Subject 4"}},
        {"XHDR X-Nothing 1", "221 *", {"1 (none)"}},
        {"XHDR Subject <both@fake.test>", "221 *", {"<both@fake.test> Both"}},
        {"XOVER 7-9", "224 *", {}},
        {"XOVER 5-",
         "224 *",
         {"5\tSubject 5\tposter@fake.test (Poster)\tThu, 01 Jan 2026 00:00:00 GMT\t"
          "<5.alt.test@fake.test>\t\t257\t3\tXref: fake.test alt.test:5",
          "6\tBoth\tposter@fake.test (Poster)\tThu, 01 Jan 2026 00:00:00 GMT\t<both@fake.test>"
          "\t\t268\t3\tXref: fake.test alt.test:6 alt.other:2"}},
        {"STAT 3", "423 *", {}},
        {"STAT 4", "223 4 <4.alt.test@fake.test>", {}},
        {"NEXT", "223 5 <5.alt.test@fake.test>", {}},
        {"STAT <nope@fake.test>", "430 *", {}},
        {"BODY <dot@fake.test>", "222 0 <dot@fake.test>", {".starts with a dot", "plain"}},
        {"GROUP alt.other", "211 2 1 2 alt.other", {}},
        {"HEAD 2",
         "221 2 <both@fake.test>",
         {"Path: fake.test!not-for-mail", "From: poster@fake.test (Poster)",
          "Newsgroups: alt.test,alt.other", "Subject: Both", "Date: Thu, 01 Jan 2026 00:00:00 GMT",
          "Message-ID: <both@fake.test>", "Lines: 3", "Xref: fake.test alt.test:6 alt.other:2"}},
        {"ARTICLE <dot@fake.test>",
         "220 0 <dot@fake.test>",
         {"Path: fake.test!not-for-mail", "From: poster@fake.test (Poster)",
          "Newsgroups: alt.other", "Subject: Dotted", "Date: Thu, 01 Jan 2026 00:00:00 GMT",
          "Message-ID: <dot@fake.test>", "Lines: 2", "Xref: fake.test alt.other:1", "",
          ".starts with a dot", "plain"}},
        {"GROUP alt.empty", "211 0 1 0 alt.empty", {}},
        {"XOVER 1-", "224 *", {}},
        {"LIST OVERVIEW.FMT",
         "215 *",
         {"Subject:", "From:", "Date:", "Message-ID:", "References:", "Bytes:", "Lines:",
          "Xref:full"}},
        {"SLAVE", "500 *", {}},
        {"AUTHINFO USER joe", "502 *", {}},
        {"FROBNICATE", "500 *", {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.command);
        // The flag asking for data lines is passed for every row, so single-line and error replies
        // are also checked to bring none.
        auto r = c.Command(k.command, true);
        if (k.status.back() == '*') {
            EXPECT_EQ(r.line.substr(0, k.status.size() - 1),
                      k.status.substr(0, k.status.size() - 1))
                << r.line;
        } else {
            EXPECT_EQ(r.line, k.status);
        }
        EXPECT_EQ(r.lines, k.lines);
    }
    auto date = c.Command("DATE");
    EXPECT_EQ(date.code, 111);
    // Three digits of code, a space and the 14 digits of yyyymmddhhmmss.
    EXPECT_EQ(date.line.size(), 18u) << date.line;
    EXPECT_EQ(c.Command("QUIT").code, 205);
    // Lower case on purpose, as the count ignores case. The three are 7-9, 5- and 1-; LIST
    // OVERVIEW.FMT counts under LIST.
    EXPECT_EQ(fake.CommandCount("xover"), 3u);
    EXPECT_EQ(fake.Received().front(), "STAT 1");
}

TEST(FakeNntpServer, LogsInWithTheConfiguredUser) {
    struct Case {
        bool requireAuth;
        std::vector<std::pair<std::string, int>> exchange;
    };
    // A password without a preceding user gets 482. An unknown user still gets 381 and is refused
    // only at the password, with 481. A failed login leaves GROUP at 480.
    std::vector<Case> cases = {
        {true,
         {{"GROUP alt.test", 480},
          {"AUTHINFO PASS secret", 482},
          {"AUTHINFO USER joe", 381},
          {"AUTHINFO PASS wrong", 481},
          {"GROUP alt.test", 480},
          {"AUTHINFO USER joe", 381},
          {"AUTHINFO PASS secret", 281},
          {"GROUP alt.test", 211}}},
        {false,
         {{"GROUP alt.test", 211},
          {"AUTHINFO USER other", 381},
          {"AUTHINFO PASS secret", 481},
          {"AUTHINFO USER joe", 381},
          {"AUTHINFO PASS secret", 281}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.requireAuth ? "login required" : "login optional");
        // The server takes its options by value at construction, so they must be complete before
        // this point. A new server and client for each case keep a login from carrying over.
        FakeNntpServer::Options o;
        o.user = "joe";
        o.password = "secret";
        o.requireAuth = k.requireAuth;
        FakeNntpServer fake(o);
        fake.Fill("alt.test", 2);
        ASSERT_EQ(fake.Start(), 0);
        NntpTestClient c;
        ASSERT_EQ(c.Connect(fake.Host(), fake.Port()), 0);
        for (const auto& [command, code] : k.exchange)
            EXPECT_EQ(c.Command(command).code, code) << command;
    }
}

TEST(FakeNntpServer, OverridesAndRefusedGreetings) {
    FakeNntpServer fake;
    fake.Fill("alt.test", 3);
    fake.Override("XOVER", {"502 no overview for you"}, 1);
    ASSERT_EQ(fake.Start(), 0);
    NntpTestClient c;
    ASSERT_EQ(c.Connect(fake.Host(), fake.Port()), 0);
    // The second XOVER is answered from the model and needs a selected group; the canned reply to
    // the first does not.
    c.Command("GROUP alt.test");
    EXPECT_EQ(c.Command("XOVER 1-3", true).line, "502 no overview for you");
    auto again = c.Command("XOVER 1-3", true);  // the override was for one time only
    EXPECT_EQ(again.code, 224);
    EXPECT_EQ(again.lines.size(), 3u);

    // A reply cut off in the middle: the lines, then the close.
    fake.Override("BODY", {"222 1 <1.alt.test@fake.test>", "first line"}, 1, true);
    auto cut = c.Command("BODY 1", true);
    EXPECT_EQ(cut.code, 222);
    EXPECT_EQ(cut.lines, std::vector<std::string>{"first line"});
    // No line with a lone dot came before the close, so the client keeps the line it got but marks
    // the reply as unfinished.
    EXPECT_FALSE(cut.complete);
    // Code 0 is what the client gives when no reply arrives.
    EXPECT_EQ(c.Command("DATE").code, 0);  // nothing left to answer

    for (int code : {400, 502}) {
        FakeNntpServer::Options o;
        o.greetingCode = code;
        FakeNntpServer refusing(o);
        ASSERT_EQ(refusing.Start(), 0);
        NntpTestClient r;
        // Connecting succeeds even for a refusal, since the greeting was read; only its code tells
        // the two apart.
        ASSERT_EQ(r.Connect(refusing.Host(), refusing.Port()), 0);
        EXPECT_EQ(r.GreetingCode(), code);
        std::string line;
        EXPECT_NE(r.ReadLine(&line), 0);  // and the connection is gone
    }
}

TEST(FakeNntpServer, ServesSeveralClientsAtOnce) {
    FakeNntpServer fake;
    fake.Fill("alt.test", 10);
    ASSERT_EQ(fake.Start(), 0);
    NntpTestClient a, b;
    ASSERT_EQ(a.Connect(fake.Host(), fake.Port()), 0);
    ASSERT_EQ(b.Connect(fake.Host(), fake.Port()), 0);
    EXPECT_EQ(b.Command("GROUP alt.test").code, 211);
    EXPECT_EQ(a.Command("STAT 1").code, 412);  // each connection has its own selected group
    fake.Post("alt.test", "Late");             // the model may change while clients are on
    // Ten filled articles plus the late one. Selecting the group again fetches the new count and
    // highest number.
    EXPECT_EQ(b.Command("GROUP alt.test").line, "211 11 1 11 alt.test");
    EXPECT_EQ(fake.Connections(), 2u);
}

TEST(PickFreePort, GivesDistinctBindablePorts) {
    std::set<std::uint16_t> ports;
    for (int i = 0; i < 20; ++i) {
        std::uint16_t p = qtest::net::PickFreePort();
        ASSERT_GE(p, 20000);
        ASSERT_LT(p, 32000);
        // The insert reports false for a port already in the set, so a repeat within the 20 draws
        // fails here.
        EXPECT_TRUE(ports.insert(p).second) << p;
    }
}

TEST(FakeNntpServer, ReplyDelayMakesASlowServer) {
    FakeNntpServer::Options o;
    o.replyDelay = std::chrono::milliseconds(300);
    FakeNntpServer fake(o);
    fake.Fill("alt.test", 1);
    ASSERT_EQ(fake.Start(), 0);
    NntpTestClient impatient, patient;
    // The 100 ms limit is below the 300 ms delay, yet connecting must succeed: the delay applies
    // to replies to commands, not to the greeting.
    ASSERT_EQ(impatient.Connect(fake.Host(), fake.Port(), std::chrono::milliseconds(100)), 0);
    EXPECT_EQ(impatient.Command("GROUP alt.test").code, 0);
    EXPECT_EQ(impatient.Error(), "time-out waiting for a line");
    ASSERT_EQ(patient.Connect(fake.Host(), fake.Port(), std::chrono::milliseconds(5000)), 0);
    EXPECT_EQ(patient.Command("GROUP alt.test").code, 211);
}

// beforeReply sees every command line before its reply goes out and holds that reply while it
// runs: a client's command does not come back before the test lets the server go on.
TEST(FakeNntpServer, BeforeReplyHoldsTheReplyUntilItReturns) {
    // The hook uses these by reference on the server's connection thread. They are declared before
    // the server, so they outlive it: its destructor stops the threads first.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::string> seen;
    FakeNntpServer::Options o;
    o.beforeReply = [&](const std::string& command) {
        std::unique_lock<std::mutex> lock(m);
        seen.push_back(command);
        cv.notify_all();
        // Waiting gives up the mutex, which lets the test thread look at the list and set the
        // flag. Other commands pass straight through.
        if (command == "GROUP alt.test") cv.wait(lock, [&] { return released; });
    };
    FakeNntpServer fake(o);
    fake.Fill("alt.test", 1);
    ASSERT_EQ(fake.Start(), 0);
    NntpTestClient c;
    // The long limit keeps the client from giving up while its reply is held back.
    ASSERT_EQ(c.Connect(fake.Host(), fake.Port(), std::chrono::milliseconds(120000)), 0);
    // Starts at -1 rather than 0, because 0 would mean that the command had returned without a
    // reply.
    std::atomic<int> code{-1};
    std::thread client([&] { code = c.Command("GROUP alt.test").code; });
    {
        std::unique_lock<std::mutex> lock(m);
        // The hook holds the mutex from recording the command until it waits, so once the list is
        // seen non-empty here the server thread is already parked. The checks from here to the
        // join are EXPECT, not ASSERT: an early return would destroy a joinable thread and end the
        // process.
        cv.wait(lock, [&] { return !seen.empty(); });
        // The server is inside beforeReply: the reply cannot have been sent.
        EXPECT_EQ(code.load(), -1);
        released = true;
        cv.notify_all();
    }
    client.join();
    EXPECT_EQ(code.load(), 211);
    EXPECT_EQ(c.Command("STAT 1").code, 223);
    // The connection thread is still alive, so the list is read under the mutex. The guard is
    // released before the server's destructor runs.
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"GROUP alt.test", "STAT 1"}));
}
