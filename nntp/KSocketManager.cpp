#include "nntp/KSocketManager.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/KQuelmAppIF.h"
#include "nntp/KSocket.h"
#include "platform/KPump.h"

namespace {

// Hours, minutes and seconds of a duration given in milliseconds, in the library's duration
// format: each unit is used only when the value is strictly greater than one of it.
std::string DurationTextMs(std::int64_t ms) {
    std::int64_t days = 0, hours = 0, minutes = 0, seconds = 0;
    if (ms > 86400000) {
        days = ms / 86400000;
        ms %= 86400000;
    }
    if (ms > 3600000) {
        hours = ms / 3600000;
        ms %= 3600000;
    }
    if (ms > 60000) {
        minutes = ms / 60000;
        ms %= 60000;
    }
    if (ms > 1000) seconds = ms / 1000;
    std::string text;
    if (days) text += std::to_string(days) + "d ";
    if (hours || !text.empty()) text += std::to_string(hours) + "h";
    if (minutes || !text.empty()) text += std::to_string(minutes) + "m";
    text += std::to_string(seconds) + "s";
    return text;
}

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

KSocketManager::~KSocketManager() { Clear(); }

int KSocketManager::StatusText(const char* text) {
    if (KQuelmAppIF* app = KQuelmAppIF::Instance()) app->AddStatusLine(text ? text : "");
    return KObject::StatusText(text);
}

KSocketDetails* KSocketManager::FindLocked(const char* name, std::int32_t port) {
    if (!name) return nullptr;
    for (KSocketDetails* e : list_)
        if (e->port == port && e->HasName() && std::string_view(e->GetName()) == name) return e;
    return nullptr;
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

void KSocketManager::StopTimer(KSocketDetails* entry) {
    // From another thread than the parking one this fails; the timer then finds its entry gone
    // at its next tick and ends itself.
    if (entry->timer) platform::KillTimer(entry->timer);
    entry->timer = 0;
}

int KSocketManager::Reuse(KSocketDetails* entry) {
    std::unique_ptr<KSocketDetails> owned;
    {
        std::lock_guard lock(lock_);
        std::int64_t index = entry ? list_.IndexOf(entry) : -1;
        if (index < 0) return -1;
        owned = list_.Release(index);
    }
    StatusText(Format("Reusing %s from Server Cache", owned->GetName()).c_str());
    StopTimer(owned.get());
    return 0;
}

int KSocketManager::Take(const char* name, std::int32_t port, int* handle, bool take) {
    std::unique_ptr<KSocketDetails> owned;
    std::string shown;
    {
        std::lock_guard lock(lock_);
        KSocketDetails* hit = FindLocked(name, port);
        if (!hit) return 0;
        shown = hit->GetName();
        if (handle) *handle = hit->handle;
        if (take) owned = list_.Release(list_.IndexOf(hit));
    }
    StatusText(Format("Found %s in Server Cache", shown).c_str());
    if (owned) {
        StatusText(Format("Reusing %s from Server Cache", shown).c_str());
        StopTimer(owned.get());
    }
    return 1;
}

int KSocketManager::Release(KSocket* socket, int handle, const char* name, std::int32_t port) {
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
    entry->countdown = timeout;
    StatusText(Format("Inserting %s in Server Cache", entry->GetName()).c_str());
    std::lock_guard lock(lock_);
    std::uint64_t serial = nextSerial_++;
    entry->serial = serial;
    // A timer whose entry was taken on another thread cannot be killed from there; it ends
    // itself at its next tick, and must not touch a cache that is gone by then.
    std::weak_ptr<int> alive = alive_;
    entry->timer = platform::SetTimer(1000, [this, serial, alive](platform::TimerId id) {
        if (alive.expired() || Tick(serial) < 0) platform::KillTimer(id);
    });
    list_.Add(std::move(entry));
    return 0;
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
        std::int64_t taken = hit->countdown--;
        if (taken <= 0)
            dormant = list_.Release(list_.IndexOf(hit));
        else
            left = hit->countdown;
    }
    if (dormant) {
        StatusText(Format("Removing dormant %s from Server Cache", shown).c_str());
        ::close(dormant->handle);
        StopTimer(dormant.get());
        return 1;
    }
    if (left < 4 || (left >= 60 && left % 60 == 0) || (left < 60 && left % 15 == 0))
        StatusText(Format("%s %s left in Server Cache", shown, DurationTextMs(left * 1000)).c_str());
    return 0;
}

std::int64_t KSocketManager::Count() {
    std::lock_guard lock(lock_);
    return list_.Count();
}

void KSocketManager::Clear() {
    std::vector<std::unique_ptr<KSocketDetails>> all;
    {
        std::lock_guard lock(lock_);
        while (list_.Count() > 0) all.push_back(list_.Release(-1));
    }
    for (auto& e : all) {
        StopTimer(e.get());
        if (e->handle >= 0) ::close(e->handle);
    }
}

KSocketManager* GetSocketManager() {
    // Made on first use and never destroyed: parked connections may be looked up until the very
    // end of the process, and the thread timers it uses are gone before static destructors run.
    static KSocketManager* instance = std::make_unique<KSocketManager>("SocketManager").release();
    return instance;
}
