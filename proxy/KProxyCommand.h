// The parsing side of the filtering proxy: everything that turns a newsreader's line, a setting
// or a reply code into a value, without any socket, so that tests and fuzzers can feed it text.
//
// All functions are pure and thread-safe; returned views point into the argument text and stay
// valid as long as it does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy {

// Longest command line accepted from a newsreader (RFC 3977 allows 512 bytes; some readers send
// long XPAT patterns or many message ids, so more room is left, but never an unbounded line).
inline constexpr std::size_t kMaxCommandLine = 4096;
// Longest single line of a relayed reply, article or posting. Longer lines are cut by the line
// reader (and reported); a reader never sees the tail of a cut line as a line of its own.
inline constexpr std::size_t kMaxDataLine = 1 << 20;
// Most bytes of one article body held in memory while its body searches run; a larger body is
// passed on as it comes, without body matching.
inline constexpr std::size_t kMaxBufferedBody = 64u << 20;

// One command line of a newsreader.
struct Command {
    std::string word;       // the command word in upper case ("" for an empty line)
    std::string_view rest;  // the arguments, blanks around them removed
    std::string_view last;  // the text after the line's last blank ("" when it has none)
};
// The word is the line up to its first blank, in upper case (the whole line when it has no blank
// or when the blank is its first character).
Command ParseCommand(std::string_view line);

// XPAT's pattern as the user edits it: the text after the line's last blank, every control
// character turned into a blank, trailing blanks removed.
std::string XpatPattern(std::string_view line);
// The XPAT line with its pattern replaced: the text before the last blank, a blank and the new
// pattern (a line without a blank keeps its whole text before the blank).
std::string XpatWithPattern(std::string_view line, std::string_view pattern);

// The two command tables: words answered with a data block, and words answered with one line.
bool InMultiLineTable(std::string_view word);
bool InSingleLineTable(std::string_view word);

// Whether a reply with this code to this command is followed by a data block ending in ".",
// as RFC 3977 and its extensions define the replies (HELP 100, CAPABILITIES 101, LISTGROUP 211,
// LIST 215, ARTICLE 220, HEAD 221, BODY 222, OVER and XOVER 224, HDR 225, NEWNEWS 230,
// NEWGROUPS 231, XHDR and XPAT 221, XGTITLE 282). GROUP's 211 is a single line.
bool IsMultiLineReply(std::string_view word, int code);
// Whether the reply asks the newsreader for a data block (POST 340, IHAVE 335).
bool ExpectsClientData(std::string_view word, int code);

// Whether a CAPABILITIES line of the server is passed on to a logged-in newsreader: not
// AUTHINFO, SASL, STARTTLS or COMPRESS (the proxy has done the login, and relays lines, not TLS
// or compressed bytes).
bool KeepCapability(std::string_view line);

// AUTHINFO USER host[:user]. Empty host when the line is no AUTHINFO USER or names none.
struct AuthUser {
    std::string host;
    std::string user;
};
AuthUser ParseAuthUser(std::string_view line);
// The password of an "AUTHINFO PASS password" line; a line shorter than that is taken whole.
std::string ParsePassword(std::string_view line);

// "MaxNoArticles": "count,minutes". count <= 0 means no limit; missing or 0 minutes mean 5.
struct MissLimit {
    std::int64_t count = -1;
    std::int64_t minutes = 5;
};
MissLimit ParseMissLimit(std::string_view text);

// "ConnectFailLock": "code:minutes,code:minutes,...". The minutes of the first entry whose code
// equals code, or none.
std::optional<std::int64_t> ConnectFailMinutes(std::string_view text, int code);

// The XOVER progress text: the line and " (count)" (a single number or none counts 1).
std::string XOverProgress(std::string_view line);

// A route's pattern list against a group: 1 when a positive pattern selects it, 0 when a
// negation ("!x", or "~x" without "!") names the group first or no pattern selects it. Patterns
// are separated by ","; a positive pattern is a regular expression when it holds one of
// ^ $ . [ ( | ? * \ +, plain text otherwise, both ignoring case.
bool RouteSelects(std::string_view patterns, std::string_view group);

// Splits at sep; empty pieces are kept out.
std::vector<std::string> SplitList(std::string_view text, char sep);

// A header line "Name: value" (or "Name:value"): the name before the first ":", the value after
// the first blank. False for a line without ":".
bool SplitHeader(std::string_view line, std::string_view* name, std::string_view* value);

// The article's header block ends at its first empty line; a posting's "From: " line is where
// the proxy's own header line goes, once, in the header block only.
inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
        if (a != b) return false;
    }
    return true;
}

// An article range of OVER, XOVER, HDR, XHDR, XPAT and LISTGROUP: "n", "n-" (to `last`) or "n-m".
// False for anything else (a message id included); a descending range is valid and empty.
struct ArticleRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
};
bool ParseRange(std::string_view text, std::int64_t last, ArticleRange* range);
// An article number argument: digits only (at most 18 of them). False otherwise.
bool ParseArticleNumber(std::string_view text, std::int64_t* number);

// A wildmat pattern (RFC 3977 section 4: "*", "?", "[set]" with ranges and "^" or "!" negation,
// "\" before a character that stands for itself) against a text, whole and case-sensitive.
// The list forms ("," and a leading "!") are those of WildmatList. Runs in time linear in the
// pattern times the text; never recursive.
bool WildMatch(std::string_view pattern, std::string_view text);
// A wildmat list "a*,!a.b*,c": the last pattern that matches decides; a "!" pattern that matches
// refuses the text. No pattern matching refuses.
bool WildmatList(std::string_view patterns, std::string_view text);

}  // namespace proxy
