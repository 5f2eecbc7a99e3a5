/*
 * Builds one file name byte by byte, and tests for dots only after the length cut.
 */
#include "folders/KSafeName.h"

std::string SafeFileName(std::string_view name) {
    std::string out;
    out.reserve(name.size() < kMaxSafeNameLength ? name.size() : kMaxSafeNameLength);
    for (char c : name) {
        if (out.size() >= kMaxSafeNameLength) break;
        // Unsigned, because bytes of UTF-8 text would compare below 0x20 where char is signed.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f)
            out.push_back('_');
        else
            out.push_back(c);
    }
    if (out.find_first_not_of('.') == std::string::npos) {
        for (char& c : out) c = '_';
        if (out.empty()) out.push_back('_');
    }
    return out;
}
