// Mailbox texts in tests: the separator lines the system writes carry the time of writing
// ("From - Fri Dec 25 02:39:56 2026"), which a test cannot know in advance. These helpers check
// the form of such a line and blank the date out, so the rest of a file compares byte by byte.
#pragma once

#include <regex>
#include <string>

namespace qtest {

// Whether line (without its line end) is "From - " followed by a date in the form of ctime.
inline bool IsDatedSeparator(const std::string& line) {
    static const std::regex form(
        "From - (Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}");
    return std::regex_match(line, form);
}

// text with every dated separator line cut back to "From - " (its line end kept); *dated, when
// given, gets how many there were.
inline std::string UndatedSeparators(const std::string& text, int* dated = nullptr) {
    std::string out;
    int n = 0;
    std::size_t p = 0;
    while (p < text.size()) {
        std::size_t nl = text.find('\n', p);
        std::size_t end = nl == std::string::npos ? text.size() : nl;
        std::size_t bare = end > p && text[end - 1] == '\r' ? end - 1 : end;
        std::string line = text.substr(p, bare - p);
        if (IsDatedSeparator(line)) {
            out += "From - ";
            ++n;
        } else {
            out += line;
        }
        out += text.substr(bare, (nl == std::string::npos ? end : nl + 1) - bare);
        p = nl == std::string::npos ? text.size() : nl + 1;
    }
    if (dated) *dated = n;
    return out;
}

}  // namespace qtest
