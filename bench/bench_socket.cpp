// Request/reply rhythm over loopback against a server that keeps Nagle on and writes each
// multi-line reply in pieces (status line, lines, terminator), as INN does. A client that does
// not acknowledge at once pays the delayed ACK (about 40 ms) on every reply; KSocket turns
// TCP_QUICKACK on after each receive and should come close to one plain reply of the same bytes.
//
// Figures: time for 50 replies of 201 overview-sized lines each, and the ratio to one reply
// of all 10050 lines, measured in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "nntp/KSocket.h"

namespace {

constexpr int kChunk = 201;
constexpr int kChunks = 50;

std::string OverviewLine(int n) {
    std::string line =
        std::to_string(n) + "\tRe: a subject line of ordinary length (" + std::to_string(n) +
        "/99)\tposter@example.com (Poster)\t" + "Mon, 1 Jan 2024 00:00:00 +0000\t<" +
        std::to_string(n) +
        "@example.com>\t\t12345\t100\tXref: news.example alt.test:" + std::to_string(n) + "\r\n";
    return line;
}

// Answers "XOVER a-b" with 224, the lines and ".", in three writes, Nagle left on.
class NagleServer {
  public:
    NagleServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 5);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        for (int i = 1; i <= kChunk * kChunks; ++i) lines_.push_back(OverviewLine(i));
        thread_ = std::thread([this] { Run(); });
    }
    ~NagleServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int Port() const { return port_; }

  private:
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            Serve(c);
            ::close(c);
        }
    }
    void Serve(int c) {
        std::string in;
        char buf[4096];
        while (!stop_) {
            std::size_t eol = in.find("\r\n");
            if (eol == std::string::npos) {
                pollfd p{c, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) return;
                in.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            std::string cmd = in.substr(0, eol);
            in.erase(0, eol + 2);
            int from = 0, to = 0;
            if (std::sscanf(cmd.c_str(), "XOVER %d-%d", &from, &to) != 2) return;
            std::string body;
            for (int i = from; i <= to && i <= static_cast<int>(lines_.size()); ++i)
                body += lines_[static_cast<std::size_t>(i - 1)];
            Write(c, "224 overview follows\r\n");
            Write(c, body);
            Write(c, ".\r\n");
        }
    }
    static void Write(int c, const std::string& s) {
        for (std::size_t done = 0; done < s.size();) {
            ssize_t n = ::send(c, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::vector<std::string> lines_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

NagleServer& Server() {
    static NagleServer server;
    return server;
}

// Reads one reply (status line and lines up to "."); returns the number of lines.
int ReadReply(KSocket& s, std::vector<char>& buf) {
    int lines = 0;
    for (;;) {
        if (s.ReadLine(buf.data(), 50000) != 0) std::abort();
        const char* line = buf.data();
        if (*line == '\n') ++line;
        if (line[0] == '.' && line[1] == '\0') return lines;
        ++lines;
    }
}

double RunKSocket(int chunk) {
    KSocket s("127.0.0.1", nullptr, Server().Port(), false, 10000);
    if (s.Connect() != 0) std::abort();
    std::vector<char> buf(50001);
    auto start = std::chrono::steady_clock::now();
    int total = 0;
    for (int first = 1; first <= kChunk * kChunks; first += chunk) {
        std::string cmd =
            "XOVER " + std::to_string(first) + "-" + std::to_string(first + chunk - 1);
        s.SendMsg(cmd.c_str());
        total += ReadReply(s, buf) - 1;  // the status line is not an article
    }
    if (total != kChunk * kChunks) std::abort();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A client without TCP_QUICKACK: plain blocking recv into a buffer, lines cut by hand.
double RunPlainClient(int chunk) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(Server().Port()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto start = std::chrono::steady_clock::now();
    std::string in;
    char buf[65536];
    for (int first = 1; first <= kChunk * kChunks; first += chunk) {
        std::string cmd =
            "XOVER " + std::to_string(first) + "-" + std::to_string(first + chunk - 1) + "\r\n";
        ::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL);
        for (;;) {
            std::size_t end = in.find("\r\n.\r\n");
            if (end != std::string::npos) {
                in.erase(0, end + 5);
                break;
            }
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) std::abort();
            in.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Baseline() {
    static double seconds = [] {
        double best = 1e9;
        for (int i = 0; i < 3; ++i) best = std::min(best, RunKSocket(kChunk * kChunks));
        return best;
    }();
    return seconds;
}

void Report(benchmark::State& state, double seconds) {
    state.SetIterationTime(seconds);
    state.counters["ratio_to_one_reply"] = seconds / Baseline();
}

void BM_OneReplyOfAllLines(benchmark::State& state) {
    for (auto _ : state) Report(state, RunKSocket(kChunk * kChunks));
}

void BM_KSocketChunksOf201(benchmark::State& state) {
    for (auto _ : state) Report(state, RunKSocket(kChunk));
}

void BM_ClientWithoutQuickAckChunksOf201(benchmark::State& state) {
    for (auto _ : state) Report(state, RunPlainClient(kChunk));
}

}  // namespace

BENCHMARK(BM_OneReplyOfAllLines)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KSocketChunksOf201)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientWithoutQuickAckChunksOf201)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_MAIN();
