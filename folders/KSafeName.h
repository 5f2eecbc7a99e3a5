// File names made from texts that come from outside (message ids, subjects, group and server
// names, names typed into a dialog). Such a name must stay inside the folder it is meant for:
// no "/" or "\" may split it into a path, no NUL may cut it short, no control character may
// reach the file system, and "." or ".." (or nothing at all) may not name a folder.
#pragma once

#include <string>
#include <string_view>

// The name with every "/", "\", NUL, control character (below 0x20) and DEL replaced by "_",
// cut to kMaxSafeNameLength bytes; a result that is empty or made of dots only gets each dot
// replaced by "_" (and "_" when it is empty). Never contains a path separator.
std::string SafeFileName(std::string_view name);

inline constexpr std::size_t kMaxSafeNameLength = 200;
