// The regular expression engine: the syntax, offsets and lengths, the refused expressions, group
// bounds, hostile expressions and texts, the shared cache, and agreement with an independent
// leftmost backtracking matcher on generated expressions.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KRegExp.h"
#include "tests/support/GeneratedExpressions.h"
#include "foundation/KString.h"

namespace {

struct Found {
    std::int64_t at;
    std::int64_t length;
};

Found SearchIn(const KRegExp& re, std::string_view text) {
    std::int64_t length = -7;
    std::int64_t at = re.Search(text, &length);
    return {at, at < 0 ? 0 : length};
}

TEST(KRegExp, MatchesEachConstruct) {
    struct Case {
        const char* expr;
        std::string text;
        std::int64_t at;
        std::int64_t length;
    };
    const Case cases[] = {
        // Literals and the run split before a repeat.
        {"a+b", "xaab", 1, 3},
        {"ab*", "a", 0, 1},
        {"ab*", "abbbc", 0, 4},
        {"ab+", "aab", 1, 2},
        {"abc?d", "xabd", 1, 3},
        {"abc", "ababc", 2, 3},
        // Anchors, wherever they stand.
        {"^ab", "xab", -1, 0},
        {"^ab", "abab", 0, 2},
        {"ab$", "abab", 2, 2},
        {"$", "abc", 3, 0},
        {"^", "abc", 0, 0},
        {"^$", "", 0, 0},
        {"a^b", "ab", -1, 0},
        {"a$b", "ab", -1, 0},
        {"a|^b", "cb", -1, 0},
        {"a|^b", "bc", 0, 1},
        {"x|y$", "yyy", 2, 1},
        // Any character.
        {"a.c", "xabc", 1, 3},
        {".", "", -1, 0},
        {".*", "", 0, 0},
        {".*b", "abab", 0, 4},
        // Sets.
        {"[^0-9]+", "123abc", 3, 3},
        {"[]x]", "a]", 1, 1},
        {"[]x]", "ax", 1, 1},
        {"[a-]", "x-", 1, 1},
        {"[-a]", "x-", 1, 1},
        {"[^]a]", "]ab", 2, 1},
        {"[^-]", "--x", 2, 1},
        {"[a-c-e]", "xd", 1, 1},  // the second range starts at c
        {"[--/]", "a.", 1, 1},
        {"[a-a]", "ba", 1, 1},
        {"a[^a]", "a", -1, 0},  // a negated set does not take the end of the text
        {"[0-9]*x", "12y34x", 3, 3},
        {"[-+][0-9][0-9][0-9][0-9]", "sun, 2 jan 2005 03:04:05 +0100", 25, 5},
        {"[-+][0-9][0-9][0-9][0-9]", "mon, 3 jan 2005 03:04:05 -0500 (est)", 25, 5},
        // Escapes.
        {"\\.", "a.b", 1, 1},
        {"a\\*", "aa*", 1, 2},
        {"\\\\", "a\\b", 1, 1},
        {"\\a\\b+", "abbb", 0, 4},
        // Groups, alternatives, backtracking.
        {"(a|ab)c", "abc", 0, 3},
        {"(a|b|c)", "xxc", 2, 1},
        {"a|b|c", "xxb", 2, 1},
        {"mp3|flac|ogg", "x.ogg.mp3", 2, 3},
        {"ab|abc", "xabc", 1, 2},  // the first alternative that is there wins, not the longest
        {"abc|ab", "xabc", 1, 3},
        {"b\\.c|a", "b.ca", 0, 3},
        {"b\\.c|a", "b_ca", 3, 1},
        {"x264|xvid|divx", "Foo.XviD-GRP", -1, 0},
        {"x264|xvid|divx", "foo.xvid-grp", 4, 4},
        {"x*", "abc", 0, 0},
        {"(ab)*c", "ababc", 0, 5},
        {"(ab)*c", "xc", 1, 1},
        {"(ab)+", "xabab", 1, 4},
        {"(ab)+", "a", -1, 0},
        {"(a|b)?c", "bc", 0, 2},
        {"a*ab", "aaab", 0, 4},
        {"(a|aa)*b", "aaab", 0, 4},
        {"(a*)b", "aab", 0, 3},
        {"(a*)?b", "b", 0, 1},
        {"()", "x", 0, 0},
        {"a||b", "b", 0, 0},  // the empty alternative matches before b is tried
        {"(a|)b", "b", 0, 1},
        {"a?", "b", 0, 0},
        {"(x+x+)+y", "xxxy", 0, 4},
        {"(part|vol)[0-9]+\\.rar", "name.vol07.rar", 5, 9},
        // Bytes above 127 are characters like any other.
        {"\xe9+", "caf\xe9\xe9", 3, 2},
        {"[\xe0-\xef]", "ab\xe5", 2, 1},
        // The engine itself is case-sensitive; callers lower-case both sides.
        {"A", "a", -1, 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<KRegExp> re = KRegExp::Compile(c.expr);
        ASSERT_TRUE(re) << c.expr;
        Found f = SearchIn(*re, c.text);
        EXPECT_EQ(f.at, c.at) << c.expr << " on " << c.text;
        EXPECT_EQ(f.length, c.length) << c.expr << " on " << c.text;
    }
}

TEST(KRegExp, NoMatchLeavesLengthAlone) {
    std::unique_ptr<KRegExp> re = KRegExp::Compile("b+");
    ASSERT_TRUE(re);
    std::int64_t length = 42;
    EXPECT_EQ(re->Search("aaa", &length), -1);
    EXPECT_EQ(length, 42);
    EXPECT_EQ(re->Search("abb", nullptr), 1);
    std::unique_ptr<KRegExp> empty = KRegExp::Compile("x*$");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Search(std::string_view(), &length), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(re->Search(std::string_view(), &length), -1);
    EXPECT_EQ(re->SearchNoCase(std::string_view(), &length), -1);
    EXPECT_EQ(KRegExp::FindNoCase(std::string_view(), "b"), -1);
}

TEST(KRegExp, TextAndExpressionEndAtNul) {
    std::unique_ptr<KRegExp> re = KRegExp::Compile("c$");
    ASSERT_TRUE(re);
    EXPECT_EQ(SearchIn(*re, std::string_view("abc\0c", 5)).at, 2);
    std::unique_ptr<KRegExp> cut = KRegExp::Compile(std::string_view("a\0(", 3));
    ASSERT_TRUE(cut);
    EXPECT_EQ(SearchIn(*cut, "ba").at, 1);
}

TEST(KRegExp, RefusesExactlyTheListedFailures) {
    struct Case {
        std::string expr;
        bool compiles;
    };
    const std::string nine = "(a)(b)(c)(d)(e)(f)(g)(h)(i)";
    const Case cases[] = {
        {nine, true},
        {nine + "(j)", false},
        {"((((((((((a))))))))))", false},
        {"(((((((((a)))))))))", true},
        {"(ab", false},
        {"ab)", false},
        {"a)b", false},
        {"(a))", false},
        {"(a", false},
        {"*a", false},
        {"+a", false},
        {"?a", false},
        {"a|*b", false},
        {"(*a)", false},
        {"a**", false},
        {"a+?", false},
        {"a?*", false},
        {"(a)*+", false},
        {"(a*)*", false},
        {"()+", false},
        {"(a|)*", false},
        {"(a?b?)+", false},
        {"^*", false},
        {"$+", false},
        {"(a*)?", true},
        {"^?", true},
        {"(a|b*)?", true},
        {"(a|bc)*", true},
        {"[abc", false},
        {"[]", false},
        {"[^]", false},
        {"[]]", true},
        {"[z-a]", false},
        {"[a-z-0]", false},  // the second range would run from { down to 0
        {"[a-a]", true},
        {"[a-]", true},
        {"ab\\", false},
        {"\\", false},
        {"\\\\", true},
        {"a|", true},
        {"|", true},
        {"()", true},
        {"", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KRegExp::Compile(c.expr) != nullptr, c.compiles) << c.expr;
}

// The reason given for a refused expression names the fault a user would fix.
TEST(KRegExp, CompileFaultNamesTheFirstFault) {
    struct Case {
        std::string expr;
        const char* fault;  // a part of the reason; null: it compiles, no reason
    };
    const Case cases[] = {
        {"deb(ian", "\"(\" without its \")\""},
        {"c++", "right after another one"},
        {"ab)", "\")\" without its \"(\""},
        {"*a", "nothing before it"},
        {"a|?b", "nothing before it"},
        {"[abc", "\"[\" without its \"]\""},
        {"[]", "\"[\" without its \"]\""},
        {"ab\\", "backslash at the end"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "more than 9 groups"},
        {"(a*)*", "empty text"},
        {"[z-a]", "range"},
        {"deb(ian)", nullptr},
        {"c\\+\\+", nullptr},
        {"[]]", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        const char* got = KRegExp::CompileFault(c.expr);
        EXPECT_EQ(KRegExp::Compile(c.expr) == nullptr, c.fault != nullptr);
        if (!c.fault) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_NE(std::string(got).find(c.fault), std::string::npos) << got;
    }
}

// The program limit of 32767 bytes: a literal of n characters and a dot take n + 13 of them.
TEST(KRegExp, RefusesProgramsOverTheSizeLimit) {
    EXPECT_TRUE(KRegExp::Compile(std::string(32754, 'a') + "."));
    EXPECT_FALSE(KRegExp::Compile(std::string(32755, 'a') + "."));
    struct Case {
        std::string expr;
    };
    std::string alternatives;
    for (int i = 0; i < 50000; ++i) alternatives += "a|";
    const Case hostile[] = {
        {std::string(100000, 'a') + "."},   {std::string(100000, '(')},
        {std::string(100000, ')')},         {"[" + std::string(100000, 'a') + "]"},
        {std::string(100000, '\\') + "\\"}, {alternatives},
        {std::string(50000, '.')},
    };
    for (const Case& c : hostile) EXPECT_FALSE(KRegExp::Compile(c.expr)) << c.expr.substr(0, 20);
}

TEST(KRegExp, ReportsGroupBounds) {
    struct Case {
        const char* expr;
        const char* text;
        std::int64_t start1, end1, start2, end2;
    };
    const Case cases[] = {
        {"x(a|b)*c", "xabc", 2, 3, -1, -1},  // the last repetition
        {"x(y)?z", "xz", -1, -1, -1, -1},    // a group not passed
        {"((a)b)+", "zabab", 3, 5, 3, 4},   {"(a|ab)(c|bcd)", "abcd", 0, 1, 1, 4},
        {"(a*)(a)", "aaa", 0, 2, 2, 3},
    };
    for (const Case& c : cases) {
        std::unique_ptr<KRegExp> re = KRegExp::Compile(c.expr);
        ASSERT_TRUE(re) << c.expr;
        KRegExpGroups g;
        std::int64_t length = 0;
        std::int64_t at = re->Search(c.text, &length, &g);
        ASSERT_GE(at, 0) << c.expr;
        EXPECT_EQ(g.start[0], at);
        EXPECT_EQ(g.end[0], at + length);
        EXPECT_EQ(g.start[1], c.start1) << c.expr;
        EXPECT_EQ(g.end[1], c.end1) << c.expr;
        EXPECT_EQ(g.start[2], c.start2) << c.expr;
        EXPECT_EQ(g.end[2], c.end2) << c.expr;
        EXPECT_EQ(g.start[3], -1);
    }
}

// Nested repetitions that take exponential time in a plain backtracker finish at once. Most texts
// here hold the literal the expression requires, so that the required-literal shortcut does not
// answer for the matcher: without the failure memo these would not end in the machine's lifetime.
TEST(KRegExp, PathologicalBacktrackingIsBounded) {
    struct Case {
        const char* expr;
        std::string text;
        std::int64_t at;
        std::int64_t length;
    };
    const std::string a40(40, 'a');
    const Case cases[] = {
        {"(a|aa)*b", a40, -1, 0},
        {"(a|aa)*b", a40 + "b", 0, 41},
        {"(a|aa)*b$", a40 + "ba", -1, 0},
        {"(a|aa)*b$", std::string(5000, 'a') + "bc", -1, 0},
        {"(a|aa)*c|(a|aa)*b", a40 + "b", 0, 41},
        {"(a+)+b$", std::string(3000, 'a') + "bc", -1, 0},
        {"(a|a)*(b|b)*c$", std::string(2000, 'a') + std::string(2000, 'b') + "cd", -1, 0},
        {"(x+x+)+y$", std::string(3000, 'x') + "yz", -1, 0},
        {"(.*a)*x$", std::string(2000, 'a') + "xy", -1, 0},
        {"(.*a)*", std::string(2000, 'a'), 0, 2000},
        {"((ab|a)(b|bc)*)*d", std::string(3000, 'a') + "bcbcb" + std::string(3000, 'a'), -1, 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<KRegExp> re = KRegExp::Compile(c.expr);
        ASSERT_TRUE(re) << c.expr;
        Found f = SearchIn(*re, c.text);
        EXPECT_EQ(f.at, c.at) << c.expr;
        EXPECT_EQ(f.length, c.length) << c.expr;
    }
}

// A star or plus over one character tried from many starts in one long run: each start used to
// scan the run down to its own position again, so a body of a few hundred kilobytes sent by a
// server took minutes. A repetition that failed at a place fails everywhere later in the same
// run, which the matcher now remembers; the answers are those of the plain backtracker.
TEST(KRegExp, RepetitionsOverOneLongRunAreTriedOnce) {
    struct Case {
        const char* expr;
        std::string text;
        std::int64_t at;
        std::int64_t length;
    };
    std::string foos;
    for (int i = 0; i < 300000; ++i) foos += "foo";
    const std::string as(300000, 'a');
    const Case cases[] = {
        {"foo.*bar", "bar" + foos, -1, 0},
        {"foo.*bar", foos + "bar", 0, static_cast<std::int64_t>(foos.size()) + 3},
        {"foo.*bar", "bar" + foos + "bar", 3, static_cast<std::int64_t>(foos.size()) + 3},
        {"fo[a-z]*x", foos + "x", 0, static_cast<std::int64_t>(foos.size()) + 1},
        {"fo[a-z]*x", foos + "!x", -1, 0},
        {"o[^x]+x", foos, -1, 0},
        {"o[^x]+x", foos + "x", 1, static_cast<std::int64_t>(foos.size())},
        {"a+b", "b" + as, -1, 0},
        {"a+b", as + "b", 0, static_cast<std::int64_t>(as.size()) + 1},
        {"a*ab", "b" + as, -1, 0},
        {"(q|a+)c", "c" + as, -1, 0},
        {"x|a.*z$", as + "zz", 0, static_cast<std::int64_t>(as.size()) + 2},
        {"a.*z$", as + "z" + "q", -1, 0},
        {"^a.*c", as, -1, 0},
        {"f.*o.*o.*x", "bar" + foos + "b", -1, 0},  // each star backs off over the whole run
        {"f.*o.*o.*b", "bar" + foos + "b", 3, static_cast<std::int64_t>(foos.size()) + 1},
        {"a*a*a*c", "c" + as + "b", 0, 1},
        {"a[a-z]*[a-z]*b", "b" + as + "c", -1, 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<KRegExp> re = KRegExp::Compile(c.expr);
        ASSERT_TRUE(re) << c.expr;
        Found f = SearchIn(*re, c.text);
        EXPECT_EQ(f.at, c.at) << c.expr;
        EXPECT_EQ(f.length, c.length) << c.expr;
    }
}

// The memo of a very long text is a set instead of a bitmap; the same cases give the same
// answers in the same bounded time that way.
TEST(KRegExp, PathologicalBacktrackingIsBoundedWithTheSetMemo) {
    std::uint64_t old = KRegExp::SetMemoBitmapLimitForTest(64);
    struct Case {
        const char* expr;
        std::string text;
        std::int64_t at;
        std::int64_t length;
    };
    const Case cases[] = {
        {"(a|aa)*b$", std::string(5000, 'a') + "bc", -1, 0},
        {"(a|aa)*b", std::string(40, 'a') + "b", 0, 41},
        {"(x+x+)+y$", std::string(3000, 'x') + "yz", -1, 0},
        {"((ab|a)(b|bc)*)*d", std::string(3000, 'a') + "bcbcb" + std::string(3000, 'a'), -1, 0},
        {"(a|ab)(c|bcd)(d*)", "abcd", 0, 4},
    };
    for (const Case& c : cases) {
        std::unique_ptr<KRegExp> re = KRegExp::Compile(c.expr);
        ASSERT_TRUE(re) << c.expr;
        Found f = SearchIn(*re, c.text);
        EXPECT_EQ(f.at, c.at) << c.expr;
        EXPECT_EQ(f.length, c.length) << c.expr;
    }
    KRegExp::SetMemoBitmapLimitForTest(old);
}

// Long texts and long programs run without recursion.
TEST(KRegExp, LongTextsAndProgramsDoNotExhaustTheStack) {
    std::string abab;
    for (int i = 0; i < 500000; ++i) abab += "ab";
    struct Case {
        std::string expr;
        std::string text;
        std::int64_t at;
        std::int64_t length;
    };
    // A program of 2,000 alternatives, about two thirds of the size limit.
    std::string alternatives = "(";
    for (int i = 0; i < 2000; ++i) alternatives += "q" + std::to_string(i) + "|";
    alternatives += "ab)+c";
    const Case cases[] = {
        {"(ab)*c", abab + "c", 0, 1000001}, {"(ab)*c", abab, -1, 0},
        {"(a|b)+$", abab, 0, 1000000},      {".*x", abab, -1, 0},
        {"x|(b|a)*$", abab, 0, 1000000},    {alternatives, abab.substr(0, 20000) + "c", 0, 20001},
    };
    for (const Case& c : cases) {
        std::unique_ptr<KRegExp> re = KRegExp::Compile(c.expr);
        ASSERT_TRUE(re) << c.expr.substr(0, 20);
        Found f = SearchIn(*re, c.text);
        EXPECT_EQ(f.at, c.at) << c.expr.substr(0, 20);
        EXPECT_EQ(f.length, c.length) << c.expr.substr(0, 20);
    }
}

TEST(KRegExp, CaseFoldingPathsMatchLoweredCopies) {
    struct Case {
        const char* needle;
        std::string text;
        std::int64_t at;
    };
    const Case plain[] = {
        {"flac", "Album [01/12] - FLAC (1/9)", 16},
        {"FlAc", "xflacx", 1},
        {"yenc", "yEnc", 0},
        {"enc", "yEnc", 1},
        {"(1/", "yEnc (1/9)", 5},
        {"c)", "ab (c)", 4},
        {"abc", "ab", -1},
        {"", "abc", -1},
        {"b", "", -1},
        {"aab", "aAaAb", 2},
        {"\xc9t\xe9", "caf\xc9t\xe9", 3},
        {"\xe9", "\xc9", -1},  // only A-Z fold
        {"zz", "aZ", -1},
        {"az", "aZ", 0},
    };
    for (const Case& c : plain) {
        EXPECT_EQ(KRegExp::FindNoCase(c.text, c.needle), c.at) << c.needle << " in " << c.text;
        std::string lowered = c.text;
        for (char& ch : lowered)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        std::string needle = c.needle;
        for (char& ch : needle)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        std::size_t want = needle.empty() ? std::string::npos : lowered.find(needle);
        EXPECT_EQ(c.at, want == std::string::npos ? -1 : static_cast<std::int64_t>(want));
    }
    std::unique_ptr<KRegExp> re = KRegExp::Compile("part[0-9]*\\.rar");
    ASSERT_TRUE(re);
    std::int64_t length = 0;
    EXPECT_EQ(re->SearchNoCase("Name.PART07.RAR yEnc", &length), 5);
    EXPECT_EQ(length, 10);
    EXPECT_EQ(re->Search("Name.PART07.RAR yEnc", &length), -1);
    // Every byte at every place of an eight-byte word and of the tail: only A-Z fold.
    for (int c = 1; c < 256; ++c) {
        if (c == ' ') continue;
        char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        std::unique_ptr<KRegExp> same = KRegExp::Compile(std::string("\\") + lower);
        std::unique_ptr<KRegExp> flipped =
            KRegExp::Compile(std::string("\\") + static_cast<char>(c ^ 0x20));
        ASSERT_TRUE(same && flipped);
        for (int i = 0; i < 20; ++i) {
            std::string text = std::string(static_cast<std::size_t>(i), ' ') +
                               static_cast<char>(c) +
                               std::string(static_cast<std::size_t>(i % 9), ' ');
            EXPECT_EQ(same->SearchNoCase(text, nullptr), i) << c << " at " << i;
            bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
            if (!letter && (c ^ 0x20) != ' ') {
                EXPECT_EQ(flipped->SearchNoCase(text, nullptr), -1) << c << " at " << i;
            }
        }
    }
}

TEST(KRegExp, MayMatchRulesOutTextsThatLackWhatEveryMatchHolds) {
    struct Case {
        const char* expr;
        std::string text;
        bool fold;  // the text's bytes gathered with A-Z as a-z
        bool may;
    };
    const Case cases[] = {
        // The part markers of news subjects: a digit, "(" and "/" each needed.
        {"\\([0-9]+/[0-9]+\\)", "Some.Post.rar yEnc", true, false},
        {"\\([0-9]+/[0-9]+\\)", "a (long) title", true, false},
        {"\\([0-9]+/[0-9]+\\)", "2026/12 issue", true, false},
        {"\\([0-9]+/[0-9]+\\)", "Set (1/5)", true, true},
        {"\\([0-9]+/[0-9]+\\)", ")5/1(", true, true},  // the bytes are there, in any order
        {"\\[[0-9]+/[0-9]+\\]", "Set (1/5)", true, false},
        // A literal needs each of its characters; lowered expressions meet folded texts.
        {"yenc", "YENC", true, true},
        {"yenc", "YENC", false, false},
        {"yenc", "yEn", true, false},
        // * and ? need nothing; + needs its character once.
        {"ab*c", "ac", false, true},
        {"ab+c", "ac", false, false},
        {"ab?", "a", false, true},
        {"x(yz)?", "x", false, true},
        {"x(yz)+", "xz", false, false},
        {"x(yz)+", "xy", false, false},
        // Alternatives: one of each alternative's needs.
        {"mp3|flac", "ogg 3p", false, false},
        {"mp3|flac", "m p 3", false, true},
        {"mp3|flac", "a flac", false, true},
        {"(a|b)c", "c", false, false},
        {"(a|b)c", "bc", false, true},
        {"(a|b*)c", "c", false, true},  // an alternative that needs nothing
        {"a|", "b", false, true},
        // Sets and negated sets; "." and anchors need no byte in particular.
        {"[0-9]", "no digits", false, false},
        {"[0-9]", "7", false, true},
        {"[^a]", "aaaa", false, false},
        {"[^a]", "aaba", false, true},
        {"^$", "", false, true},
        {"...", "ab", false, true},
        {"^x.*$", "abc", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expr) + " on \"" + c.text + "\"");
        std::unique_ptr<KRegExp> re = KRegExp::Compile(c.expr);
        ASSERT_TRUE(re);
        EXPECT_EQ(re->MayMatch(KRegExpBytes::Of(c.text, c.fold)), c.may);
        // Never "no" where there is a match.
        std::string searched = c.text;
        if (c.fold)
            for (char& ch : searched)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (re->Search(searched, nullptr) >= 0) {
            EXPECT_TRUE(c.may);
        }
    }
    // A byte after a NUL counts: Search stops at the NUL, so a "may" there is only cautious.
    std::unique_ptr<KRegExp> digit = KRegExp::Compile("[0-9]");
    ASSERT_TRUE(digit);
    EXPECT_TRUE(digit->MayMatch(KRegExpBytes::Of(std::string("ab\0001", 4), false)));
    KRegExpBytes bytes = KRegExpBytes::Of("Ab\xe9", true);
    EXPECT_TRUE(bytes.Has('a') && bytes.Has('b') && bytes.Has(0xe9));
    EXPECT_FALSE(bytes.Has('A') || bytes.Has('B') || bytes.Has(0xc9));
    // Every byte value, alone and among others, in each of the four words, folded or not:
    // exactly the bytes of the text (A-Z as a-z when folded) are present.
    std::mt19937 random(15);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int length = round < 256 ? 1 : static_cast<int>(random() % 300);
        for (int i = 0; i < length; ++i)
            text.push_back(static_cast<char>(round < 256 ? round : static_cast<int>(random() % 256)));
        for (bool fold : {false, true}) {
            bool want[256] = {};
            for (unsigned char c : text)
                want[fold && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c] = true;
            const KRegExpBytes got = KRegExpBytes::Of(text, fold);
            for (int c = 0; c < 256; ++c)
                ASSERT_EQ(got.Has(static_cast<unsigned char>(c)), want[c])
                    << "byte " << c << " of a text of " << text.size() << ", fold " << fold;
        }
    }
}

std::string Lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The first place of needle in text, both lowered, by trying every place in turn.
std::int64_t NaiveFind(std::string_view text, std::string_view needle) {
    if (needle.empty() || needle.size() > text.size()) return -1;
    std::string t = Lowered(text), w = Lowered(needle);
    for (std::size_t i = 0; i + w.size() <= t.size(); ++i)
        if (t.compare(i, w.size(), w) == 0) return static_cast<std::int64_t>(i);
    return -1;
}

// Words against texts of every length around the sixteen-byte blocks, with the word at every
// place (also where the last block overlaps the one before, and at the very end), in both cases,
// and with near misses that share the word's rarest bytes.
TEST(KRegExp, PlainWordSearchFindsTheFirstPlaceLikeANaiveSearch) {
    std::mt19937 rng(20261225);
    const std::string alphabet = "aAbBrReEmMzZ0 .-:(/\xe9\xc9";
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int found = 0, missing = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        int n = pick(80);
        for (int i = 0; i < n; ++i)
            text += alphabet[static_cast<std::size_t>(pick(static_cast<int>(alphabet.size())))];
        std::string needle;
        if (n > 0 && pick(3) != 0) {
            // A piece of the text with its case changed here and there.
            int at = pick(n);
            int len = 1 + pick(std::min(n - at, 20));
            needle = text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(len));
            for (char& c : needle)
                if (pick(2) && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) c ^= 0x20;
        } else {
            int len = 1 + pick(6);
            for (int i = 0; i < len; ++i)
                needle +=
                    alphabet[static_cast<std::size_t>(pick(static_cast<int>(alphabet.size())))];
        }
        std::int64_t want = NaiveFind(text, needle);
        ASSERT_EQ(KRegExp::FindNoCase(text, needle), want) << needle << " in \"" << text << "\"";
        ASSERT_EQ(KRegExp::FindNoCasePortable(text, needle), want)
            << needle << " in \"" << text << "\"";
        (want >= 0 ? found : missing)++;
    }
    EXPECT_GT(found, 5000);
    EXPECT_GT(missing, 2000);

    // Every length of text and every place of the word, the word's rarest bytes ("m", "d")
    // placed as decoys around it.
    for (std::size_t n = 10; n <= 70; ++n) {
        for (std::size_t at = 0; at + 10 <= n; ++at) {
            std::string text(n, 'e');
            for (std::size_t i = 0; i < n; i += 3) text[i] = (i % 2) ? 'm' : 'D';
            text.replace(at, 10, "ReMaStErEd");
            SCOPED_TRACE(text);
            std::int64_t want = NaiveFind(text, "remastered");
            EXPECT_EQ(want, static_cast<std::int64_t>(text.find("ReMaStErEd")));
            EXPECT_EQ(KRegExp::FindNoCase(text, "REMASTERED"), want);
            EXPECT_EQ(KRegExp::FindNoCasePortable(text, "remastered"), want);
            text[at + 9] = 'x';  // now nowhere
            EXPECT_EQ(KRegExp::FindNoCase(text, "remastered"), NaiveFind(text, "remastered"));
        }
    }
    // Words longer than any kept one, and a word the length of the text.
    std::string longWord(5000, 'q');
    std::string longText = std::string(3000, 'a') + std::string(5000, 'Q') + "b";
    EXPECT_EQ(KRegExp::FindNoCase(longText, longWord), 3000);
    EXPECT_EQ(KRegExp::FindNoCase(longText, longWord + "b"), 3000);
    EXPECT_EQ(KRegExp::FindNoCase(longText, longWord + "c"), -1);
    EXPECT_EQ(KRegExp::FindNoCase("Exactly", "EXACTLY"), 0);
    EXPECT_EQ(KRegExp::FindNoCase("Exactl", "EXACTLY"), -1);
}

// Every scan the plain-word search has (16 and 32 places at a time, the portable one), the
// prepared word, and FindRegExp's path for it, against the naive search: texts up to 140 bytes
// (several 32-byte blocks and their overlapping last one), words up to 24 bytes (both sides of
// the one-step compare of 16), and bytes one case bit away from letters ("@" "[" "`" "{"), which
// must not pass for them.
TEST(KRegExp, EveryPlainWordScanFindsTheFirstPlaceLikeANaiveSearch) {
    std::mt19937 rng(1225);
    const std::string alphabet = "aAbByYzZ@[`{eE0 .-\xe1\xc1";
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const KRegExp::WordScan scans[] = {KRegExp::WordScan::kPortable, KRegExp::WordScan::kSse2,
                                       KRegExp::WordScan::kAvx2};
    int found = 0, missing = 0, plainWords = 0, ran[3] = {};
    for (int round = 0; round < 30000; ++round) {
        std::string text;
        const int n = pick(141);
        for (int i = 0; i < n; ++i)
            text += alphabet[static_cast<std::size_t>(pick(static_cast<int>(alphabet.size())))];
        std::string needle;
        if (n > 0 && pick(3) != 0) {
            const int at = pick(n);
            const int len = 1 + pick(std::min(n - at, 24));
            needle = text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(len));
            for (char& c : needle) {
                if (pick(2) && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) c ^= 0x20;
                // A byte one case bit away from a letter's: not the same byte.
                if (pick(8) == 0 && (c == '@' || c == '[')) c = static_cast<char>(c | 0x20);
            }
        } else {
            const int len = 1 + pick(6);
            for (int i = 0; i < len; ++i)
                needle +=
                    alphabet[static_cast<std::size_t>(pick(static_cast<int>(alphabet.size())))];
        }
        SCOPED_TRACE(needle + " in \"" + text + "\"");
        const std::int64_t want = NaiveFind(text, needle);
        for (int k = 0; k < 3; ++k) {
            const std::int64_t got = KRegExp::FindNoCaseUsing(scans[k], text, needle);
            if (got == -2) continue;  // not on this processor
            ++ran[k];
            ASSERT_EQ(got, want) << "scan " << k;
        }
        KRegExp::PlainWord word;
        ASSERT_TRUE(word.Prepare(needle));
        ASSERT_EQ(KRegExp::FindNoCase(text, word), want);
        ASSERT_EQ(KRegExp::FindNoCase(text, needle), want);
        // FindRegExp takes the word path for words without the expressions' special bytes.
        if (needle.find_first_of("^$.[(|?*\\+") == std::string::npos) {
            std::int64_t length = -1;
            ASSERT_EQ(KString::FindRegExpIn(text, needle.c_str(), &length),
                      text.empty() ? -1 : want);
            if (want >= 0) {
                EXPECT_EQ(length, static_cast<std::int64_t>(needle.size()));
            }
            ++plainWords;
        }
        (want >= 0 ? found : missing)++;
    }
    EXPECT_GT(found, 10000);
    EXPECT_GT(missing, 3000);
    EXPECT_EQ(ran[0], 30000);
    EXPECT_EQ(ran[1], 30000);  // every x86-64 has SSE2
    EXPECT_GT(plainWords, 10000);
    // The same word again after another (the kept word is replaced, not mixed up), and words
    // too long to prepare.
    EXPECT_EQ(KString::FindRegExpIn("a yEnc b", "yenc", nullptr), 2);
    EXPECT_EQ(KString::FindRegExpIn("a yEnc b", "yen", nullptr), 2);
    EXPECT_EQ(KString::FindRegExpIn("a yEnc b", "yenc", nullptr), 2);
    EXPECT_EQ(KString::FindRegExpIn("a yEnc b", "yencx", nullptr), -1);
    EXPECT_EQ(KString::FindRegExpIn("a yEnc b", "ye", nullptr), 2);
    const std::string longWord(64, 'k');
    KRegExp::PlainWord tooLong;
    EXPECT_FALSE(tooLong.Prepare(longWord));
    EXPECT_FALSE(tooLong.Prepare(""));
    const std::string longText = std::string(70, 'j') + std::string(64, 'K') + "j";
    for (KRegExp::WordScan scan : scans) {
        const std::int64_t got = KRegExp::FindNoCaseUsing(scan, longText, longWord);
        if (got != -2) {
            EXPECT_EQ(got, 70);
        }
    }
    EXPECT_EQ(KString::FindRegExpIn(longText, longWord.c_str(), nullptr), 70);
    EXPECT_EQ(KString::FindRegExpIn(longText, (longWord + "x").c_str(), nullptr), -1);
}

// FindRegExp, plain words and expressions alike, against the engine's own slow path: the
// expression compiled lowered and searched in a lowered copy of the subject.
TEST(KString, FindRegExpAgreesWithTheEngineOnLoweredCopies) {
    const char* const patterns[] = {
        "remastered",
        "REMASTERED",
        "Re:",
        "re: ",
        "yEnc",
        "flac",
        "mp3",
        "r",
        "R",
        "e",
        "-",
        "\"",
        "part01",
        "zebra",
        "a b",
        "\xc3\xa9t\xc3\xa9",
        "@home",
        "{x}",
        "1/9",
        "(1/9)",
        "^re:",
        "rar$",
        "^Re: .*flac",
        "part[0-9]+\\.rar",
        "x264|xvid|divx",
        "yenc \\([0-9]+/[0-9]+\\)",
        "[.]mkv",
        "s[0-9][0-9]e[0-9][0-9]",
        "^$",
        "ed$",
    };
    const std::string subjects[] = {
        "",
        "r",
        "Re: Re: remastered",
        "Re: REMASTERED Deluxe Edition (1/9)",
        "[01/12] - \"Some.Album.Remastered.part01.rar\" yEnc (1/9)",
        "re: re: re: re: re: re: re: re: re: re: re: re: re: re: re: rem",
        "Album - FLAC - x264 XviD DivX \xc3\x89T\xc3\xa9 \xc3\xa9t\xc3\xa9",
        "Show.S01E02.720p.mkv yEnc (03/40)",
        "zebr zebr zebr zebr zebr zebr zebr zebr zebr zebr zebr zebrA",
        "no marker here at all, just words that go on and on past sixteen bytes",
        "@home {x} a  b a b",
        std::string(200, 'r') + "emastered",
        std::string(31, 'x') + "Remastered",
    };
    for (const char* p : patterns) {
        std::unique_ptr<KRegExp> slow = KRegExp::Compile(Lowered(p));
        ASSERT_TRUE(slow) << p;
        for (const std::string& subject : subjects) {
            SCOPED_TRACE(std::string(p) + " in \"" + subject + "\"");
            std::int64_t length = -1;
            std::int64_t want = subject.empty() ? -1 : slow->Search(Lowered(subject), &length);
            KString s(subject.c_str());
            std::int64_t got = s.FindRegExp(p);
            EXPECT_EQ(got, want);
            if (got >= 0 && want >= 0) {
                EXPECT_EQ(s.MatchLength(), length);
            }
            std::int64_t viewLength = -1;
            EXPECT_EQ(KString::FindRegExpIn(subject, p, &viewLength), want);
            if (want >= 0) {
                EXPECT_EQ(viewLength, length);
            }
        }
    }
}

TEST(KRegExp, CacheSharesProgramsAndRemembersFailures) {
    std::shared_ptr<const KRegExp> a = KRegExp::CompileCached("cache[0-9]+test");
    std::shared_ptr<const KRegExp> b = KRegExp::CompileCached("cache[0-9]+test");
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_FALSE(KRegExp::CompileCached("cache(bad"));
    EXPECT_FALSE(KRegExp::CompileCached("cache(bad"));
    // Many more expressions than the cache keeps: each still compiles to the right program.
    for (int i = 0; i < 2000; ++i) {
        std::string expr = "n" + std::to_string(i) + "x*";
        std::shared_ptr<const KRegExp> re = KRegExp::CompileCached(expr);
        ASSERT_TRUE(re);
        EXPECT_EQ(re->Search("an" + std::to_string(i) + "xx", nullptr), 1);
    }
}

TEST(KRegExp, OneProgramServesManyThreads) {
    std::shared_ptr<const KRegExp> re = KRegExp::CompileCached("(a|aa)*b|[0-9]+x");
    ASSERT_TRUE(re);
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                std::string text = std::string(static_cast<std::size_t>(i % 50), 'a') +
                                   (i % 2 ? "b" : "c") + std::to_string(i) + "x";
                std::int64_t length = 0;
                std::int64_t at = KRegExp::CompileCached("(a|aa)*b|[0-9]+x")->Search(text, &length);
                std::int64_t want = i % 2 ? 0 : i % 50 + 1;
                std::int64_t wantLength =
                    i % 2 ? i % 50 + 1 : static_cast<std::int64_t>(std::to_string(i).size()) + 1;
                if (at != want || length != wantLength) ++wrong[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

// ---- Generated expressions against an independent matcher ----
//
// The reference works on the expression's tree with continuations: leftmost start, the first
// alternative that lets the rest match, greedy repeats giving back one at a time, ? trying one
// before none. It is exponential and meant for short texts only.

struct RefAlt;
struct RefAtom {
    enum Kind { kLit, kAny, kSet, kNotSet, kBol, kEol, kGroup } kind = kLit;
    std::string text;  // kLit: the characters; kSet, kNotSet: the members
    std::shared_ptr<RefAlt> group;
};
struct RefPiece {
    RefAtom atom;
    char rep = 0;
};
using RefSeq = std::vector<RefPiece>;
struct RefAlt {
    std::vector<RefSeq> branches;
};

using Cont = std::function<bool(std::size_t)>;

class Reference {
  public:
    explicit Reference(std::string_view text) : s_(text) {}

    Found Search(const RefAlt& top) const {
        for (std::size_t start = 0; start <= s_.size(); ++start) {
            std::size_t end = 0;
            if (Alt(top, start, [&](std::size_t q) {
                    end = q;
                    return true;
                }))
                return {static_cast<std::int64_t>(start), static_cast<std::int64_t>(end - start)};
        }
        return {-1, 0};
    }

  private:
    bool Alt(const RefAlt& alt, std::size_t pos, const Cont& k) const {
        for (const RefSeq& seq : alt.branches)
            if (Seq(seq, 0, pos, k)) return true;
        return false;
    }
    bool Seq(const RefSeq& seq, std::size_t i, std::size_t pos, const Cont& k) const {
        if (i == seq.size()) return k(pos);
        return Piece(seq[i], pos, [&](std::size_t q) { return Seq(seq, i + 1, q, k); });
    }
    bool Piece(const RefPiece& p, std::size_t pos, const Cont& k) const {
        switch (p.rep) {
            case '?':
                return Atom(p.atom, pos, k) || k(pos);
            case '*':
                return Star(p.atom, pos, k);
            case '+':
                return Atom(p.atom, pos, [&](std::size_t q) { return Star(p.atom, q, k); });
            default:
                return Atom(p.atom, pos, k);
        }
    }
    bool Star(const RefAtom& a, std::size_t pos, const Cont& k) const {
        return Atom(a, pos, [&](std::size_t q) { return Star(a, q, k); }) || k(pos);
    }
    bool Atom(const RefAtom& a, std::size_t pos, const Cont& k) const {
        bool more = pos < s_.size();
        switch (a.kind) {
            case RefAtom::kLit:
                return s_.substr(pos, a.text.size()) == a.text && k(pos + a.text.size());
            case RefAtom::kAny:
                return more && k(pos + 1);
            case RefAtom::kSet:
                return more && a.text.find(s_[pos]) != std::string::npos && k(pos + 1);
            case RefAtom::kNotSet:
                return more && a.text.find(s_[pos]) == std::string::npos && k(pos + 1);
            case RefAtom::kBol:
                return pos == 0 && k(pos);
            case RefAtom::kEol:
                return pos == s_.size() && k(pos);
            case RefAtom::kGroup:
                return Alt(*a.group, pos, k);
        }
        return false;
    }

    std::string_view s_;
};

class Generator {
  public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    RefAlt Expression() {
        groups_ = 0;
        return Alternatives(0);
    }

    std::string Text() {
        std::string t;
        int n = Pick(9);
        for (int i = 0; i < n; ++i) t += "abc."[Pick(4)];
        return t;
    }

    static std::string Render(const RefAlt& alt) {
        std::string out;
        for (std::size_t i = 0; i < alt.branches.size(); ++i) {
            if (i) out += '|';
            for (const RefPiece& p : alt.branches[i]) {
                const RefAtom& a = p.atom;
                switch (a.kind) {
                    case RefAtom::kLit:
                        for (char c : a.text) {
                            if (c == '.') out += '\\';
                            out += c;
                        }
                        break;
                    case RefAtom::kAny:
                        out += '.';
                        break;
                    case RefAtom::kSet:
                        out += "[" + a.text + "]";
                        break;
                    case RefAtom::kNotSet:
                        out += "[^" + a.text + "]";
                        break;
                    case RefAtom::kBol:
                        out += '^';
                        break;
                    case RefAtom::kEol:
                        out += '$';
                        break;
                    case RefAtom::kGroup:
                        out += "(" + Render(*a.group) + ")";
                        break;
                }
                if (p.rep) out += p.rep;
            }
        }
        return out;
    }

  private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    static bool Width(const RefAtom& a) {
        switch (a.kind) {
            case RefAtom::kBol:
            case RefAtom::kEol:
                return false;
            case RefAtom::kGroup:
                for (const RefSeq& seq : a.group->branches) {
                    bool w = false;
                    for (const RefPiece& p : seq)
                        if (Width(p.atom) && p.rep != '*' && p.rep != '?') w = true;
                    if (!w) return false;
                }
                return true;
            default:
                return true;
        }
    }

    RefAlt Alternatives(int depth) {
        RefAlt alt;
        int n = Pick(4) == 0 ? 2 + Pick(2) : 1;
        for (int i = 0; i < n; ++i) alt.branches.push_back(Sequence(depth));
        return alt;
    }

    RefSeq Sequence(int depth) {
        RefSeq seq;
        int n = Pick(7) == 0 ? 0 : 1 + Pick(3);
        for (int i = 0; i < n; ++i) seq.push_back(Piece(depth));
        return seq;
    }

    RefPiece Piece(int depth) {
        RefPiece p;
        RefAtom& a = p.atom;
        int kind = Pick(12);
        if (kind <= 3) {
            a.kind = RefAtom::kLit;
            int n = 1 + Pick(3);
            for (int i = 0; i < n; ++i) a.text += "abc."[Pick(depth ? 3 : 4)];
        } else if (kind == 4) {
            a.kind = RefAtom::kAny;
        } else if (kind == 5 || kind == 6) {
            a.kind = kind == 5 ? RefAtom::kSet : RefAtom::kNotSet;
            a.text = Pick(2) ? "ab" : "bc";
            if (Pick(3) == 0) a.text = "a";
        } else if (kind == 7) {
            a.kind = Pick(2) ? RefAtom::kBol : RefAtom::kEol;
        } else if (depth < 3 && groups_ < 9) {
            ++groups_;
            a.kind = RefAtom::kGroup;
            a.group = std::make_shared<RefAlt>(Alternatives(depth + 1));
        } else {
            a.kind = RefAtom::kLit;
            a.text = "b";
        }
        int rep = Pick(8);
        bool single = a.kind != RefAtom::kLit || a.text.size() == 1;
        if (rep == 0 && single && Width(a)) p.rep = '*';
        if (rep == 1 && single && Width(a)) p.rep = '+';
        if (rep == 2 && single) p.rep = '?';
        return p;
    }

    std::mt19937 rng_;
    int groups_ = 0;
};

TEST(KRegExp, AgreesWithAReferenceBacktrackerOnGeneratedExpressions) {
    Generator gen(20261222);
    int compared = 0;
    int std_compared = 0;
    for (int e = 0; e < 4000; ++e) {
        RefAlt tree = gen.Expression();
        std::string expr = Generator::Render(tree);
        std::unique_ptr<KRegExp> re = KRegExp::Compile(expr);
        ASSERT_TRUE(re) << expr;
        std::regex std_re;
        bool have_std = true;
        try {
            std_re = std::regex(expr, std::regex::ECMAScript);
        } catch (const std::regex_error&) {
            have_std = false;
        }
        for (int t = 0; t < 12; ++t) {
            std::string text = gen.Text();
            Found want = Reference(text).Search(tree);
            Found got = SearchIn(*re, text);
            ASSERT_EQ(got.at, want.at) << expr << " on \"" << text << "\"";
            ASSERT_EQ(got.length, want.length) << expr << " on \"" << text << "\"";
            ++compared;
            if (have_std) {
                std::smatch m;
                bool hit = std::regex_search(text, m, std_re);
                EXPECT_EQ(hit ? static_cast<std::int64_t>(m.position(0)) : -1, got.at)
                    << "std::regex on " << expr << " / " << text;
                if (hit) {
                    EXPECT_EQ(static_cast<std::int64_t>(m.length(0)), got.length);
                }
                ++std_compared;
            }
        }
    }
    EXPECT_EQ(compared, 4000 * 12);
    RecordProperty("compared", compared);
    RecordProperty("compared_with_std_regex", std_compared);
}

TEST(KRegExp, MayMatchNeverRulesOutAMatchOfAGeneratedExpression) {
    Generator gen(20261225);
    int matched = 0;
    int ruledOut = 0;
    for (int e = 0; e < 4000; ++e) {
        RefAlt tree = gen.Expression();
        std::string expr = Generator::Render(tree);
        std::unique_ptr<KRegExp> re = KRegExp::Compile(expr);
        ASSERT_TRUE(re) << expr;
        for (int t = 0; t < 12; ++t) {
            std::string text = gen.Text();
            Found want = Reference(text).Search(tree);
            bool may = re->MayMatch(KRegExpBytes::Of(text, false));
            if (want.at >= 0) {
                ASSERT_TRUE(may) << expr << " on \"" << text << "\"";
                ++matched;
            } else if (!may) {
                ++ruledOut;
            }
        }
    }
    // Both sides were met: matches that must pass, and texts the quick test turned away.
    EXPECT_GT(matched, 4000);
    EXPECT_GT(ruledOut, 4000);
    RecordProperty("matched", matched);
    RecordProperty("ruled_out", ruledOut);
}

}  // namespace

// An empty word finds nothing, whatever the text (empty, or holding NUL bytes) and whatever word
// was searched for before it; and an empty text holds no word. Every scan answers alike.
TEST(KRegExp, AnEmptyWordOrTextFindsNothingOnEveryPath) {
    struct Case {
        std::string text, word;
    };
    const Case cases[] = {
        {"", ""},
        {"abc", ""},
        {"the zebra", ""},
        {std::string("a\0b", 3), ""},
        {std::string(40, '\0'), ""},
        {"", "a"},
        {"", "remastered"},
    };
    const KRegExp::WordScan scans[] = {KRegExp::WordScan::kPortable, KRegExp::WordScan::kSse2,
                                       KRegExp::WordScan::kAvx2};
    for (const Case& c : cases) {
        SCOPED_TRACE("text of " + std::to_string(c.text.size()) + " bytes, word '" + c.word + "'");
        // The word searched before decides what the thread keeps prepared.
        for (const char* before : {"", "zebra", "a"}) {
            SCOPED_TRACE(std::string("after '") + before + "'");
            KRegExp::FindNoCase("some zebra text", before);
            EXPECT_EQ(KRegExp::FindNoCase(c.text, c.word), -1);
        }
        for (KRegExp::WordScan scan : scans) {
            const std::int64_t got = KRegExp::FindNoCaseUsing(scan, c.text, c.word);
            if (got != -2) {
                EXPECT_EQ(got, -1) << static_cast<int>(scan);
            }
        }
    }
}

namespace {

// The last place a match begins, found the slow way: Search again from one past each match,
// as long as one is found (an empty rest ends the walk).
std::int64_t LastBySearching(const KRegExp& re, std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    std::int64_t last = -1;
    for (std::size_t from = 0; from < text.size();) {
        std::int64_t at = re.Search(text.substr(from), nullptr);
        if (at < 0) break;
        last = static_cast<std::int64_t>(from) + at;
        from = static_cast<std::size_t>(last) + 1;
    }
    return last;
}

}  // namespace

TEST(KRegExp, SearchLastFindsWhereTheLastMatchBegins) {
    struct Case {
        const char* expr;
        std::string text;
        std::int64_t want;
    };
    const Case cases[] = {
        {"\\([0-9]+/[0-9]+\\)", "name (1/5) more (2/5)", 16},
        {"\\([0-9]+/[0-9]+\\)", "name (1/5) (x/5) (2005)", 5},  // later "(" that do not match
        {"\\([0-9]+/[0-9]+\\)", "no marker here", -1},
        {"part", "part1 part2 part3", 12},                    // a prefix scan, from the end
        {"part", "partpart", 4},
        {"aa", "aaaa", 2},                                    // overlapping places count
        {"mp3|flac", "a.flac b.mp3 c.flac x", 15},            // literal alternatives
        {"[0-9]+", "a12b345", 6},                             // the last place, not the last run
        {"[0-9]+$", "12a345", 5},
        {"[0-9]+$", "12a345b", -1},
        {"x*", "abc", 2},                                     // empty matches, not at the end
        {"x*", "", -1},
        {"$", "ab", 2},                                       // the end, when nothing precedes
        {"c?$", "ab", 2},
        {"a*$", "baa", 2},                                    // not the end after a match
        {"(x)?[0-9]", "x1 2", 3},
        {"^ab", "abab", 0},                                   // "^" is the text's start
        {"^ab", "bab", -1},
        {"^yy|y", "ayyb", 2},
        {"b", std::string("ab\0b", 4), 1},                    // the text ends at its NUL
        {"b", std::string("\0b", 2), -1},
        {"a.*b", "aaaaaaaaaaaaaaaaaaaac", -1},
        {"a.*b", "xaxbab", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expr) + " in \"" + c.text + "\"");
        auto re = KRegExp::Compile(c.expr);
        ASSERT_TRUE(re);
        EXPECT_EQ(re->SearchLast(c.text), c.want);
        if (std::string_view(c.expr).find('^') == std::string_view::npos) {
            EXPECT_EQ(LastBySearching(*re, c.text), c.want);  // the table itself is right
        }
    }
}

TEST(KRegExp, SearchLastAgreesWithSearchingAgainAfterEachMatch) {
    // Generated expressions without "^" over a, b, c (groups, alternatives, sets, ".", "$",
    // repeats) against every text of up to 6 letters, and some long ones.
    std::mt19937 rng(29);
    const qtest::ExpressionShape shape{.negatedSets = true};
    std::vector<std::string> texts = qtest::ShortTexts();
    for (int n = 0; n < 20; ++n) {
        std::string t;
        for (int k = 0; k < 300; ++k) t += "abc"[rng() % 3];
        texts.push_back(t);
    }
    int compiled = 0, found = 0, none = 0;
    for (int n = 0; n < 1200; ++n) {
        const std::string e = qtest::GeneratedExpression(rng, shape);
        auto re = KRegExp::Compile(e);
        if (!re) continue;
        ++compiled;
        for (const std::string& t : texts) {
            const std::int64_t want = LastBySearching(*re, t);
            ASSERT_EQ(re->SearchLast(t), want) << e << " in \"" << t << "\"";
            ++(want >= 0 ? found : none);
        }
    }
    EXPECT_GT(compiled, 800);
    EXPECT_GT(found, 100000);  // both answers are common enough to be tested
    EXPECT_GT(none, 100000);
}
