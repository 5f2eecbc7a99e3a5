// The system's regular expression engine: a compiler from an expression to an immutable node
// program and a backtracking matcher that finds the leftmost match. Callers that want
// case-insensitive matching (all of the system's) lower-case both sides first, as
// KString::FindRegExp does.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

class KRegExp {
public:
    // Compiles expr; null on a compile failure.
    static std::unique_ptr<KRegExp> Compile(std::string_view expr);
    // The same through a small thread-safe cache keyed by the expression text, so a pattern used
    // on millions of subjects is compiled once. The program is immutable and may be shared.
    static std::shared_ptr<const KRegExp> CompileCached(std::string_view expr);

    // Leftmost match in text: its start offset, or -1. *length receives the match length.
    std::int64_t Search(std::string_view text, std::int64_t* length) const;

    ~KRegExp();
    KRegExp(const KRegExp&) = delete;
    KRegExp& operator=(const KRegExp&) = delete;

private:
    KRegExp();
    struct Program;
    std::unique_ptr<Program> program_;
};
