// A news server for protocol tests that plays a script on a loopback port inside the test
// process: expect this line, send these lines, misbehave on cue.
//
//     qtest::NntpScript s;
//     s.Greeting(200).Expect("GROUP alt.test").Send("211 3 1 3 alt.test")
//      .ExpectPrefix("XOVER").Send({"224 follows", "1\tSubject\t...", "."}).CloseNow();
//     qtest::ScriptedNntpServer server;
//     server.AddConnection(s);
//     ASSERT_EQ(server.Start(), 0) << server.Report();
//     ... connect the client to server.Host(), server.Port() ...
//     server.WaitDone();                       // every script played to its end
//     EXPECT_TRUE(server.Ok()) << server.Report();
//
// Each accepted connection plays the next script added with AddConnection (in accept order) in
// a thread of its own, so a client may hold several connections at once. A connection beyond the
// last script is accepted and closed at once, and counted as an error. When a script ends, the
// server closes that connection (end it with NeverAnswer() to keep it open until Stop).
//
// Failures never throw: a line that does not match an Expect step, the client closing or falling
// silent where a line was expected, and the overall time-out are recorded in Errors() (what was
// expected, what came) and end that connection. The destructor stops every thread and closes
// every socket; nothing outlives the object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qtest {

namespace net {
class StopSignal;
}

// One step of a conversation, as the server sees it.
struct NntpStep {
    enum Kind {
        kSend,          // text: bytes to send as they are (Send adds CR LF per line)
        kExpect,        // text: the exact line (without its line end)
        kExpectPrefix,  // text: the line starts with this
        kExpectRegex,   // text: ECMAScript pattern the whole line must match
        kExpectAny,     // any one line
        kExpectClose,   // the client closes the connection (bytes before the close are recorded)
        kDrip,          // text: bytes sent one at a time, delay between them
        kPause,         // wait for delay, sending nothing
        kCloseNow,      // close the connection at once (mid-reply if the script says so)
        kNeverAnswer,   // keep the connection open, read and record lines, answer nothing
    };
    Kind kind = kSend;
    std::string text;
    std::chrono::milliseconds delay{0};
};

// A script for one connection. Every method appends a step and returns *this for chaining.
class NntpScript {
  public:
    // Each line is sent followed by CR LF.
    NntpScript& Send(const std::string& line);
    NntpScript& Send(std::initializer_list<std::string> lines);
    NntpScript& Send(const std::vector<std::string>& lines);
    // Bytes exactly as given (no line end added): split lines, bare LF, CR LF across sends...
    NntpScript& SendRaw(const std::string& bytes);
    // The greeting line: 200 and 201 say "ready", 400 "service unavailable", 502 "access
    // denied"; text replaces the default text.
    NntpScript& Greeting(int code = 200, const std::string& text = "");
    // A status line that is no status line at all.
    NntpScript& SendGarbageStatus(const std::string& text = "HELLO? this is no status line");
    // One line of `bytes` characters (default 100 KB) followed by CR LF.
    NntpScript& SendLongLine(std::size_t bytes = 100 * 1024, char fill = 'x');
    // Bytes one at a time with `perByte` between them (default 50 ms).
    NntpScript& Drip(const std::string& bytes,
                     std::chrono::milliseconds perByte = std::chrono::milliseconds(50));
    NntpScript& Pause(std::chrono::milliseconds delay);

    NntpScript& Expect(const std::string& line);
    NntpScript& ExpectPrefix(const std::string& prefix);
    NntpScript& ExpectRegex(const std::string& pattern);
    NntpScript& ExpectAny();
    NntpScript& ExpectClose();

    NntpScript& CloseNow();
    NntpScript& NeverAnswer();

    const std::vector<NntpStep>& Steps() const { return steps_; }

  private:
    std::vector<NntpStep> steps_;
};

class ScriptedNntpServer {
  public:
    struct Options {
        bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
        // How long an Expect step waits for its line.
        std::chrono::milliseconds expectTimeout{5000};
        // From Start on: after this, every connection is closed and an error recorded.
        std::chrono::milliseconds overallTimeout{30000};
    };

    ScriptedNntpServer();
    explicit ScriptedNntpServer(Options options);
    ~ScriptedNntpServer();
    ScriptedNntpServer(const ScriptedNntpServer&) = delete;
    ScriptedNntpServer& operator=(const ScriptedNntpServer&) = delete;

    // Scripts for the connections to come, in accept order. May be called after Start too.
    ScriptedNntpServer& AddConnection(const NntpScript& script);

    // Binds an ephemeral port and starts the accept thread. 0, or an errno value (Report() then
    // says why).
    int Start();
    // Stops every thread and closes every socket. Idempotent; the destructor calls it.
    void Stop();

    const char* Host() const { return options_.ipv6 ? "::1" : "127.0.0.1"; }
    std::uint16_t Port() const { return port_; }

    // Waits until every script added so far has been played to its end (or ended by an error);
    // false when the wait ran out first. A NeverAnswer step counts as the end.
    bool WaitDone(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    // Every line received, in arrival order, over all connections / on connection i (0-based).
    std::vector<std::string> Received() const;
    std::vector<std::string> Received(std::size_t connection) const;
    // Connections accepted so far.
    std::size_t Accepted() const;
    // Script mismatches and time-outs, each as "connection N step M: expected ..., got ...".
    std::vector<std::string> Errors() const;
    bool Ok() const { return Errors().empty(); }
    // Errors and received lines as one text, for assertion messages.
    std::string Report() const;

  private:
    void AcceptLoop();
    void Play(std::size_t index, int fd);
    void AddError(const std::string& text);
    void Record(std::size_t index, const std::string& line);

    Options options_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    std::unique_ptr<net::StopSignal> stop_;
    std::chrono::steady_clock::time_point deadline_;
    std::thread acceptThread_;
    std::atomic<bool> started_{false};

    mutable std::mutex mutex_;
    std::vector<NntpScript> scripts_;
    std::vector<std::thread> threads_;
    std::vector<std::pair<std::size_t, std::string>> received_;
    std::vector<std::string> errors_;
    std::vector<std::string> notes_;  // sends the client cut short: no error, shown in Report
    std::size_t accepted_ = 0;
    std::size_t finished_ = 0;
};

}  // namespace qtest
