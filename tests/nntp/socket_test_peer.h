// A tiny loopback peer for the socket tests: it listens on a loopback address, accepts
// connections one after another and plays the same script to each (send bytes, drip them,
// read an expected line, pause, close). Plain POSIX on purpose, so that it tests KSocket
// without sharing any of its code.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace socktest {

struct Step {
    enum Kind { Send, Drip, Expect, Pause, Close, Hold } kind;
    std::string bytes;  // Send/Drip: what; Expect: the line without CR LF
    int ms = 0;         // Drip: per byte; Pause: how long
};

inline Step Send(std::string b) {
    return {Step::Send, std::move(b), 0};
}
inline Step Drip(std::string b, int ms) {
    return {Step::Drip, std::move(b), ms};
}
inline Step Expect(std::string line) {
    return {Step::Expect, std::move(line), 0};
}
inline Step Pause(int ms) {
    return {Step::Pause, "", ms};
}
inline Step CloseNow() {
    return {Step::Close, "", 0};
}
// Keeps the connection open, silent, until the peer closes it or the peer object ends.
inline Step Hold() {
    return {Step::Hold, "", 0};
}

class Peer {
  public:
    // ipv6: listen on ::1, else on 127.0.0.1. The port is chosen by the kernel.
    explicit Peer(std::vector<Step> script, bool ipv6 = false) : script_(std::move(script)) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
        ok_ = ok_ && ::listen(fd_, 5) == 0;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~Peer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    bool Ok() const { return ok_; }
    int Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }
    // Lines the peer received, in order (CR LF removed).
    std::vector<std::string> Received() {
        std::lock_guard lock(lock_);
        return received_;
    }
    // Expect steps whose line did not match.
    std::vector<std::string> Mismatches() {
        std::lock_guard lock(lock_);
        return mismatches_;
    }

  private:
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++accepted_;
            Play(c);
            ::close(c);
        }
    }
    bool WaitReadable(int c) {
        while (!stop_) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
    void Play(int c) {
        std::string in;
        for (const Step& s : script_) {
            if (stop_) return;
            switch (s.kind) {
                case Step::Send:
                    for (std::size_t done = 0; done < s.bytes.size();) {
                        ssize_t n =
                            ::send(c, s.bytes.data() + done, s.bytes.size() - done, MSG_NOSIGNAL);
                        if (n <= 0) return;
                        done += static_cast<std::size_t>(n);
                    }
                    break;
                case Step::Drip:
                    for (char ch : s.bytes) {
                        if (stop_ || ::send(c, &ch, 1, MSG_NOSIGNAL) != 1) return;
                        std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
                    }
                    break;
                case Step::Expect: {
                    std::size_t eol;
                    while ((eol = in.find("\r\n")) == std::string::npos) {
                        if (!WaitReadable(c)) return;
                        char buf[4096];
                        ssize_t n = ::recv(c, buf, sizeof buf, 0);
                        if (n <= 0) return;
                        in.append(buf, static_cast<std::size_t>(n));
                    }
                    std::string line = in.substr(0, eol);
                    in.erase(0, eol + 2);
                    std::lock_guard lock(lock_);
                    received_.push_back(line);
                    if (line != s.bytes) mismatches_.push_back(line);
                    break;
                }
                case Step::Pause:
                    std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
                    break;
                case Step::Close:
                    return;
                case Step::Hold:
                    while (!stop_) {
                        pollfd p{c, POLLIN, 0};
                        if (::poll(&p, 1, 20) > 0) {
                            char buf[4096];
                            if (::recv(c, buf, sizeof buf, 0) <= 0) return;
                        }
                    }
                    return;
            }
        }
        // Script done: wait for the client to close, so the connection stays usable.
        while (!stop_) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char buf[4096];
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) return;
                std::lock_guard lock(lock_);
                in.append(buf, static_cast<std::size_t>(n));
                std::size_t eol;
                while ((eol = in.find("\r\n")) != std::string::npos) {
                    received_.push_back(in.substr(0, eol));
                    in.erase(0, eol + 2);
                }
            }
        }
    }

    std::vector<Step> script_;
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex lock_;
    std::vector<std::string> received_;
    std::vector<std::string> mismatches_;
    std::thread thread_;
};

}  // namespace socktest
