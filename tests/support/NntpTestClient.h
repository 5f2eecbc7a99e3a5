// A tiny blocking NNTP client for tests: connect, send a command, read the status line and, for
// multi-line replies, the lines up to ".". It knows nothing of the engine, so it can check a
// server (INN, the fakes) independently of the code under test.
//
//     qtest::NntpTestClient c;
//     ASSERT_EQ(c.Connect("127.0.0.1", port), 0) << c.Error();
//     EXPECT_EQ(c.GreetingCode(), 200);
//     auto r = c.Command("GROUP alt.test");          // r.code 211, r.line "211 3 1 3 alt.test"
//     auto x = c.Command("XOVER 1-3", true);          // x.lines: the overview lines, unstuffed
//
// Every wait is bounded by the time-out given to Connect. Not thread-safe; one object per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qtest {

namespace net {
class LineReader;
}

struct NntpReply {
    int code = 0;                    // the status code; 0 when no status line could be read
    std::string line;                // the whole status line without its line end
    std::vector<std::string> lines;  // multi-line body, leading dot of ".." lines removed
    bool complete = false;           // the body ended with "." (multi-line replies only)
};

class NntpTestClient {
  public:
    NntpTestClient();
    ~NntpTestClient();
    NntpTestClient(const NntpTestClient&) = delete;
    NntpTestClient& operator=(const NntpTestClient&) = delete;

    // Connects (host is a numeric address: 127.0.0.1, ::1, 127.0.0.2...), optionally from a
    // given source address, and reads the greeting. 0, or an errno value (Error() says more).
    int Connect(const std::string& host, std::uint16_t port,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                const std::string& sourceAddress = "");
    void Close();
    bool IsConnected() const { return fd_ >= 0; }

    int GreetingCode() const { return greeting_.code; }
    const std::string& Greeting() const { return greeting_.line; }

    // Sends the command with CR LF and reads the status line; with multiLine, reads the body too
    // when the code is one of a multi-line reply (1xx apart from 111, 211 of LISTGROUP, 215,
    // 220-222, 224, 225, 230, 231). Failures leave code 0 and Error() set.
    NntpReply Command(const std::string& command, bool multiLine = false);

    // Lower level: raw bytes; one line; lines up to "."; 0 or an errno value.
    int SendRaw(const std::string& bytes);
    int ReadLine(std::string* line);
    int ReadBody(std::vector<std::string>* lines);

    const std::string& Error() const { return error_; }

  private:
    int fd_ = -1;
    std::chrono::milliseconds timeout_{10000};
    std::unique_ptr<net::LineReader> reader_;
    NntpReply greeting_;
    std::string error_;
};

}  // namespace qtest
