/*
 * Moves bytes straight between the caller and the socket, using the same result values as the TLS
 * transport. Each transfer makes one non-blocking call, repeats it if a signal interrupts, and
 * otherwise reports bytes moved, a wait needed, the end of the stream or a mapped error. No state
 * is kept between calls.
 */
#include "nntp/KTransport.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "nntp/KSocket.h"

namespace {

// Call it before anything else can change errno.
KTransport::Io Failed(int* error) {
    *error = MapSocketErrno(errno);
    return KTransport::kIoError;
}

}  // namespace

// length must be above 0, since a recv result of 0 is taken as the peer's close.
KTransport::Io KPlainTransport::Recv(int fd, char* buffer, std::size_t length, std::size_t* count,
                                     int* error) {
    *count = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buffer, length, MSG_DONTWAIT);
        if (n > 0) {
            *count = static_cast<std::size_t>(n);
            return kIoOk;
        }
        if (n == 0) return kIoClosed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kIoWantRead;
        return Failed(error);
    }
}

KTransport::Io KPlainTransport::Peek(int fd, char* buffer, std::size_t length, std::size_t* count,
                                     int* error) {
    *count = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buffer, length, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            *count = static_cast<std::size_t>(n);
            return kIoOk;
        }
        if (n == 0) return kIoClosed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kIoWantRead;
        return Failed(error);
    }
}

KTransport::Io KPlainTransport::Send(int fd, const char* data, std::size_t length,
                                     std::size_t* count, int* error) {
    *count = 0;
    for (;;) {
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *count = static_cast<std::size_t>(n);
            return kIoOk;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kIoWantWrite;
        // A send that moves nothing sets no errno, so Failed is given one to map.
        if (n == 0) errno = EPIPE;
        return Failed(error);
    }
}

std::int64_t KPlainTransport::Buffered(int fd) {
    int kernel = 0;
    // A failed query counts as nothing waiting; the next Recv meets the error itself.
    if (::ioctl(fd, FIONREAD, &kernel) != 0) return 0;
    return kernel;
}
