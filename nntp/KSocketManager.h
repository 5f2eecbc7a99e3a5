// The connection cache "SocketManager": live, greeted server connections parked for a while
// after their KSocket closed, so that the next run against the same server (same object name
// and port) takes the connection back instead of connecting, greeting and logging in again.
// Each parked entry counts down once a second; when its time is up it is closed. Every step is
// shown as a status text of the application.
//
// Threads: the list is shared (the proxy's sessions may take a parked connection on their own
// threads) and every search or change of it runs under the cache's lock. An entry's countdown
// ticks on the thread that parked it, during that thread's message pump.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/KCB.h"
#include "foundation/KList.h"
#include "foundation/KString.h"
#include "foundation/KTimer.h"
#include "nntp/KTransport.h"

class KSocket;

// One parked connection; its name is the name of the KSocket that parked it.
class KSocketDetails : public KObject {
  public:
    KSocketDetails(const char* name, std::int32_t port, int handle);
    // Does not close handle: whoever removes the entry decides (reused or closed).
    ~KSocketDetails() override;

    KString text1;  // carried, not used by the cache
    KString text2;
    std::int32_t port = 0;
    int handle = -1;             // the live connection's descriptor
    std::int64_t countdown = 0;  // seconds left; starts at the socket's reuseTimeout, whole
    // The entry's one-second timer ("ReleaseSocket", renamed after the entry). It runs on the
    // thread that parked the entry and can only be stopped there (owner).
    std::unique_ptr<KTimer> timer;
    std::thread::id owner;
    std::uint64_t serial = 0;  // identifies the entry (tests tick it directly)
    // The connection's transport when it is not plain (its TLS state), and the settings it was
    // made under: only a socket with the same settings takes it back.
    std::unique_ptr<KTransport> transport;
    std::string security;
};

// Owning list of parked entries.
class KSocketDetailsList : public KDTmplList<KSocketDetails> {
  public:
    explicit KSocketDetailsList(const char* name = "KSocketDetailsList")
        : KDTmplList<KSocketDetails>(name, "KSocketDetailsList") {
        SetOwnsElements(1);
    }
};

class KSocketManager : public KCB {
  public:
    explicit KSocketManager(const char* name = "SocketManager");
    // Closes every parked connection and stops its timer.
    ~KSocketManager() override;
    KSocketManager(const KSocketManager&) = delete;
    KSocketManager& operator=(const KSocketManager&) = delete;

    // The entry with exactly this name (case matters) and port, or null; a hit shows
    // "Found %s in Server Cache". The pointer stays valid only until the next change of the
    // cache (another thread's Take, a tick): prefer Peek/Take, which copy under the lock.
    KSocketDetails* Find(const char* name, std::int32_t port);
    // Removes entry (its handle already taken by the caller), showing
    // "Reusing %s from Server Cache"; stops its timer and deletes it. -1 when not in the cache.
    int Reuse(KSocketDetails* entry);
    // Parks handle for socket under name and port: 0 when parked, -1 when refused ("Socket not
    // Reusable" for a reuseTimeout of 0, "Socket not Connected" for no handle); on a refusal
    // the caller still owns handle and closes it. The countdown ticks on the calling thread.
    // transport (null: plain) and security (KTlsSettings::CacheKey) are parked with it.
    int Release(KSocket* socket, int handle, const char* name, std::int32_t port,
                std::unique_ptr<KTransport> transport = nullptr, const std::string& security = "");

    // Find, copy the handle and (with take) Reuse in one step under the lock, so that two
    // threads can never take the same connection. Only an entry parked under the same security
    // matches. 1 when found (handle stored; with take the transport, null for plain, goes to
    // *transport), else 0.
    int Take(const char* name, std::int32_t port, int* handle, bool take,
             std::unique_ptr<KTransport>* transport = nullptr, const std::string& security = "");

    // One second of an entry's countdown (tests call it directly). Returns 1 when the entry was
    // removed as dormant, 0 otherwise, -1 when no entry has that serial.
    int Tick(std::uint64_t serial);
    // The timers' callback: (the timer, 1, 0). Ticks the timer's entry, or ends a timer whose
    // entry was taken on another thread (it could not be stopped there).
    int Event(KCBArg timer = {}, KCBArg = {}, KCBArg = {}, KCBArg = {}, KCBArg = {}) override;

    // Status texts go to the application's status display, then to the trace.
    int StatusText(const char* text) override;

    std::int64_t Count();
    // Closes and removes every entry (program end, tests).
    void Clear();

  private:
    KSocketDetails* FindLocked(const char* name, std::int32_t port,
                               const std::string* security = nullptr);
    // Ends a removed entry's connection (close_notify first for TLS) and closes the handle.
    static void CloseEntry(KSocketDetails* entry);
    // Ends the entry's timer now when on its thread, else leaves it to end itself.
    void DropTimer(KSocketDetails* entry);

    std::mutex lock_;
    KSocketDetailsList list_;
    std::uint64_t nextSerial_ = 1;
    std::vector<std::unique_ptr<KTimer>> orphans_;  // timers of entries taken elsewhere
};

// The process-wide cache "SocketManager" (made on first use, lives to the end of the process).
KSocketManager* GetSocketManager();
