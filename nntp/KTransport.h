// KTransport: the byte transport of one connection, under KSocket's line reader and writer.
// KSocket owns the descriptor, the waits (time-outs, the message pump) and the line rules; the
// transport only moves bytes without ever blocking and says what it needs to go on: input
// (wait until readable) or room (wait until writable). The plain transport is the socket
// itself; KTlsTransport (KTls.h) encrypts the same stream, so everything above sees plain lines
// whichever is used.
//
// Threads: a transport belongs to its connection and is used by one thread at a time; a parked
// connection's transport travels with it through the connection cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class KTransport {
  public:
    enum Io {
        kIoOk,         // bytes moved (*count > 0)
        kIoWantRead,   // nothing now: wait until the descriptor is readable, then call again
        kIoWantWrite,  // nothing now: wait until the descriptor is writable, then call again
        kIoClosed,     // the peer ended the stream
        kIoError,      // *error holds the socket error number (Windows numbering, KSocket.h)
    };

    virtual ~KTransport() = default;

    // At most length bytes into buffer, without blocking.
    virtual Io Recv(int fd, char* buffer, std::size_t length, std::size_t* count, int* error) = 0;
    // Like Recv, but the bytes stay to be received again.
    virtual Io Peek(int fd, char* buffer, std::size_t length, std::size_t* count, int* error) = 0;
    // At most length bytes from data, without blocking.
    virtual Io Send(int fd, const char* data, std::size_t length, std::size_t* count,
                    int* error) = 0;
    // Bytes a Recv would hand out now without waiting: 0 when none, -1 when the stream has
    // ended or broken (the next Recv says which).
    virtual std::int64_t Buffered(int fd) = 0;
    // A polite end before the descriptor is closed (TLS: close_notify); never blocks.
    virtual void Shutdown(int /*fd*/) {}
    // Whether the bytes on the wire are encrypted.
    virtual bool IsTls() const { return false; }
    // "" for plain; for TLS the protocol and cipher ("TLSv1.3 TLS_AES_256_GCM_SHA384").
    virtual std::string Describe() const { return ""; }
};

// The plain stream: recv/send on the descriptor itself.
class KPlainTransport final : public KTransport {
  public:
    Io Recv(int fd, char* buffer, std::size_t length, std::size_t* count, int* error) override;
    Io Peek(int fd, char* buffer, std::size_t length, std::size_t* count, int* error) override;
    Io Send(int fd, const char* data, std::size_t length, std::size_t* count, int* error) override;
    std::int64_t Buffered(int fd) override;
};
