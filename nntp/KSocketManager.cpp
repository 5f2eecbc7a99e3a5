/*
 * Parks live connections in a list, each with a one-second timer, and either gives them back to a
 * later caller or closes them when their countdown runs out. Release adds an entry and starts its
 * timer, whose callback goes through Event to Tick; Take or Reuse removes the entry first. The
 * list, the serial counter and the orphaned timers are shared between threads under one
 * non-recursive lock. Entries are therefore unlinked under it, while status texts, closing and
 * timer disposal follow after it is let go.
 */
#include "nntp/KSocketManager.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/KDate.h"
#include "foundation/KQuelmAppIF.h"
#include "nntp/KSocket.h"
#include "platform/KPump.h"

namespace {

// The 128 spare bytes are for the fixed words of the format; snprintf would cut a longer result
// instead of overrunning. A format with a single %s ignores b.
std::string Format(const char* format, const std::string& a, const std::string& b = "") {
    std::vector<char> out(a.size() + b.size() + 128);
    std::snprintf(out.data(), out.size(), format, a.c_str(), b.c_str());
    return out.data();
}

}  // namespace

KSocketDetails::KSocketDetails(const char* name, std::int32_t port_, int handle_)
    : KObject(name, "KSocketDetails"), port(port_), handle(handle_) {}

KSocketDetails::~KSocketDetails() = default;

KSocketManager::KSocketManager(const char* name) : KCB(name), list_("KSocketDetailsList") {}

KSocketManager::~KSocketManager() {
    Clear();
}

int KSocketManager::StatusText(const char* text) {
    if (KQuelmAppIF* app = KQuelmAppIF::Instance()) app->AddStatusLine(text ? text : "");
    return KObject::StatusText(text);
}

KSocketDetails* KSocketManager::FindLocked(const char* name, std::int32_t port,
                                           const std::string* security) {
    // Precondition: the caller holds lock_. A null security matches an entry whatever settings it
    // was made under, which is how Find searches; Take passes its own.
    if (!name) return nullptr;
    for (KSocketDetails* e : list_)
        if (e->port == port && e->HasName() && std::string_view(e->GetName()) == name &&
            (!security || e->security == *security))
            return e;
    return nullptr;
}

void KSocketManager::CloseEntry(KSocketDetails* entry) {
    if (entry->handle < 0) return;
    // The transport's shutdown still needs the descriptor open, so it precedes close. Setting
    // handle to -1 afterwards makes a second call do nothing.
    if (entry->transport) entry->transport->Shutdown(entry->handle);
    entry->transport.reset();
    ::close(entry->handle);
    entry->handle = -1;
}

KSocketDetails* KSocketManager::Find(const char* name, std::int32_t port) {
    KSocketDetails* hit;
    std::string shown;
    {
        std::lock_guard lock(lock_);
        hit = FindLocked(name, port);
        if (hit) shown = hit->GetName();
    }
    if (hit) StatusText(Format("Found %s in Server Cache", shown).c_str());
    return hit;
}

// Call this without lock_ held, since the path for another thread's timer takes it. Moving the
// timer into orphans_ lets the entry be destroyed at once without destroying the timer on the
// wrong thread.
void KSocketManager::DropTimer(KSocketDetails* entry) {
    if (!entry->timer) return;
    if (entry->owner == std::this_thread::get_id()) {
        entry->timer.reset();  // stops it
        return;
    }
    // A thread timer can be stopped only by its own thread: it goes on ticking there, finds
    // itself among the orphans and ends.
    std::lock_guard lock(lock_);
    orphans_.push_back(std::move(entry->timer));
}

int KSocketManager::Reuse(KSocketDetails* entry) {
    std::unique_ptr<KSocketDetails> owned;
    {
        std::lock_guard lock(lock_);
        // Looking the pointer up again under the lock catches an entry that another thread or a
        // tick has removed since the caller found it.
        std::int64_t index = entry ? list_.IndexOf(entry) : -1;
        if (index < 0) return -1;
        owned = list_.Release(index);
    }
    StatusText(Format("Reusing %s from Server Cache", owned->GetName()).c_str());
    DropTimer(owned.get());
    return 0;
}

int KSocketManager::Take(const char* name, std::int32_t port, int* handle, bool take,
                         std::unique_ptr<KTransport>* transport, const std::string& security) {
    std::unique_ptr<KSocketDetails> owned;
    std::string shown;
    {
        std::lock_guard lock(lock_);
        KSocketDetails* hit = FindLocked(name, port, &security);
        if (!hit) return 0;
        // The name is copied because, without take, the entry stays listed and another thread may
        // delete it once the lock is released.
        shown = hit->GetName();
        if (handle) *handle = hit->handle;
        if (take) {
            // Removal in the same locked step as the search leaves nothing for a second caller to
            // find. The descriptor stays open, as destroying the entry does not close it.
            owned = list_.Release(list_.IndexOf(hit));
            if (transport) *transport = std::move(owned->transport);
        }
    }
    StatusText(Format("Found %s in Server Cache", shown).c_str());
    if (owned) {
        StatusText(Format("Reusing %s from Server Cache", shown).c_str());
        DropTimer(owned.get());
    }
    return 1;
}

int KSocketManager::Release(KSocket* socket, int handle, const char* name, std::int32_t port,
                            std::unique_ptr<KTransport> transport, const std::string& security) {
    if (!socket) return -1;
    std::int64_t timeout = socket->GetReuseTimeout();
    if (timeout <= 0) {
        StatusText("Socket not Reusable");
        return -1;
    }
    if (handle < 0) {
        StatusText("Socket not Connected");
        return -1;
    }
    auto entry = std::make_unique<KSocketDetails>(name ? name : "", port, handle);
    StatusText(Format("Inserting %s in Server Cache", entry->GetName()).c_str());
    entry->countdown = timeout;
    entry->transport = std::move(transport);
    entry->security = security;
    auto timer = std::make_unique<KTimer>("ReleaseSocket", 1000, this);
    timer->SetName(entry->GetName());
    // The timer and the entry point at each other without ownership through their user data; the
    // entry owns the timer once it is moved in below.
    timer->SetUserData(entry.get());  // "Socket"
    entry->SetUserData(timer.get());  // "Timer"
    entry->owner = std::this_thread::get_id();
    timer->Start();  // it fires only when this thread pumps, so the entry is listed by then
    entry->timer = std::move(timer);
    std::lock_guard lock(lock_);
    entry->serial = nextSerial_++;
    list_.Add(std::move(entry));
    return 0;
}

int KSocketManager::Event(KCBArg timerArg, KCBArg, KCBArg, KCBArg, KCBArg) {
    KTimer* fired = timerArg.Object<KTimer>();
    if (!fired) return 0;
    // Serials start at 1, so 0 can mean that no listed entry has this timer.
    std::uint64_t serial = 0;
    std::unique_ptr<KTimer> orphan;
    {
        std::lock_guard lock(lock_);
        for (KSocketDetails* e : list_)
            if (e->timer.get() == fired) {
                serial = e->serial;
                break;
            }
        if (!serial)
            for (auto it = orphans_.begin(); it != orphans_.end(); ++it)
                if (it->get() == fired) {
                    orphan = std::move(*it);
                    orphans_.erase(it);
                    break;
                }
    }
    // Tick takes lock_ itself, so it is called after the block above. Passing the serial instead
    // of a pointer is harmless if the entry is taken in between: Tick then returns -1.
    if (serial) Tick(serial);
    return 0;  // an orphan is destroyed here, on its own thread
}

int KSocketManager::Tick(std::uint64_t serial) {
    std::unique_ptr<KSocketDetails> dormant;
    std::string shown;
    std::int64_t left = 0;
    {
        std::lock_guard lock(lock_);
        KSocketDetails* hit = nullptr;
        for (KSocketDetails* e : list_)
            if (e->serial == serial) {
                hit = e;
                break;
            }
        if (!hit) return -1;
        shown = hit->GetName();
        // The value before the decrement decides, so a countdown of 2 leaves 1, then 0, and the
        // third tick removes the entry.
        std::int64_t taken = hit->countdown--;
        if (taken <= 0)
            dormant = list_.Release(list_.IndexOf(hit));
        else
            left = hit->countdown;
    }
    if (dormant) {
        StatusText(Format("Removing dormant %s from Server Cache", shown).c_str());
        CloseEntry(dormant.get());
        DropTimer(dormant.get());
        return 1;
    }
    // Keeps the display quiet: from 300 seconds, texts appear at 240, 180, 120, 60, 45, 30, 15 and
    // then 3, 2, 1 and 0.
    if (left < 4 || (left >= 60 && left % 60 == 0) || (left < 60 && left % 15 == 0))
        StatusText(
            Format("%s %s left in Server Cache", shown, std::string(DurationText(left * 1000)))
                .c_str());
    return 0;
}

std::int64_t KSocketManager::Count() {
    std::lock_guard lock(lock_);
    return list_.Count();
}

void KSocketManager::Clear() {
    std::vector<std::unique_ptr<KSocketDetails>> all;
    std::vector<std::unique_ptr<KTimer>> orphans;
    {
        // Everything is moved out under the lock and closed after it, so a concurrent Take finds
        // either a whole entry or none.
        std::lock_guard lock(lock_);
        while (list_.Count() > 0) all.push_back(list_.Release(-1));
        orphans.swap(orphans_);
    }
    // Timers are stopped here; one that belongs to another thread cannot be, and then fires
    // into nothing (its KTimer is gone from the timer list).
    for (auto& e : all) {
        e->timer.reset();
        CloseEntry(e.get());
    }
}

// A local static is initialized once even when several threads make the first call together, so
// they all get the same cache.
KSocketManager* GetSocketManager() {
    // Made on first use and never destroyed: parked connections may be looked up until the very
    // end of the process, and the thread timers it uses are gone before static destructors run.
    static KSocketManager* instance = std::make_unique<KSocketManager>("SocketManager").release();
    return instance;
}
