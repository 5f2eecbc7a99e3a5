#include "nntp/KSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/KQuelmAppIF.h"
#include "foundation/KTrace.h"
#include "nntp/KSocketManager.h"
#include "platform/KPump.h"
#include "platform/KUiHooks.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits poll in slices this long and pump messages in between, so timers and the front end
// keep running during a network wait without adding noticeable latency to a reply.
constexpr int kWaitSliceMs = 5;
constexpr int kAcceptSliceMs = 25;
constexpr std::int64_t kConnectTimeoutMs = 75000;  // when the socket has no time-out of its own
constexpr std::int64_t kDiscardLimit = std::int64_t{1} << 30;

std::mutex g_liveLock;
std::int64_t g_live = 0;
bool g_initialised = false;

unsigned long Addr(const void* p) {
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p));
}

std::int64_t MsLeft(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return std::max<std::int64_t>(0, left);
}

// "[::1]" names the IPv6 address ::1, as in URLs and most tools.
std::string StripBrackets(const char* host) {
    std::string h = host ? host : "";
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
}

std::string AddressText(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
            inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    }
    return text;
}

// A name lookup: addresses are tried at once, names on a helper thread so that the calling
// thread keeps pumping its messages while a slow resolver answers. A lookup that outlives the
// wait is left to end on its own; the shared state keeps what it writes alive.
struct Resolution {
    std::mutex lock;
    bool done = false;
    int rc = 0;
    int err = 0;
    addrinfo* list = nullptr;
    ~Resolution() {
        if (list) ::freeaddrinfo(list);
    }
};

int Resolve(const std::string& host, const std::string& service, addrinfo hints,
            std::int64_t timeoutMs, std::shared_ptr<Resolution>* out) {
    auto r = std::make_shared<Resolution>();
    *out = r;
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    r->rc = ::getaddrinfo(host.c_str(), service.c_str(), &numeric, &r->list);
    if (r->rc == 0) return 0;
    if (r->rc != EAI_NONAME) return MapResolverError(r->rc, errno);
    r->list = nullptr;
    try {
        std::thread([r, host, service, hints] {
            addrinfo* list = nullptr;
            int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
            int err = errno;
            std::lock_guard lock(r->lock);
            r->rc = rc;
            r->err = err;
            r->list = list;
            r->done = true;
        }).detach();
    } catch (const std::system_error&) {  // no thread to be had: look it up here
        r->rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &r->list);
        return r->rc == 0 ? 0 : MapResolverError(r->rc, errno);
    }
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard lock(r->lock);
            if (r->done) return r->rc == 0 ? 0 : MapResolverError(r->rc, r->err);
        }
        if (Clock::now() >= end) return kWsaHostNotFound;
        platform::PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
    }
}

std::int32_t PortOf(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

}  // namespace

std::string SocketErrorText(int code, std::int64_t waitMs) {
    switch (code) {
        case 0:
            return "no error";
        case 1:
            return "the connection was closed";
        case 4:
            return "no reply within " + std::to_string((waitMs + 999) / 1000) + " s";
        case kWsaEConnRefused:
            return "connection refused";
        case kWsaHostNotFound:
            return "host not found";
        case kWsaETimedOut:
            return "no answer to the connection attempt (timed out)";
        case kWsaEConnReset:
            return "connection reset by the server";
        case kWsaEConnAborted:
            return "connection aborted";
        case kWsaENetUnreach:
            return "network unreachable";
        case kWsaEHostUnreach:
        case kWsaEHostDown:
            return "host unreachable";
        case kWsaENetDown:
            return "network is down";
        case kWsaEAddrNotAvail:
            return "address not available";
        case kWsaEAddrInUse:
            return "address already in use";
        case kWsaENotConn:
        case kWsaEShutdown:
            return "not connected";
        case kWsaEAcces:
            return "permission denied";
        case kWsaEMFile:
            return "too many open files";
        default:
            if (IsTlsStatus(code)) return std::string("TLS: ") + TlsStatusText(code);
            return "socket error " + std::to_string(code);
    }
}

int MapSocketErrno(int err) {
    switch (err) {
        case 0:
            return 0;
        case EINTR:
            return kWsaEIntr;
        case EBADF:
            return kWsaEBadF;
        case EACCES:
        case EPERM:
            return kWsaEAcces;
        case EFAULT:
            return 10014;
        case EINVAL:
            return kWsaEInval;
        case EMFILE:
        case ENFILE:
            return kWsaEMFile;
        case EAGAIN:
            return kWsaEWouldBlock;
        case EINPROGRESS:
            return kWsaEInProgress;
        case EALREADY:
            return 10037;
        case ENOTSOCK:
            return kWsaENotSock;
        case EDESTADDRREQ:
            return 10039;
        case EMSGSIZE:
            return 10040;
        case EPROTOTYPE:
            return 10041;
        case ENOPROTOOPT:
            return 10042;
        case EPROTONOSUPPORT:
            return 10043;
        case ESOCKTNOSUPPORT:
            return 10044;
        case EOPNOTSUPP:
            return 10045;
        case EPFNOSUPPORT:
            return 10046;
        case EAFNOSUPPORT:
            return kWsaEAfNoSupport;
        case EADDRINUSE:
            return kWsaEAddrInUse;
        case EADDRNOTAVAIL:
            return kWsaEAddrNotAvail;
        case ENETDOWN:
            return kWsaENetDown;
        case ENETUNREACH:
            return kWsaENetUnreach;
        case ENETRESET:
            return kWsaENetReset;
        case ECONNABORTED:
            return kWsaEConnAborted;
        case EPIPE:
            return kWsaEConnAborted;  // written after the peer went away
        case ECONNRESET:
            return kWsaEConnReset;
        case ENOBUFS:
        case ENOMEM:
            return kWsaENoBufs;
        case EISCONN:
            return kWsaEIsConn;
        case ENOTCONN:
            return kWsaENotConn;
        case ESHUTDOWN:
            return kWsaEShutdown;
        case ETOOMANYREFS:
            return 10059;
        case ETIMEDOUT:
            return kWsaETimedOut;
        case ECONNREFUSED:
            return kWsaEConnRefused;
        case ELOOP:
            return 10062;
        case ENAMETOOLONG:
            return 10063;
        case EHOSTDOWN:
            return kWsaEHostDown;
        case EHOSTUNREACH:
            return kWsaEHostUnreach;
        default:
            return 10000 + err;
    }
}

int MapResolverError(int eaiCode, int err) {
    if (eaiCode == 0) return 0;
    if (eaiCode == EAI_SYSTEM) return err ? MapSocketErrno(err) : kWsaHostNotFound;
    if (eaiCode == EAI_MEMORY) return kWsaENoBufs;
    if (eaiCode == EAI_FAMILY) return kWsaEAfNoSupport;
    return kWsaHostNotFound;
}

KSocketFd& KSocketFd::operator=(KSocketFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
}

void KSocketFd::Reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

KSocket::KSocket(const char* name, const char* host, std::int32_t port, bool autoConnect,
                 std::int32_t defaultTimeout)
    : KObject(name, "KSocket"),
      port_(port),
      autoConnect_(autoConnect),
      defaultTimeout_(defaultTimeout),
      reader_(this) {
    if (host && *host) host_.SetText(host);
    std::lock_guard lock(g_liveLock);
    if (!g_initialised) {
        // Nothing to start on POSIX; SIGPIPE is never raised because every send says
        // MSG_NOSIGNAL. The flag keeps the start-once, end-after-the-last rule visible.
        g_initialised = true;
    }
    ++g_live;
}

KSocket::~KSocket() {
    KSocket::Close(0);
    std::lock_guard lock(g_liveLock);
    if (--g_live == 0) g_initialised = false;
}

std::int64_t KSocket::LiveSockets() {
    std::lock_guard lock(g_liveLock);
    return g_live;
}

int KSocket::Fail(int code, const char* method) {
    return SetStatus(code, method, "KSocket");
}

void KSocket::LogError(const char* method, const char* message) {
    KTRACE(kTraceError, "%#lx %s %s %s,%s Error %s\n", Addr(this), HasName() ? GetName() : "",
           "KSocket", "KSocket", method, message);
}

const char* KSocket::GetHost() {
    if (host_.IsEmpty()) return HasName() ? GetName() : "";
    return host_.Text();
}

void KSocket::SetReuseTimeout(std::int64_t seconds) {
    reuseTimeout_ = seconds;
    if (seconds != 0) reusable_ = true;
}

int KSocket::FindCached(bool take, int* handle, std::unique_ptr<KTransport>* transport) {
    if (!HasName()) return 0;
    int h = -1;
    if (!GetSocketManager()->Take(GetName(), port_, &h, take, transport, tls_.CacheKey()) || h < 0)
        return 0;
    if (handle) *handle = h;
    return 1;
}

void KSocket::TuneConnection() {
    tcp_ = false;
    ackOwed_ = false;
    if (!conn_.Valid()) return;
    int one = 1;
    // A failure only means the descriptor is no TCP socket (a test's socket pair handed to
    // Attach): then there is nothing to tune after each receive either.
    tcp_ = ::setsockopt(conn_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
#ifdef TCP_QUICKACK
    ::setsockopt(conn_.Get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
}

void KSocket::PushAck() {
    ackOwed_ = false;
#ifdef TCP_QUICKACK
    if (!tcp_ || !conn_.Valid()) return;
    int one = 1;
    ::setsockopt(conn_.Get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    ++quickAcks_;
#endif
}

int KSocket::WaitFor(int fd, short events, std::int64_t timeoutMs, bool connecting) {
    if (fd < 0) return kSocketFailed;
    // What came since our last send is still unacknowledged, and the peer may hold the rest
    // until it is (Nagle): acknowledge before waiting for it.
    if (ackOwed_ && (events & POLLIN) && fd == conn_.Get()) PushAck();
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    const int slice =
        (events & POLLIN) && IsListening() && fd == listen_.Get() ? kAcceptSliceMs : kWaitSliceMs;
    if (spinUs_ > 0 && events == POLLIN && fd == conn_.Get()) {
        // A relay whose peer answers within microseconds looks again for a moment before it
        // sleeps: a sleeping thread costs the peer a wake-up per reply.
        // What the spin finds ready is answered from its own look; an error is left to the
        // wait below, which tells it.
        auto spinEnd = Clock::now() + std::chrono::microseconds(spinUs_);
        do {
            pollfd p{fd, events, 0};
            if (::poll(&p, 1, 0) > 0) {
                if (!(p.revents & (POLLNVAL | POLLERR))) return kSocketOk;
                break;
            }
        } while (Clock::now() < spinEnd);
    }
    for (;;) {
        int wait = slice;
        if (timeoutMs >= 0) wait = static_cast<int>(std::min<std::int64_t>(slice, MsLeft(end)));
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, wait);
        if (n > 0) {
            if (p.revents & POLLNVAL) return SetLastError(kWsaENotSock);
            if ((p.revents & POLLERR) && !(p.revents & events)) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                return SetLastError(err ? MapSocketErrno(err) : kWsaEConnReset);
            }
            return kSocketOk;  // readable, writable, or hung up (the read then says closed)
        }
        if (n < 0 && errno != EINTR) return SetLastError(MapSocketErrno(errno));
        if (timeoutMs >= 0 && MsLeft(end) == 0) return kSocketTimedOut;
        if (fd == listen_.Get() && stopListening_.load()) return kSocketFailed;
        platform::PumpMessages();
        // A message handler may have closed this object's connection meanwhile (its number may
        // even belong to a new descriptor by now): the wait is over, with nothing to read.
        if (!connecting && fd != conn_.Get() && fd != listen_.Get()) return kSocketFailed;
    }
}

int KSocket::Read(char* buffer, std::size_t length, std::size_t* received, std::int64_t timeoutMs) {
    *received = 0;
    if (!conn_.Valid()) return kSocketFailed;
    // More is wanted while what came last is unanswered: a peer with Nagle on may be holding
    // it back for our acknowledgement. Sent now, before the receive, the rest is usually there
    // when the receive looks, without a wait.
    if (ackOwed_) PushAck();
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        std::size_t n = 0;
        int error = 0;
        KTransport::Io io = transport_->Recv(conn_.Get(), buffer, length, &n, &error);
        if (io == KTransport::kIoOk) {
            // The kernel falls back to delayed acknowledgement after a while; a server that
            // keeps Nagle on would then hold each reply's last segment until our late ACK.
            if (quickAckEachReceive_)
                PushAck();
            else
                ackOwed_ = tcp_;
            *received = n;
            return kSocketOk;
        }
        if (io == KTransport::kIoClosed) return kSocketFailed;
        if (io == KTransport::kIoError) return SetLastError(error);
        if (timeoutMs == 0) return kSocketTimedOut;
        // TLS may need to write (a renegotiation) before it can read on.
        short events = io == KTransport::kIoWantWrite ? POLLOUT : POLLIN;
        int rc = WaitFor(conn_.Get(), events, timeoutMs < 0 ? -1 : MsLeft(end));
        if (rc != kSocketOk) return rc;
    }
}

int KSocket::MakeSocket(std::int32_t) {
    if (conn_.Valid()) return ReportSocketError();
    SetStatus(0, "MakeSocket", "KSocket");
    int h = -1;
    std::unique_ptr<KTransport> transport;
    if (FindCached(true, &h, &transport)) {
        conn_.Reset(h);
        // A parked TLS connection comes back with its TLS state; a plain one as plain.
        transport_ = transport ? std::move(transport) : std::make_unique<KPlainTransport>();
        readFailed_ = false;
        adopted_ = true;
        TuneConnection();
        return GetStatus();
    }
    // The descriptor itself is made by the connect step, once the address family is known.
    adopted_ = false;
    return 0;
}

int KSocket::ConnectTo(const char* hostName, std::int32_t port) {
    std::string host = StripBrackets(hostName);
    if (host.empty()) return SetLastError(kWsaHostNotFound);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    std::string service = std::to_string(port);
    std::int64_t timeout = defaultTimeout_ > 0 ? defaultTimeout_ : kConnectTimeoutMs;
    auto end = Clock::now() + std::chrono::milliseconds(timeout);
    std::shared_ptr<Resolution> resolved;
    if (int code = Resolve(host, service, hints, timeout, &resolved); code != 0)
        return SetLastError(code);
    addrinfo* list = resolved->list;
    int last = kWsaEConnRefused;
    for (addrinfo* a = list; a; a = a->ai_next) {
        KSocketFd fd(
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!fd.Valid()) {
            last = MapSocketErrno(errno);
            continue;
        }
        int rc = ::connect(fd.Get(), a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno != EINPROGRESS) {
            last = MapSocketErrno(errno);
            continue;
        }
        if (rc != 0) {
            std::int64_t left = MsLeft(end);
            int w = left > 0 ? WaitFor(fd.Get(), POLLOUT, left, true) : kSocketTimedOut;
            if (w == kSocketTimedOut) {
                last = kWsaETimedOut;
                break;  // the time is used up for every further address too
            }
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (w != kSocketOk || err != 0) {
                last = err ? MapSocketErrno(err) : w;
                continue;
            }
        }
        conn_ = std::move(fd);
        transport_ = std::make_unique<KPlainTransport>();
        readFailed_ = false;
        TuneConnection();
        SetLastError(0);
        return 0;
    }
    return SetLastError(last);
}

int KSocket::Connect(const char* host, std::int32_t port) {
    // A connection still held is closed (or parked, and then taken straight back below).
    if (conn_.Valid()) Close(0);
    if (port != 0) port_ = port;
    if (host && *host) host_.SetText(host);
    tlsError_.clear();
    if (tls_.mode == KTlsMode::kInvalid) {
        tlsError_ = "the TLS setting '" + tls_.setting + "' is not implicit, starttls or off";
        ShowTls("TLS to " + std::string(GetHost()) + " failed: " + tlsError_, true);
        return Fail(kTlsBadSetting, "Connect");
    }
    int rc = MakeSocket(0);
    if (rc != 0) return ReportSocketError();
    if (!adopted_ && ConnectTo(GetHost(), port_) != 0) return ReportSocketError();
    rc = AddStreams();
    if (rc != 0) return rc;
    if (!adopted_ && tls_.mode == KTlsMode::kImplicit) {
        rc = StartTls();
        if (rc != 0) return rc;
    }
    return SetStatus(0, "Connect", "KSocket");
}

int KSocket::Listen(std::int32_t port) {
    if (port != 0) port_ = port;
    if (!listen_.Valid()) {
        std::string address = StripBrackets(listenAddress_.c_str());
        addrinfo hints{};
        hints.ai_family = address.empty() ? AF_INET6 : AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* list = nullptr;
        std::string service = std::to_string(port_);
        int g = ::getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints,
                              &list);
        if (g != 0 && address.empty()) {  // no IPv6 here: every IPv4 address then
            hints.ai_family = AF_INET;
            g = ::getaddrinfo(nullptr, service.c_str(), &hints, &list);
        }
        if (g != 0) {
            SetLastError(MapResolverError(g, errno));
            return ReportSocketError();
        }
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);
        int last = kWsaEAddrNotAvail;
        for (addrinfo* a = list; a && !listen_.Valid(); a = a->ai_next) {
            KSocketFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
            if (!fd.Valid()) {
                last = MapSocketErrno(errno);
                continue;
            }
            int one = 1, zero = 0;
            ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (a->ai_family == AF_INET6 && address.empty())
                ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            if (::bind(fd.Get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.Get(), 5) != 0) {
                last = MapSocketErrno(errno);
                continue;
            }
            listen_ = std::move(fd);
        }
        if (!listen_.Valid()) {
            SetLastError(last);
            return ReportSocketError();
        }
        if (port_ == 0) port_ = LocalPort();
    }
    // A connection accepted before and not handed out is closed: this object now waits for the
    // next one.
    DropConnection();
    for (;;) {
        if (stopListening_.load()) return Fail(kSocketFailed, "Listen");
        int w = WaitFor(listen_.Get(), POLLIN, -1);
        if (w != kSocketOk) {
            if (w == kSocketFailed) return Fail(kSocketFailed, "Listen");
            return ReportSocketError();
        }
        int fd = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            conn_.Reset(fd);
            readFailed_ = false;
            TuneConnection();
            AddStreams();
            return SetStatus(0, "Listen", "KSocket");
        }
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        SetLastError(MapSocketErrno(errno));
        return ReportSocketError();
    }
}

void KSocket::StopListening() {
    stopListening_.store(true);
}

int KSocket::Accept(std::int32_t port) {
    Close(0);
    int rc = Listen(port);
    if (rc != 0) return rc;
    return AddStreams();
}

int KSocket::Attach(int handle) {
    if (handle < 0) return Fail(kSocketFailed, "Attach");
    if (conn_.Get() != handle) DropConnection();
    conn_.Reset(handle);
    transport_ = std::make_unique<KPlainTransport>();
    readFailed_ = false;
    adopted_ = false;
    TuneConnection();
    int rc = AddStreams();
    if (rc != 0) return rc;
    return SetStatus(0, "Attach", "KSocket");
}

int KSocket::AddStreams() {
    streams_ = conn_.Valid();
    return 0;
}

void KSocket::DropConnection() {
    if (conn_.Valid()) transport_->Shutdown(conn_.Get());
    transport_ = std::make_unique<KPlainTransport>();
    conn_.Reset();
    readFailed_ = false;
    reader_.ClearPending();
    streams_ = false;
    adopted_ = false;
}

int KSocket::Detach() {
    // The descriptor goes as a plain stream: a TLS state cannot follow it.
    transport_ = std::make_unique<KPlainTransport>();
    int fd = conn_.Release();
    readFailed_ = false;
    reader_.ClearPending();
    streams_ = false;
    adopted_ = false;
    return fd;
}

int KSocket::Close(int) {
    if (reusable_ && conn_.Valid()) {
        std::int64_t kernel = TransportPending();
        if (kernel > 0 && reader_.Pending().empty()) {
            // The LF after the last line's CR may still sit in the kernel: that is no input.
            char c = 0;
            std::size_t got = 0;
            int error = 0;
            if (transport_->Peek(conn_.Get(), &c, 1, &got, &error) == KTransport::kIoOk &&
                got == 1 && c == '\n')
                --kernel;
        }
        if (readFailed_ || reader_.Reading() || kernel != 0 || reader_.PendingInput() > 0) {
            KTRACE(kTraceDebug, "%#lx %s %s %s,%s Debug Not parked: a reply is unfinished\n",
                   Addr(this), HasName() ? GetName() : "", "KSocket", "KSocket", "Close");
        } else {
            Gobble(kGobbleDiscard);
            std::unique_ptr<KTransport> tls;
            if (transport_->IsTls()) tls = std::move(transport_);
            transport_ = std::make_unique<KPlainTransport>();
            bool wasTls = tls != nullptr;
            int h = conn_.Release();
            if (GetSocketManager()->Release(this, h, HasName() ? GetName() : "", port_,
                                            std::move(tls), wasTls ? tls_.CacheKey() : "") != 0)
                ::close(h);  // refused: the connection is ours to end
        }
    }
    listen_.Reset();
    DropConnection();
    return GetStatus();
}

int KSocket::SendMsg(const char* text, std::int64_t length) {
    if (!conn_.Valid() && autoConnect_) Connect();
    if (!conn_.Valid()) return Fail(kSocketFailed, "SendMsg");
    if (!text) text = "";
    if (length == 0) length = static_cast<std::int64_t>(std::strlen(text));
    ++messagesSent_;
    // One write for the command and its line end: one segment on the wire instead of two.
    std::string line;
    line.reserve(static_cast<std::size_t>(length) + 2);
    line.append(text, static_cast<std::size_t>(length));
    line.append("\r\n");
    return Send(line.data(), static_cast<std::int64_t>(line.size()));
}

int KSocket::Send(const char* data, std::int64_t length) {
    if (!conn_.Valid() && autoConnect_) Connect();
    if (!conn_.Valid()) return Fail(kSocketFailed, "Send");
    if (!data) data = "";
    if (length == 0) length = static_cast<std::int64_t>(std::strlen(data));
    int rc = WriteStream(data, length);
    SetStatus(rc, "Send", "KSocket");
    bytesSent_ += static_cast<std::uint64_t>(length);
    return rc;
}

int KSocket::WriteStream(const char* data, std::int64_t length) {
    if (!conn_.Valid() || !streams_) return Fail(kSocketFailed, "WriteStream");
    if (!data) return 0;
    if (length == 0) length = static_cast<std::int64_t>(std::strlen(data));
    std::int64_t timeout = defaultTimeout_ > 0 ? defaultTimeout_ : -1;
    std::int64_t done = 0;
    while (done < length) {
        std::size_t n = 0;
        int error = 0;
        KTransport::Io io = transport_->Send(
            conn_.Get(), data + done, static_cast<std::size_t>(length - done), &n, &error);
        if (io == KTransport::kIoOk) {
            done += static_cast<std::int64_t>(n);
            ackOwed_ = false;  // the data carries the acknowledgement
            continue;
        }
        if (io == KTransport::kIoWantWrite || io == KTransport::kIoWantRead) {
            // The peer is not reading: wait for room, as long as a wait for input may last.
            // (TLS may first need to read, during a renegotiation.)
            short events = io == KTransport::kIoWantRead ? POLLIN : POLLOUT;
            int w = WaitFor(conn_.Get(), events, timeout);
            if (w != kSocketOk) {
                LogError("WriteStream", "Write timed out");
                return Fail(w, "WriteStream");
            }
            continue;
        }
        SetLastError(io == KTransport::kIoError ? error : kWsaEConnAborted);
        LogError("WriteStream", ("Socket Error " + std::to_string(lastError_)).c_str());
        return Fail(lastError_, "WriteStream");
    }
    return 0;
}

int KSocket::Gobble(int mode, std::int32_t timeout) {
    if (!conn_.Valid() || !streams_) {
        LogError("Gobble", "Not Connected");
        return kSocketFailed;
    }
    // A plain wait need not ask the kernel what it holds: the wait itself ends at once when
    // input (or the end of the stream) is there. TLS may hold decrypted input the kernel no
    // longer shows, so it is asked.
    std::int64_t kernel = mode == kGobbleWait && !transport_->IsTls() ? 0 : TransportPending();
    // An ended stream counts as input: the next read tells the caller that it ended.
    std::int64_t pending = (kernel < 0 ? 1 : kernel) + reader_.PendingInput();
    if (pending == 0) {
        switch (mode) {
            case kGobblePoll:
                return kSocketNothingPending;
            case kGobbleWait: {
                std::int64_t t = timeout > 0 ? timeout : defaultTimeout_;
                if (t <= 0) return 0;
                auto end = Clock::now() + std::chrono::milliseconds(t);
                for (;;) {
                    int rc = WaitFor(conn_.Get(), POLLIN, MsLeft(end));
                    // A readable TLS socket may hold only TLS's own records (session tickets):
                    // that is no input yet, so the wait goes on.
                    if (rc != kSocketOk || !transport_->IsTls() || !conn_.Valid() ||
                        TransportPending() != 0)
                        return rc;
                    if (MsLeft(end) == 0) return kSocketTimedOut;
                }
            }
            default:
                return 0;
        }
    }
    switch (mode) {
        case kGobbleDiscard:
            reader_.Discard(kDiscardLimit);
            return 0;
        case kGobbleExpectNone: {
            char text[64];
            std::snprintf(text, sizeof text, "Gobble=%ld expected none",
                          static_cast<long>(pending));
            LogError("Gobble", text);
            return kSocketUnexpected;
        }
        default:
            return 0;
    }
}

int KSocket::Receive(char* buffer, std::int32_t length, std::int32_t* received, bool wait,
                     std::int32_t timeout) {
    if (received) *received = 0;
    if (!conn_.Valid() && autoConnect_) Connect();
    if (!conn_.Valid() || !streams_) return Fail(kSocketFailed, "Receive");
    if (wait) {
        int rc = Gobble(kGobbleWait, timeout);
        if (rc != 0) {
            readFailed_ = true;
            return Fail(rc, "Receive");
        }
    } else if (timeout != 0) {
        int rc = Gobble(kGobbleWait, timeout);
        if (rc != 0) return rc;
    }
    if (length <= 0) return 0;
    buffer[0] = '\0';
    std::int64_t got = 0;
    int rc = reader_.Receive(buffer, length, &got, -1);
    if (received) *received = static_cast<std::int32_t>(got);
    if (got > 0) return 0;
    readFailed_ = true;
    return Fail(rc == 0 ? kSocketFailed : rc, "Receive");
}

int KSocket::ReadStream(char* buffer, std::int32_t length, std::int32_t* received,
                        std::int32_t timeout) {
    if (received) *received = 0;
    if (timeout > 0) {
        int rc = Gobble(kGobbleWait, timeout);
        if (rc != 0) return Fail(rc, "WriteStream");
    }
    if (!conn_.Valid()) return Fail(kSocketFailed, "WriteStream");
    std::int64_t got = 0;
    int rc = reader_.Receive(buffer, length, &got, -1);
    if (received) *received = rc == 0 ? static_cast<std::int32_t>(got) : -1;
    return rc;
}

int KSocket::ReadBytes(char* buffer, std::int32_t count, std::int32_t* received,
                       std::int32_t timeout) {
    if (received) *received = 0;
    if (count > 0) buffer[0] = '\0';
    if (!conn_.Valid() && autoConnect_) Connect();
    if (!conn_.Valid() || !streams_) return Fail(kSocketFailed, "ReadBytes");
    std::int64_t t = timeout > 0 ? timeout : (defaultTimeout_ > 0 ? defaultTimeout_ : -1);
    std::int64_t got = 0;
    int rc = reader_.ReadBytes(buffer, count, &got, t);
    if (received) *received = static_cast<std::int32_t>(got);
    if (rc != 0) readFailed_ = true;
    return Fail(rc, "ReadBytes");
}

int KSocket::ReadLine(char* buffer, std::int32_t capacity) {
    lineCut_ = false;
    lastLineLength_ = 0;
    if (capacity >= 0) buffer[0] = '\0';
    if (!conn_.Valid() && autoConnect_) Connect();
    if (!conn_.Valid() || !streams_) {
        LogError("ReadLine", "No Line read");
        ++linesRead_;
        return Fail(kSocketFailed, "ReadLine");
    }
    std::int64_t length = 0, handled = 0;
    bool cut = false;
    int rc = reader_.ReadLine(buffer, capacity, defaultTimeout_ > 0 ? defaultTimeout_ : -1, &length,
                              &handled, &cut);
    lastLineLength_ = length;
    lineCut_ = cut;
    if (rc != 0) readFailed_ = true;
    if (handled == 0 && rc != 0) LogError("ReadLine", "No Line read");
    if (cut) {
        std::string text =
            "ReadLen=" + std::to_string(handled) + " '" +
            EscapeText(std::string(buffer, std::min<std::int64_t>(length, 80)).c_str()) + "'";
        LogError("ReadLine", text.c_str());
    }
    ++linesRead_;
    return Fail(rc, "ReadLine");
}

int KSocket::ReportSocketError() {
    int code = lastError_;
    if (code != 0) {
        std::string text = "Socket Error " + std::to_string(code);
        LogError("Error", text.c_str());
    }
    return SetStatus(code, "Error", "KSocket");
}

std::string KSocket::PeerAddress() const {
    if (!conn_.Valid()) return "";
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(conn_.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return AddressText(ss);
}

std::string KSocket::LocalAddress() const {
    int fd = conn_.Valid() ? conn_.Get() : listen_.Get();
    if (fd < 0) return "";
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return AddressText(ss);
}

std::int32_t KSocket::LocalPort() const {
    int fd = conn_.Valid() ? conn_.Get() : listen_.Get();
    if (fd < 0) return 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    return PortOf(ss);
}

std::int64_t KSocket::TransportPending() {
    if (!conn_.Valid()) return 0;
    return transport_->Buffered(conn_.Get());
}

void KSocket::ShowTls(const std::string& text, bool failed) {
    KTRACE(kTraceNotice, "%#lx %s %s %s,%s %s\n", Addr(this), HasName() ? GetName() : "", "KSocket",
           "KSocket", "StartTls", text.c_str());
    if (KQuelmAppIF* app = KQuelmAppIF::Instance()) {
        if (failed)
            app->AddProblemLine(text.c_str());
        else
            app->AddStatusLine(text.c_str());
    }
}

int KSocket::StartTls() {
    tlsError_.clear();
    const std::string host = StripBrackets(GetHost());
    auto refuse = [&](int code, const std::string& why) {
        tlsError_ = why;
        ShowTls("TLS to " + host + " failed: " + why, true);
        LogError("StartTls", why.c_str());
        // Never go on in plain text over a connection that was to be encrypted.
        reusable_ = false;
        DropConnection();
        return Fail(code, "StartTls");
    };
    if (!conn_.Valid() || !streams_) return Fail(kSocketFailed, "StartTls");
    if (transport_->IsTls()) return refuse(kTlsHandshakeFailed, "TLS is on already");
    // What is pending was received in plain text: the LF of the last line's CR LF is expected
    // (in the reader, or still in the kernel); anything more did not come from the server we
    // are about to check, and is refused rather than read as its answers.
    std::string_view pending = reader_.Pending();
    if (pending.size() > 1 || (pending.size() == 1 && pending[0] != '\n'))
        return refuse(kTlsHandshakeFailed, "the server sent data before the handshake");
    std::int64_t timeout = defaultTimeout_ > 0 ? defaultTimeout_ : kConnectTimeoutMs;
    auto end = Clock::now() + std::chrono::milliseconds(timeout);
    if (pending.empty()) {
        // The LF may still sit in the kernel; the server sends nothing else before our hello.
        char c = 0;
        std::size_t got = 0;
        int error = 0;
        if (transport_->Peek(conn_.Get(), &c, 1, &got, &error) == KTransport::kIoOk) {
            if (c != '\n')
                return refuse(kTlsHandshakeFailed, "the server sent data before the handshake");
            transport_->Recv(conn_.Get(), &c, 1, &got, &error);
        }
    }
    reader_.ClearPending();
    std::unique_ptr<KTlsTransport> tls;
    std::string why;
    int fd = conn_.Get();
    int rc = KTlsTransport::Handshake(
        fd, host, tls_,
        [&](short events) {
            std::int64_t left = MsLeft(end);
            if (left == 0) return kSocketTimedOut;
            return WaitFor(fd, events, left);
        },
        &tls, &why);
    if (rc != 0) return refuse(rc, why);
    if (!conn_.Valid() || conn_.Get() != fd) return Fail(kSocketFailed, "StartTls");
    transport_ = std::move(tls);
    std::string shown = "TLS to " + host + ": " + transport_->Describe();
    if (!tls_.verify) shown += " (certificate not checked)";
    ShowTls(shown);
    return SetStatus(0, "StartTls", "KSocket");
}
