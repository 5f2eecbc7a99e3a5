/*
 * Puts a numbered list or a text question to the user and reads the answers line by line.
 * SelectFromList and PromptText pass on std::cin and std::cerr, which keeps the prompts out of
 * standard output, or leave the preset as it is when interactive_ is false. The two functions that
 * ask work on any streams and share ReadAnswer, which cuts and trims each line. At the main
 * question the end of the input keeps the preset, while 0 or "-" cancels.
 */
#include "ui/console/KConsoleChoice.h"

#include <unistd.h>

#include <iostream>
#include <istream>
#include <ostream>

#include "foundation/KNumber.h"
#include "foundation/KString.h"

namespace {

constexpr size_t kMaxAnswer = 1000;

// One answer line, cut to kMaxAnswer characters; false at the end of the input.
bool ReadAnswer(std::istream& in, std::string* line) {
    line->clear();
    char c;
    bool any = false;
    // Reads on to the LF even past the limit, so the tail of an over-long line is not taken for
    // the next answer.
    while (in.get(c)) {
        any = true;
        if (c == '\n') break;
        if (line->size() < kMaxAnswer) line->push_back(c);
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    *line = std::string(TrimView(*line, " \t"));
    // True for an empty line and for a last line without LF; callers can so tell Enter from the
    // end of the input.
    return any;
}

}  // namespace

// Returns a zero-based index or -1 for a cancel. A selected value outside the list means that
// there is no preset for Enter to take.
std::int64_t AskOnTerminal(std::istream& in, std::ostream& out, const char* title, const char* text,
                           const std::vector<std::string>& entries, std::int64_t selected,
                           std::string* entered, int* keep) {
    const auto count = static_cast<std::int64_t>(entries.size());
    out << (title ? title : "") << "\n" << (text ? text : "") << "\n";
    for (std::int64_t i = 0; i < count; ++i)
        out << (i == selected ? " * " : "   ") << (i + 1) << ". " << entries[static_cast<size_t>(i)]
            << "\n";
    // -2 stands for "no usable answer yet"; after three attempts it is turned into -1.
    std::int64_t chosen = -2;
    for (int attempt = 0; attempt < 3 && chosen == -2; ++attempt) {
        out << "Choice (1-" << count << ", 0 cancels";
        if (selected >= 0 && selected < count) out << ", Enter takes " << (selected + 1);
        out << "): " << std::flush;
        std::string line;
        if (!ReadAnswer(in, &line)) return selected;
        if (line.empty()) {
            if (selected >= 0 && selected < count) chosen = selected;
            continue;
        }
        // Signs and letters ask again. 18 digits always fit into 64 bits, so the conversion cannot
        // overflow.
        if (line.find_first_not_of("0123456789") != std::string::npos || line.size() > 18) continue;
        std::int64_t n = ParseInt64(line.c_str());
        if (n == 0) {
            // Where the caller offers "for what follows", a cancel can cover the rest too.
            if (keep) {
                out << "Cancel the rest as well? (y/N): " << std::flush;
                std::string answer;
                ReadAnswer(in, &answer);
                *keep = answer == "y" || answer == "Y" ? 1 : 0;
            }
            return -1;
        }
        // With 3 entries "3" gives index 2, while "4" uses up an attempt.
        if (n >= 1 && n <= count) chosen = n - 1;
    }
    if (chosen < 0) return -1;
    // An entry with exactly this text asks for a name as well. Without one the whole choice is
    // cancelled and *entered stays unchanged.
    if (entered && entries[static_cast<size_t>(chosen)] == "NewFolder") {
        out << "Name of the new folder: " << std::flush;
        std::string name;
        if (!ReadAnswer(in, &name) || name.empty()) return -1;
        *entered = name;
    }
    if (keep) {
        out << "Keep this choice for what follows? (y/N): " << std::flush;
        std::string answer;
        ReadAnswer(in, &answer);
        *keep = answer == "y" || answer == "Y" ? 1 : 0;
    }
    return chosen;
}

// Returns 0 for a cancel, else 1, also when *text was kept.
int AskTextOnTerminal(std::istream& in, std::ostream& out, const char* title, const char* prompt,
                      std::string* text) {
    out << (title ? title : "") << "\n";
    out << (prompt ? prompt : "") << " [" << (text ? *text : std::string()) << "] "
        << "(Enter keeps it, a single - cancels): " << std::flush;
    std::string line;
    if (!ReadAnswer(in, &line)) return 1;
    if (line == "-") return 0;
    if (!line.empty() && text) *text = line;
    return 1;
}

int KConsoleChoiceIF::PromptText(const char* title, const char* prompt, std::string* text) {
    if (!interactive_) return 1;
    return AskTextOnTerminal(std::cin, std::cerr, title, prompt, text);
}

bool KConsoleChoiceIF::StdinIsTerminal() {
    // Both are needed: answers come from standard input and prompts go to standard error. Standard
    // output may be redirected.
    return isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
}

std::int64_t KConsoleChoiceIF::SelectFromList(const char* title, const char* text,
                                              const std::vector<std::string>& entries,
                                              std::int64_t selected, std::string* entered,
                                              int* keep) {
    if (!interactive_) return selected;
    return AskOnTerminal(std::cin, std::cerr, title, text, entries, selected, entered, keep);
}
