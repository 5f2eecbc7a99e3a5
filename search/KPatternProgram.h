// The compiled form of one search expression, made once when a pattern is built and reused for
// every article: the same answers as KString::FindRegExp (case-insensitive; plain substring when
// the expression holds none of ^ $ . [ ( | ? * \ +; otherwise the system's regular expression
// over the lowered texts), without lowering the expression or looking up the program per call.
//
// RequiredLiteral is a lowered text that every match must contain (empty when none is known);
// the batch matcher finds all patterns' literals in one pass and runs a program only when its
// literal is present.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class KRegExp;

class KPatternProgram {
  public:
    enum class Kind { Empty, Plain, Regex, Bad };

    // A bad expression is traced once, here, as an Error naming owner (may be null), unless
    // trace is false (the caller reports it in its own words).
    explicit KPatternProgram(std::string_view expression, const char* owner = nullptr,
                             bool trace = true);
    ~KPatternProgram();
    KPatternProgram(const KPatternProgram&) = delete;
    KPatternProgram& operator=(const KPatternProgram&) = delete;

    Kind GetKind() const { return kind_; }
    // The longest required literal (empty when none is known).
    const std::string& RequiredLiteral() const { return literal_; }
    // Every required run of the top-level sequence (longest first); a match contains them all.
    const std::vector<std::string>& RequiredLiterals() const { return literals_; }
    // Literals of which every match contains at least one (lowered), where that says more than
    // the required ones: "(sample|proof)3" holds "sample" or "proof", where "3" is all that is
    // required. Empty when none are known or the required literals are as good.
    const std::vector<std::string>& AnyLiterals() const { return anyLiterals_; }

    // Position of the first match in text, or -1; text is taken as it is and lowered here.
    std::int64_t Find(std::string_view text) const;
    // The same for a text that the caller lowered already (with ToLower/LowerChar).
    std::int64_t FindLowered(std::string_view lowered) const;
    // The same again, for a caller that knows the required literals are present.
    std::int64_t FindLoweredUnfiltered(std::string_view lowered) const;

    // The longest run of ordinary characters that any match of expression must contain, lowered;
    // empty when the expression has a top-level alternative or no such run.
    static std::string ExtractRequiredLiteral(std::string_view expression);
    // All required runs, longest first, without repeats; empty under a top-level alternative.
    static std::vector<std::string> ExtractRequiredLiterals(std::string_view expression);
    // Literals of which every match of expression contains one, lowered; empty when none is
    // known. Looks at top-level alternatives and at groups that must occur.
    static std::vector<std::string> ExtractAnyLiterals(std::string_view expression);
    // Whether FindRegExp would treat expression as a plain substring.
    static bool IsPlain(std::string_view expression);

  private:
    Kind kind_ = Kind::Empty;
    std::string literal_;  // lowered; for Plain the whole expression
    std::vector<std::string> literals_;
    std::vector<std::string> anyLiterals_;
    std::shared_ptr<const KRegExp> program_;
};
