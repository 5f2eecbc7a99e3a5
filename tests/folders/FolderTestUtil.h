// Shared by the folder tests: a scratch folder, whole-file reads, and a byte builder for the
// XNews index layout (32-bit little-endian words, texts with a 32-bit length before them).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nntp/KNntpArticle.h"
#include "tests/support/ScratchDir.h"

// The folder tests' scratch folder is the shared one under its own prefix.
class ScratchDir : public qtest::ScratchDir {
  public:
    ScratchDir() : qtest::ScratchDir("qfolders") {}
};

using qtest::ReadAll;

using qtest::WriteAll;

inline bool FileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

// Little-endian bytes as XNews writes them, built without the code under test.
struct LeBytes {
    std::string s;
    LeBytes& I(std::int64_t v) {
        auto u = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
        return *this;
    }
    LeBytes& D(double d) {
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        I(static_cast<std::int64_t>(bits & 0xffffffffu));
        I(static_cast<std::int64_t>(bits >> 32));
        return *this;
    }
    LeBytes& T(const std::string& t) {
        I(static_cast<std::int64_t>(t.size()));
        s += t;
        return *this;
    }
};

// A news article with the given public headers (in order) and body lines; the private X-Server
// and X-Group headers as the overview fetch sets them.
inline std::unique_ptr<KNntpArticle> MakeArticle(
    const char* number, const std::vector<std::pair<std::string, std::string>>& headers,
    const std::vector<std::string>& body, const char* server = nullptr,
    const char* group = nullptr) {
    auto a = std::make_unique<KNntpArticle>(number);
    for (const auto& [n, v] : headers) a->AddHeader(n, v);
    if (server) a->AddHeader("X-Server", server, 1, 1);
    if (group) a->AddHeader("X-Group", group, 1, 1);
    a->SetComplete(true);
    if (!body.empty()) {
        KStringList* b = a->Body(-1, 0);
        for (const auto& line : body) b->Add(std::make_unique<KString>(line, 0));
    }
    return a;
}
