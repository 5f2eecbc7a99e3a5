/*
 * Splits strings at a separator and fills printf formats with string arguments, each call building
 * a new value and keeping no state.
 */
#include "app/KAppText.h"

#include <cstdio>

namespace apptext {

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (true) {
        auto pos = text.find(sep, start);
        out.push_back(
            text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return out;
}

std::string Format(const char* format, const std::string& a, const std::string& b,
                   const std::string& c) {
    int n = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str(), c.c_str());
    if (n <= 0) return format;
    // snprintf also writes a terminating zero, so the buffer takes n + 1 characters and the resize
    // below drops the extra one.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, a.c_str(), b.c_str(), c.c_str());
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace apptext
