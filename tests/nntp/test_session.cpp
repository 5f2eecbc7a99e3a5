// The NNTP session against the scripted server: greetings and attempts, logins, groups, the
// overview format, keep-alive, byte counts, report lines, faults, and the simulated session.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "nntp/KNntpSession.h"
#include "nntp/KSocketManager.h"
#include "tests/nntp/test_session_support.h"

using nntptest::Reports;
using nntptest::ServerAndSession;
using qtest::NntpScript;

namespace {

// A loopback port on which nothing listens.
int ClosedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
    // tells which. As listen is never called and the socket is closed again, a connect to that
    // port is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    // The port is held in network byte order and has to be turned round before it is used as a
    // number.
    return ntohs(a.sin_port);
}

// 200 and 201 both count as success and differ only in whether posting is allowed. Any other code
// in the table becomes both the result of Connect and the status of the session.
TEST(NntpSession, GreetingCodes) {
    struct Case {
        int greeting;
        int result;
        bool posting;
    };
    const Case cases[] = {{200, 0, true}, {201, 0, false}, {400, 400, false}, {502, 502, false}};
    for (const auto& c : cases) {
        NntpScript s;
        s.Greeting(c.greeting);
        ServerAndSession t({s});
        ASSERT_EQ(t.start, 0);
        EXPECT_EQ(t.connected, c.result) << c.greeting;
        EXPECT_EQ(t.session->GetStatus(), c.result) << c.greeting;
        EXPECT_EQ(t.session->PostingAllowed(), c.posting) << c.greeting;
        // The greeting line is kept with its code, also when it was a refusal.
        EXPECT_EQ(t.session->Welcome().substr(0, 3), std::to_string(c.greeting));
        t.Finish();
    }
}

// Only "not 0" is asked for here: which number an unreadable greeting gives is left open.
TEST(NntpSession, GarbageGreetingIsAFailure) {
    NntpScript s;
    s.SendGarbageStatus();
    ServerAndSession t({s});
    EXPECT_NE(t.connected, 0);
    EXPECT_NE(t.session->GetStatus(), 0);
    t.Finish();
}

// A greeting of 400 or 502 uses up one attempt, and the next attempt opens a new connection. The
// third greeting is 200, so Connect returns 0 and nothing of the earlier refusals is left in its
// result.
TEST(NntpSession, AttemptsRetryRefusedGreetings) {
    NntpScript a, b, c;
    a.Greeting(400);
    b.Greeting(502);
    c.Greeting(200);
    qtest::ScriptedNntpServer server;
    server.AddConnection(a).AddConnection(b).AddConnection(c);
    ASSERT_EQ(server.Start(), 0);
    KNntpSession session("test", server.Host(), server.Port());
    Reports reports;
    session.SetReportTarget(&reports);
    EXPECT_EQ(session.SetConnectAttempts(3), 1);
    EXPECT_EQ(session.Connect(), 0);
    EXPECT_TRUE(session.IsConnected());
    std::string port = std::to_string(server.Port());
    // The first number counts down: it is the attempts left, the present one included, so three
    // attempts show as 3/3, 2/3 and 1/3.
    for (const char* k : {"3/3", "2/3", "1/3"})
        EXPECT_TRUE(reports.Passed(std::string("test: ") + k +
                                   " Connecting test (127.0.0.1) on port " + port + " ..."))
            << reports.All();
    EXPECT_EQ(server.Accepted(), 3u);
    session.Close();
    EXPECT_TRUE(server.WaitDone()) << server.Report();
}

// Unlike a refused greeting, a refused connection is not tried again, even with three attempts
// allowed: there is one "Connecting" line and the call ends.
TEST(NntpSession, RefusedConnectionStopsTrying) {
    KNntpSession session("test", "127.0.0.1", ClosedPort());
    Reports reports;
    session.SetReportTarget(&reports);
    session.SetConnectAttempts(3);
    // 10061 is the Winsock number for a refused connection. The session reports these numbers on
    // this platform too, so callers must not compare its status with the local errno values.
    EXPECT_EQ(session.Connect(), 10061);
    EXPECT_FALSE(session.IsConnected());
    int connecting = 0;
    // The comparison adds 1 for each line that holds "Connecting" and 0 for the others.
    for (const auto& l : reports.passed) connecting += l.find("Connecting") != std::string::npos;
    EXPECT_EQ(connecting, 1) << reports.All();
    EXPECT_TRUE(reports.Passed("test: Error: 10061")) << reports.All();
    // The status line says it in words, with where it was refused.
    EXPECT_TRUE(reports.Passed("connection refused by 127.0.0.1 port " +
                               std::to_string(session.GetPort())))
        << reports.All();
}

// The report target has a say in the connect: its answer of 1 ends the attempt and becomes both
// the result and the status. The server has accepted nothing by then, so the question comes before
// the connection is made.
TEST(NntpSession, ReportTargetCanCancelTheConnect) {
    qtest::ScriptedNntpServer server;
    ASSERT_EQ(server.Start(), 0);
    KNntpSession session("test", server.Host(), server.Port());
    Reports reports;
    reports.answer = 1;
    session.SetReportTarget(&reports);
    EXPECT_EQ(session.Connect(), 1);
    EXPECT_EQ(session.GetStatus(), 1);
    EXPECT_EQ(server.Accepted(), 0u);
}

// Pairs are separated by semicolons, name and password by a comma, and they are tried in order. A
// 502 to the first password costs the connection, so bob's login runs on a second one, which
// begins with its own greeting.
TEST(NntpSession, CredentialsListReconnectsAfter502) {
    NntpScript first, second;
    first.Greeting(200)
        .Expect("AUTHINFO USER alice")
        .Send("381 more")
        .Expect("AUTHINFO PASS pa")
        .Send("502 go away");
    second.Greeting(200)
        .Expect("AUTHINFO USER bob")
        .Send("381 more")
        .Expect("AUTHINFO PASS pb")
        .Send("281 welcome");
    ServerAndSession t({first, second});
    ASSERT_EQ(t.connected, 0);
    // The result is that of the pair that got in; the 502 met on the way does not show in it.
    EXPECT_EQ(t.session->Authenticate("alice,pa;bob,pb"), 0);
    EXPECT_EQ(t.server.Accepted(), 2u);
    // The password never reaches a progress line.
    EXPECT_FALSE(t.reports.Passed("pb")) << t.reports.All();
    EXPECT_TRUE(t.reports.Passed("AUTHINFO PASS ********")) << t.reports.All();
    // The login spans several commands and a reconnect. If the busy mark stayed set after it,
    // keep-alive would be held back from then on.
    EXPECT_FALSE(t.session->IsBusy());
    t.Finish();
}

// Authenticate returns 0 only when PASS was answered with 281. Otherwise the server's code comes
// back unchanged, which is why a 281 to USER is returned as 281, a failure, and no PASS is sent
// after it.
TEST(NntpSession, AuthenticateReplies) {
    struct Case {
        const char* what;
        const char* credentials;
        const char* password;
        NntpScript script;
        int result;
    };
    NntpScript userAlone, userSays281, refused;
    userAlone.Greeting(200)
        .Expect("AUTHINFO USER carol")
        .Send("381 more")
        .Expect("AUTHINFO PASS secret")
        .Send("281 ok");
    // 281 to USER is not a login: only 281 to PASS is.
    userSays281.Greeting(200).Expect("AUTHINFO USER dave").Send("281 hm");
    refused.Greeting(200)
        .Expect("AUTHINFO USER eve")
        .Send("381 more")
        .Expect("AUTHINFO PASS x")
        .Send("481 no");
    Case cases[] = {
        {"user alone, password apart", "carol", "secret", userAlone, 0},
        {"281 to USER", "dave,pw", nullptr, userSays281, 281},
        {"refused", "eve,x", nullptr, refused, 481},
    };
    for (auto& c : cases) {
        ServerAndSession t({c.script});
        ASSERT_EQ(t.connected, 0) << c.what;
        // The second argument carries the password when the credentials hold a name alone; it is
        // null when the pair is complete in itself.
        EXPECT_EQ(t.session->Authenticate(c.credentials, c.password), c.result) << c.what;
        t.Finish();
    }
}

// The command is echoed with " ... " before its reply is known, and the reply then completes that
// same line. The second check guards against the half line staying on show beside the whole one.
TEST(NntpSession, EchoPendingCompletesOneProgressLine) {
    NntpScript s;
    s.Greeting(200).Expect("GROUP alt.test").Send("211 3 1 3 alt.test");
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    EXPECT_EQ(t.session->StatGroup("alt.test"), 0);
    EXPECT_TRUE(t.reports.Shows("test: GROUP alt.test ... 211 3 1 3 alt.test")) << t.reports.All();
    EXPECT_FALSE(t.reports.Shows("test: GROUP alt.test ... "));
    t.Finish();
}

// Four calls of SelectGroup make three GROUP commands: the second call names the group already
// current and sends nothing, while the third is forced by its 1.
TEST(NntpSession, SelectGroupOnlyWhenNewOrForced) {
    NntpScript s;
    s.Greeting(200)
        .Expect("GROUP alt.test")
        .Send("211 3 1 3 alt.test")
        .Expect("GROUP alt.test")
        .Send("211 3 1 3 alt.test")
        .Expect("GROUP alt.gone")
        .Send("411 no such group");
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    EXPECT_EQ(t.session->SelectGroup("alt.test"), 0);
    EXPECT_EQ(t.session->SelectGroup("alt.test"), 0);  // nothing sent
    EXPECT_EQ(t.session->SelectGroup("alt.test", 1), 0);
    EXPECT_EQ(t.session->CurrentGroup(), "alt.test");
    EXPECT_EQ(t.session->SelectGroup("alt.gone"), 411);
    EXPECT_EQ(t.session->GetStatus(), 411);
    // A refused GROUP leaves no current group, so a later SelectGroup cannot take the old one for
    // selected and skip the command.
    EXPECT_EQ(t.session->CurrentGroup(), "");
    // A session with a status refuses further commands until it is cleared.
    EXPECT_EQ(t.session->StatGroup("alt.test"), 411);
    // Both commands, for alt.test and alt.gone, are 14 bytes long, so three of them make 42. The
    // line ends are not counted, and neither is the StatGroup that was turned away before sending.
    EXPECT_EQ(t.session->GetCount(KNntpSession::kSent, KNntpSession::kControl),
              3 * std::string("GROUP alt.test").size());
    // The three replies alone come to 18 + 18 + 17 = 53 characters, so 40 is a loose lower bound.
    // They count as control traffic, and the header count has to stay at 0.
    EXPECT_GT(t.session->GetCount(KNntpSession::kReceived, KNntpSession::kControl), 40u);
    EXPECT_EQ(t.session->GetCount(KNntpSession::kReceived, KNntpSession::kHeaders), 0u);
    t.Finish();
}

// The first call of XOverSupported fetches the format, and GetXOverFormat then hands out the list
// that was kept. A colon at the end of a field name is dropped, but "Xref:full" stays whole, since
// ":full" is part of what the field means.
TEST(NntpSession, OverviewFormatNames) {
    NntpScript s;
    s.Greeting(200)
        .Expect("LIST OVERVIEW.FMT")
        .Send({"215 Order of fields", "Subject:", "From:", "Xref:full", "."})
        .Expect("GROUP alt.test")
        .Send("211 3 1 3 alt.test");
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    EXPECT_TRUE(t.session->XOverSupported());
    KStringList* format = t.session->GetXOverFormat();
    ASSERT_NE(format, nullptr);
    EXPECT_STREQ(format->GetName(), "KNntpSession::test:Xovers");
    ASSERT_EQ(format->Count(), 3);
    EXPECT_STREQ(format->GetAt(0)->Text(), "Subject");
    EXPECT_STREQ(format->GetAt(1)->Text(), "From");
    EXPECT_STREQ(format->GetAt(2)->Text(), "Xref:full");
    // The reply was read to its end: the next command gets its own reply.
    EXPECT_EQ(t.session->StatGroup("alt.test"), 0);
    t.Finish();
}

// Overview columns are named by their place in this list, so a list that lacks its end would leave
// later columns without a name. The connection closes before the final ".", and the two fields
// already read must be thrown away.
TEST(NntpSession, OverviewFormatCutShortIsAskedForAgain) {
    NntpScript cut;
    cut.Greeting(200)
        .Expect("LIST OVERVIEW.FMT")
        .Send({"215 Order of fields", "Subject:", "From:"})
        .CloseNow();
    NntpScript again;
    again.Greeting(200)
        .Expect("LIST OVERVIEW.FMT")
        .Send({"215 Order of fields", "Subject:", "From:", "Xref:full", "."});
    ServerAndSession t({cut, again});
    ASSERT_EQ(t.connected, 0);
    // Called for its effect alone: it sends LIST OVERVIEW.FMT, and the failure is read from the
    // status below.
    t.session->XOverSupported();
    EXPECT_NE(t.session->GetStatus(), 0);
    EXPECT_EQ(t.session->GetXOverFormat(), nullptr);  // no half list kept
    // The status has to be cleared by hand, because a session in error refuses further commands.
    // The new connection then asks for the format again, as no list was kept.
    t.session->SetStatus(0, "test", "test");
    ASSERT_EQ(t.session->Connect(), 0);
    EXPECT_TRUE(t.session->XOverSupported());
    ASSERT_NE(t.session->GetXOverFormat(), nullptr);
    EXPECT_EQ(t.session->GetXOverFormat()->Count(), 3);
    t.Finish();
}

// The refusal is remembered: three calls follow each other, but the script holds a single LIST
// OVERVIEW.FMT. GetXOverFmt returns 0 and not the 503, so a caller learns from XOverSupported that
// overviews are off.
TEST(NntpSession, RefusedOverviewFormatTurnsXoverOff) {
    NntpScript s;
    s.Greeting(200).Expect("LIST OVERVIEW.FMT").Send("503 not here");
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    EXPECT_EQ(t.session->GetXOverFmt(), 0);
    EXPECT_FALSE(t.session->XOverSupported());
    EXPECT_FALSE(t.session->XOverSupported());  // not asked again
    t.Finish();
}

// The ticks are made by hand, one for each idle second, so the test need not wait. With a limit of
// 60, sixty ticks send nothing and the next one sends DATE.
TEST(NntpSession, KeepAliveAfterIdleSecondsNotWhileBusy) {
    NntpScript s;
    s.Greeting(200).Expect("DATE").Send("111 20200101000000").Expect("DATE").Send("500 what");
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    EXPECT_EQ(t.session->SetKeepAlive(60), 0);
    EXPECT_TRUE(t.session->KeepAliveTimerRunning());
    for (int i = 0; i < 60; ++i) t.session->KeepAliveTick();
    EXPECT_EQ(t.server.Received().size(), 0u);
    t.session->KeepAliveTick();  // the 61st idle second
    ASSERT_TRUE(t.reports.Passed("test: DATE ... 111 20200101000000")) << t.reports.All();
    // While a command is in progress nothing goes out, and the countdown starts again.
    t.session->SetBusy(1);
    // As many ticks as would send DATE on an idle session. Had the count simply run on, DATE would
    // go out as soon as the session was free; instead the full 60 are there again.
    for (int i = 0; i < 61; ++i) t.session->KeepAliveTick();
    t.session->SetBusy(0);
    EXPECT_EQ(t.session->GetKeepAliveCountdown(), 60);
    // These ticks bring the second DATE, which the script answers with 500.
    for (int i = 0; i < 61; ++i) t.session->KeepAliveTick();
    // An answer other than 111 closes the connection; the timer then stops itself.
    EXPECT_FALSE(t.session->IsConnected());
    EXPECT_FALSE(t.session->KeepAliveTimerRunning());
    EXPECT_TRUE(t.server.WaitDone()) << t.server.Report();
    EXPECT_TRUE(t.server.Ok()) << t.server.Report();
}

// The server's code comes back as it is, so a refusal such as 500 is for the caller to judge.
TEST(NntpSession, SlaveAnswerIsReturned) {
    NntpScript s;
    s.Greeting(200).Expect("SLAVE").Send("500 What?");
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    EXPECT_EQ(t.session->Slave(), 500);
    t.Finish();
}

// This goes the other way round: the client writes a status line and waits for no answer, and the
// script sends none. Without a text the line is the code alone, "205".
TEST(NntpSession, SendStatusMsgWritesOneLine) {
    NntpScript s;
    s.Greeting(200).Expect("480 login first").Expect("205");
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    EXPECT_EQ(t.session->SendStatusMsg(480, "login first"), 0);
    EXPECT_EQ(t.session->SendStatusMsg(205), 0);
    t.Finish();
}

// Whatever the fault, the call must come back in bounded time with a result and a status other
// than 0, so that no caller takes a broken reply for a group.
TEST(NntpSession, FaultsEndInAClearStatus) {
    struct Case {
        const char* what;
        NntpScript script;
        int timeoutMs;
    };
    NntpScript silent, dropped, longLine, drip;
    silent.Greeting(200).Expect("GROUP alt.test").NeverAnswer();
    // The fragment reads like the start of a good reply. Without its line end it is incomplete and
    // must not be parsed as one.
    dropped.Greeting(200).Expect("GROUP alt.test").SendRaw("211 3 1").CloseNow();
    longLine.Greeting(200).Expect("GROUP alt.test").SendLongLine();
    drip.Greeting(200)
        .Expect("GROUP alt.test")
        .Drip("211 3 1 3 alt.test\r\n", std::chrono::milliseconds(20));
    Case cases[] = {
        {"never answers", silent, 300},
        {"closes mid-line", dropped, 3000},
        {"100 KB line", longLine, 3000},
    };
    for (auto& c : cases) {
        ServerAndSession t({c.script});
        ASSERT_EQ(t.connected, 0) << c.what;
        // The silent server can only be left by time-out, so its wait is short. The other two get
        // 3000 ms, to let the fault itself end the call.
        t.session->SetTimeout(c.timeoutMs);
        auto begin = std::chrono::steady_clock::now();
        int rc = t.session->StatGroup("alt.test");
        EXPECT_NE(rc, 0) << c.what;
        EXPECT_NE(t.session->GetStatus(), 0) << c.what;
        // The limit lies above the longest time-out in the table, 3 s, so it is passed only by a
        // call that outstays its own time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << c.what;
        t.session->Close();
        // The silent script never comes to an end, so the server is stopped here, not waited for.
        t.server.Stop();
    }
    // A slow drip is no fault: the reply arrives whole.
    ServerAndSession t({drip});
    ASSERT_EQ(t.connected, 0);
    // No time-out is set for this session, so the short waits of the cases above do not apply to
    // the slow reply.
    EXPECT_EQ(t.session->StatGroup("alt.test"), 0);
    t.Finish();
}

// The session has no host and answers its commands by itself, yet passes through the same calls
// and report lines as a real one.
TEST(NntpSession, SimulatedSessionNeverOpensASocket) {
    KNntpSession session("Simulate", nullptr, 119);
    Reports reports;
    session.SetReportTarget(&reports);
    // The count may include sockets of others, so it is compared with its value at the start and
    // not with 0.
    std::int64_t before = KSocket::LiveSockets();
    EXPECT_EQ(session.Connect(), 0);
    EXPECT_TRUE(session.IsConnected());
    EXPECT_TRUE(session.IsSimulated());
    EXPECT_EQ(session.Welcome(), "200 Welcome to Simulashun");
    EXPECT_TRUE(session.PostingAllowed());
    EXPECT_EQ(session.StatGroup("alt.sim"), 0);
    // The current line is the reply without its code: "211 1 1 99999" leaves "1 1 99999".
    EXPECT_EQ(session.CurrentLine(), "1 1 99999");
    EXPECT_EQ(session.Authenticate("u,p"), 0);
    EXPECT_EQ(session.Slave(), 0);
    EXPECT_EQ(session.Close(), 0);
    EXPECT_EQ(KSocket::LiveSockets(), before);
    EXPECT_TRUE(reports.Passed("Simulate: GROUP alt.sim ... 211 1 1 99999")) << reports.All();
}

TEST(NntpSession, ConnectWhileConnected) {
    // A reusable session keeps its greeted connection (parked and taken straight back, no
    // greeting awaited on it); any other session closes it and connects afresh.
    struct Case {
        const char* what;
        std::int64_t reuseTimeout;
        unsigned connections;
    };
    // The time-out decides: with 30 the second Connect gets the same connection back, with 0 the
    // server has to accept a second one.
    const Case cases[] = {{"reusable", 30, 1}, {"not reusable", 0, 2}};
    for (const auto& c : cases) {
        NntpScript one;
        one.Greeting(200).Expect("GROUP alt.test").Send("211 3 1 3 alt.test");
        NntpScript two;
        two.Greeting(200).Expect("GROUP alt.test").Send("211 3 1 3 alt.test");
        qtest::ScriptedNntpServer server;
        // For two connections the first script holds the greeting only, so the GROUP has to arrive
        // on the second. With one connection, greeting and GROUP belong to the same script.
        server.AddConnection(c.connections == 1 ? one : NntpScript().Greeting(200));
        if (c.connections == 2) server.AddConnection(two);
        ASSERT_EQ(server.Start(), 0);
        KNntpSession session("again-test", server.Host(), server.Port());
        session.SetTimeout(3000);
        session.SetReuseTimeout(c.reuseTimeout);
        ASSERT_EQ(session.Connect(), 0) << c.what;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(session.Connect(), 0) << c.what;
        // A client that waited for a second greeting on the connection taken back would sit out
        // its time-out of 3000 ms; the limit of 2 s catches that.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.what;
        EXPECT_EQ(session.SelectGroup("alt.test"), 0) << c.what;
        EXPECT_EQ(server.Accepted(), c.connections) << c.what;
        // The connection taken back must no longer be listed as parked, or it could be handed to
        // another session while this one uses it.
        EXPECT_EQ(GetSocketManager()->Count(), 0) << c.what;
        // Without this, Close would park a reusable connection again, and the server would go on
        // waiting for its end.
        session.SetReusable(false);
        session.Close();
        EXPECT_TRUE(server.WaitDone()) << server.Report();
        EXPECT_TRUE(server.Ok()) << c.what << server.Report();
    }
}

// The connection outlives the session that opened it: the script has one greeting but two GROUP
// commands, one from each session object.
TEST(NntpSession, ReusedConnectionSkipsTheGreeting) {
    NntpScript s;
    s.Greeting(200)
        .Expect("GROUP alt.test")
        .Send("211 3 1 3 alt.test")
        .Expect("GROUP alt.test")
        .Send("211 3 1 3 alt.test");
    qtest::ScriptedNntpServer server;
    server.AddConnection(s);
    ASSERT_EQ(server.Start(), 0);
    {
        KNntpSession first("reuse-test", server.Host(), server.Port());
        first.SetReuseTimeout(30);
        ASSERT_EQ(first.Connect(), 0);
        EXPECT_EQ(first.SelectGroup("alt.test"), 0);
        EXPECT_TRUE(first.IsReusable());
        first.Close();  // parked
    }
    // Same name, host and port as the first session, so the parked connection suits it.
    KNntpSession second("reuse-test", server.Host(), server.Port());
    Reports reports;
    second.SetReportTarget(&reports);
    ASSERT_EQ(second.Connect(), 0);
    EXPECT_TRUE(reports.Passed("1/1 Connected to")) << reports.All();
    EXPECT_EQ(second.CurrentGroup(), "");  // a new session object starts without a group
    // The server side still has alt.test selected, but the new object does not know that and sends
    // GROUP again, which is the second exchange of the script.
    EXPECT_EQ(second.SelectGroup("alt.test"), 0);
    EXPECT_EQ(server.Accepted(), 1u);
    second.SetReusable(false);
    second.Close();
    EXPECT_TRUE(server.WaitDone()) << server.Report();
    EXPECT_TRUE(server.Ok()) << server.Report();
}

}  // namespace

// The wait is put into words only for code 4, the time-out: 300000 ms reads as 300 s, and 1500 ms
// as 2 s, not cut down to 1. A code without words of its own, such as 12345, is shown by its
// number, so no error ends in an empty text.
TEST(NntpSession, SocketErrorsInWords) {
    struct Case {
        int code;
        std::int64_t waitMs;
        const char* words;
    } cases[] = {
        {kWsaEConnRefused, 0, "connection refused"},
        {kWsaHostNotFound, 0, "host not found"},
        {4, 300000, "no reply within 300 s"},
        {4, 1500, "no reply within 2 s"},
        {kWsaEConnReset, 0, "connection reset by the server"},
        {kWsaENetUnreach, 0, "network unreachable"},
        {12345, 0, "socket error 12345"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(SocketErrorText(c.code, c.waitMs), c.words);
    }
}
