// The compiled search expression against KString::FindRegExp, and the multi-literal scanner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/KString.h"
#include "search/KLiteralScanner.h"
#include "search/KPatternProgram.h"
#include "tests/support/GeneratedExpressions.h"

namespace {

TEST(PatternProgram, SameAnswersAsFindRegExp) {
    struct Case {
        const char* expression;
        const char* text;
    };
    const Case cases[] = {
        {"Foo", "seafood"},
        {"foo", "SEAFOOD"},
        {"a+b", "xaab"},
        {"^ab", "xab"},
        {"ab$", "abab"},
        {"[^0-9]+", "123abc"},
        {"(a|ab)c", "abc"},
        {"x*", "abc"},
        {"x*", ""},
        {"rar", ""},
        {"part[0-9]+\\.rar", "Movie.PART07.RAR (1/9)"},
        {"\\.nzb", "file.NZB"},
        {"a)", "xa)"},
        {"[", "a[b"},
        {"sp.m", "SPAM here"},
        {"colou?r", "COLOR"},
        {"colou?r", "colr"},
        {"(pics|images) [0-9]", "Images 7"},
        {"yenc", "Some yEnc post"},
        {"^re:", "Re: hello"},
    };
    for (const Case& c : cases) {
        KPatternProgram p(c.expression);
        KString s(c.text);
        EXPECT_EQ(p.Find(c.text), s.FindRegExp(c.expression)) << c.expression << " in " << c.text;
    }
}

TEST(PatternProgram, KindsAndRequiredLiterals) {
    struct Case {
        const char* expression;
        KPatternProgram::Kind kind;
        const char* literal;
    };
    const Case cases[] = {
        {"", KPatternProgram::Kind::Empty, ""},
        {"Linux", KPatternProgram::Kind::Plain, "linux"},
        {"a)", KPatternProgram::Kind::Plain, "a)"},
        {"[", KPatternProgram::Kind::Bad, ""},
        {"(ab", KPatternProgram::Kind::Bad, ""},
        {"part[0-9]+\\.rar", KPatternProgram::Kind::Regex, ".rar"},
        {"Colou?r", KPatternProgram::Kind::Regex, "colo"},
        {"abc+d", KPatternProgram::Kind::Regex, "abc"},
        {"cat|dog", KPatternProgram::Kind::Regex, ""},
        {"(cat|dog)food", KPatternProgram::Kind::Regex, "food"},
        {"^x.*", KPatternProgram::Kind::Regex, "x"},
        {"^.*", KPatternProgram::Kind::Regex, ""},
        {"\\(yEnc\\)", KPatternProgram::Kind::Regex, "(yenc)"},
    };
    for (const Case& c : cases) {
        KPatternProgram p(c.expression);
        EXPECT_EQ(p.GetKind(), c.kind) << c.expression;
        EXPECT_EQ(p.RequiredLiteral(), c.literal) << c.expression;
    }
}

// Every match found by the engine contains the required literal: check on a small corpus.
TEST(PatternProgram, RequiredLiteralNeverRejectsAMatch) {
    const char* expressions[] = {"ab+c",     "x?yz",  "(a|b)cd+e", "q\\.r*s", "[abc]de?f",
                                 "mn(op)+q", "^st.u", "v+w+x",     "a\\+b",   "ka?k"};
    const char* texts[] = {"abbbc", "yz", "acdde", "q.rrs", "adf", "mnopopq", "stxu", "vvwx",
                           "a+b",   "kk", "kak",   "abc",   "xyz", "bcde",    "q.s",  "cdef"};
    for (const char* e : expressions) {
        KPatternProgram p(e);
        ASSERT_EQ(p.GetKind(), KPatternProgram::Kind::Regex) << e;
        for (const char* t : texts) {
            KString s(t);
            std::int64_t expected = s.FindRegExp(e);
            EXPECT_EQ(p.Find(t), expected) << e << " in " << t;
            if (expected >= 0 && !p.RequiredLiteral().empty()) {
                EXPECT_NE(std::string(t).find(p.RequiredLiteral()), std::string::npos) << e;
            }
        }
    }
}

// The literals of alternatives: what a match must hold one of, where that beats the required
// literal.
TEST(PatternProgram, AnyLiteralsOfAlternatives) {
    struct Case {
        const char* expression;
        std::set<std::string> any;
    };
    const Case cases[] = {
        {"(Sample|Proof)3", {"sample", "proof"}},
        {"cat|dog", {"cat", "dog"}},
        {"^re:|fwd:", {"re:", "fwd:"}},
        {"(cat|dog)s?", {"cat", "dog"}},
        {"x(ab|cd)+y", {"ab", "cd"}},
        {"(ab|cd)?xyz", {}},           // the group may be absent: "xyz" is as good as any
        {"(ab|cd)*x", {}},             // the same under "*"
        {"(a|b)food", {}},             // "food" is required, longer than either alternative
        {"(abc|de|)x", {}},            // an empty alternative holds nothing
        {"a.c|d", {"c", "d"}},         // a run of each side (the later of equal ones)
        {"((xyz|uvw)1|tt)", {"xyz", "uvw", "tt"}},
        {"(pics|images) [0-9]", {"pics", "images"}},
        {"[(|)]ab", {}},               // "(", "|" and ")" in a set are members, not syntax
        {"\\(a|b\\)", {"(a", "b)"}},   // escaped brackets are literals
        {"part[0-9]+\\.rar", {}},      // no alternatives: the required literal serves
        {"poster(", {}},               // not an expression
    };
    for (const Case& c : cases) {
        KPatternProgram p(c.expression);
        const auto& any = p.AnyLiterals();
        EXPECT_EQ(std::set<std::string>(any.begin(), any.end()), c.any) << c.expression;
    }
}

// Every match the engine finds holds one of the alternatives' literals: generated expressions
// over a small alphabet (groups, alternatives, sets, repeats, anchors) against every short text.
TEST(PatternProgram, AnyLiteralsNeverRejectAMatch) {
    std::mt19937 rng(11);
    const qtest::ExpressionShape shape{.caretFirst = true, .trailingBar = true};
    const std::vector<std::string> texts = qtest::ShortTexts();
    int tried = 0, narrowed = 0, rejected = 0;
    for (int n = 0; n < 1500; ++n) {
        const std::string e = qtest::GeneratedExpression(rng, shape);
        KPatternProgram p(e, nullptr, false);
        if (p.GetKind() != KPatternProgram::Kind::Regex) continue;
        ++tried;
        const auto& any = p.AnyLiterals();
        if (any.empty()) continue;
        ++narrowed;
        for (const std::string& t : texts) {
            const bool holds = std::any_of(any.begin(), any.end(), [&](const std::string& l) {
                return t.find(l) != std::string::npos;
            });
            if (!holds) ++rejected;
            if (KString(t.c_str()).FindRegExp(e.c_str()) >= 0) {
                ASSERT_TRUE(holds) << e << " matches \"" << t << "\" without any of its literals";
            }
        }
    }
    EXPECT_GT(tried, 1000);
    EXPECT_GT(narrowed, 200);  // the alternatives are found often enough to be tried
    EXPECT_GT(rejected, 10000);
}

TEST(LiteralScanner, FindsEveryContainedLiteralOnce) {
    KLiteralScanner scanner;
    std::vector<std::string> literals = {"he", "she", "his", "hers", "rar", "ar", "part01"};
    for (const auto& l : literals) scanner.Add(l);
    EXPECT_EQ(scanner.Add("she"), 1);  // duplicates keep their id
    scanner.Build();
    struct Case {
        const char* text;
        std::set<std::string> found;
    };
    const Case cases[] = {
        {"ushers", {"he", "she", "hers"}},
        {"movie.part01.rar rar rar", {"part01", "rar", "ar"}},
        {"nothing", {}},
        {"", {}},
        {"hishe", {"his", "she", "he"}},
    };
    for (const Case& c : cases) {
        std::multiset<std::string> got;
        scanner.Scan(c.text,
                     [&](std::int32_t id) { got.insert(literals[static_cast<size_t>(id)]); });
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.found) << c.text;
        EXPECT_EQ(got.size(), c.found.size()) << c.text << ": a literal reported twice";
    }
}

TEST(LiteralScanner, AgreesWithFindOnManyLiterals) {
    KLiteralScanner scanner;
    std::vector<std::string> literals;
    for (int i = 0; i < 300; ++i) literals.push_back("w" + std::to_string(i * 7919 % 1000));
    for (const auto& l : literals) scanner.Add(l);
    scanner.Build();
    for (int t = 0; t < 200; ++t) {
        std::string text =
            "subject w" + std::to_string(t * 13) + " and w" + std::to_string(t * 31 % 1000) + "x";
        std::set<std::int32_t> got;
        scanner.Scan(text, [&](std::int32_t id) { got.insert(id); });
        for (size_t i = 0; i < literals.size(); ++i) {
            bool contains = text.find(literals[i]) != std::string::npos;
            // Duplicate literals share the first id.
            std::int32_t id = static_cast<std::int32_t>(
                std::find(literals.begin(), literals.end(), literals[i]) - literals.begin());
            EXPECT_EQ(got.count(id) == 1, contains) << literals[i] << " in " << text;
        }
    }
}

}  // namespace

// The scanner keys its literals again from the windows the first texts held: the same literals
// are reported before and after, with every key choice, and keys that every text holds stop
// costing comparisons.
TEST(LiteralScanner, KeysLearntFromTheTextsFindTheSameLiterals) {
    std::mt19937 rng(11);
    auto subject = [&](int i) {
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "Some.Post.Name.%04d - [01/01] - \"some.post.name.%04d.part01.rar\" yenc (1/1)",
                      i, i);
        return ToLower(buf);
    };
    auto randomText = [&](int) {
        std::string t;
        const size_t n = rng() % 41;
        for (size_t k = 0; k < n; ++k) t += "abc."[rng() % 4];
        return t;
    };
    std::vector<std::string> postLiterals = {"part01", "rar\" yenc (15/", "name.0", "name.01"};
    for (int i = 0; i < 50; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "name.%04d", (i * 997) % 20000);
        postLiterals.push_back(buf);
    }
    // Names the first texts do not reach yet: their beginnings ("me.1", "e.15") are as unseen
    // as their ends, but every later text of the thousands holds them.
    std::vector<std::string> laterLiterals = {"part01", "rar\" yenc (15/"};
    for (int i = 1500; i < 1550; ++i) laterLiterals.push_back("name." + std::to_string(i));
    std::vector<std::string> randomLiterals;
    for (int i = 0; i < 60; ++i) {
        std::string l;
        const size_t n = 1 + rng() % 8;
        for (size_t k = 0; k < n; ++k) l += "abc."[rng() % 4];
        randomLiterals.push_back(l);
    }
    struct Case {
        const char* name;
        std::vector<std::string> literals;
        std::function<std::string(int)> text;
        int learnScans;
        int texts;
        bool fewerMisses;  // the texts hold the first windows of literals they do not hold
        int maxLearntMisses = -1;  // after learning, at most so many places of no literal
    };
    const Case cases[] = {
        {"post subjects", postLiterals, subject, 64, 400, true},
        {"post subjects past the texts learnt from", laterLiterals, subject, 256, 2000, true, 100},
        {"random over four letters", randomLiterals, randomText, 50, 600, false},
        {"learnt from one text", {"abcd", "bcda", "dabc", "abcdabcd"}, randomText, 1, 200, false},
        {"four-byte literals only", {"name", "part", "yenc", "0997"}, subject, 10, 100, false},
        // Two literals or one are looked for one by one, never keyed.
        {"two literals", {"name.01", "c.a"}, subject, 0, 300, false},
        {"one literal of four letters", {"ab.c"}, randomText, 0, 300, false},
        {"one literal of one letter", {"c"}, randomText, 0, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLiteralScanner fixed, learning;
        std::vector<std::int32_t> idOf;  // per literal: its id (a repeated literal keeps one)
        for (const auto& l : c.literals) {
            idOf.push_back(fixed.Add(l));
            ASSERT_EQ(learning.Add(l), idOf.back());
        }
        fixed.Build(0);
        learning.Build(c.learnScans);
        int scanned = 0;
        std::int64_t fixedMisses = 0, learntMisses = 0;
        for (int t = 0; t < c.texts; ++t) {
            const std::string text = c.text(t);
            const std::int64_t fixedBefore = fixed.KeyMisses(), learntBefore = learning.KeyMisses();
            std::multiset<std::int32_t> got, want;
            learning.Scan(text, [&](std::int32_t id) { got.insert(id); });
            fixed.Scan(text, [&](std::int32_t id) { want.insert(id); });
            ASSERT_EQ(got, want) << text;
            std::set<std::int32_t> contained;
            for (size_t i = 0; i < c.literals.size(); ++i)
                if (!text.empty() && text.find(c.literals[i]) != std::string::npos)
                    contained.insert(idOf[i]);
            ASSERT_EQ(std::set<std::int32_t>(got.begin(), got.end()), contained) << text;
            ASSERT_EQ(got.size(), contained.size()) << text << ": a literal reported twice";
            if (!text.empty()) ++scanned;
            // Keyed again right after the learnt texts, and never by the one told not to.
            ASSERT_EQ(learning.Rekeyed(), c.learnScans > 0 && scanned >= c.learnScans)
                << "after " << scanned;
            ASSERT_FALSE(fixed.Rekeyed());
            if (learning.Rekeyed()) {
                fixedMisses += fixed.KeyMisses() - fixedBefore;
                learntMisses += learning.KeyMisses() - learntBefore;
            }
        }
        // Texts of four random letters hold every window alike: there the choice is a draw.
        if (c.fewerMisses) {
            EXPECT_GT(fixedMisses, 1000);
            EXPECT_LT(learntMisses * 10, fixedMisses);
        }
        if (c.maxLearntMisses >= 0) {
            EXPECT_LE(learntMisses, c.maxLearntMisses);
        }
    }
}
