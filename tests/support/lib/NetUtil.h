// Small POSIX socket helpers shared by the test servers and the test client. Internal to the
// support library: tests use the classes in tests/support/*.h instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qtest::net {

using Clock = std::chrono::steady_clock;

// A descriptor that closes itself.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.Release()) {}
    Fd& operator=(Fd&& o) noexcept;
    ~Fd() { Reset(); }
    int Get() const { return fd_; }
    int Release();
    void Reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A pipe whose read end becomes readable once Signal() was called; waits watch it so that a
// stop request interrupts them at once.
class StopSignal {
  public:
    StopSignal();
    void Signal();
    bool Signalled() const;
    int ReadFd() const { return read_.Get(); }

  private:
    Fd read_, write_;
};

// Listens on 127.0.0.1 (or ::1) on an ephemeral port. Returns an invalid Fd on failure and
// leaves the reason in *error.
Fd ListenLoopback(bool ipv6, std::uint16_t* port, std::string* error);

// Waits until fd is readable (events POLLIN) or writable (POLLOUT). 1 ready, 0 deadline passed,
// -1 stop signalled or poll failed.
int WaitFd(int fd, short events, const StopSignal* stop, Clock::time_point deadline);

// Sends all bytes. 0 on success, else an errno value (ETIMEDOUT at the deadline, ECANCELED on
// stop, EPIPE/ECONNRESET when the peer went away). Never raises SIGPIPE.
int SendAll(int fd, const char* data, std::size_t size, const StopSignal* stop,
            Clock::time_point deadline);

// Reads lines (ending in LF, a CR before it removed) from a descriptor, buffering what comes
// after the line. Lines longer than maxLine are cut: the rest up to the LF is dropped.
class LineReader {
  public:
    enum Result { kLine = 0, kEof = 1, kTimeout = 2, kStopped = 3, kError = 4 };
    explicit LineReader(int fd, std::size_t maxLine = 1 << 20) : fd_(fd), maxLine_(maxLine) {}
    Result ReadLine(std::string* line, const StopSignal* stop, Clock::time_point deadline);
    // Reads whatever is available until EOF, the deadline or stop; returns kEof at the end.
    Result ReadToEof(std::string* bytes, const StopSignal* stop, Clock::time_point deadline);
    bool Cut() const { return cut_; }

  private:
    int fd_;
    std::size_t maxLine_;
    std::string buffer_;
    bool cut_ = false;
};

// Sleeps until the deadline or a stop; false when stopped.
bool SleepUntil(const StopSignal* stop, Clock::time_point deadline);

// A port number in 20000..31999 (below the usual ephemeral range, so outgoing connections do not
// take it) that can be bound on 127.0.0.1 right now and was not handed out before by this
// process. 0 when none was found.
std::uint16_t PickFreePort();

}  // namespace qtest::net
