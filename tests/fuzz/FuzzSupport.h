// Helpers of the fuzz targets: a scratch file per process that a target writes the input to
// before handing its path to a reader that only reads files, and the split of one input into
// parts at the first occurrence of a separator.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <cstdlib>

namespace qfuzz {

// A path under TMPDIR (or /tmp) that only this process uses; suffix keeps file kinds apart
// (".nzb", ".mbx").
inline std::string ScratchPath(const char* name, const char* suffix = "") {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/qfuzz-" + std::to_string(::getpid()) +
           "-" + name + suffix;
}

inline bool WriteFile(const std::string& path, std::string_view bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The bytes before and after the first separator; all of it and nothing when there is none.
inline std::pair<std::string_view, std::string_view> SplitAt(std::string_view data,
                                                             std::string_view separator) {
    size_t at = data.find(separator);
    if (at == std::string_view::npos) return {data, {}};
    return {data.substr(0, at), data.substr(at + separator.size())};
}

inline std::string_view View(const std::uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Removes the files a target wrote, at exit of the process as well as per input.
struct ScratchFiles {
    ~ScratchFiles() {
        for (const auto& p : paths) std::remove(p.c_str());
    }
    std::string Add(std::string path) {
        paths.push_back(path);
        return path;
    }
    std::vector<std::string> paths;
};

}  // namespace qfuzz
