// KSocket against a loopback peer: connecting (IPv4, IPv6, names), the error numbers, lines over
// a real connection with every fault a server can commit, waits, detach and attach, the live
// count.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nntp/KSocket.h"
#include "platform/KPump.h"
#include "socket_test_peer.h"

using namespace socktest;

namespace {

using Clock = std::chrono::steady_clock;

// Exercises KSocket over real loopback connections, mostly against a Peer that plays a list of
// steps such as Send, Expect, Pause and Hold while the test calls the socket. Reads and waits
// mainly answer 0 for success, 1 for a connection that is absent or ended and 4 for a time-out;
// failures to connect or bind give Windows socket numbers. ReadLine ends a line at its CR and
// leaves the LF unread, which is why the next line read often starts with "\n" in the expected
// texts. Timed tests measure with the steady clock and allow some slack.
std::int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A port nobody listens on: one taken from the kernel and given back.
int FreePort() {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The braces leave the port at 0, which makes bind pick an unused port; getsockname then tells
    // which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(probe);
    // The kernel reports the port in network byte order, while KSocket and the tests use host
    // order.
    return ntohs(a.sin_port);
}

}  // namespace

TEST(Socket, ConnectsByAddressNameAndIPv6) {
    struct Case {
        const char* what;
        bool ipv6;
        const char* host;
    };
    const std::vector<Case> cases = {
        {"IPv4 address", false, "127.0.0.1"},
        {"name", false, "localhost"},
        {"IPv6 address", true, "::1"},
        {"IPv6 in brackets", true, "[::1]"},
    };
    for (auto& c : cases) {
        Peer peer({Send("200 hello\r\n"), Expect("QUIT"), Send("205 bye\r\n")}, c.ipv6);
        ASSERT_TRUE(peer.Ok()) << c.what;
        // The fourth argument switches automatic connecting, off here so that Connect is tested by
        // itself; the last is the default time-out in milliseconds.
        KSocket s("news", c.host, peer.Port(), false, 2000);
        ASSERT_EQ(s.Connect(), 0) << c.what;
        EXPECT_TRUE(s.IsConnected());
        // Brackets around an IPv6 host are only notation: "[::1]" connects, and the peer address
        // reads "::1".
        EXPECT_EQ(s.PeerAddress(), c.ipv6 ? "::1" : "127.0.0.1") << c.what;
        // The limit given to ReadLine counts characters without the terminating zero, so the
        // buffer is one byte larger.
        char buf[101];
        ASSERT_EQ(s.ReadLine(buf, 100), 0) << c.what;
        EXPECT_STREQ(buf, "200 hello");
        EXPECT_EQ(s.SendMsg("QUIT"), 0);
        ASSERT_EQ(s.ReadLine(buf, 100), 0);
        // The greeting was read up to its CR, so its LF comes in front of the next reply.
        EXPECT_STREQ(buf, "\n205 bye");
        EXPECT_TRUE(peer.Mismatches().empty());
        EXPECT_EQ(s.Close(), 0);
        EXPECT_FALSE(s.IsConnected());
    }
}

TEST(Socket, NameIsTheHostWhenNoHostIsGiven) {
    Peer peer({Send("200 hi\r\n")});
    // With a null host the first argument serves as both the session's name and the host to
    // connect to.
    KSocket s("127.0.0.1", nullptr, peer.Port(), false, 2000);
    EXPECT_STREQ(s.GetHost(), "127.0.0.1");
    ASSERT_EQ(s.Connect(), 0);
    char buf[101];
    EXPECT_EQ(s.ReadLine(buf, 100), 0);
    EXPECT_STREQ(buf, "200 hi");
}

TEST(Socket, ConnectFailuresGiveWindowsNumbers) {
    int freePort = FreePort();

    struct Case {
        const char* what;
        const char* host;
        int port;
        int code;
    };
    const std::vector<Case> cases = {
        {"refused", "127.0.0.1", freePort, 10061},
        {"refused on IPv6", "::1", freePort, 10061},
        {"name that does not resolve", "no-such-host.invalid", 119, 11001},
        {"empty host", "", 119, 11001},
    };
    for (auto& c : cases) {
        KSocket s(c.host, nullptr, c.port, false, 2000);
        EXPECT_EQ(s.Connect(), c.code) << c.what;
        // The code that Connect returned must also stay readable as the status afterwards.
        EXPECT_EQ(s.GetStatus(), c.code) << c.what;
        EXPECT_FALSE(s.IsConnected()) << c.what;
    }
}

TEST(Socket, ErrnoMapsToTheWindowsSocketNumbers) {
    struct Case {
        int err;
        int code;
    };
    // The mapping is not one to one: ECONNABORTED and EPIPE both become 10053, so a code cannot be
    // turned back into an errno.
    const std::vector<Case> cases = {
        {0, 0},
        {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061},
        {EADDRINUSE, 10048},
        {ECONNRESET, 10054},
        {EHOSTUNREACH, 10065},
        {ENETUNREACH, 10051},
        {ECONNABORTED, 10053},
        {EPIPE, 10053},
        {EAGAIN, 10035},
        {EINPROGRESS, 10036},
        {ENOTCONN, 10057},
        {EADDRNOTAVAIL, 10049},
        {EACCES, 10013},
        {EMFILE, 10024},
    };
    for (auto& c : cases) EXPECT_EQ(MapSocketErrno(c.err), c.code) << c.err;
    EXPECT_EQ(MapResolverError(EAI_NONAME, 0), 11001);
    EXPECT_EQ(MapResolverError(EAI_AGAIN, 0), 11001);
    // EAI_SYSTEM means that the real reason is in errno, so the second argument decides here:
    // ECONNREFUSED gives 10061. With EAI_NONAME the resolver's own code decides.
    EXPECT_EQ(MapResolverError(EAI_SYSTEM, ECONNREFUSED), 10061);
    EXPECT_EQ(MapResolverError(0, 0), 0);
}

// Every fault of a server ends in a clear status, within the time-out.
TEST(Socket, ServerFaultsEndInAClearStatus) {
    // This line has 102400 bytes. With a limit of 50000, ReadLine stores the LF left from the line
    // before and 49999 of the y's; the other 52401 are dropped, because the next line read must be
    // "2\tb" and not the remainder.
    std::string big(100 * 1024, 'y');
    struct Case {
        const char* what;
        std::vector<Step> script;
        int rc;                          // of the reading of the reply
        std::vector<std::string> lines;  // lines read before the end
        bool cut;                        // a line was cut on the way
    };
    const std::vector<Case> cases = {
        {"close in the middle of a multi-line reply",
         {Send("224 overview\r\n1\ta\r\n2\tb"), CloseNow()},
         1,
         {"224 overview", "1\ta"},
         false},
        {"100 KB line",
         {Send("224 overview\r\n" + big + "\r\n2\tb\r\n.\r\n")},
         0,
         {"224 overview", "<49999>", "2\tb", "."},  // the LF in front fills one byte
         true},
        {"drip one byte per 50 ms", {Drip("224 x\r\n.\r\n", 50)}, 0, {"224 x", "."}, false},
        {"garbage",
         {Send(std::string("\x01\xff garbage\0zz\r\n.\r\n", 18))},
         0,
         {std::string("\x01\xff garbage\0zz", 13), "."},
         false},
        {"never answer", {Hold()}, 4, {}, false},
        {"answer, then silence", {Send("224 x\r\n1\tz\r\n"), Hold()}, 4, {"224 x", "1\tz"}, false},
    };
    for (auto& c : cases) {
        Peer peer(c.script);
        KSocket s("127.0.0.1", nullptr, peer.Port(), false, 600);
        ASSERT_EQ(s.Connect(), 0) << c.what;
        auto start = Clock::now();
        std::vector<std::string> lines;
        bool cut = false;
        int rc = 0;
        {
            // One byte more than the limit passed below, for the terminating zero.
            std::vector<char> buf(50001);
            for (;;) {
                rc = s.ReadLine(buf.data(), 50000);
                // Gathered over the whole loop, since the line that is cut is followed by two that
                // are not.
                cut = cut || s.LineWasCut();
                // The length comes from the socket because a line may hold a zero byte: the
                // garbage line has 13 bytes, but a C string would end after 10.
                std::string line(buf.data(), static_cast<std::size_t>(s.LastLineLength()));
                if (!line.empty() && line[0] == '\n') line.erase(0, 1);
                // An unfinished line is not collected. When the peer closes after "2\tb" without a
                // line end, rc is 1 and the list stops at "1\ta".
                if (rc != 0) break;
                // Long lines are compared by their size, so a failure stays readable.
                lines.push_back(line.size() > 100 ? "<" + std::to_string(line.size()) + ">" : line);
                // The lone dot ends a multi-line reply; reading on would only wait for input that
                // the script does not send.
                if (line == ".") break;
            }
        }
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(s.GetStatus(), c.rc) << c.what;
        EXPECT_EQ(lines, c.lines) << c.what;
        EXPECT_EQ(cut, c.cut) << c.what;
        // Bounded: the drip takes about 0.5 s, a time-out 0.6 s; nothing may hang for long.
        EXPECT_LT(MsSince(start), 5000) << c.what;
    }
}

TEST(Socket, SendMsgAppendsCrLfAndCounts) {
    Peer peer({Expect("DATE"), Expect("GROUP alt.test"), Expect("raw bytes")});
    KSocket s("127.0.0.1", nullptr, peer.Port(), false, 2000);
    ASSERT_EQ(s.Connect(), 0);
    EXPECT_EQ(s.SendMsg("DATE"), 0);
    // The length of 14 takes just "GROUP alt.test" out of the longer text.
    EXPECT_EQ(s.SendMsg("GROUP alt.test and more", 14), 0);
    // A length of 0 sends the text up to its terminating zero, and Send adds no line end of its
    // own.
    EXPECT_EQ(s.Send("raw bytes\r\n", 0), 0);
    // Only the two SendMsg calls count as messages, while the bytes of Send do enter the total
    // below.
    EXPECT_EQ(s.MessagesSent(), 2u);
    // The appended CR LF is counted: DATE is 4 + 2, the group command 14 + 2, and the raw text 9
    // plus the 2 it brings itself.
    EXPECT_EQ(s.BytesSent(), 6u + 16u + 11u);
    s.Close();
    // A send can return before the peer has read the data, so this looks again every 5 ms, for
    // about a second at most.
    for (int i = 0; i < 200 && peer.Received().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(peer.Received(), (std::vector<std::string>{"DATE", "GROUP alt.test", "raw bytes"}));
}

TEST(Socket, NotConnectedOperationsFailWithOne) {
    // Automatic connecting is off, so each call below must fail at once and not try to reach this
    // host.
    KSocket s("nowhere", nullptr, 119, false, 100);
    char buf[11];
    std::int32_t got = 0;
    EXPECT_EQ(s.SendMsg("DATE"), 1);
    EXPECT_EQ(s.Send("x", 1), 1);
    EXPECT_EQ(s.ReadLine(buf, 10), 1);
    EXPECT_EQ(s.Receive(buf, 10, &got, true), 1);
    EXPECT_EQ(s.ReadBytes(buf, 4, &got), 1);
    EXPECT_EQ(s.Gobble(kGobblePoll), 1);
    // Detach returns a descriptor on success, and 1 could be a valid one; its failure is therefore
    // -1.
    EXPECT_EQ(s.Detach(), -1);
    EXPECT_EQ(s.Attach(-1), 1);
}

TEST(Socket, AutoConnectConnectsOnFirstSend) {
    Peer peer({Expect("HELP"), Send("100 help\r\n")});
    // With the fourth argument true, the first send opens the connection itself; constructing the
    // object does not.
    KSocket s("127.0.0.1", nullptr, peer.Port(), true, 2000);
    EXPECT_FALSE(s.IsConnected());
    EXPECT_EQ(s.SendMsg("HELP"), 0);
    EXPECT_TRUE(s.IsConnected());
    char buf[101];
    EXPECT_EQ(s.ReadLine(buf, 100), 0);
    EXPECT_STREQ(buf, "100 help");
}

TEST(Socket, GobbleModes) {
    Peer peer({Expect("GO"), Send("12345"), Hold()});
    // A default time-out of 0 matters below: a wait without a time of its own returns immediately.
    KSocket s("127.0.0.1", nullptr, peer.Port(), false, 0);
    ASSERT_EQ(s.Connect(), 0);
    // Nothing yet.
    EXPECT_EQ(s.Gobble(kGobblePoll), -1);
    // The same silence reads differently by mode: the poll answers -1 for no input, while
    // expecting none is a success and answers 0.
    EXPECT_EQ(s.Gobble(kGobbleExpectNone), 0);
    EXPECT_EQ(s.Gobble(kGobbleDiscard), 0);
    auto start = Clock::now();
    EXPECT_EQ(s.Gobble(kGobbleWait), 0);  // no default time-out: no wait at all
    EXPECT_LT(MsSince(start), 100);
    start = Clock::now();
    EXPECT_EQ(s.Gobble(kGobbleWait, 250), 4);
    // Ten milliseconds of slack below the 250 asked for.
    EXPECT_GE(MsSince(start), 240);
    // Five bytes arrive.
    ASSERT_EQ(s.SendMsg("GO"), 0);
    // Waiting only reports that input is there and does not consume it, so the calls below still
    // find it.
    EXPECT_EQ(s.Gobble(kGobbleWait, 2000), 0);
    for (int i = 0; i < 100; ++i) {  // all five in the kernel buffer
        if (s.Gobble(kGobbleExpectNone) == 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(s.Gobble(kGobbleExpectNone), 3);
    // Neither the check for unexpected input, which answers 3, nor the poll takes anything away;
    // the discard after them does, and the last poll finds nothing.
    EXPECT_EQ(s.Gobble(kGobblePoll), 0);
    EXPECT_EQ(s.Gobble(kGobbleDiscard), 0);
    EXPECT_EQ(s.Gobble(kGobblePoll), -1);
}

TEST(Socket, WaitsKeepTheMessagesFlowing) {
    Peer peer({Hold()});
    KSocket s("127.0.0.1", nullptr, peer.Port(), false, 300);
    ASSERT_EQ(s.Connect(), 0);
    int ticks = 0;
    // The callback runs on this thread while ReadLine waits, so a plain int is enough for the
    // count. A wait that blocked without dispatching timers would leave it at 0.
    auto id = platform::SetTimer(20, [&](platform::TimerId) { ++ticks; });
    char buf[101];
    EXPECT_EQ(s.ReadLine(buf, 100), 4);
    platform::KillTimer(id);
    EXPECT_GE(ticks, 5);  // about 15 in 300 ms
}

TEST(Socket, SpinningWaitsReadWhatComesLateAndStillTimeOut) {
    // A wait that looks again before it sleeps must neither lose a reply that comes after the
    // looking, nor cut the time-out short, nor hold the thread's timers up.
    struct Case {
        const char* name;
        // In microseconds: the 2 ms and 20 ms spins are both over well before a reply that comes
        // after 60 ms.
        std::int32_t spinUs;
        int delayMs;  // -1: nothing comes
    };
    const Case cases[] = {
        {"no spin, at once", 0, 0},          {"spin, at once", 2000, 0},
        {"spin, after the spin", 2000, 60},  {"long spin, after it", 20000, 60},
        {"spin, nothing comes", 2000, -1},   {"no spin, nothing comes", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> steps;
        if (c.delayMs > 0) steps.push_back(Pause(c.delayMs));
        if (c.delayMs >= 0) steps.push_back(Send("200 late\r\n"));
        // Keeps the connection open, so that silence ends in the time-out code 4 and not in the 1
        // of a closed connection.
        steps.push_back(Hold());
        Peer peer(steps);
        KSocket s("127.0.0.1", nullptr, peer.Port(), false, 300);
        s.SetSpinWait(c.spinUs);
        ASSERT_EQ(s.Connect(), 0);
        int ticks = 0;
        auto id = platform::SetTimer(20, [&](platform::TimerId) { ++ticks; });
        char buf[101];
        auto start = Clock::now();
        int rc = s.ReadLine(buf, 100);
        std::int64_t took = MsSince(start);
        platform::KillTimer(id);
        if (c.delayMs < 0) {
            EXPECT_EQ(rc, 4);
            EXPECT_GE(took, 290);
            EXPECT_GE(ticks, 5);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_STREQ(buf, "200 late");
            // The peer's pause may begin slightly before the clock is started here, hence the 10
            // ms of slack: a 60 ms delay must show as at least 50.
            EXPECT_GE(took, c.delayMs > 0 ? c.delayMs - 10 : 0);
        }
    }
}

TEST(Socket, PipelinedInputCountsAsPending) {
    // Two commands in one segment: after the first is read, the second must still show as
    // input, or a command loop that waits for input would sit on it.
    Peer peer({Send("GROUP a\r\nGROUP b\r\n"), Hold()});
    KSocket s("127.0.0.1", nullptr, peer.Port(), false, 2000);
    ASSERT_EQ(s.Connect(), 0);
    char buf[101];
    ASSERT_EQ(s.ReadLine(buf, 100), 0);
    EXPECT_STREQ(buf, "GROUP a");
    // The first read may already have taken both commands out of the kernel, so a check of the
    // descriptor alone could miss the second; what the socket itself holds must count as well.
    EXPECT_EQ(s.Gobble(kGobblePoll), 0);
    EXPECT_EQ(s.Gobble(kGobbleWait, 100), 0);
    ASSERT_EQ(s.ReadLine(buf, 100), 0);
    EXPECT_STREQ(buf, "\nGROUP b");
    EXPECT_EQ(s.Gobble(kGobblePoll), -1);  // only the LF is left
}

TEST(Socket, ReceiveAndReadBytes) {
    Peer peer({Send("211 5 1 5 alt.test\r\nabcdef"), Hold()});
    KSocket s("127.0.0.1", nullptr, peer.Port(), false, 500);
    ASSERT_EQ(s.Connect(), 0);
    char code[5];
    std::int32_t got = 0;
    // ReadBytes takes exactly the four bytes asked for and ends them with a zero, so the rest of
    // the status line is left for ReadLine.
    ASSERT_EQ(s.ReadBytes(code, 4, &got), 0);
    EXPECT_EQ(got, 4);
    EXPECT_STREQ(code, "211 ");
    char line[101];
    ASSERT_EQ(s.ReadLine(line, 100), 0);
    EXPECT_STREQ(line, "5 1 5 alt.test");
    char buf[16];
    ASSERT_EQ(s.Receive(buf, 3, &got, true), 0);  // the LF and the first two letters
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got)), "\nab");
    // Four bytes are left of the seven that followed the CR. Receive hands over what is there and
    // does not wait for the 15 it has room for.
    ASSERT_EQ(s.Receive(buf, 15, &got, true), 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got)), "cdef");
    EXPECT_EQ(s.Receive(buf, 15, &got, true), 4);  // nothing more within the time-out
    EXPECT_EQ(s.GetStatus(), 4);
    // The status line has 18 characters and its CR LF, and the letters add 6.
    EXPECT_EQ(s.BytesReceived(), 26u);
}

TEST(Socket, DetachAndAttachHandTheConnectionOver) {
    Peer peer({Send("200 one\r\n"), Expect("NEXT"), Send("200 two\r\n")});
    KSocket first("127.0.0.1", nullptr, peer.Port(), false, 2000);
    ASSERT_EQ(first.Connect(), 0);
    char buf[101];
    ASSERT_EQ(first.ReadLine(buf, 100), 0);
    // From here on the caller owns the descriptor, and the first socket counts as not connected.
    int fd = first.Detach();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(first.IsConnected());
    first.Close();  // closes nothing: the descriptor is no longer its
    // Host and port play no part here, since the connection comes from Attach and not from
    // Connect.
    KSocket second("other", nullptr, 0, false, 2000);
    ASSERT_EQ(second.Attach(fd), 0);
    EXPECT_EQ(second.SendMsg("NEXT"), 0);
    ASSERT_EQ(second.ReadLine(buf, 100), 0);
    EXPECT_STREQ(buf, "200 two");  // the LF left over from "200 one" stayed with the first
}

TEST(Socket, ListenAndAcceptOneClient) {
    int port = FreePort();
    KSocket listener("listener", nullptr, 0, false, 2000);
    listener.SetListenAddress("127.0.0.1");
    std::thread client([&] {
        KSocket c("127.0.0.1", nullptr, port, false, 2000);
        // The client may start before the listener is bound, so a refused attempt is repeated
        // every 10 ms, up to 200 times.
        for (int i = 0; i < 200 && c.Connect() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        c.SendMsg("MODE READER");
        char buf[101];
        // Waiting for the reply keeps the client's end open until the listener has answered.
        c.ReadLine(buf, 100);
    });
    // The accepted connection belongs to the listener object itself, which then reads and sends on
    // it like a socket that has connected.
    ASSERT_EQ(listener.Accept(port), 0);
    EXPECT_TRUE(listener.IsConnected());
    EXPECT_EQ(listener.PeerAddress(), "127.0.0.1");
    EXPECT_EQ(listener.LocalPort(), port);
    char buf[101];
    ASSERT_EQ(listener.ReadLine(buf, 100), 0);
    EXPECT_STREQ(buf, "MODE READER");
    EXPECT_EQ(listener.SendMsg("200 ok"), 0);
    client.join();
}

TEST(Socket, StopListeningEndsAWaitingListen) {
    KSocket listener("listener", nullptr, 0, false, 2000);
    listener.SetListenAddress("::1");
    std::thread stopper([&] {
        // Gives Listen time to bind and start waiting, so that the stop interrupts a wait in
        // progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        listener.StopListening();
    });
    auto start = Clock::now();
    // Port 0 lets the kernel choose the port; 1 says that the wait ended without a client.
    EXPECT_EQ(listener.Listen(0), 1);
    stopper.join();
    // The bound lies at the 2 s time-out, so a stop that was noticed only when the time ran out
    // would not pass.
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_FALSE(listener.IsConnected());
}

TEST(Socket, ListenOnAPortInUseGivesAddressInUse) {
    KSocket a("a", nullptr, 0, false, 100);
    a.SetListenAddress("127.0.0.1");
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        a.StopListening();
    });
    EXPECT_EQ(a.Listen(0), 1);  // bound, waited, stopped
    stopper.join();
    // Stopping ends the wait but does not release the port. The rest of the test relies on this:
    // the second socket must find the port taken.
    ASSERT_TRUE(a.IsListening());
    KSocket b("b", nullptr, 0, false, 100);
    b.SetListenAddress("127.0.0.1");
    EXPECT_EQ(b.Listen(a.LocalPort()), 10048);
}

TEST(Socket, LiveCountFollowsObjectsOnManyThreads) {
    // Compared with a starting value and not with 0, because the count covers the whole process.
    std::int64_t before = KSocket::LiveSockets();
    {
        KSocket one("one");
        KSocket two("two");
        EXPECT_EQ(KSocket::LiveSockets(), before + 2);
    }
    EXPECT_EQ(KSocket::LiveSockets(), before);
    std::vector<std::thread> threads;
    std::atomic<int> maxSeen{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Eight threads make and destroy 4000 sockets in all; an update lost between them
            // would leave the count off its starting value after the joins.
            for (int i = 0; i < 500; ++i) {
                KSocket s("worker");
                int n = static_cast<int>(KSocket::LiveSockets());
                int m = maxSeen.load();
                // Raises the maximum without a lock. A failed exchange loads the current value
                // into m, and the loop ends once n is stored or another thread has stored at least
                // as much.
                while (n > m && !maxSeen.compare_exchange_weak(m, n)) {
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(KSocket::LiveSockets(), before);
    // Each thread reads the count while its own socket is alive, so one more than before is the
    // least that must be seen. How many overlap depends on scheduling.
    EXPECT_GE(maxSeen.load(), before + 1);
}

TEST(Socket, ListensOnLoopbackUnlessToldOtherwise) {
    struct Case {
        const char* what;
        const char* address;  // null: leave the default
        const char* local;
    };
    const std::vector<Case> cases = {
        {"default", nullptr, "127.0.0.1"},
        {"IPv6 loopback", "::1", "::1"},
        {"every address", "", "::"},
    };
    for (auto& c : cases) {
        KSocket listener("listener", nullptr, 0, false, 100);
        // Null skips the call and so tests the default, while an empty string is passed on and
        // means every address.
        if (c.address) listener.SetListenAddress(c.address);
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            listener.StopListening();
        });
        EXPECT_EQ(listener.Listen(0), 1) << c.what;  // bound, then stopped while waiting
        stopper.join();
        // The address and port stay readable after the stop, because the socket is still bound.
        EXPECT_EQ(listener.LocalAddress(), c.local) << c.what;
        EXPECT_GT(listener.LocalPort(), 0) << c.what;
    }
}

TEST(Socket, CloseFromAMessageHandlerEndsTheWait) {
    Peer peer({Hold()});
    KSocket s("127.0.0.1", nullptr, peer.Port(), false, 3000);
    ASSERT_EQ(s.Connect(), 0);
    // The timer fires inside the wait of ReadLine on this same thread, so Close runs while that
    // call is still active; ReadLine must then notice that its connection is gone.
    auto id = platform::SetTimer(50, [&](platform::TimerId self) {
        platform::KillTimer(self);
        s.Close();
    });
    auto start = Clock::now();
    char buf[101];
    // The result is 1, as for a lost connection, and not the 4 of a time-out.
    EXPECT_EQ(s.ReadLine(buf, 100), 1);
    EXPECT_LT(MsSince(start), 1000);  // not the 3 s time-out
    EXPECT_FALSE(s.IsConnected());
    // Covers a ReadLine that returned before the timer fired; otherwise the callback, which refers
    // to locals of this test, could run later.
    platform::KillTimer(id);
}

TEST(Socket, QuickAckOffAcknowledgesOnlyWhenMoreIsWantedOfAnUnansweredReceive) {
    // The peer keeps Nagle on. Off, a reply that comes whole costs no acknowledgement call
    // (the next command carries it); a status line that comes alone, with the article after
    // it, is acknowledged once, before the read that wants the rest. On, every receive is.
    struct Case {
        const char* name;
        bool eachReceive;
        bool split;       // the status line, a pause, then the article
        int pushesEach;   // acknowledgement calls per request
    };
    const Case cases[] = {
        {"off, whole reply", false, false, 0},
        {"off, status line alone", false, true, 1},
        {"on, whole reply", true, false, 1},
        {"on, status line alone", true, true, 2},
    };
    const int requests = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> steps{Send("200 hello\r\n")};
        for (int n = 1; n <= requests; ++n) {
            std::string status = "220 " + std::to_string(n) + " article\r\n";
            std::string article = "Subject: " + std::to_string(n) + "\r\n\r\nbody\r\n.\r\n";
            steps.push_back(Expect("ARTICLE " + std::to_string(n)));
            if (c.split) {
                steps.push_back(Send(status));
                // The pause separates the two sends, so that the status line arrives in a receive
                // of its own.
                steps.push_back(Pause(100));
                steps.push_back(Send(article));
            } else {
                steps.push_back(Send(status + article));
            }
        }
        steps.push_back(Hold());
        Peer peer(steps);
        KSocket s("127.0.0.1", nullptr, peer.Port(), false, 5000);
        s.SetQuickAckEachReceive(c.eachReceive);
        ASSERT_EQ(s.Connect(), 0);
        char buf[201];
        ASSERT_EQ(s.ReadLine(buf, 200), 0);
        EXPECT_STREQ(buf, "200 hello");
        // Taken after the greeting, so that any acknowledgement made for it stays out of the
        // count.
        std::uint64_t before = s.QuickAcksPushed();
        for (int n = 1; n <= requests; ++n) {
            std::string command = "ARTICLE " + std::to_string(n);
            ASSERT_EQ(s.SendMsg(command.c_str()), 0);
            std::vector<std::string> lines;
            for (;;) {
                ASSERT_EQ(s.ReadLine(buf, 200), 0);
                std::string line(buf);
                // The blank line between header and body arrives as a lone LF. The search then
                // finds no other character, and the whole text is erased to give the empty line
                // expected below.
                line.erase(0, line.find_first_not_of('\n') == std::string::npos
                                  ? line.size()
                                  : line.find_first_not_of('\n'));  // the LF of the last CR LF
                if (line == ".") break;
                lines.push_back(line);
            }
            std::vector<std::string> want{"220 " + std::to_string(n) + " article",
                                          "Subject: " + std::to_string(n), "", "body"};
            EXPECT_EQ(lines, want);
        }
        // For three requests with a split reply this is 3 calls when off and 6 when on, as then
        // both the status line and the article are acknowledged.
        EXPECT_EQ(s.QuickAcksPushed() - before, static_cast<std::uint64_t>(c.pushesEach * requests));
        EXPECT_TRUE(peer.Mismatches().empty());
    }
}
