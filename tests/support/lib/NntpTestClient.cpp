/*
 * Drives an NNTP server over a non-blocking TCP socket, one exchange at a time. Connect opens the
 * socket and reads the greeting; Command sends a line, reads the status line and, for codes that
 * carry a list, the body up to the lone dot. Sending uses fd_, while reader_ holds bytes received
 * past the last line, so the two are set up and dropped together. Failures leave a text in error_,
 * and timeout_ bounds each single wait, not a whole exchange.
 */
#include "tests/support/NntpTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/support/lib/NetUtil.h"

namespace qtest {

namespace {

// Takes numeric addresses only, as inet_pton does no name lookup: "localhost" fails, "::1" takes
// the second branch. Port 0 lets the kernel choose, which the source address bind relies on.
bool MakeAddress(const std::string& host, std::uint16_t port, sockaddr_storage* ss,
                 socklen_t* len) {
    std::memset(ss, 0, sizeof *ss);
    auto* a4 = reinterpret_cast<sockaddr_in*>(ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(ss);
    if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        *len = sizeof *a4;
        return true;
    }
    if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        *len = sizeof *a6;
        return true;
    }
    return false;
}

// A wrong true would make ReadBody wait for a dot until the time-out; a wrong false would leave
// the body in reader_, to be taken for the next status line. 111 and 223 lie inside the ranges but
// are single-line replies.
bool IsMultiLine(const std::string& command, int code) {
    if (code == 211) {
        // GROUP answers 211 on one line, LISTGROUP with a list.
        return command.size() >= 9 && ::strncasecmp(command.c_str(), "LISTGROUP", 9) == 0;
    }
    return (code >= 100 && code < 200 && code != 111) || code == 215 ||
           (code >= 220 && code <= 225 && code != 223) || code == 230 || code == 231;
}

}  // namespace

NntpTestClient::NntpTestClient() = default;

NntpTestClient::~NntpTestClient() {
    Close();
}

// May be called repeatedly. The reader goes first because it works on this descriptor; fd_ = -1
// then makes SendRaw answer ENOTCONN.
void NntpTestClient::Close() {
    reader_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Returns 0 or an errno value. Any greeting line counts as success, even a 502, so the caller has
// to look at the code.
int NntpTestClient::Connect(const std::string& host, std::uint16_t port,
                            std::chrono::milliseconds timeout, const std::string& sourceAddress) {
    Close();
    timeout_ = timeout;
    greeting_ = NntpReply();
    error_.clear();
    sockaddr_storage ss;
    socklen_t len;
    if (!MakeAddress(host, port, &ss, &len)) {
        error_ = "not a numeric address: " + host;
        return EINVAL;
    }
    // The local owner closes the socket on the early returns; fd_ takes it over only once
    // connected.
    net::Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error_ = std::string("socket: ") + std::strerror(errno);
        return errno;
    }
    if (!sourceAddress.empty()) {
        sockaddr_storage src;
        socklen_t slen;
        if (!MakeAddress(sourceAddress, 0, &src, &slen) ||
            ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&src), slen) != 0) {
            error_ = "cannot bind source address " + sourceAddress;
            return EADDRNOTAVAIL;
        }
    }
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (errno != EINPROGRESS) {
            int e = errno;
            error_ = "connect " + host + ":" + std::to_string(port) + ": " + std::strerror(e);
            return e;
        }
        // Writability says only that the attempt has ended; SO_ERROR says how. A refused port
        // gives w = 1 with soerr = ECONNREFUSED.
        int w = net::WaitFd(fd.Get(), POLLOUT, nullptr, net::Clock::now() + timeout_);
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
        if (w <= 0 || soerr != 0) {
            int e = w <= 0 ? ETIMEDOUT : soerr;
            error_ = "connect " + host + ":" + std::to_string(port) + ": " + std::strerror(e);
            return e;
        }
    }
    fd_ = fd.Release();
    reader_ = std::make_unique<net::LineReader>(fd_);
    int rc = ReadLine(&greeting_.line);
    if (rc != 0) {
        error_ = "no greeting: " + error_;
        return rc;
    }
    greeting_.code = std::atoi(greeting_.line.substr(0, 3).c_str());
    return 0;
}

int NntpTestClient::SendRaw(const std::string& bytes) {
    if (fd_ < 0) {
        error_ = "not connected";
        return ENOTCONN;
    }
    int rc = net::SendAll(fd_, bytes.data(), bytes.size(), nullptr, net::Clock::now() + timeout_);
    if (rc != 0) error_ = std::string("send: ") + std::strerror(rc);
    return rc;
}

// The deadline starts anew with each line, so a long body may take longer than timeout_ in total.
int NntpTestClient::ReadLine(std::string* line) {
    if (!reader_) {
        error_ = "not connected";
        return ENOTCONN;
    }
    switch (reader_->ReadLine(line, nullptr, net::Clock::now() + timeout_)) {
        case net::LineReader::kLine:
            return 0;
        case net::LineReader::kEof:
            error_ = "connection closed by the server";
            return ECONNRESET;
        case net::LineReader::kTimeout:
            error_ = "time-out waiting for a line";
            return ETIMEDOUT;
        default:
            error_ = "socket error";
            return EIO;
    }
}

int NntpTestClient::ReadBody(std::vector<std::string>* lines) {
    std::string line;
    for (;;) {
        int rc = ReadLine(&line);
        if (rc != 0) return rc;
        if (line == ".") return 0;
        // Undoes dot-stuffing: "..a" becomes ".a". The end marker was tested first, on the raw
        // line.
        lines->push_back(line.size() >= 2 && line[0] == '.' && line[1] == '.' ? line.substr(1)
                                                                              : line);
    }
}

// With multiLine false the body stays unread, for the caller to fetch with ReadBody.
NntpReply NntpTestClient::Command(const std::string& command, bool multiLine) {
    NntpReply r;
    if (SendRaw(command + "\r\n") != 0 || ReadLine(&r.line) != 0) return r;
    if (r.line.size() < 3 || !isdigit(static_cast<unsigned char>(r.line[0]))) {
        error_ = "not a status line: " + r.line;
        return r;
    }
    r.code = std::atoi(r.line.substr(0, 3).c_str());
    if (multiLine && IsMultiLine(command, r.code)) r.complete = ReadBody(&r.lines) == 0;
    return r;
}

}  // namespace qtest
