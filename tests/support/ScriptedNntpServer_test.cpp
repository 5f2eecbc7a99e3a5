/*
 * Checks a scripted news server and a small blocking client against each other over loopback,
 * inside one process. A test builds a script of steps, queues it, starts the server and connects
 * the client, whose Connect also consumes the greeting. The script plays on the server's own
 * thread, so a test calls WaitDone or Stop, or sees the connection close, before it reads the
 * recorded lines and errors. The cases run from a normal conversation through mismatches, silence,
 * cut replies and time-outs to several connections at once.
 */
#include "tests/support/ScriptedNntpServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "tests/support/NntpTestClient.h"

using namespace std::chrono_literals;
using qtest::NntpScript;
using qtest::NntpTestClient;
using qtest::ScriptedNntpServer;

namespace {

// The client must send each expected line within 300 ms, which also keeps the silence test short.
// The overall limit of 20 s lies above WaitDone's default of 10 s, so a stuck script shows up
// first as a failed WaitDone.
ScriptedNntpServer::Options Quick() {
    ScriptedNntpServer::Options o;
    o.expectTimeout = 300ms;
    o.overallTimeout = 20s;
    return o;
}

// Matches a substring, so callers can leave out the connection and step numbers that precede the
// message.
bool HasError(const ScriptedNntpServer& s, const std::string& part) {
    for (const auto& e : s.Errors())
        if (e.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(ScriptedNntpServer, PlaysAConversationAndRecordsWhatCame) {
    NntpScript s;
    s.Greeting(200)
        .Expect("GROUP alt.test")
        .Send("211 2 1 2 alt.test")
        .ExpectPrefix("XOVER ")
        .Send({"224 overview follows", "1\tFirst\ta@b\t\t<1@x>\t\t10\t1", "..dotted", "."})
        .ExpectRegex("QUIT|quit")
        .Send("205 bye");
    ScriptedNntpServer server(Quick());
    server.AddConnection(s);
    ASSERT_EQ(server.Start(), 0) << server.Report();

    NntpTestClient c;
    ASSERT_EQ(c.Connect(server.Host(), server.Port()), 0) << c.Error();
    EXPECT_EQ(c.GreetingCode(), 200);
    EXPECT_EQ(c.Command("GROUP alt.test").line, "211 2 1 2 alt.test");
    // The flag makes the client read the body too; without it the overview lines would stay unread
    // and be taken for the reply to QUIT.
    auto x = c.Command("XOVER 1-2", true);
    EXPECT_EQ(x.code, 224);
    EXPECT_TRUE(x.complete);
    // Send passes "..dotted" through unchanged and the client removes one leading dot. The closing
    // "." ends the body and is not one of its lines.
    EXPECT_EQ(x.lines, (std::vector<std::string>{"1\tFirst\ta@b\t\t<1@x>\t\t10\t1", ".dotted"}));
    EXPECT_EQ(c.Command("QUIT").code, 205);

    // The client can hold the 205 while the script's thread is still finishing, so the wait comes
    // before the server's records are read.
    ASSERT_TRUE(server.WaitDone());
    EXPECT_TRUE(server.Ok()) << server.Report();
    EXPECT_EQ(server.Received(), (std::vector<std::string>{"GROUP alt.test", "XOVER 1-2", "QUIT"}));
    EXPECT_EQ(server.Accepted(), 1u);
}

// Runs each kind of Expect step against one sent line. The pattern "XOVER (" is not a valid
// regular expression and must count as a mismatch, even though the client sends the very same
// text.
TEST(ScriptedNntpServer, ExpectStepsMatchAsTheySay) {
    using K = qtest::NntpStep::Kind;
    struct Case {
        const char* name;
        K kind;
        std::string pattern;
        std::string sent;
        bool matches;
    };
    std::vector<Case> cases = {
        {"exact", K::kExpect, "GROUP a", "GROUP a", true},
        {"exact differs", K::kExpect, "GROUP a", "GROUP ab", false},
        {"exact is case-sensitive", K::kExpect, "GROUP a", "group a", false},
        {"prefix", K::kExpectPrefix, "AUTHINFO USER ", "AUTHINFO USER joe", true},
        {"prefix differs", K::kExpectPrefix, "AUTHINFO PASS", "AUTHINFO USER joe", false},
        {"regex whole line", K::kExpectRegex, "XOVER [0-9]+-[0-9]+", "XOVER 1-20", true},
        {"regex not partial", K::kExpectRegex, "XOVER [0-9]+", "XOVER 1-20", false},
        {"bad regex", K::kExpectRegex, "XOVER (", "XOVER (", false},
        {"any", K::kExpectAny, "", "whatever", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NntpScript script;
        script.Greeting(200);
        if (c.kind == K::kExpect) script.Expect(c.pattern);
        if (c.kind == K::kExpectPrefix) script.ExpectPrefix(c.pattern);
        if (c.kind == K::kExpectRegex) script.ExpectRegex(c.pattern);
        if (c.kind == K::kExpectAny) script.ExpectAny();
        // Reached only when the Expect step matched, so the reply code alone tells the two
        // outcomes apart: 281 for a match, 500 for a mismatch.
        script.Send("281 matched");
        ScriptedNntpServer server(Quick());
        server.AddConnection(script);
        ASSERT_EQ(server.Start(), 0);
        NntpTestClient client;
        ASSERT_EQ(client.Connect(server.Host(), server.Port()), 0) << client.Error();
        auto r = client.Command(c.sent);
        ASSERT_TRUE(server.WaitDone());
        if (c.matches) {
            EXPECT_EQ(r.code, 281);
            EXPECT_TRUE(server.Ok()) << server.Report();
        } else {
            // The client is told, and the error says what was wanted and what came.
            EXPECT_EQ(r.code, 500);
            ASSERT_FALSE(server.Errors().empty()) << server.Report();
            const std::string e = server.Errors().back();
            // Steps count from 0: the greeting is step 0 and the Expect step is step 1.
            EXPECT_NE(e.find("connection 0 step 1"), std::string::npos) << e;
            EXPECT_NE(e.find("'" + c.pattern + "', got '" + c.sent + "'"), std::string::npos) << e;
        }
        // A line is recorded whether or not it matched.
        EXPECT_EQ(server.Received(), std::vector<std::string>{c.sent});
    }
}

TEST(ScriptedNntpServer, ReportsSilenceAndCloseWhereALineWasExpected) {
    {
        // The client stays connected but sends nothing, so the step runs into the 300 ms limit.
        ScriptedNntpServer server(Quick());
        server.AddConnection(NntpScript().Greeting(200).Expect("GROUP a"));
        ASSERT_EQ(server.Start(), 0);
        NntpTestClient c;
        ASSERT_EQ(c.Connect(server.Host(), server.Port()), 0);
        ASSERT_TRUE(server.WaitDone());
        EXPECT_TRUE(HasError(server, "expected line 'GROUP a', got nothing (time-out)"))
            << server.Report();
    }
    {
        ScriptedNntpServer server(Quick());
        server.AddConnection(NntpScript().Greeting(200).Expect("GROUP a"));
        ASSERT_EQ(server.Start(), 0);
        NntpTestClient c;
        ASSERT_EQ(c.Connect(server.Host(), server.Port()), 0);
        // Closing straight after the greeting lets the server see the end of the connection before
        // the 300 ms run out, which gives a different message from silence.
        c.Close();
        ASSERT_TRUE(server.WaitDone());
        EXPECT_TRUE(HasError(server, "got the client's close")) << server.Report();
    }
}

TEST(ScriptedNntpServer, CloseNowCutsAMultiLineReply) {
    ScriptedNntpServer server(Quick());
    server.AddConnection(NntpScript()
                             .Greeting(200)
                             .ExpectPrefix("XOVER")
                             .Send({"224 follows", "1\ta", "2\tb"})
                             .SendRaw("3\tpart of a li")
                             .CloseNow());
    ASSERT_EQ(server.Start(), 0);
    NntpTestClient c;
    ASSERT_EQ(c.Connect(server.Host(), server.Port()), 0);
    // The status line arrives whole, so the code stays 224 although the body is cut. The last
    // fragment has no line end and is dropped, leaving two lines and complete false.
    auto r = c.Command("XOVER 1-5", true);
    EXPECT_EQ(r.code, 224);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"1\ta", "2\tb"}));
    EXPECT_EQ(c.Error(), "connection closed by the server");
    ASSERT_TRUE(server.WaitDone());
    EXPECT_TRUE(server.Ok()) << server.Report();
}

TEST(ScriptedNntpServer, MisbehavesOnCue) {
    // A greetingCode of 0 means the line carries no usable status; a greetingSize of 0 means the
    // length is not checked. Sizes leave out the line end: the pieces "20", "0 hel" and "lo" join
    // to "200 hello", 9 characters.
    struct Case {
        const char* name;
        NntpScript script;
        int greetingCode;
        std::size_t greetingSize;
    };
    std::vector<Case> cases = {
        {"400 greeting", NntpScript().Greeting(400), 400, 0},
        {"502 greeting", NntpScript().Greeting(502), 502, 0},
        {"201 greeting", NntpScript().Greeting(201), 201, 0},
        {"garbage status", NntpScript().SendGarbageStatus(), 0, 0},
        {"100 KB line", NntpScript().SendLongLine(), 0, 100 * 1024},
        {"line split over sends",
         NntpScript().SendRaw("20").Pause(30ms).SendRaw("0 hel").SendRaw("lo\r\n"), 200, 9},
        {"dripped greeting", NntpScript().Drip("200 ok\r\n", 5ms), 200, 6},
        {"bare LF", NntpScript().SendRaw("201 lf only\n"), 201, 11},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedNntpServer server(Quick());
        server.AddConnection(c.script);
        ASSERT_EQ(server.Start(), 0);
        NntpTestClient client;
        // Connect succeeds for any complete line, even garbage, so the code is checked separately.
        ASSERT_EQ(client.Connect(server.Host(), server.Port()), 0) << client.Error();
        EXPECT_EQ(client.GreetingCode(), c.greetingCode) << client.Greeting();
        if (c.greetingSize) {
            EXPECT_EQ(client.Greeting().size(), c.greetingSize);
        }
        ASSERT_TRUE(server.WaitDone());
        EXPECT_TRUE(server.Ok()) << server.Report();
    }
}

TEST(ScriptedNntpServer, NeverAnswerHoldsTheConnectionUntilStopped) {
    // Held by pointer so the server can be destroyed while the client is still connected.
    auto server = std::make_unique<ScriptedNntpServer>(Quick());
    server->AddConnection(NntpScript().Greeting(200).NeverAnswer());
    ASSERT_EQ(server->Start(), 0);
    NntpTestClient c;
    // The 200 ms also bound the wait for the reply that never comes.
    ASSERT_EQ(c.Connect(server->Host(), server->Port(), 200ms), 0);
    auto r = c.Command("GROUP alt.test");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(c.Error(), "time-out waiting for a line");
    EXPECT_TRUE(server->WaitDone());
    EXPECT_EQ(server->Received(), std::vector<std::string>{"GROUP alt.test"});
    // Stopping with the connection still open ends the thread and closes the socket.
    server.reset();
    std::string line;
    // The client reports a close by the server as ECONNRESET.
    EXPECT_EQ(c.ReadLine(&line), ECONNRESET);
}

TEST(ScriptedNntpServer, StopInterruptsALongDrip) {
    ScriptedNntpServer server(Quick());
    // 1000 bytes at 50 ms each take 50 s, and no line end is among them.
    server.AddConnection(NntpScript().Drip(std::string(1000, 'x'), 50ms));
    ASSERT_EQ(server.Start(), 0);
    NntpTestClient c;
    // The greeting never completes within the client's wait...
    EXPECT_EQ(c.Connect(server.Host(), server.Port(), 100ms), ETIMEDOUT);
    // ...and stopping does not wait for the remaining 50 seconds of bytes.
    server.Stop();
    // A drip cut short by Stop is not an error.
    EXPECT_TRUE(server.Ok()) << server.Report();
}

TEST(ScriptedNntpServer, OverallTimeOutEndsEverything) {
    ScriptedNntpServer::Options o = Quick();
    o.overallTimeout = 200ms;
    ScriptedNntpServer server(o);
    server.AddConnection(NntpScript().Greeting(200).NeverAnswer());
    ASSERT_EQ(server.Start(), 0);
    NntpTestClient c;
    // This client waits up to 10 s by default, so the ECONNRESET below can only come from the
    // server giving up first, 200 ms after Start.
    ASSERT_EQ(c.Connect(server.Host(), server.Port()), 0);
    std::string line;
    EXPECT_EQ(c.ReadLine(&line), ECONNRESET);  // closed by the time-out, not left hanging
    // Read without WaitDone, so the server has to record the error before the client can notice
    // the close.
    EXPECT_TRUE(HasError(server, "overall time-out")) << server.Report();
}

TEST(ScriptedNntpServer, ConnectionsPlayTheirScriptsInAcceptOrder) {
    ScriptedNntpServer server(Quick());
    server.AddConnection(NntpScript().Greeting(400));
    server.AddConnection(NntpScript().Greeting(200).Expect("MODE READER").Send("200 reader"));
    ASSERT_EQ(server.Start(), 0);
    NntpTestClient first, second, third;
    // Each Connect returns only after its greeting has arrived, which fixes the accept order and
    // so which script each client gets.
    ASSERT_EQ(first.Connect(server.Host(), server.Port()), 0);
    EXPECT_EQ(first.GreetingCode(), 400);
    ASSERT_EQ(second.Connect(server.Host(), server.Port()), 0);
    EXPECT_EQ(second.GreetingCode(), 200);
    EXPECT_EQ(second.Command("MODE READER").code, 200);
    // Checked before the third client connects, because that connection adds an error.
    ASSERT_TRUE(server.WaitDone());
    EXPECT_TRUE(server.Ok()) << server.Report();
    EXPECT_TRUE(server.Received(0).empty());
    EXPECT_EQ(server.Received(1), std::vector<std::string>{"MODE READER"});
    // A connection with no script left is closed and counted as an error.
    EXPECT_NE(third.Connect(server.Host(), server.Port(), 1s), 0);
    // WaitDone covers only connections that have a script, so Stop is what settles the third one
    // before its error is read.
    server.Stop();
    EXPECT_TRUE(HasError(server, "no script for this connection")) << server.Report();
    // The connection without a script still counts as accepted.
    EXPECT_EQ(server.Accepted(), 3u);
}

TEST(ScriptedNntpServer, ListensOnIpv6Loopback) {
    ScriptedNntpServer::Options o = Quick();
    o.ipv6 = true;
    ScriptedNntpServer server(o);
    server.AddConnection(NntpScript().Greeting(201));
    // A machine without ::1 cannot bind it, so a failed Start skips the test.
    if (server.Start() != 0) GTEST_SKIP() << "no IPv6 loopback here: " << server.Report();
    NntpTestClient c;
    ASSERT_EQ(c.Connect("::1", server.Port()), 0) << c.Error();
    EXPECT_EQ(c.GreetingCode(), 201);
}
