// The part marker of a thread subject, found by the prepared searches (lowered copy, bytes
// checked first, the blank search begun where the pattern first matches), against the plain
// way of finding it: at each place the pattern followed by a blank first, else the pattern
// alone, each a case-blind search of the subject from that place, up to the last match.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/KString.h"
#include "nntp/KNntpArticle.h"
#include "nntp/KNntpParse.h"

namespace {

struct Marked {
    std::string key;
    std::int64_t num = -1;
    std::int64_t of = -1;
    bool marked = false;
    bool operator==(const Marked&) const = default;
};

std::int64_t FindFrom(const std::string& text, std::int64_t from, const std::string& pattern) {
    if (from > static_cast<std::int64_t>(text.size())) return -1;
    std::int64_t length = 0;
    std::int64_t at = KString::FindRegExpIn(std::string_view(text).substr(static_cast<size_t>(from)),
                                            pattern.c_str(), &length);
    return at < 0 ? -1 : from + at;
}

// The thread subject with only part patterns, worked out the plain way.
Marked Plainly(const std::string& subject, const std::vector<std::string>& patterns, int cut) {
    Marked m;
    std::string text = subject;
    const std::size_t start = text.find_first_not_of(" \t");
    text.erase(0, start == std::string::npos ? text.size() : start);
    bool changed = false;
    for (const std::string& pattern : patterns) {
        if (pattern.empty()) continue;
        const bool special = std::strpbrk(pattern.c_str(), "^$.[(|?*\\+") != nullptr;
        const std::string withBlank = special ? "(" + pattern + ") " : pattern + " ";
        std::int64_t p = -1;
        for (std::int64_t from = 0;;) {
            std::int64_t at = FindFrom(text, from, withBlank);
            if (at < 0) at = FindFrom(text, from, pattern);
            if (at < 0) break;
            p = at;
            from = at + 1;
        }
        if (p < 0) continue;
        if (p > 0) {
            std::int64_t values[2] = {-1, -1};
            std::size_t i = static_cast<std::size_t>(p);
            for (int k = 0; k < 2; ++k) {
                while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
                if (i >= text.size()) break;
                std::size_t j = i;
                while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
                values[k] = nntp::ParseNumber(std::string_view(text).substr(i, j - i));
                i = j;
            }
            if (values[0] >= 0) m.num = values[0];
            if (values[1] >= 0) m.of = values[1];
            if (values[0] > 0) {
                text.resize(static_cast<std::size_t>(p));
                changed = true;
            }
        }
        if (cut && static_cast<std::size_t>(p) < text.size()) {
            text.resize(static_cast<std::size_t>(p));
            changed = true;
        }
        m.marked = true;
        break;
    }
    if (changed)
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    m.key = text.substr(0, text.find('\0'));  // the key is read as a C string
    return m;
}

Marked AsThreaded(const std::string& subject, const std::vector<std::string>& patterns, int cut) {
    KNntpArticle a("1");
    a.AddHeader("Subject", subject);
    KStringList parts;
    parts.SetOwnsElements(1);
    for (const std::string& p : patterns) parts.Add(std::make_unique<KString>(p.c_str()));
    Marked m;
    m.key = a.ThreadSubject(&m.num, &m.of, nullptr, nullptr, &parts, 0, cut);
    m.marked = a.HasHeader("X-Qlm-Num");
    return m;
}

TEST(PartMarker, PreparedSearchesFindWhatThePlainSearchFinds) {
    // Pieces of subjects: markers whole and in parts, digits, blanks, letters in both cases,
    // and the letters of the patterns below.
    const std::vector<std::string> pieces = {
        "(",  ")",    "/",     "[",   "]",     " ",   "\t", "of",  "OF", "part", "Part", "1",
        "12", "007",  "0",     "9/9", "(3/7)", "(10/12) ", "[01/10]", "yEnc", "Re: ", "y",
        "yy", " yy ", ".rar",  "-",   "x",     "vol", "Vol",  "2 of 5", "part 3 of 4 ",
        "PART", "Part07", "[1 of 3]", "mp3", "FLAC", std::string("\0", 1), "))", "((",
        "\xC1\xDA", "\xE1rt", "\xC1RT"};  // bytes above 0x7F, their low seven bits letters
    struct Case {
        const char* what;
        std::vector<std::string> patterns;
    };
    const std::vector<Case> cases = {
        {"round brackets", {"\\([0-9]+/[0-9]+\\)"}},
        {"square, then round", {"\\[[0-9]+/[0-9]+\\]", "\\([0-9]+/[0-9]+\\)"}},
        {"words and numbers", {"part [0-9]+ of [0-9]+"}},
        {"a plain word", {"part"}},
        {"a plain word that is a part of others", {"of"}},
        {"anchored at the start", {"^part [0-9]+"}},
        {"anchored in one alternative", {"^yy|y"}},
        {"anchored at the end", {"[0-9]+$"}},
        {"digits alone", {"[0-9]+"}},
        {"a pattern that matches nothing at all places", {"(x)?[0-9]"}},
        {"letters of any case", {"vol[a-z]*"}},
        {"an empty pattern first", {"", "\\([0-9]+/[0-9]+\\)"}},
        // Patterns a user may write: other markers, words in capitals, alternatives, sets
        // that a marker's own bytes do not begin, and patterns that match the empty text.
        {"a plain word in capitals", {"Part"}},
        {"words, then brackets", {"part[0-9]+", "\\[[0-9]+ of [0-9]+\\]", "\\([0-9]+/[0-9]+\\)"}},
        {"literal alternatives", {"mp3|flac"}},
        {"alternatives in a group", {"(part|vol)[0-9]+"}},
        {"a set first", {"[^a-z ]+/[0-9]"}},
        {"any character first", {".of"}},
        {"the end alone", {"$"}},
        {"empty or digits at the end", {"[0-9]*$"}},
        {"empty everywhere", {"x*"}},
        {"bytes above 0x7F, which are not lowered", {"\xE1rt[0-9]", "\xE1rt"}},
        {"square brackets, the default pair", {"\\([0-9]+/[0-9]+\\)", "\\[[0-9]+/[0-9]+\\]"}},
    };
    std::mt19937 rng(15);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int n = 0; n < 3000; ++n) {
            std::string subject;
            const int count = static_cast<int>(rng() % 11);
            for (int k = 0; k < count; ++k) subject += pieces[rng() % pieces.size()];
            const int cut = static_cast<int>(rng() % 2);
            const Marked want = Plainly(subject, c.patterns, cut);
            const Marked got = AsThreaded(subject, c.patterns, cut);
            ASSERT_EQ(got, want) << "subject \"" << subject << "\" cut " << cut << ": got \""
                                 << got.key << "\" " << got.num << "/" << got.of << " marked "
                                 << got.marked << ", want \"" << want.key << "\" " << want.num
                                 << "/" << want.of << " marked " << want.marked;
        }
    }
}

}  // namespace
