/*
 * Turns protocol lines, settings and reply codes into plain values, and builds a few texts from
 * them; nothing is kept between calls. Trim, Number and SplitList do the low-level work for the
 * settings parsers, which fall back to defaults when a number is missing. Article numbers and
 * ranges take the strict path instead: ParseRange relies on ParseArticleNumber, and one wrong
 * character refuses the text. Group and text selection comes in two forms that settle conflicts
 * differently: RouteSelects stops at the first deciding pattern, while WildmatList lets the last
 * matching one win.
 */
#include "proxy/KProxyCommand.h"

#include <array>
#include <cctype>

#include "foundation/KString.h"

namespace proxy {

namespace {

// Removes only blanks and tabs, so a CR or LF at the end would stay. The result is a view into the
// same text, not a copy.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool InTable(std::string_view word, const std::string_view* table, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (::EqualsNoCase(word, table[i])) return true;
    return false;
}

// Reads leading digits and ignores what follows them, so "12abc" gives 12. A text without a digit
// after the optional minus sign, such as "", "-" or "abc", gives def.
std::int64_t Number(std::string_view s, std::int64_t def) {
    s = Trim(s);
    bool neg = false;
    if (!s.empty() && s.front() == '-') {
        neg = true;
        s.remove_prefix(1);
    }
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return def;
    std::int64_t n = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        // Once n reaches 2^56 further digits are dropped. Below that limit n * 10 + 9 still fits
        // in 64 bits, so a long run of digits cannot overflow.
        if (n < (std::int64_t(1) << 56)) n = n * 10 + (c - '0');
    }
    return neg ? -n : n;
}

}  // namespace

// For "group alt.test " the word is "GROUP", rest is "alt.test" and last is empty, because last
// starts after the final blank and is not trimmed. Both rest and last point into line, so line
// must outlive the Command.
Command ParseCommand(std::string_view line) {
    Command c;
    std::size_t blank = line.find(' ');
    std::string_view word = (blank == std::string_view::npos || blank == 0) ? line
                                                                             : line.substr(0, blank);
    c.word.reserve(word.size());
    // toupper is undefined for negative values, hence the cast to unsigned char for bytes above
    // 0x7f.
    for (char ch : word)
        c.word += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (blank != std::string_view::npos && blank != 0) c.rest = Trim(line.substr(blank + 1));
    std::size_t lastBlank = line.rfind(' ');
    if (lastBlank != std::string_view::npos) c.last = line.substr(lastBlank + 1);
    return c;
}

std::string XpatPattern(std::string_view line) {
    std::string p(ParseCommand(line).last);
    for (char& ch : p)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
    while (!p.empty() && p.back() == ' ') p.pop_back();
    return p;
}

// With the pattern "*new*", the line "XPAT subject 1-9 *old*" becomes "XPAT subject 1-9 *new*".
// The cut is at the same last blank that XpatPattern reads from, so the two work on the same
// field.
std::string XpatWithPattern(std::string_view line, std::string_view pattern) {
    std::size_t lastBlank = line.rfind(' ');
    std::string out(lastBlank == std::string_view::npos ? line : line.substr(0, lastBlank));
    out += ' ';
    out += pattern;
    return out;
}

bool InMultiLineTable(std::string_view word) {
    static constexpr std::array<std::string_view, 10> kMulti = {
        "HEAD", "HELP", "BODY", "ARTICLE", "NEWNEWS", "NEWGROUPS", "LIST", "XOVER", "XHDR", "XPAT"};
    return InTable(word, kMulti.data(), kMulti.size());
}

// Not the complement of InMultiLineTable: a word such as OVER or LISTGROUP is in neither table, so
// a false answer from one says nothing about the other.
bool InSingleLineTable(std::string_view word) {
    static constexpr std::array<std::string_view, 9> kSingle = {
        "GROUP", "IHAVE", "LAST", "NEXT", "QUIT", "SLAVE", "STAT", "MODE", "POST"};
    return InTable(word, kSingle.data(), kSingle.size());
}

// Word and code must match in the same row, since a code alone does not settle the shape of the
// reply. A refusal such as 430 to ARTICLE has no row and so counts as a single line.
bool IsMultiLineReply(std::string_view word, int code) {
    struct Shape {
        std::string_view word;
        int code;
    };
    static constexpr std::array<Shape, 17> kShapes = {{{"HELP", 100},
                                                       {"CAPABILITIES", 101},
                                                       {"LISTGROUP", 211},
                                                       {"LIST", 215},
                                                       {"ARTICLE", 220},
                                                       {"HEAD", 221},
                                                       {"BODY", 222},
                                                       {"OVER", 224},
                                                       {"XOVER", 224},
                                                       {"HDR", 225},
                                                       {"NEWNEWS", 230},
                                                       {"NEWGROUPS", 231},
                                                       {"XHDR", 221},
                                                       {"XPAT", 221},
                                                       {"XGTITLE", 282},
                                                       {"XROVER", 224},
                                                       {"XZVER", 224}}};
    for (const Shape& s : kShapes)
        if (s.code == code && ::EqualsNoCase(word, s.word)) return true;
    return false;
}

bool ExpectsClientData(std::string_view word, int code) {
    return (code == 340 && ::EqualsNoCase(word, "POST")) ||
           (code == 335 && ::EqualsNoCase(word, "IHAVE"));
}

// Compares only the first word, so "SASL PLAIN" is dropped because of "SASL". When the line has no
// blank, find gives npos and substr takes the whole line.
bool KeepCapability(std::string_view line) {
    std::string_view word = line.substr(0, line.find(' '));
    for (std::string_view drop : {"AUTHINFO", "SASL", "STARTTLS", "COMPRESS"})
        if (::EqualsNoCase(word, drop)) return false;
    return true;
}

// "AUTHINFO USER news.example:joe" gives host "news.example" and user "joe". Only the first colon
// separates, so later ones belong to the user; without a colon the whole argument is the host and
// user stays empty.
AuthUser ParseAuthUser(std::string_view line) {
    AuthUser a;
    constexpr std::string_view kUser = "AUTHINFO USER";
    if (!StartsWithNoCase(line, kUser)) return a;
    // The argument begins after "AUTHINFO USER" and its blank (the fifteenth character).
    std::string_view arg = line.size() > kUser.size() + 1 ? line.substr(kUser.size() + 1) : "";
    arg = Trim(arg);
    std::size_t colon = arg.find(':');
    if (colon == std::string_view::npos) {
        a.host = std::string(arg);
    } else {
        a.host = std::string(arg.substr(0, colon));
        a.user = std::string(arg.substr(colon + 1));
    }
    return a;
}

// 14 is the length of "AUTHINFO PASS " with its blank, so a line needs 15 characters to carry a
// password. The prefix itself is not checked here, and the rest is not trimmed, because blanks may
// belong to the password.
std::string ParsePassword(std::string_view line) {
    if (line.size() < 15) return std::string(line);
    return std::string(line.substr(14));
}

// "20,10" gives 20 and 10, "20" gives 20 and 5, and an empty text gives -1 and 5. Negative minutes
// also become 5.
MissLimit ParseMissLimit(std::string_view text) {
    MissLimit m;
    std::size_t comma = text.find(',');
    m.count = Number(text.substr(0, comma), -1);
    if (comma != std::string_view::npos) m.minutes = Number(text.substr(comma + 1), 0);
    else m.minutes = 0;
    if (m.minutes <= 0) m.minutes = 5;
    return m;
}

// With "502:30,400:5", code 400 gives 5. An entry without a colon is skipped, and one with a colon
// but no readable minutes gives 0, which callers can tell apart from nullopt, meaning that no
// entry has the code.
std::optional<std::int64_t> ConnectFailMinutes(std::string_view text, int code) {
    for (const std::string& entry : SplitList(text, ',')) {
        std::string_view e = entry;
        std::size_t colon = e.find(':');
        if (colon == std::string_view::npos) continue;
        if (Number(e.substr(0, colon), -1) != code) continue;
        return Number(e.substr(colon + 1), 0);
    }
    return std::nullopt;
}

// "XOVER 100-200" gets " (101)", as both ends count. The lower number is taken from between the
// last blank before the dash and the dash.
std::string XOverProgress(std::string_view line) {
    std::string out(line);
    std::size_t dash = line.find('-');
    if (dash == std::string_view::npos) return out + " (1)";
    std::int64_t hi = Number(line.substr(dash + 1), 0);
    std::size_t blank = line.substr(0, dash).rfind(' ');
    std::int64_t lo = Number(blank == std::string_view::npos ? line.substr(0, dash)
                                                             : line.substr(blank + 1, dash - blank - 1),
                             0);
    // An open range ("100-") has no upper number; its count is not known.
    if (hi < lo) return out + " (?)";
    return out + " (" + std::to_string(hi - lo + 1) + ")";
}

// Order matters: with "!test,comp" a group containing both texts is refused, with "comp,!test" it
// is selected, because the first pattern that applies returns at once.
bool RouteSelects(std::string_view patterns, std::string_view group) {
    KString g(std::string(group).c_str());
    for (const std::string& p : SplitList(patterns, ',')) {
        // p[0] is valid because SplitList never returns an empty piece. A leading "~" negates only
        // when the pattern has no "!" anywhere; otherwise the pattern is tried as a positive one.
        bool negation = p[0] == '!' || (p[0] == '~' && p.find('!') == std::string::npos);
        if (negation) {
            if (p.size() > 1 && g.FindText(p.c_str() + 1, true) >= 0) return false;
            continue;
        }
        if (g.FindRegExp(p.c_str()) >= 0) return true;
    }
    return false;
}

// Pieces are trimmed before the empty test, so "a, ,b" gives just "a" and "b". They are copies and
// may outlive text.
std::vector<std::string> SplitList(std::string_view text, char sep) {
    std::vector<std::string> out;
    while (!text.empty()) {
        std::size_t at = text.find(sep);
        std::string_view piece = Trim(text.substr(0, at));
        if (!piece.empty()) out.emplace_back(piece);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return out;
}

bool SplitHeader(std::string_view line, std::string_view* name, std::string_view* value) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    *name = line.substr(0, colon);
    std::size_t blank = line.find(' ');
    *value = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    return true;
}

bool ParseArticleNumber(std::string_view text, std::int64_t* number) {
    // The largest number of 18 digits is below 2^63, so the loop needs no overflow check. *number
    // is written only on success.
    if (text.empty() || text.size() > 18) return false;
    std::int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    *number = n;
    return true;
}

// With last = 500, "100-" gives 100 to 500, "100" gives 100 to 100, and "-100" fails because its
// first number is empty. *range is left alone on failure, and the order of the ends is not
// checked.
bool ParseRange(std::string_view text, std::int64_t last, ArticleRange* range) {
    std::size_t dash = text.find('-');
    std::int64_t first = 0, end = 0;
    if (!ParseArticleNumber(text.substr(0, dash), &first)) return false;
    if (dash == std::string_view::npos) {
        end = first;
    } else if (dash + 1 == text.size()) {
        end = last;
    } else if (!ParseArticleNumber(text.substr(dash + 1), &end)) {
        return false;
    }
    range->first = first;
    range->last = end;
    return true;
}

namespace {

// One element of a pattern at p: its length (0 when the pattern is malformed there), and whether
// it matches the character c.
std::size_t Element(std::string_view pattern, std::size_t p, char c, bool* matches) {
    // The caller guarantees that p is inside the pattern. A backslash as the last character has
    // nothing to escape, so it counts as malformed.
    if (pattern[p] == '\\') {
        if (p + 1 >= pattern.size()) return 0;
        *matches = pattern[p + 1] == c;
        return 2;
    }
    if (pattern[p] == '?') {
        *matches = true;
        return 1;
    }
    if (pattern[p] != '[') {
        *matches = pattern[p] == c;
        return 1;
    }
    std::size_t q = p + 1;
    bool negate = q < pattern.size() && (pattern[q] == '^' || pattern[q] == '!');
    if (negate) ++q;
    bool in = false;
    // A "]" directly after "[" or after the negation sign is an ordinary member, so "[]a]" matches
    // "]" or "a". The flag is cleared after that first member.
    bool firstInSet = true;
    for (;;) {
        if (q >= pattern.size()) return 0;  // no closing "]"
        if (pattern[q] == ']' && !firstInSet) break;
        firstInSet = false;
        char lo = pattern[q];
        if (lo == '\\' && q + 1 < pattern.size()) lo = pattern[++q];
        char hi = lo;
        // A "-" makes a range only when a member other than "]" follows it; in "[a-]" it stands
        // for itself. For "[a-c]" q moves from "a" to "c" here, and the increment at the end of
        // the loop brings it to "]".
        if (q + 2 < pattern.size() && pattern[q + 1] == '-' && pattern[q + 2] != ']') {
            hi = pattern[q + 2];
            if (hi == '\\' && q + 3 < pattern.size()) {
                hi = pattern[q + 3];
                ++q;
            }
            q += 2;
        }
        // Compared as unsigned bytes so that characters above 0x7f sort after ASCII whether char
        // is signed or not. A reversed range such as "z-a" holds no character.
        if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
            static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
            in = true;
        ++q;
    }
    *matches = in != negate;
    return q + 1 - p;
}

}  // namespace

// For "a*bc" and "abbc", the "*" first takes nothing, "b" matches but "c" fails on the second "b";
// the walk returns to just after the "*", lets it take one character more, and then succeeds.
bool WildMatch(std::string_view pattern, std::string_view text) {
    // The usual greedy walk with one back-up point: the last "*" seen and where in the text it
    // started to match. Linear in pattern times text at worst.
    std::size_t p = 0, t = 0;
    std::size_t starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = ++p;
            starT = t;
            continue;
        }
        bool matches = false;
        // A malformed element has length 0 and is never stepped over, so p cannot reach the
        // pattern's end and the whole pattern matches nothing.
        std::size_t len = p < pattern.size() ? Element(pattern, p, text[t], &matches) : 0;
        if (len > 0 && matches) {
            p += len;
            ++t;
            continue;
        }
        if (starP == std::string_view::npos) return false;
        p = starP;
        t = ++starT;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// For "a*,!a.b*" the text "a.bc" is first accepted and then refused, while "a.c" stays accepted.
// The loop must therefore go through the whole list. An empty element matches only an empty text.
bool WildmatList(std::string_view patterns, std::string_view text) {
    bool result = false;
    std::size_t start = 0;
    while (start <= patterns.size()) {
        std::size_t comma = patterns.find(',', start);
        std::string_view one = patterns.substr(start, comma == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : comma - start);
        bool negated = !one.empty() && one.front() == '!';
        if (negated) one.remove_prefix(1);
        if (WildMatch(one, text)) result = !negated;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return result;
}

}  // namespace proxy
