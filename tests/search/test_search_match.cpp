// Searches and patterns: group selectors, header letters, negatives, body lines and marks, save
// types, storage groups; and the batch matcher giving the same answers as each search's Match.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "SearchTestUtil.h"
#include "foundation/KNamedString.h"
#include "search/KNewsSearch.h"
#include "search/KSearchMatcher.h"

using searchtest::MakeArticle;

namespace {

std::unique_ptr<KNewsSearchPattern> Pat(const char* expr, const char* header, bool positive = true,
                                        const char* sig = "", const char* name = nullptr) {
    return std::make_unique<KNewsSearchPattern>(expr, header, name ? name : expr, sig,
                                                positive ? 1 : 0, 1);
}

std::vector<std::string> Entries(KNewsSearchPattern* p) {
    std::vector<std::string> out;
    if (KNamedStringList* r = p->Report())
        for (KNamedString* e : *r)
            out.push_back(std::string(e->GetName()) + "=" + e->KString::Text());
    return out;
}

TEST(NewsSearch, GroupSelectors) {
    struct Case {
        const char* selectors;
        const char* group;
        int expected;
    };
    const Case cases[] = {
        {"alt.binaries,!alt.binaries.d", "alt.binaries.pictures", 1},
        {"alt.binaries,!alt.binaries.d", "alt.binaries.d.misc", 0},
        {"alt.binaries,!alt.binaries.d", "comp.lang", 0},
        {"~x!y", "a.~x!y.b", 1},   // "~" with a "!" inside is positive, the whole text
        {"~test", "alt.test", 0},  // "~" without "!" is negative
        {"~test,alt", "alt.misc", 1},
        {"binaries", "ALT.BINARIES.X", 1},
        {".", "comp.lang.c", 1},
        {".", "local", 0},
        {"", "alt.test", 0},           // no selectors: never
        {"alt,!alt.x", "alt.x.y", 0},  // a negative hit answers at once
    };
    for (const Case& c : cases) {
        KNewsSearch s("s", 1, "", "", "X-Qlm");
        s.AddGroups(c.selectors);
        EXPECT_EQ(s.MatchesGroup(c.group), c.expected) << c.selectors << " / " << c.group;
    }
}

TEST(NewsSearch, HeaderLettersAndReports) {
    auto art = [] {
        return MakeArticle(7,
                           {{"Path", "news!cat"},
                            {"Message-ID", "<cat@x>"},
                            {"From", "Tom <tom@cats.org>"},
                            {"Subject", "About cats"},
                            {"Lines", "3"}},
                           {"first line", "the cat sat", "-- ", "cat signature"});
    };
    struct Case {
        const char* header;
        std::int64_t lineLimit;
        const char* sig;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"Subject", 0, "", {"Subject=cat About cats"}},
        {"subject", 10, "", {"Subject=cat About cats"}},
        {"From", 0, "", {"From=cat Tom <tom@cats.org>"}},
        {"H",
         10,
         "",
         {"From=cat Tom <tom@cats.org>", "Subject=cat About cats", "Subject=cat About cats"}},
        {"H", 0, "", {"Subject=cat About cats"}},  // line limit 0: only the Subject
        {"B", 10, "", {"Body=2,cat the cat sat", "Body=4,cat cat signature"}},
        {"B", 10, "-- ", {"Body=2,cat the cat sat"}},  // the signature ends the scan
        {"B", 0, "", {}},                              // no body at line limit 0
        {"B", -1, "", {"Body=2,cat the cat sat"}},     // -1: the article's Lines (3)
        {"BS", 10, "-- ", {"Body=2,cat the cat sat", "Subject=cat About cats"}},
        {"A", 0, "", {"Subject=cat About cats"}},
        {"Xref", 10, "", {}},
    };
    for (const Case& c : cases) {
        auto a = art();
        KNewsSearchPattern p("cat", c.header, "Cat", c.sig, 1, 1);
        p.Match(a.get(), c.lineLimit, "", "");
        EXPECT_EQ(Entries(&p), c.entries) << c.header << " limit " << c.lineLimit;
    }
}

TEST(NewsSearch, MarksAroundMatchedBodyLines) {
    auto a = MakeArticle(1, {{"Subject", "s"}}, {"one", "has word", "two"});
    KNewsSearchPattern p("word", "B", "w", "", 1, 1);
    ASSERT_NE(p.Match(a.get(), 10, ">> ", " <<"), nullptr);
    EXPECT_STREQ(a->GetBody()->GetAt(1)->Text(), ">> has word <<");
    EXPECT_STREQ(a->GetBody()->GetAt(0)->Text(), "one");
    EXPECT_STREQ(p.ReportText(), "2,word has word ");
}

TEST(NewsSearch, NegativesCancelHits) {
    struct Case {
        const char* name;
        const char* from;
        std::vector<const char*> body;
        std::vector<std::unique_ptr<KNewsSearchPattern>> (*patterns)();
        bool matches;
        std::vector<std::string> firstReport;
    };
    auto headerCase = [] {
        std::vector<std::unique_ptr<KNewsSearchPattern>> v;
        v.push_back(Pat("cat", "Subject"));
        v.push_back(Pat("spammer", "From", false));
        return v;
    };
    auto bodyCase = [] {
        std::vector<std::unique_ptr<KNewsSearchPattern>> v;
        v.push_back(Pat("key", "B"));
        v.push_back(Pat("bad", "B", false));
        return v;
    };
    std::vector<Case> cases;
    cases.push_back({"header negative hits", "spammer@x", {}, headerCase, false, {}});
    cases.push_back(
        {"header negative misses", "friend@x", {}, headerCase, true, {"Subject=cat cats"}});
    // Hits on lines 3 and 7; the negative hits line 7: the line 3 entry stands alone.
    cases.push_back({"body negative on one line",
                     "a@x",
                     {"l1", "l2", "key one", "l4", "l5", "l6", "key bad", "l8"},
                     bodyCase,
                     true,
                     {"Body=3,key key one"}});
    cases.push_back({"body negative on every hit line", "a@x", {"key bad"}, bodyCase, false, {}});
    // Several lines each; line 1 stays although the negative hits line 10 (whole numbers).
    cases.push_back({"body negative on some of many lines",
                     "a@x",
                     {"key a", "key bad", "key b", "l4", "l5", "l6", "l7", "l8", "l9", "key bad"},
                     bodyCase,
                     true,
                     {"Body=1,key key a", "Body=3,key key b"}});
    for (Case& c : cases) {
        KNewsSearch s("s", 1, "", "", "X-Qlm");
        for (auto& p : c.patterns()) s.AddPattern(std::move(p));
        auto a = std::make_unique<KNntpArticle>(1);
        a->AddHeader("Subject", "cats");
        a->AddHeader("From", c.from);
        if (!c.body.empty()) {
            KStringList* lines = a->Body(-1, 0);
            for (const char* l : c.body) lines->Add(std::make_unique<KString>(l));
        }
        KTmplList<KNewsSearchPattern>* m = s.Match(a.get(), 100);
        EXPECT_EQ(m != nullptr, c.matches) << c.name;
        if (m && c.matches) {
            EXPECT_EQ(Entries(m->GetAt(0)), c.firstReport) << c.name;
        }
    }
}

TEST(NewsSearch, ExpressionsPlainAndBad) {
    auto a = MakeArticle(1, {{"Subject", "Fresh seafood today"}});
    struct Case {
        const char* expression;
        bool hit;
    };
    const Case cases[] = {{"Foo", true}, {"sea.ood", true}, {"^fresh", true},
                          {"[", false},  {"today$", true},  {"(", false}};
    for (const Case& c : cases) {
        KNewsSearchPattern p(c.expression, "Subject", "p", "", 1, 1);
        EXPECT_EQ(p.Match(a.get(), 0, "", "") != nullptr, c.hit) << c.expression;
    }
}

TEST(NewsSearch, SaveTypesStorageAndBodyFlags) {
    struct SaveCase {
        const char* word;
        int code;
    };
    for (const SaveCase& c : {SaveCase{"save", 1}, SaveCase{"SAVE", 1}, SaveCase{"Notbin", 2},
                              SaveCase{"saved", 0}, SaveCase{"", 0}})
        EXPECT_EQ(KNewsSearch::ParseSaveType(c.word), c.code) << c.word;

    KNewsSearch s("Pics", 1, "\"[\"", "\"]\"", "X-Qlm");
    EXPECT_STREQ(s.GetMark(), "[");
    EXPECT_EQ(s.GetStorageGroup(), nullptr);
    s.SetStorageGroup("*");
    EXPECT_EQ(s.GetStorageGroup(), nullptr);
    s.SetStorageGroup("");
    EXPECT_STREQ(s.GetStorageGroup(), "Pics");
    s.SetStorageGroup("pics.store");
    EXPECT_STREQ(s.GetStorageGroup(), "pics.store");

    s.AddPattern(Pat("x", "Subject"));
    EXPECT_EQ(s.HeadersOnly(), 1);
    s.AddPattern(Pat("y", "BS"));
    EXPECT_EQ(s.HeadersOnly(), 0);
    EXPECT_EQ(s.HasBodyPattern(), 1);
    auto a = MakeArticle(1, {{"Subject", "x"}});
    ASSERT_NE(s.Match(a.get(), 0), nullptr);
    EXPECT_EQ(s.MatchedThreadWide(), 1);
    EXPECT_EQ(s.MatchedBody(), 0);
}

// The batch matcher against the searches' own Match, on generated articles and searches.
TEST(SearchMatcher, SameResultsAsEachSearchMatch) {
    std::mt19937 rng(7);
    // Words that begin like others ("newsgroup", "bookcase"): the scanners learn to key them
    // by a later window than their first.
    const std::vector<std::string> words = {"linux", "rar",  "part",     "yenc",     "pics",
                                            "spam",  "cat",  "dog",      "movie",    "music",
                                            "book",  "news", "bookcase", "newsgroup"};
    const std::vector<std::string> exprs = {"part[0-9]+", "^re:",  "(cat|dog)s?", "mov.e", "\\.rar",
                                            "[",          "yenc$", "b+ook",       "",
                                            // alternatives, prefiltered by their literals
                                            "linux|news", "(spam|pics) part1", "(ca|do)g",
                                            "^re: (book|dog)|music$", "(b|bo)+ok", "(li|mo)?v"};
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    for (std::int64_t lineLimit : {0, 100}) {
        KNewsSearchList searches("searches");
        for (int i = 0; i < 60; ++i) {
            auto s =
                std::make_unique<KNewsSearch>(("s" + std::to_string(i)).c_str(), 1, "", "", "X");
            int n = 1 + static_cast<int>(rng() % 3);
            for (int k = 0; k < n; ++k) {
                std::string e = rng() % 3 == 0 ? pick(exprs) : pick(words);
                const char* headers[] = {"Subject", "From", "subject", "A", "H", "BS", "B", "Xref"};
                const char* h = headers[rng() % 8];
                s->AddPattern(Pat(e.c_str(), h, k == 0 || rng() % 3 != 0));
            }
            // Every third search saves its matches: to a folder, or to a mailbox below a base
            // (a mailbox without one saves nothing).
            if (i % 3 == 0) s->SetSaveDir(i % 2 ? "saved" : "");
            if (i % 3 == 1) {
                s->SetMailBox("box");
                if (i % 2) s->SetMailBoxBase("/tmp");
            }
            searches.Add(std::move(s));
        }
        KSearchMatcher matcher(&searches, lineLimit);
        // The same matcher with reports for the saving searches only, and with none: the same
        // searches and patterns; entries where reports are made, and from the searches that go
        // through their own Match.
        KSearchMatcher saving(&searches, lineLimit), quiet(&searches, lineLimit);
        saving.SetReports(KSearchMatcher::Reports::kSaving);
        quiet.SetReports(KSearchMatcher::Reports::kNone);
        if (lineLimit == 0) {
            EXPECT_EQ(matcher.SlowCount(), 0);
        }
        std::vector<KNewsSearch*> got;
        std::int64_t matches = 0, savedReports = 0;
        // Past the texts the literal scanners learn from: the later articles are matched with
        // the literals keyed again.
        const int articles = 400;
        static_assert(articles > 3 * KLiteralScanner::kLearnScans / 2);
        for (int a = 0; a < articles; ++a) {
            std::string subject = (rng() % 4 == 0 ? "Re: " : "") + pick(words) + " " + pick(words) +
                                  " part" + std::to_string(rng() % 20) + ".rar yEnc";
            std::string from = pick(words) + "@example.org";
            std::string line1 = "body " + pick(words) + " " + pick(words);
            std::string line2 = pick(words) + " part" + std::to_string(rng() % 20);
            auto art = MakeArticle(a + 1, {{"Subject", subject.c_str()}, {"From", from.c_str()}},
                                   {line1.c_str(), line2.c_str()});
            matcher.Match(art.get(), got);
            std::vector<std::string> gotNames, gotReports;
            // Per search: its matched patterns' expressions, and their entries.
            std::vector<std::vector<std::string>> gotPatterns, gotEntries;
            for (KNewsSearch* s : got) {
                gotNames.push_back(s->GetName());
                gotPatterns.emplace_back();
                gotEntries.emplace_back();
                for (KNewsSearchPattern* p : *s->MatchedPatterns()) {
                    gotPatterns.back().push_back(p->GetExpression());
                    for (const auto& e : Entries(p)) {
                        gotReports.push_back(e);
                        gotEntries.back().push_back(e);
                    }
                }
            }
            for (KSearchMatcher* other : {&saving, &quiet}) {
                std::vector<KNewsSearch*> otherGot;
                other->Match(art.get(), otherGot);
                ASSERT_EQ(otherGot, got) << subject << " / " << from;
                for (size_t i = 0; i < otherGot.size(); ++i) {
                    std::vector<std::string> patterns, entries;
                    for (KNewsSearchPattern* p : *otherGot[i]->MatchedPatterns()) {
                        patterns.push_back(p->GetExpression());
                        for (const auto& e : Entries(p)) entries.push_back(e);
                    }
                    EXPECT_EQ(patterns, gotPatterns[i]) << subject;
                    if (other == &saving && otherGot[i]->SavesMatches()) {
                        EXPECT_EQ(entries, gotEntries[i]) << subject;
                        savedReports += static_cast<std::int64_t>(entries.size());
                    } else if (lineLimit == 0) {
                        EXPECT_TRUE(entries.empty()) << subject;  // all decided here
                    } else if (!entries.empty()) {
                        EXPECT_EQ(entries, gotEntries[i]) << subject;  // its own Match
                    }
                }
            }
            std::vector<std::string> wantNames, wantReports;
            for (KNewsSearch* s : searches)
                if (s->Match(art.get(), lineLimit)) {
                    wantNames.push_back(s->GetName());
                    for (KNewsSearchPattern* p : *s->MatchedPatterns())
                        for (const auto& e : Entries(p)) wantReports.push_back(e);
                }
            ASSERT_EQ(gotNames, wantNames) << subject << " / " << from;
            ASSERT_EQ(gotReports, wantReports) << subject;
            matches += static_cast<std::int64_t>(got.size());
        }
        EXPECT_GT(matches, 100);
        EXPECT_GT(savedReports, 20);
        // Subject and From at least (the header "Xref" is in no article).
        for (KSearchMatcher* m : {&matcher, &saving, &quiet}) EXPECT_GE(m->RekeyedHeaders(), 2);
        if (lineLimit != 0) {
            EXPECT_GT(matcher.SlowCount(), 0);
        }
    }
}


// The batch matcher lowers the headers eight bytes at a time: every byte, at every place of a
// word, in texts of every length up to two words, is lowered as each search's own Match lowers
// it (only A-Z change; bytes above 127 that look like letters once their top bit is cut stay).
TEST(SearchMatcher, LowersEveryByteAsEachSearchMatch) {
    std::vector<unsigned char> bytes;
    for (int b = 1; b < 256; ++b)
        if (b != '\r' && b != '\n' && !std::strchr(".*+?()[]{}|\\^$", b))
            bytes.push_back(static_cast<unsigned char>(b));
    // One search per byte, its pattern the byte between two q's; a plain word (four bytes and
    // more), so that its one literal decides it.
    KNewsSearchList searches("searches");
    for (unsigned char b : bytes) {
        auto s = std::make_unique<KNewsSearch>(("s" + std::to_string(b)).c_str(), 1, "", "", "X");
        const std::string e = std::string("qq") + static_cast<char>(b) + "q";
        s->AddPattern(Pat(e.c_str(), "Subject"));
        searches.Add(std::move(s));
    }
    KSearchMatcher matcher(&searches, 0);
    ASSERT_EQ(matcher.SlowCount(), 0);
    std::vector<KNewsSearch*> got;
    std::int64_t matches = 0, number = 0;
    for (unsigned char b : bytes)
        for (int before = 0; before < 9; ++before)
            for (int after : {0, 3, 8}) {
                // The byte in upper and lower case where it has them, once each.
                const std::string subject = std::string(static_cast<size_t>(before), 'x') + "QQ" +
                                            static_cast<char>(b) + "Q" +
                                            std::string(static_cast<size_t>(after), 'Y');
                auto art = MakeArticle(++number, {{"Subject", subject.c_str()}});
                matcher.Match(art.get(), got);
                std::vector<KNewsSearch*> want;
                for (KNewsSearch* s : searches)
                    if (s->Match(art.get(), 0)) want.push_back(s);
                ASSERT_EQ(got, want) << "byte " << int{b} << " after " << before;
                matches += static_cast<std::int64_t>(got.size());
            }
    // Each text is matched by its own byte's search, and a letter by its other case's too.
    EXPECT_GE(matches, static_cast<std::int64_t>(bytes.size()) * 27);
}

}  // namespace
