/*
 * Keeps one beep hook and one message box hook for the whole process behind a shared mutex.
 * Raising either copies the hook under the lock and calls the copy after release, so a slow dialog
 * blocks no other thread and a hook may itself set hooks.
 */
#include "platform/KUiHooks.h"

#include <mutex>

namespace platform {
namespace {
std::mutex g_lock;
std::function<void(unsigned)> g_beep;
std::function<int(const std::string&, const std::string&, unsigned)> g_box;
}  // namespace

void SetBeepHook(std::function<void(unsigned)> hook) {
    std::lock_guard lock(g_lock);
    g_beep = std::move(hook);
}

void SetMessageBoxHook(std::function<int(const std::string&, const std::string&, unsigned)> hook) {
    std::lock_guard lock(g_lock);
    g_box = std::move(hook);
}

void MessageBeep(unsigned kind) {
    std::function<void(unsigned)> beep;
    {
        std::lock_guard lock(g_lock);
        beep = g_beep;
    }
    if (beep) beep(kind);
}

int MessageBox(const std::string& text, const std::string& caption, unsigned flags) {
    std::function<int(const std::string&, const std::string&, unsigned)> box;
    {
        std::lock_guard lock(g_lock);
        box = g_box;
    }
    if (box) return box(text, caption, flags);
    // The low four bits select the buttons: 0x24 masks to 4 and answers kIdYes.
    return (flags & 0xF) == kMbYesNo ? kIdYes : kIdOk;
}

}  // namespace platform
