/*
 * Gives the test servers socket helpers whose waits end at a deadline or when a StopSignal is
 * raised. WaitFd is the core: SendAll and LineReader use non-blocking calls and go back to it
 * whenever the socket is not ready. Fd owns a descriptor and closes it, and a StopSignal is a pipe
 * whose read end is polled beside the socket. ListenLoopback lets the kernel choose a port, while
 * PickFreePort finds one for a program that has to be told its port.
 */
#include "tests/support/lib/NetUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace qtest::net {

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
}

// Hands ownership to the caller, who then has to close the descriptor.
int Fd::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closes the old descriptor before storing the new one, so the argument must not be the one
// already held.
void Fd::Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

StopSignal::StopSignal() {
    int fds[2];
    // Non-blocking, so Signal cannot hang on a full pipe. If pipe2 fails, both ends stay empty and
    // Signal writes nothing.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_.Reset(fds[0]);
        write_.Reset(fds[1]);
    }
}

void StopSignal::Signal() {
    char c = 1;
    // Nothing here reads the byte back, so the pipe stays readable and one call wakes all present
    // and later waiters.
    if (write_) (void)!::write(write_.Get(), &c, 1);
}

bool StopSignal::Signalled() const {
    pollfd p{read_.Get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Returns a listening socket and writes its port to *port, or returns an empty Fd with the reason
// in *error; *port is untouched on failure.
Fd ListenLoopback(bool ipv6, std::uint16_t* port, std::string* error) {
    // Non-blocking, so that an accept after a wake-up never blocks.
    Fd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        *error = std::string("socket: ") + std::strerror(errno);
        return Fd();
    }
    int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd.Get(), 16) != 0) {
        *error = std::string(ipv6 ? "bind [::1]: " : "bind 127.0.0.1: ") + std::strerror(errno);
        return Fd();
    }
    // The address was bound with port 0, so the kernel picked the port and it has to be asked for.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

// Returns 1 when fd has an event, 0 at the deadline, and -1 on stop or a poll failure. A deadline
// already past still polls once, so a descriptor that is ready is reported.
int WaitFd(int fd, short events, const StopSignal* stop, Clock::time_point deadline) {
    for (;;) {
        // Rounding up turns 0.4 ms into 1 ms; rounding down would give 0 and spin until the
        // deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd p[2] = {{fd, events, 0}, {stop ? stop->ReadFd() : -1, POLLIN, 0}};
        int n =
            ::poll(p, stop ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // Checked before fd, so a stop wins even when data is ready.
        if (stop && (p[1].revents & POLLIN)) return -1;
        if (n == 0) {
            // The timeout is capped at 1 << 30 ms, about 12 days, so poll can expire before a far
            // deadline.
            if (Clock::now() >= deadline) return 0;
            continue;
        }
        // Errors and hang-ups count as ready too; the caller's next send or recv reports them.
        if (p[0].revents) return 1;
    }
}

int SendAll(int fd, const char* data, std::size_t size, const StopSignal* stop,
            Clock::time_point deadline) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would kill the
        // process.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int w = WaitFd(fd, POLLOUT, stop, deadline);
            if (w == 0) return ETIMEDOUT;
            // Part of the data may already have been sent when an error is returned.
            if (w < 0) return ECANCELED;
            continue;
        }
        return n < 0 ? errno : EPIPE;
    }
    return 0;
}

// Reads up to a newline and returns the text without its CRLF or LF. Text past maxLine_ is
// discarded up to the newline: with a limit of 4, "abcdef" comes back as "abcd".
LineReader::Result LineReader::ReadLine(std::string* line, const StopSignal* stop,
                                        Clock::time_point deadline) {
    line->clear();
    cut_ = false;
    bool dropping = false;
    for (;;) {
        std::size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            if (!dropping) line->append(buffer_, 0, std::min(lf, maxLine_ - line->size()));
            // Bytes after the newline stay buffered, so commands that arrive together are returned
            // by successive calls.
            buffer_.erase(0, lf + 1);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return kLine;
        }
        if (!dropping) {
            line->append(buffer_, 0, std::min(buffer_.size(), maxLine_ - line->size()));
            if (line->size() >= maxLine_) dropping = cut_ = true;
        }
        // The partial line now lives in *line alone, so a call made after kTimeout does not resume
        // it.
        buffer_.clear();
        int w = WaitFd(fd_, POLLIN, stop, deadline);
        if (w == 0) return kTimeout;
        if (w < 0) return kStopped;
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) return kEof;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return errno == ECONNRESET ? kEof : kError;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

LineReader::Result LineReader::ReadToEof(std::string* bytes, const StopSignal* stop,
                                         Clock::time_point deadline) {
    // Takes over bytes that ReadLine received beyond its last line; the old content of *bytes is
    // discarded.
    bytes->swap(buffer_);
    buffer_.clear();
    for (;;) {
        int w = WaitFd(fd_, POLLIN, stop, deadline);
        if (w == 0) return kTimeout;
        if (w < 0) return kStopped;
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) return kEof;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return errno == ECONNRESET ? kEof : kError;
        }
        // Reading goes on past the limit so that the end of input is still seen. A chunk is added
        // whole, so this append can end up to 16383 bytes over maxLine_.
        if (bytes->size() < maxLine_) bytes->append(chunk, static_cast<std::size_t>(n));
    }
}

// Returns false when the stop signal cuts the sleep short; without a signal it is a plain sleep.
bool SleepUntil(const StopSignal* stop, Clock::time_point deadline) {
    if (!stop) {
        std::this_thread::sleep_until(deadline);
        return true;
    }
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return true;
        pollfd p{stop->ReadFd(), POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return false;
        if (n < 0 && errno != EINTR) return true;
    }
}

std::uint16_t PickFreePort() {
    static std::mutex mutex;
    // Keeps later calls in this process from returning the same port before its user has bound it.
    static std::set<std::uint16_t> given;
    // The process id and clock make test processes running side by side try different ports.
    static std::mt19937 rng(static_cast<unsigned>(::getpid()) * 2654435761u ^
                            static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    std::lock_guard<std::mutex> lock(mutex);
    std::uniform_int_distribution<int> dist(20000, 31999);
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto port = static_cast<std::uint16_t>(dist(rng));
        if (given.count(port)) continue;
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
        given.insert(port);
        return port;
    }
    return 0;
}

}  // namespace qtest::net
