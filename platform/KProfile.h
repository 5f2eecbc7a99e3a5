// The profile-string service: our own reader and writer of INI files, with the behaviour of the
// Windows GetPrivateProfileString / WritePrivateProfileString calls that the engine was built on.
//
// Reading
// - Section and key names compare without regard to case (ASCII), after blanks and tabs around
//   them are trimmed; the first occurrence of a section, and of a key inside it, wins.
// - A value is the text after the first "=" of its line, trimmed; one pair of enclosing double or
//   single quotes is removed, as the Windows service does.
// - A header is a line whose first non-blank character is "["; its name runs to the first "]" (or
//   the end of the line). Lines before the first header, and after a header with an empty name,
//   belong to the section named "". Lines starting with ";" are comments. A line that is neither
//   a header, a comment nor "name=value" with a non-empty name, and any line holding a NUL byte,
//   is an unknown line: it is kept as it is and never read as a key.
// - Lines end at LF, CR LF or a lone CR; the last line needs no line end.
// - Every read looks at the file as it is now: parsed files are cached, but the cache is checked
//   against the file's identity (device, inode, size, modification and change times) on each
//   call, so a change made by another process is seen by the next read.
// - Files larger than kProfileMaxFileBytes are not read: lookups give defaults, writes fail.
//
// Writing
// - A write creates the file, the section and the key as needed; a null value deletes the key, a
//   null key deletes the section (every occurrence of it). Lines the write does not change keep
//   their bytes; an added line uses the file's own line end (that of its first line; LF for a new
//   file).
// - The write is atomic and durable: the new text goes to a temporary file in the same folder,
//   which is flushed to disk and renamed over the file (the folder is flushed too). It runs under
//   an exclusive flock on the file, taken again when another writer replaced the file meanwhile,
//   so read-modify-write cycles of several threads or processes never lose each other's changes.
//   A symbolic link is followed: its target is rewritten, the link stays. The file's permission
//   bits (and, for a privileged process, its owner) are kept. A writer killed mid-write leaves the
//   old file and, at worst, its temporary file ("." name ".tmp" pid "." n), which the next write
//   removes: under the lock no other writer can own one.
// - Names holding CR, LF or NUL, section names holding "]", key names holding "=" or starting
//   with "[" or ";", and values holding CR or LF are refused (EINVAL): they would read back as
//   other lines than the one written.
//
// Std-only; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// The size of the read buffer the INI classes use; a longer value is cut to one byte less.
inline constexpr std::uint32_t kProfileBufferSize = 50000;
inline constexpr std::uint64_t kProfileMaxFileBytes = 32ull << 20;

// As the Windows call. With a section and a key: copies the value (or the default, trailing
// blanks removed, "" when null) into buffer, cut to size - 1 bytes, NUL-ended; returns the number
// of bytes copied without the NUL. With a null key: the key names of the section; with a null
// section: the section names; each name NUL-ended, the list ended by one more NUL. When the list
// does not fit it is cut, ended by two NULs, and size - 2 is returned.
std::uint32_t GetPrivateProfileString(const char* section, const char* key,
                                      const char* defaultValue, char* buffer, std::uint32_t size,
                                      const char* path);

// Writes (or deletes, see above) and returns 0, or an errno value: EINVAL for a refused name or
// value or a null path or section, EACCES for a file we may not write, ENOENT for a missing
// folder, EFBIG for a file over the size limit, or the failing system call's errno.
int WritePrivateProfileString(const char* section, const char* key, const char* value,
                              const char* path);

// The same service in value form. ProfileLookup returns true and fills value (when not null)
// when the key exists; the value is not cut.
bool ProfileLookup(const char* path, std::string_view section, std::string_view key,
                   std::string* value);
// Section names in file order, each once (first spelling), without the nameless section.
std::vector<std::string> ProfileSectionNames(const char* path);
// Key names of the section in file order, each once (first spelling); names starting with "#"
// are listed too.
std::vector<std::string> ProfileKeyNames(const char* path, std::string_view section);
// Every key of the section with its value (as ProfileLookup gives it), from one read of the file.
std::vector<std::pair<std::string, std::string>> ProfileSectionEntries(const char* path,
                                                                       std::string_view section);
int ProfileWrite(const char* path, std::string_view section, const std::string_view* key,
                 const std::string_view* value);

// One change of ProfileWriteAll, as WritePrivateProfileString takes it: no key deletes the
// section, a key without a value deletes the key.
struct ProfileChange {
    std::string section;
    std::optional<std::string> key;
    std::optional<std::string> value;
};
// The changes in order as one write: one lock, one rewrite of the file holding all of them
// (none when none changes a byte). The file is whole at every moment and never holds only some
// of them. Every change is checked first: one refused (EINVAL) writes none. Returns 0 or an
// errno value as WritePrivateProfileString does.
int ProfileWriteAll(const char* path, const std::vector<ProfileChange>& changes);

// Reads the whole file into bytes. Returns 0, or ENOENT, EFBIG (over the size limit), or the
// errno of the failing call.
int ReadProfileFile(const char* path, std::string* bytes);

// Drops every cached file (tests; memory).
void ProfileCacheClear();

}  // namespace platform
