// Shared by the delivery tests (saving, folder lists, NZB import): a scratch folder, whole-file
// reads, and an application interface that records status lines and answers the list dialogs.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/KQuelmAppIF.h"
#include "tests/support/ScratchDir.h"

namespace delivery {

// The delivery tests' scratch folder: the shared one under its own prefix, plus a listing.
class Scratch : public qtest::ScratchDir {
  public:
    Scratch() : qtest::ScratchDir("qdelivery") {}
    // Every path below the folder, relative to it.
    std::vector<std::string> Tree() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::recursive_directory_iterator(Dir()))
            out.push_back(std::filesystem::relative(e.path(), Dir()).string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

using qtest::ReadAll;
using qtest::WriteAll;

struct Dialog {
    std::string title, text;
    std::vector<std::string> entries;
    std::int64_t selected;
};

class FakeApp : public KQuelmAppIF {
  public:
    std::int64_t AddStatusLine(const char* text, std::int64_t line) override {
        if (line < 0 || line >= static_cast<std::int64_t>(lines.size())) {
            lines.emplace_back(text);
            return static_cast<std::int64_t>(lines.size()) - 1;
        }
        lines[static_cast<size_t>(line)] = text;
        return line;
    }
    std::int64_t SelectFromList(const char* title, const char* text,
                                const std::vector<std::string>& entries, std::int64_t selected,
                                std::string* entered, int* keep) override {
        dialogs.push_back({title, text, entries, selected});
        if (entered) *entered = answerName;
        if (keep) *keep = answerKeep;
        return answer ? answer(entries) : selected;
    }
    bool HasLine(const std::string& text) const {
        for (const auto& l : lines)
            if (l == text) return true;
        return false;
    }
    std::string AllLines() const {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }

    std::vector<std::string> lines;
    std::vector<Dialog> dialogs;
    std::function<std::int64_t(const std::vector<std::string>&)> answer;
    std::string answerName;
    int answerKeep = 0;
};

}  // namespace delivery
