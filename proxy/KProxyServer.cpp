/*
 * Accepts newsreaders on the listening sockets and runs one filter per connection, each on its own
 * thread. Start binds the sockets and creates a wake-up pipe before it launches ServerThread,
 * which polls both and hands each accepted connection to AcceptThread. A finishing client marks
 * its list entry done, and Reap later joins the thread and drops the entry. lock_ guards the list
 * and the entries' filter and done fields, while stopping_ and the client count are atomic. Stop
 * ends the listener first and the clients after it.
 */
#include "proxy/KProxyServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "foundation/KObject.h"
#include "foundation/KQuelmAppIF.h"
#include "nntp/KSocket.h"
#include "proxy/KNewsSearchFilter.h"

namespace {

// length is the size of the IPv4 or IPv6 structure actually stored in addr, as bind expects; text
// is kept for the error message.
struct Address {
    sockaddr_storage addr{};
    socklen_t length = 0;
    std::string text;
};

// Only numeric addresses are taken, since inet_pton resolves no names; a host name gives an empty
// list, which Start reports as an error. IPv4 comes first in the pairs, so with port 0 it normally
// picks the port that IPv6 then has to share.
std::vector<Address> ListenAddresses(const std::string& address, std::uint16_t port) {
    std::vector<Address> out;
    auto add4 = [&](const char* text) {
        Address a;
        auto* sin = reinterpret_cast<sockaddr_in*>(&a.addr);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        if (inet_pton(AF_INET, text, &sin->sin_addr) != 1) return;
        a.length = sizeof(sockaddr_in);
        a.text = text;
        out.push_back(a);
    };
    auto add6 = [&](const char* text) {
        Address a;
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, text, &sin6->sin6_addr) != 1) return;
        a.length = sizeof(sockaddr_in6);
        a.text = text;
        out.push_back(a);
    };
    if (address.empty()) {
        add4("127.0.0.1");
        add6("::1");
    } else if (address == "*") {
        add4("0.0.0.0");
        add6("::");
    } else if (address.find(':') != std::string::npos) {
        add6(address.c_str());
    } else {
        add4(address.c_str());
    }
    return out;
}

}  // namespace

KProxyServer::KProxyServer(KQuelmAppIF* app, Options options)
    : app_(app), options_(std::move(options)) {}

// Destroying a std::thread that is still joinable ends the process, so the threads must be joined
// before the members go.
KProxyServer::~KProxyServer() { Stop(); }

int KProxyServer::Start(std::string* error) {
    std::uint16_t port = static_cast<std::uint16_t>(options_.port);
    std::vector<Address> addresses = ListenAddresses(options_.address, port);
    if (addresses.empty()) {
        if (error)
            *error = "Cannot listen for newsreaders: \"ServerAddress\" " + options_.address +
                     " is not an address";
        return kWsaEInval;
    }
    int firstError = 0;
    std::string failed;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        Address& a = addresses[i];
        if (boundPort_ != 0) {
            // Every address listens on the same port (the one chosen for port 0).
            if (a.addr.ss_family == AF_INET)
                reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = htons(boundPort_);
            else
                reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port = htons(boundPort_);
        }
        int fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            if (!firstError) firstError = errno;
            continue;
        }
        int one = 1;
        // Lets the proxy bind again soon after a restart, while connections of the earlier run are
        // still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (a.addr.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a.addr), a.length) != 0 ||
            ::listen(fd, 64) != 0) {
            int e = errno;
            ::close(fd);
            // The IPv6 loopback may be missing on a machine without IPv6; IPv4 alone will do.
            if (a.addr.ss_family == AF_INET6 && (e == EADDRNOTAVAIL || e == EAFNOSUPPORT)) continue;
            if (!firstError) {
                firstError = e;
                failed = a.text;
            }
            continue;
        }
        // Asks the system for the port really bound, which differs from the requested one when
        // that was 0. Later addresses in the loop then use it.
        if (boundPort_ == 0) {
            sockaddr_storage got{};
            socklen_t len = sizeof got;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) == 0)
                boundPort_ = ntohs(got.ss_family == AF_INET
                                       ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
        }
        listeners_.push_back(fd);
    }
    // A recorded error for one address gives up all of them, so the sockets already listening are
    // closed and boundPort_ returns to 0, letting another Start begin from the configured port.
    if (firstError) {
        for (int fd : listeners_) ::close(fd);
        listeners_.clear();
        boundPort_ = 0;
        if (error) {
            *error = "Cannot listen for newsreaders on " + (failed.empty() ? "the proxy address" : failed) +
                     " port " + std::to_string(options_.port) + " (\"ServerPort\"): " +
                     std::strerror(firstError);
            if (firstError == EACCES && options_.port < 1024)
                *error += "; ports below 1024 need root, set \"ServerPort\" in [Config] to a "
                          "higher port such as 8119";
            else if (firstError == EADDRINUSE)
                *error += "; another program listens there, set another \"ServerPort\" in [Config]";
        }
        return MapSocketErrno(firstError);
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        for (int fd : listeners_) ::close(fd);
        listeners_.clear();
        if (error) *error = std::string("Cannot start the proxy: ") + std::strerror(errno);
        return MapSocketErrno(errno);
    }
    // Cleared before the thread exists; after an earlier Stop it is still true, and ServerThread
    // would leave its loop at once.
    stopping_ = false;
    listener_ = std::thread([this] { ServerThread(); });
    return 0;
}

void KProxyServer::Stop() {
    // Covers a second Stop, a Stop without a successful Start, and the destructor after an
    // explicit Stop.
    if (!listener_.joinable()) return;
    stopping_ = true;
    char b = 1;
    // Wakes poll at once; with stopping_ alone the listener could sleep until its one-second
    // timeout ends.
    if (write(wake_[1], &b, 1) < 0) {
    }
    // Joined before the clients are aborted, so that no new client can join the list after the
    // loop below has passed over it.
    listener_.join();
    {
        std::lock_guard guard(lock_);
        for (Client& c : threads_)
            if (c.filter) c.filter->Abort();
    }
    // Runs after lock_ is released: Reap takes the same non-recursive mutex, and the client
    // threads need it to finish.
    Reap(true);
    for (int fd : listeners_) ::close(fd);
    listeners_.clear();
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

void KProxyServer::Reap(bool all) {
    std::list<Client> finished;
    {
        std::lock_guard guard(lock_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (all || it->done) {
                auto next = std::next(it);
                // splice moves the node without copying it, so the Client pointer held by a
                // running AcceptThread stays valid.
                finished.splice(finished.end(), threads_, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    // Joined outside lock_, because a client thread that is still ending takes lock_ to clear its
    // filter and set done; holding it here would deadlock.
    for (Client& c : finished)
        if (c.thread.joinable()) c.thread.join();
}

void KProxyServer::ServerThread() {
    try {
        std::vector<pollfd> fds;
        for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
        fds.push_back({wake_[0], POLLIN, 0});
        while (!stopping_) {
            for (pollfd& p : fds) p.revents = 0;
            // The timeout lets finished threads be reaped about once a second even when no
            // newsreader connects.
            int n = ::poll(fds.data(), fds.size(), 1000);
            Reap(false);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds.back().revents) break;
            // Stops before the last entry, which is the wake-up pipe and not a listening socket.
            for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                int handle = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (handle < 0) continue;
                // Held until the thread object is stored in the entry. The new thread may start
                // meanwhile, but it has to wait for lock_ before it can touch that entry.
                std::lock_guard guard(lock_);
                threads_.emplace_back();
                Client* c = &threads_.back();
                c->thread = std::thread([this, c, handle] { AcceptThread(c, handle); });
            }
        }
    } catch (const std::exception& e) {
        KObject error("KNewsSearchFilter::ServerThread ErrorObject", "KNewsSearchFilter");
        error.Catch(e);
    }
}

void KProxyServer::AcceptThread(Client* self, int handle) {
    std::int64_t n = ++clients_;
    if (onClientCount) onClientCount(n);
    try {
        KNewsSearchFilter filter(options_.settingsPath.c_str(), app_);
        {
            std::lock_guard guard(lock_);
            self->filter = &filter;
        }
        // Pairs with Stop, which sets stopping_ before it walks the list. A filter registered too
        // late for that walk sees the flag here and aborts itself, so Stop does not wait for a
        // client that was never told to end.
        if (stopping_) filter.Abort();
        filter.Start(handle);
        std::lock_guard guard(lock_);
        // Cleared while the filter still exists, since Stop calls Abort through this pointer.
        self->filter = nullptr;
    } catch (const std::exception& e) {
        {
            std::lock_guard guard(lock_);
            self->filter = nullptr;
        }
        KObject error("KNewsSearchFilter::AcceptThread ErrorObject", "KNewsSearchFilter");
        error.Catch(e);
    }
    n = --clients_;
    if (onClientCount) onClientCount(n);
    std::lock_guard guard(lock_);
    // Set as the last step, after the count callback, so that the listener's join in Reap waits
    // only for this thread to return and accepting is not held up.
    self->done = true;
}
