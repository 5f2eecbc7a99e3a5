// The filtering proxy's throughput as a newsreader meets it: ARTICLE fetches one after another
// (the request/reply rhythm of a downloader) through `quelmar-cli -filter` as a process, against
// the same fetches directly from the same INN in the same run. Both sides of the proxy run with
// TCP_NODELAY, and the proxy acknowledges INN's status line when its article has not followed
// (INN holds it until then), so neither side pays the delayed-ACK wait per reply.
//
// Figures: fetches per second directly and through the proxy (best of QUELMAR_BENCH_ROUNDS,
// default 3, alternating), and their ratio (goal: at least 0.9). QUELMAR_BENCH_ARTICLES sets the
// number of fetches (default 10,000). A search applies to the group, so every article is matched
// on its headers as a reader would have it.
//
// A bare byte relay (no parsing, a thread per direction) is measured in the same rounds: the
// lower bound of what one more hop on loopback costs, whatever relays.
//
// Then the same fetches split among 4 and among 8 connections at once (as downloaders open
// several), directly, through the bare relay and through the proxy, with their ratios.
//
// Last, "upstream across a network": a user's news server is not on loopback but a few
// milliseconds away, so the proxy's local hop is a smaller share of each fetch there. A delay
// relay in front of INN holds every chunk for a fixed one-way delay (QUELMAR_BENCH_RTT_US is the
// round trip, default 1000, half of it each way), and both the direct fetches and the proxy's
// upstream (a second server profile naming the delay relay's port) go through it, so both paths
// cross the same "network" and the proxy adds only its own hop. QUELMAR_BENCH_NET_ARTICLES sets
// that round's number of fetches (default 2,000, at most QUELMAR_BENCH_ARTICLES). The delay
// relay's own cost is printed too: direct across it at the delay against direct on loopback
// (QUELMAR_BENCH_RTT_US=0 shows it with no delay at all, next to the bare relay).
//
// Run: build/bench/bench_proxy  (needs inn2 and root, like the e2e tests).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchInn.h"
#include "tests/support/InnServer.h"

extern char** environ;

namespace {

const char* kGroup = "alt.binaries.quelmar.proxy";

std::string CliPath() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "ui/console/quelmar-cli").string();
}

// A plain blocking client: one command, the status line, the lines up to ".".
class Client {
  public:
    bool Connect(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        std::string line;
        return ReadLine(&line);
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool Send(const std::string& s) { return write(fd_, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }
    bool ReadLine(std::string* line) {
        line->clear();
        for (;;) {
            std::size_t nl = buf_.find("\r\n", at_);
            if (nl != std::string::npos) {
                line->assign(buf_, at_, nl - at_);
                at_ = nl + 2;
                return true;
            }
            buf_.erase(0, at_);
            at_ = 0;
            char chunk[65536];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            int one = 1;
            setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The status code, the bytes of the reply counted.
    int Command(const std::string& command, bool multi, long long* bytes) {
        if (!Send(command + "\r\n")) return -1;
        std::string line;
        if (!ReadLine(&line)) return -1;
        int code = std::atoi(line.c_str());
        if (multi && code / 100 == 2) {
            while (ReadLine(&line) && line != ".") *bytes += static_cast<long long>(line.size()) + 2;
        }
        return code;
    }

  private:
    int fd_ = -1;
    std::string buf_;
    std::size_t at_ = 0;
};

// Connects, logs in through the proxy when asked (to the server profile `host`), and selects
// the group.
bool Open(Client* c, int port, bool login, const std::string& host = "inn") {
    if (!c->Connect(port)) return false;
    long long ignored = 0;
    if (login && (c->Command("AUTHINFO USER " + host + ":", false, &ignored) != 381 ||
                  c->Command("AUTHINFO PASS x", false, &ignored) != 281))
        return false;
    return c->Command(std::string("GROUP ") + kGroup, false, &ignored) == 211;
}

// Seconds for count ARTICLE fetches on one connection; -1 when something failed.
double Fetch(int port, bool login, int count, long long* bytes, const std::string& host = "inn") {
    Client c;
    if (!Open(&c, port, login, host)) return -1;
    long long ignored = 0;
    auto start = std::chrono::steady_clock::now();
    for (int n = 1; n <= count; ++n)
        if (c.Command("ARTICLE " + std::to_string(n), true, bytes) != 220) return -1;
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    c.Command("QUIT", false, &ignored);
    return took.count();
}

// Seconds for count ARTICLE fetches split among `connections` connections at once, as a
// downloader fetches: connection i asks for its own run of article numbers, one request at a
// time. The clock runs from the moment every connection has logged in and selected the group
// to the moment the last one has its last article; -1 when any fetch failed.
double FetchConcurrently(int port, bool login, int count, int connections, long long* bytes,
                         const std::string& host = "inn") {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<Client>());
        if (!Open(clients.back().get(), port, login, host)) return -1;
    }
    std::vector<long long> got(static_cast<std::size_t>(connections), 0);
    std::vector<int> failed(static_cast<std::size_t>(connections), 0);
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < connections; ++i) {
        int first = static_cast<int>(static_cast<long long>(count) * i / connections) + 1;
        int last = static_cast<int>(static_cast<long long>(count) * (i + 1) / connections);
        threads.emplace_back([&, i, first, last] {
            Client& c = *clients[static_cast<std::size_t>(i)];
            for (int n = first; n <= last; ++n)
                if (c.Command("ARTICLE " + std::to_string(n), true,
                              &got[static_cast<std::size_t>(i)]) != 220) {
                    failed[static_cast<std::size_t>(i)] = 1;
                    return;
                }
        });
    }
    for (std::thread& t : threads) t.join();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    long long ignored = 0;
    for (int i = 0; i < connections; ++i) {
        if (failed[static_cast<std::size_t>(i)]) return -1;
        *bytes += got[static_cast<std::size_t>(i)];
        clients[static_cast<std::size_t>(i)]->Command("QUIT", false, &ignored);
    }
    return took.count();
}

// The least any relay can cost: a byte pump on loopback between one reader and INN, one
// thread per direction, no parsing at all (TCP_NODELAY both ways, quick ACKs after every read;
// like the proxy, each read looks again for 200 microseconds before it blocks). Its figure next to the proxy's tells the hop's own price from
// what the proxy does on top of it.
class BareRelay {
  public:
    explicit BareRelay(int upstreamPort) : upstreamPort_(upstreamPort) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 16) != 0)
            return;
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accepter_ = std::thread([this] { Serve(); });
    }
    ~BareRelay() {
        shutdown(listen_, SHUT_RDWR);
        close(listen_);
        if (accepter_.joinable()) accepter_.join();
        for (std::thread& t : pumps_) t.join();
    }
    int Port() const { return port_; }

  private:
    static void Tune(int fd) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    static void Pump(int from, int to) {
        char buf[65536];
        for (;;) {
            ssize_t n = -1;
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            do {
                n = recv(from, buf, sizeof buf, MSG_DONTWAIT);
            } while (n < 0 && errno == EAGAIN && std::chrono::steady_clock::now() < until);
            if (n < 0 && errno == EAGAIN) n = read(from, buf, sizeof buf);
            if (n <= 0) break;
            int one = 1;
            setsockopt(from, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            for (ssize_t done = 0; done < n;) {
                ssize_t w = write(to, buf + done, static_cast<std::size_t>(n - done));
                if (w <= 0) return;
                done += w;
            }
        }
        shutdown(to, SHUT_WR);
    }
    void Serve() {
        for (;;) {
            int client = accept(listen_, nullptr, nullptr);
            if (client < 0) return;
            int up = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(upstreamPort_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(client);
                close(up);
                continue;
            }
            Tune(client);
            Tune(up);
            pumps_.emplace_back([client, up] { Pump(client, up); });
            pumps_.emplace_back([client, up] {
                Pump(up, client);
                close(client);
                close(up);
            });
        }
    }

    int upstreamPort_;
    int listen_ = -1;
    int port_ = 0;
    std::thread accepter_;
    std::vector<std::thread> pumps_;
};

// A stand-in for the network between a reader's site and its news server: a byte relay on
// loopback in front of INN that holds every chunk it reads for a fixed one-way delay before it
// writes it on, in the order read, and keeps reading meanwhile, so a chunk that follows another
// is not held behind the other's delay. One thread per connection and direction waits in ppoll
// for the next chunk or the first held chunk's due time (its timer slack set to the least, so the
// wake-up is not rounded up), and for the last stretch before a due time it looks at the socket
// without sleeping, so a held chunk leaves when it is due and not a scheduler wake-up later.
// TCP_NODELAY both ways and a quick ACK after every read, as the bare relay. Any number of
// connections.
class DelayRelay {
  public:
    DelayRelay(int upstreamPort, std::chrono::microseconds oneWay)
        : upstreamPort_(upstreamPort), oneWay_(oneWay) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 64) != 0)
            return;
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accepter_ = std::thread([this] { Serve(); });
    }
    ~DelayRelay() {
        shutdown(listen_, SHUT_RDWR);
        close(listen_);
        if (accepter_.joinable()) accepter_.join();
        for (std::thread& t : threads_) t.join();
    }
    int Port() const { return port_; }
    // How late, on average, the chunks written since the last call left after they were due
    // (microseconds), and how many there were; the measure of the relay's own timing.
    double TakeLateness(long long* chunks) {
        long long n = sent_.exchange(0), late = late_.exchange(0);
        *chunks = n;
        return n ? static_cast<double>(late) / 1000.0 / static_cast<double>(n) : 0;
    }

  private:
    using Clock = std::chrono::steady_clock;
    // How long before a held chunk is due the pump stops sleeping and looks without waiting.
    static constexpr std::chrono::microseconds kSpin{100};

    // Both sockets of one relayed connection, closed when the last thread using them ends.
    struct Pair {
        int client = -1, up = -1;
        ~Pair() {
            if (client >= 0) close(client);
            if (up >= 0) close(up);
        }
    };
    static bool WriteAll(int to, const char* data, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
            ssize_t w = write(to, data + done, size - done);
            if (w <= 0) return false;
            done += static_cast<std::size_t>(w);
        }
        return true;
    }
    static timespec Span(Clock::duration d) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    void Pump(int from, int to) const {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        std::deque<std::pair<Clock::time_point, std::string>> held;
        bool ended = false, broken = false;
        char buf[65536];
        for (;;) {
            Clock::time_point now = Clock::now();
            while (!held.empty() && held.front().first <= now) {
                late_ += std::chrono::duration_cast<std::chrono::nanoseconds>(now - held.front().first).count();
                ++sent_;
                if (!broken && !WriteAll(to, held.front().second.data(), held.front().second.size()))
                    broken = true;
                held.pop_front();
            }
            if (ended && held.empty()) break;
            bool look = false;  // the first held chunk is due within kSpin
            timespec wait{};
            if (!held.empty()) {
                Clock::duration left = held.front().first - now;
                look = left <= kSpin;
                wait = Span(left - kSpin);
            }
            if (ended) {
                if (!look) nanosleep(&wait, nullptr);
                continue;
            }
            ssize_t n;
            if (look) {
                n = recv(from, buf, sizeof buf, MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            } else {
                pollfd p{from, POLLIN, 0};
                int k = ppoll(&p, 1, held.empty() ? nullptr : &wait, nullptr);
                if (k <= 0) continue;
                n = read(from, buf, sizeof buf);
            }
            if (n > 0) {
                int one = 1;
                setsockopt(from, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
                held.emplace_back(Clock::now() + oneWay_, std::string(buf, static_cast<std::size_t>(n)));
            } else {
                ended = true;
            }
        }
        shutdown(to, SHUT_WR);
    }
    void Serve() {
        for (;;) {
            int client = accept(listen_, nullptr, nullptr);
            if (client < 0) return;
            auto pair = std::make_shared<Pair>();
            pair->client = client;
            pair->up = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(upstreamPort_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(pair->up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
            int one = 1;
            setsockopt(pair->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(pair->up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            threads_.emplace_back([this, pair] { Pump(pair->client, pair->up); });
            threads_.emplace_back([this, pair] { Pump(pair->up, pair->client); });
        }
    }

    int upstreamPort_;
    std::chrono::microseconds oneWay_;
    int listen_ = -1;
    int port_ = 0;
    mutable std::atomic<long long> late_{0}, sent_{0};
    std::thread accepter_;
    std::vector<std::thread> threads_;
};

}  // namespace

int main() {
    int articles = 10000, rounds = 3;
    if (const char* n = std::getenv("QUELMAR_BENCH_ARTICLES")) articles = std::max(1, std::atoi(n));
    if (const char* n = std::getenv("QUELMAR_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(n));
    qtest::InnServer inn;
    if (!StartBenchInn(inn)) return 1;
    if (inn.Fill(kGroup, articles, {"--kind", "binary", "--files", "5", "--parts", "20",
                                    "--body-lines", std::getenv("QUELMAR_BENCH_LINES") ? std::getenv("QUELMAR_BENCH_LINES") : "40"}) != 0) {
        std::fprintf(stderr, "INN: %s\n", inn.Error().c_str());
        return 1;
    }
    // The "network" in front of INN for the last round (half the round trip each way).
    long rttUs = 1000;
    if (const char* n = std::getenv("QUELMAR_BENCH_RTT_US")) rttUs = std::max(0L, std::atol(n));
    int netArticles = std::min(articles, 2000);
    if (const char* n = std::getenv("QUELMAR_BENCH_NET_ARTICLES"))
        netArticles = std::min(articles, std::max(1, std::atoi(n)));
    DelayRelay network(inn.Port(), std::chrono::microseconds(rttUs / 2));
    if (!network.Port()) {
        std::fprintf(stderr, "the delay relay could not listen on loopback\n");
        return 1;
    }
    char tmpl[] = "/tmp/qbenchproxyXXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::ofstream(dir + "/inn.rc") << kGroup << ": \n";
    std::ofstream(dir + "/quelmar.ini")
        << "[Config]\nServerPort=0\n[Host-inn]\nHost=127.0.0.1:" << inn.Port() << "\nInRC=" << dir
        << "/inn.rc\n[Host-net]\nHost=127.0.0.1:" << network.Port() << "\nInRC=" << dir
        << "/inn.rc\n[SPosts]\nG1=alt.binaries.quelmar\nP1=Some\\.Post\\.Name\\.001[0-9]\n";

    // The proxy as a process, its status lines to a file.
    std::string out = dir + "/proxy.out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string cli = CliPath(), ini = "-I" + dir + "/quelmar.ini", filter = "-filter";
    char* argv[] = {cli.data(), filter.data(), ini.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, cli.c_str(), &fa, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", cli.c_str());
        return 1;
    }
    int port = 0;
    for (int i = 0; i < 200 && !port; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::smatch m;
        if (std::regex_search(text, m, std::regex("Filtering proxy listening on .* port ([0-9]+)")))
            port = std::stoi(m[1]);
    }
    int rc = 0;
    if (!port) {
        std::fprintf(stderr, "the proxy did not start; see %s\n", out.c_str());
        rc = 1;
    }
    BareRelay relay(inn.Port());
    double direct = 0, proxied = 0, bare = 0;
    long long bytes = 0;
    for (int r = 0; r < rounds && rc == 0; ++r) {
        long long b = 0;
        double d = Fetch(inn.Port(), false, articles, &b);
        bytes = b;
        b = 0;
        double rl = relay.Port() ? Fetch(relay.Port(), false, articles, &b) : -1;
        if (rl > 0 && (bare == 0 || rl < bare)) bare = rl;
        b = 0;
        double p = Fetch(port, true, articles, &b);
        if (d < 0 || p < 0) {
            std::fprintf(stderr, "a fetch failed (direct %.3f, proxy %.3f)\n", d, p);
            rc = 1;
            break;
        }
        if (b < bytes) {
            std::fprintf(stderr, "the proxy delivered fewer bytes (%lld) than INN (%lld)\n", b, bytes);
            rc = 1;
            break;
        }
        if (direct == 0 || d < direct) direct = d;
        if (proxied == 0 || p < proxied) proxied = p;
    }
    if (rc == 0) {
        std::printf("%d ARTICLE fetches (%lld bytes): direct %.3f s (%.0f/s), through the proxy "
                    "%.3f s (%.0f/s): %.2f x the direct throughput (goal >= 0.9 x)\n",
                    articles, bytes, direct, articles / direct, proxied, articles / proxied,
                    direct / proxied);
        // What the extra hop costs each request/reply, next to the whole direct round trip.
        std::printf("per fetch: direct %.1f us, through the proxy %.1f us (%.1f us more)\n",
                    direct * 1e6 / articles, proxied * 1e6 / articles,
                    (proxied - direct) * 1e6 / articles);
        if (bare > 0)
            std::printf("a bare byte relay in the same run: %.0f/s, %.2f x direct (%.1f us more "
                        "per fetch); the proxy is %.2f x the bare relay\n",
                        articles / bare, direct / bare, (bare - direct) * 1e6 / articles,
                        bare / proxied);
    }
    // Several connections at once, the way downloaders use a proxy: the same fetches split
    // among them, direct, through the bare relay and through the proxy, best of the rounds.
    for (int connections : {4, 8}) {
        if (rc != 0) break;
        double cDirect = 0, cProxied = 0, cBare = 0;
        long long cBytes = 0;
        for (int r = 0; r < rounds && rc == 0; ++r) {
            long long b = 0;
            double d = FetchConcurrently(inn.Port(), false, articles, connections, &b);
            cBytes = b;
            b = 0;
            double rl = relay.Port() ? FetchConcurrently(relay.Port(), false, articles, connections, &b) : -1;
            if (rl > 0 && (cBare == 0 || rl < cBare)) cBare = rl;
            b = 0;
            double p = FetchConcurrently(port, true, articles, connections, &b);
            if (d < 0 || p < 0) {
                std::fprintf(stderr, "a fetch over %d connections failed (direct %.3f, proxy %.3f)\n",
                             connections, d, p);
                rc = 1;
                break;
            }
            if (b < cBytes || cBytes < bytes) {
                std::fprintf(stderr,
                             "over %d connections the proxy delivered %lld bytes, INN %lld (one "
                             "connection: %lld)\n",
                             connections, b, cBytes, bytes);
                rc = 1;
                break;
            }
            if (cDirect == 0 || d < cDirect) cDirect = d;
            if (cProxied == 0 || p < cProxied) cProxied = p;
        }
        if (rc != 0) break;
        std::printf("%d connections at once, %d ARTICLE fetches: direct %.3f s (%.0f/s), through "
                    "the proxy %.3f s (%.0f/s): %.2f x the direct throughput (goal >= 0.9 x)\n",
                    connections, articles, cDirect, articles / cDirect, cProxied,
                    articles / cProxied, cDirect / cProxied);
        if (cBare > 0)
            std::printf("  a bare byte relay over %d connections: %.0f/s, %.2f x direct; the proxy "
                        "is %.2f x the bare relay\n",
                        connections, articles / cBare, cDirect / cBare, cBare / cProxied);
    }
    // Upstream across a network: the delay relay in front of INN on both paths, the proxy's
    // upstream being the "net" profile. Alternating direct and proxied, best of the rounds, and
    // direct on loopback in the same rounds to show what the delay relay itself costs.
    for (int connections : {1, 4, 8}) {
        if (rc != 0) break;
        double nDirect = 0, nProxied = 0, nLocal = 0;
        long long nBytes = 0;
        long long ignoredChunks = 0;
        network.TakeLateness(&ignoredChunks);
        for (int r = 0; r < rounds && rc == 0; ++r) {
            long long b = 0;
            double d = connections == 1
                           ? Fetch(network.Port(), false, netArticles, &b)
                           : FetchConcurrently(network.Port(), false, netArticles, connections, &b);
            nBytes = b;
            b = 0;
            double p = connections == 1
                           ? Fetch(port, true, netArticles, &b, "net")
                           : FetchConcurrently(port, true, netArticles, connections, &b, "net");
            long long lb = 0;
            double l = connections == 1
                           ? Fetch(inn.Port(), false, netArticles, &lb)
                           : FetchConcurrently(inn.Port(), false, netArticles, connections, &lb);
            if (d < 0 || p < 0 || l < 0) {
                std::fprintf(stderr,
                             "a fetch across the network over %d connection(s) failed (direct %.3f, "
                             "proxy %.3f, loopback %.3f)\n",
                             connections, d, p, l);
                rc = 1;
                break;
            }
            if (b < nBytes || nBytes != lb) {
                std::fprintf(stderr,
                             "across the network over %d connection(s) the proxy delivered %lld "
                             "bytes, direct %lld, direct on loopback %lld\n",
                             connections, b, nBytes, lb);
                rc = 1;
                break;
            }
            if (nDirect == 0 || d < nDirect) nDirect = d;
            if (nProxied == 0 || p < nProxied) nProxied = p;
            if (nLocal == 0 || l < nLocal) nLocal = l;
        }
        if (rc != 0) break;
        // Per fetch as one connection waits for it: the wall time times the connections.
        double perDirect = nDirect * 1e6 * connections / netArticles;
        double perProxied = nProxied * 1e6 * connections / netArticles;
        double perLocal = nLocal * 1e6 * connections / netArticles;
        std::printf("upstream across a network (%ld us round trip), %d connection(s), %d ARTICLE "
                    "fetches: direct %.3f s (%.0f/s), through the proxy %.3f s (%.0f/s): %.2f x the "
                    "direct throughput (goal >= 0.9 x)\n",
                    rttUs, connections, netArticles, nDirect, netArticles / nDirect, nProxied,
                    netArticles / nProxied, nDirect / nProxied);
        long long chunks = 0;
        double late = network.TakeLateness(&chunks);
        std::printf("  per fetch and connection: direct %.1f us, through the proxy %.1f us (%.1f us "
                    "more); direct on loopback %.1f us (%.0f/s), so crossing the delay relay costs "
                    "%.1f us beyond its %ld us; it wrote %lld chunks, on average %.1f us after "
                    "they were due\n",
                    perDirect, perProxied, perProxied - perDirect, perLocal, netArticles / nLocal,
                    perDirect - perLocal - static_cast<double>(rttUs), rttUs, chunks, late);
    }
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    std::filesystem::remove_all(dir);
    return rc;
}
