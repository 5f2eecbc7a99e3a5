// A small news server with an in-memory model of groups and numbered articles, for tests that
// need a server to talk sense without scripting every line. It listens on a loopback port in
// threads of the test process (one per connection) and answers:
//   MODE READER, GROUP, LISTGROUP, XOVER/OVER (ranges "n", "n-", "n-m"), LIST [ACTIVE],
//   LIST OVERVIEW.FMT, XHDR, HEAD/BODY/ARTICLE/STAT by number or <message-id>, NEXT, LAST, DATE,
//   AUTHINFO USER/PASS, SLAVE, HELP, CAPABILITIES, QUIT; anything else with 500.
// Its replies follow INN: a missing group is 411, a missing article number 423, a missing id 430,
// no group selected 412, an empty XOVER range an empty 224 list.
//
//     qtest::FakeNntpServer fake;
//     fake.AddGroup("alt.test");
//     fake.Post("alt.test", "Subject one");            // article 1
//     qtest::FakeArticle a; a.subject = "x"; a.lines = {"body"};
//     fake.CrossPost({"alt.test", "alt.other"}, a);    // cross-post, Xref for both
//     fake.Override("XOVER", {"500 what?"});           // force the XHDR fallback
//     ASSERT_EQ(fake.Start(), 0);
//     ... client on fake.Host(), fake.Port() ...
//     EXPECT_EQ(fake.CommandCount("XHDR"), 1u);
//
// The model may be changed while clients are connected (all access is under one lock). The
// destructor stops every thread and closes every socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qtest {

namespace net {
class StopSignal;
}

struct FakeArticle {
    std::string messageId;  // "<...>"; made up as <n.group@fake.test> when empty
    std::string subject = "A subject";
    std::string from = "poster@fake.test (Poster)";
    std::string date = "Thu, 01 Jan 2026 00:00:00 GMT";
    std::string references;
    // Further headers, written after the standard ones in this order (folded values allowed:
    // put "\r\n\t" inside a value).
    std::vector<std::pair<std::string, std::string>> extraHeaders;
    std::vector<std::string> lines = {"Body line 1", "Body line 2", "Body line 3"};
};

class FakeNntpServer {
  public:
    struct Options {
        bool ipv6 = false;               // listen on ::1 instead of 127.0.0.1
        int greetingCode = 200;          // 200, 201, or a refusal (400, 502) that closes at once
        std::string user;                // AUTHINFO accepts this user and password;
        std::string password;            //   with an empty user every AUTHINFO is refused (502)
        bool requireAuth = false;        // without a login every command but AUTHINFO, MODE READER,
                                         //   CAPABILITIES, HELP and QUIT gets 480
        int slaveCode = 500;             // what SLAVE answers (INN: 500; RFC 977 servers: 202)
        std::string host = "fake.test";  // the Xref host and greeting name
        std::vector<std::string> overviewFormat = {"Subject:",    "From:",  "Date:",  "Message-ID:",
                                                   "References:", "Bytes:", "Lines:", "Xref:full"};
        std::chrono::milliseconds idleTimeout{30000};  // a silent client is dropped after this
        std::chrono::milliseconds replyDelay{0};       // a slow server: wait before each reply
        // Called on the connection's thread with each command line before its reply is sent:
        // a test holds the server there, so that the client it drives waits for that reply
        // until the test has done what must come first.
        std::function<void(const std::string& command)> beforeReply;
    };

    FakeNntpServer();
    explicit FakeNntpServer(Options options);
    ~FakeNntpServer();
    FakeNntpServer(const FakeNntpServer&) = delete;
    FakeNntpServer& operator=(const FakeNntpServer&) = delete;

    // Model. AddGroup is idempotent. Post and CrossPost give the article the next number in each
    // group (creating missing groups) and returns its number in the first group.
    void AddGroup(const std::string& group);
    std::int64_t Post(const std::string& group, const FakeArticle& article);
    std::int64_t Post(const std::string& group, const std::string& subject);
    std::int64_t CrossPost(const std::vector<std::string>& groups, const FakeArticle& article);
    // Posts count articles "Subject i" (i from 1): quick filler for range tests.
    void Fill(const std::string& group, int count);
    // Makes a gap: the article disappears from the group (and from the id index).
    void Remove(const std::string& group, std::int64_t number);
    // Starts the group's numbering at first (only before its first article is posted).
    void SetFirstNumber(const std::string& group, std::int64_t first);

    // Every command whose first word equals `word` (any case) is answered with these lines
    // (CR LF added) instead, `times` times (-1: always). With thenClose the connection is closed
    // right after them: a reply cut off in the middle is {"224 follows", "1\tpart"}, true.
    void Override(const std::string& word, const std::vector<std::string>& reply, int times = -1,
                  bool thenClose = false);

    int Start();  // 0, or an errno value
    void Stop();
    const char* Host() const { return options_.ipv6 ? "::1" : "127.0.0.1"; }
    std::uint16_t Port() const { return port_; }

    std::vector<std::string> Received() const;  // every command line, all connections, in order
    std::size_t CommandCount(const std::string& word) const;  // commands with this first word
    std::size_t Connections() const;

  private:
    struct Article {
        std::string messageId;
        std::map<std::string, std::int64_t> numbers;               // group -> number (for Xref)
        std::vector<std::pair<std::string, std::string>> headers;  // in order
        std::vector<std::string> lines;
    };
    struct Group {
        std::map<std::int64_t, std::shared_ptr<Article>> articles;
        std::int64_t next = 1;
    };
    struct Session;

    void AcceptLoop();
    void Serve(int fd);
    std::string Answer(Session& s, const std::string& line, bool* quit);

    Options options_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    std::unique_ptr<net::StopSignal> stop_;
    std::thread acceptThread_;
    std::atomic<bool> started_{false};

    mutable std::mutex mutex_;
    std::map<std::string, Group> groups_;
    std::map<std::string, std::shared_ptr<Article>> byId_;
    struct Canned {
        std::vector<std::string> lines;
        int times = -1;
        bool thenClose = false;
    };
    std::map<std::string, Canned> overrides_;
    std::vector<std::thread> threads_;
    std::vector<std::string> received_;
    std::size_t connections_ = 0;
};

}  // namespace qtest
