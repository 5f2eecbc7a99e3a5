// What KSocket writes to the trace when something goes wrong: each failure names the object,
// the module and class "KSocket", the operation, and what happened.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nntp/KSocket.h"
#include "socket_test_peer.h"
#include "tests/foundation/TraceCapture.h"

using namespace socktest;

TEST(SocketTrace, FailuresLeaveTheirErrorLine) {
    struct Case {
        const char* what;
        std::vector<Step> script;
        std::function<void(KSocket&)> act;
        std::string line;  // must appear in the trace
    };
    const std::vector<Case> cases = {
        {"input where none was expected",
         {Send("12345"), Hold()},
         [](KSocket& s) {
             // The five bytes may still be on their way when the connection stands, so the check
             // is repeated for up to 200 rounds of 5 ms, about a second, until Gobble answers 3.
             for (int i = 0; i < 200 && s.Gobble(kGobbleExpectNone) != 3; ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
         },
         "name KSocket KSocket,Gobble Error Gobble=5 expected none"},
        {"over-long line",
         {Send("224 x\r\n" + std::string(100 * 1024, 'x') + "\r\n"), Hold()},
         [](KSocket& s) {
             std::vector<char> buf(50001);
             // Takes the short first line, whose LF stays unread; the second read then meets that
             // LF plus 100 * 1024 = 102400 letters, which gives the 102401 and the leading ~0a in
             // the expected trace.
             s.ReadLine(buf.data(), 50000);
             s.ReadLine(buf.data(), 50000);
         },
         "name KSocket KSocket,ReadLine Error ReadLen=102401 '~0axxxxxxxx"},
        {"silence",
         {Hold()},
         [](KSocket& s) {
             char buf[11];
             s.ReadLine(buf, 10);
         },
         "name KSocket KSocket,ReadLine Error No Line read"},
        {"not connected",
         {Hold()},
         [](KSocket& s) {
             // Closing our own side first leaves Gobble without a connection, whatever the peer
             // holds open.
             s.Close();
             s.Gobble(kGobblePoll);
         },
         "name KSocket KSocket,Gobble Error Not Connected"},
    };
    for (auto& c : cases) {
        TraceCapture trace;
        Peer peer(c.script);
        KSocket s("name", "127.0.0.1", peer.Port(), false, 300);
        ASSERT_EQ(s.Connect(), 0) << c.what;
        c.act(s);
        EXPECT_NE(trace.Text().find(c.line), std::string::npos) << c.what << "\n" << trace.Text();
    }
}

TEST(SocketTrace, ConnectFailureIsTracedWithItsNumber) {
    TraceCapture trace;
    // Names under .invalid are reserved and do not resolve, so the lookup itself fails; 11001 is
    // the Winsock number for host not found.
    KSocket s("name", "no-such-host.invalid", 119, false, 300);
    EXPECT_EQ(s.Connect(), 11001);
    EXPECT_NE(trace.Text().find("name KSocket KSocket,Error Error Socket Error 11001"),
              std::string::npos)
        << trace.Text();
}
