// KSocket against the shared scripted news server: the status-line rhythm of the NNTP layer
// (ReadBytes for the code, ReadLine for the rest) through every misbehaviour the server can
// play, each ending in a clear status within the time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "nntp/KSocket.h"
#include "tests/support/ScriptedNntpServer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Reply {
    int rc = 0;                      // of the last read
    std::string code;                // the status code as read
    std::vector<std::string> lines;  // the status text, then the lines up to "."
};

// What the NNTP layer does: four bytes of code, the rest of the line, then the lines (leading
// LF skipped) up to ".".
Reply ReadMultiLine(KSocket& s) {
    Reply r;
    char code[5];
    std::int32_t got = 0;
    r.rc = s.ReadBytes(code, 4, &got);
    if (r.rc != 0) return r;
    r.code.assign(code, static_cast<std::size_t>(got));
    std::vector<char> buf(50001);
    for (;;) {
        r.rc = s.ReadLine(buf.data(), 50000);
        std::string line(buf.data(), static_cast<std::size_t>(s.LastLineLength()));
        while (!line.empty() && line[0] == '\n') line.erase(0, 1);
        if (r.rc != 0) return r;
        r.lines.push_back(line.size() > 100 ? "<" + std::to_string(line.size()) + ">" : line);
        if (line == "." || r.lines.size() > 10) return r;
    }
}

}  // namespace

TEST(SocketScripted, EveryServerFaultEndsInAClearStatus) {
    struct Case {
        const char* what;
        qtest::NntpScript script;
        int rc;
        std::string code;
        std::vector<std::string> lines;
    };
    std::vector<Case> cases;
    cases.push_back({"plain multi-line reply",
                     qtest::NntpScript().Send({"224 follows", "1\ta", "2\tb", "."}),
                     0,
                     "224 ",
                     {"follows", "1\ta", "2\tb", "."}});
    cases.push_back({"CR LF split across sends",
                     qtest::NntpScript().SendRaw("224 x\r").SendRaw("\n1\ta\r").SendRaw("\n.\r\n"),
                     0,
                     "224 ",
                     {"x", "1\ta", "."}});
    cases.push_back({"close in the middle of the reply",
                     qtest::NntpScript().SendRaw("224 follows\r\n1\ta\r\n2\t").CloseNow(),
                     1,
                     "224 ",
                     {"follows", "1\ta"}});
    cases.push_back({"100 KB line",
                     qtest::NntpScript().Send("224 follows").SendLongLine().Send({"2\tb", "."}),
                     0,
                     "224 ",
                     {"follows", "<49999>", "2\tb", "."}});
    cases.push_back({"drip, one byte per 50 ms",
                     qtest::NntpScript().Drip("224 x\r\n.\r\n"),
                     0,
                     "224 ",
                     {"x", "."}});
    cases.push_back({"garbage status line",
                     qtest::NntpScript().SendGarbageStatus().NeverAnswer(),
                     4,
                     "HELL",
                     {"O? this is no status line"}});
    cases.push_back({"never answer", qtest::NntpScript().NeverAnswer(), 4, "", {}});
    cases.push_back({"close before anything", qtest::NntpScript().CloseNow(), 1, "", {}});
    for (auto& c : cases) {
        qtest::ScriptedNntpServer server;
        server.AddConnection(c.script);
        ASSERT_EQ(server.Start(), 0) << server.Report();
        KSocket s(server.Host(), nullptr, server.Port(), false, 700);
        ASSERT_EQ(s.Connect(), 0) << c.what;
        auto start = Clock::now();
        Reply r = ReadMultiLine(s);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(s.GetStatus(), c.rc) << c.what;
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_EQ(r.lines, c.lines) << c.what;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.what;
        s.Close();
    }
}
