// Beeps and message boxes, which the engine raises and the front end shows. The desktop sets
// hooks that beep and show a dialog; the console sets hooks that ring BEL on a terminal and
// write a line to stderr. Without hooks a beep does nothing and a message box answers its
// default (OK / the first button).
#pragma once

#include <functional>
#include <string>

namespace platform {

// Beep kinds: the values of the window system's MessageBeep, kept because callers pass them on.
inline constexpr unsigned kBeepOk = 0x0;
inline constexpr unsigned kBeepError = 0x10;
inline constexpr unsigned kBeepQuestion = 0x20;
inline constexpr unsigned kBeepWarning = 0x30;
inline constexpr unsigned kBeepInformation = 0x40;

// Message box buttons and answers, with the window system's values.
inline constexpr unsigned kMbOk = 0x0;
inline constexpr unsigned kMbOkCancel = 0x1;
inline constexpr unsigned kMbYesNo = 0x4;
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

void SetBeepHook(std::function<void(unsigned kind)> hook);
void SetMessageBoxHook(
    std::function<int(const std::string& text, const std::string& caption, unsigned flags)> hook);

void MessageBeep(unsigned kind);
int MessageBox(const std::string& text, const std::string& caption, unsigned flags);

}  // namespace platform
