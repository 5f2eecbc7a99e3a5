// KProxyServer: the filtering proxy's listener and its client threads. It listens on the loopback
// addresses (127.0.0.1 and ::1) unless told another address, accepts newsreaders, and serves each
// on a thread of its own with its own KNewsSearchFilter (its own copy of the search file).
//
// The listening sockets are bound by Start, on the caller's thread, so that a port that cannot
// be had is reported at once, in words, instead of being retried silently.
//
// Threads: Start and Stop from one thread (the front end's). The listener and client threads
// report through the application interface given, which must be safe to call from any thread;
// onClientCount is called from client threads after each change of the count.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class KQuelmAppIF;
class KNewsSearchFilter;

class KProxyServer {
  public:
    struct Options {
        std::string settingsPath;  // the search file each client loads
        std::int64_t port = 119;   // "ServerPort"; 0 takes any free port (tests)
        // "ServerAddress": "" for the loopback addresses, "*" for every address, else one
        // address to listen on.
        std::string address;
    };

    KProxyServer(KQuelmAppIF* app, Options options);
    ~KProxyServer();
    KProxyServer(const KProxyServer&) = delete;
    KProxyServer& operator=(const KProxyServer&) = delete;

    // Binds and starts the listener thread. 0; otherwise the socket error (see KSocket.h) with
    // *error saying in plain words what could not be done.
    int Start(std::string* error);
    // Stops listening, ends every client connection and waits for the threads. Idempotent.
    void Stop();

    std::int64_t ActiveClients() const { return clients_.load(); }
    // The port listened on (the one chosen when Options::port was 0).
    std::uint16_t Port() const { return boundPort_; }

    std::function<void(std::int64_t count)> onClientCount;

  private:
    struct Client {
        std::thread thread;
        KNewsSearchFilter* filter = nullptr;  // while serving; guarded by lock_
        bool done = false;
    };
    void ServerThread();
    void AcceptThread(Client* self, int handle);
    void Reap(bool all);

    KQuelmAppIF* app_;
    Options options_;
    std::vector<int> listeners_;
    int wake_[2] = {-1, -1};
    std::uint16_t boundPort_ = 0;
    std::thread listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::int64_t> clients_{0};
    std::mutex lock_;
    std::list<Client> threads_;
};
