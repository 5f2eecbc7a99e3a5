// Matching and threading at overview scale.
//
// Match: one million overview articles (Subject, From, Lines, Xref) against 200 searches of one
// to three patterns each (plain words and expressions, some negative), headers only. The figure
// is articles per second of KSearchMatcher (one core); the baseline is the same work done
// sequentially with std::regex (icase), each search's patterns in turn, measured in the same run
// on a slice of the articles; KNewsSearch::Match called search by search is shown as well. The
// three must agree on every (article, search) match of the slice.
//
// Many searches: the run's own matching (kill search, then the batch matcher, with a console
// run's line limit and reports) of the whole-process benchmark's 200 searches over 200,000 single
// posts, about seven matches per article; baseline each search's own Match on a slice.
//
// Thread: one million articles of binary posts (subjects with part markers) into a KThreadList,
// at 250k, 500k and 1M articles: the time per article must stay flat (linear in the count).
//
//   build/bench/bench_search            (all, then a summary)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "foundation/KString.h"
#include "nntp/KNntpArticle.h"
#include "search/KNewsSearch.h"
#include "search/KNewsThread.h"
#include "search/KSearchMatcher.h"

namespace {

// Has to stay at least kSlice, because the sequential baselines index the first kSlice articles of
// this same list.
constexpr std::size_t kArticles = 1000000;
constexpr std::size_t kSlice = 20000;  // articles the sequential baselines work on
// Sets the size of Specs() and so of the lists from MakeSearches(). ManySearches() does not use it
// and has its own 200.
constexpr int kSearches = 200;

const char* const kWords[] = {
    "linux",   "debian", "movie",    "album",    "live",        "concert",  "collection", "best",
    "sunrise", "ocean",  "mountain", "city",     "night",       "dream",    "star",       "river",
    "sound",   "music",  "show",     "season",   "episode",     "complete", "remastered", "deluxe",
    "edition", "bluray", "retail",   "divers",   "xenon",       "paris",    "rare",       "vols",
    "jazz",    "blues",  "opera",    "symphony", "documentary", "nature",   "travel",     "space"};
constexpr int kWordCount = sizeof kWords / sizeof kWords[0];

// The vocabulary: the words above and 360 made-up ones ("kadomi", ...), so that a phrase of two
// words is as rare in the subjects as a user's search terms are in a real group.
const std::vector<std::string>& Vocabulary() {
    // Built once, on the first call, and shared from then on. The seed is fixed, so the subjects
    // and the search patterns draw on the same 400 words in each run.
    static const std::vector<std::string> v = [] {
        std::vector<std::string> out(kWords, kWords + kWordCount);
        // Fifteen entries, the number the index rng() % 15 below relies on; change both together.
        const char* const syllables[] = {"ka",  "do", "mi", "ren", "tu", "sol", "va", "ne",
                                         "lor", "pi", "zu", "bes", "ga", "hul", "fen"};
        std::mt19937 rng(3);
        // The 40 fixed words come first, then made-up ones of two or three syllables until there
        // are 400. Repeats are not filtered out, so a word made twice is simply drawn a little
        // more often.
        while (out.size() < 400) {
            std::string w;
            int n = 2 + static_cast<int>(rng() % 2);
            for (int i = 0; i < n; ++i) w += syllables[rng() % 15];
            out.push_back(w);
        }
        return out;
    }();
    return v;
}

const std::string& AnyWord(std::mt19937& rng) {
    return Vocabulary()[rng() % Vocabulary().size()];
}

// One word in three gets a capital first letter, so the matching has to ignore case: the patterns
// use the lower-case form from AnyWord. The arithmetic needs a lower-case ASCII first letter,
// which the whole vocabulary has ('l' is 108, minus 97 plus 65 gives 76, 'L').
std::string Word(std::mt19937& rng) {
    std::string w = AnyWord(rng);
    if (rng() % 3 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
}

// Makes one random subject: half are rar posts, three in ten mkv posts and two in ten plain
// replies without a part marker. The part and total numbers are drawn for replies too, and go to
// the optional out parameters whatever the kind.
std::string Subject(std::mt19937& rng, int* part = nullptr, int* total = nullptr) {
    char buf[300];
    std::string name = Word(rng) + "." + Word(rng) + "." + std::to_string(1990 + rng() % 35);
    // The total runs from 2 to 61, and the part below from 1 to that total, so a marker never
    // shows a part beyond its total.
    int t = 2 + static_cast<int>(rng() % 60);
    int p = 1 + static_cast<int>(rng() % static_cast<unsigned>(t));
    unsigned kind = rng() % 10;
    // The part number is used three times: with p = 3 and t = 12 a subject reads [03/12] -
    // "Jazz.river.1994.part03.rar" yEnc (3/12).
    if (kind < 5)
        std::snprintf(buf, sizeof buf, "[%02d/%02d] - \"%s.part%02d.rar\" yEnc (%d/%d)", p, t,
                      name.c_str(), p, p, t);
    else if (kind < 8)
        std::snprintf(buf, sizeof buf, "%s.x26%d-GRP - \"%s.mkv.%03d\" yEnc (%d/%d)", name.c_str(),
                      4 + static_cast<int>(rng() % 2), Word(rng).c_str(), p, p, t);
    else
        std::snprintf(buf, sizeof buf, "Re: %s %s about %s", Word(rng).c_str(), Word(rng).c_str(),
                      name.c_str());
    if (part) *part = p;
    if (total) *total = t;
    // The return type is std::string, so the text is copied out of the local buffer before that
    // goes away.
    return buf;
}

// Owns the articles. The matchers get raw pointers, which stay valid because the one instance, in
// Overview(), is static.
struct Articles {
    std::vector<std::unique_ptr<KNntpArticle>> list;
};

// Builds the million articles on the first call. The benchmarks call it before their timing loop,
// so that cost stays out of their figures, and they all match the same articles in the same order,
// which the hit comparison in main depends on.
const Articles& Overview() {
    static const Articles data = [] {
        Articles d;
        std::mt19937 rng(4711);
        d.list.reserve(kArticles);
        for (std::size_t i = 0; i < kArticles; ++i) {
            auto a = std::make_unique<KNntpArticle>(static_cast<std::int64_t>(i + 1));
            a->AddHeader("Subject", Subject(rng));
            // A phrase pattern with a dot can match here as well as in a subject, since the dot
            // also stands for the "@": "river.ocean" finds "river@ocean". A phrase with a space
            // cannot, because the first word is followed by " <".
            a->AddHeader("From", Word(rng) + " <" + Word(rng) + "@" + Word(rng) + ".example>");
            a->AddHeader("Lines", std::to_string(100 + rng() % 5000));
            a->AddHeader("Xref", "news.example alt.binaries.test:" + std::to_string(i + 1));
            d.list.push_back(std::move(a));
        }
        return d;
    }();
    return data;
}

// One pattern as plain data. Both MakeSearches() and the std::regex baseline are built from it, so
// expr has to mean the same in both expression syntaxes.
struct Pattern {
    std::string expr;
    std::string header;
    bool positive;
};
struct SearchSpec {
    std::vector<Pattern> patterns;
};

// The searches' common source, made once from a fixed seed. If the matcher and the baselines did
// not share it, their hit counts could not be compared.
const std::vector<SearchSpec>& Specs() {
    static const std::vector<SearchSpec> specs = [] {
        std::mt19937 rng(99);
        // Eight expressions, the number rng() % 8 below relies on. They aim at the forms Subject()
        // makes: "mkv\.00[1-3]\"" finds parts 1 to 3 of the mkv kind, and "^re: .*space" only
        // replies.
        const char* const exprs[] = {
            "paris.*199[0-4]", "jazz.*x264",    "(opera|symphony)\\.19", "^re: .*space",
            "mkv\\.00[1-3]\"", "s.mphony\\.20", "xenon.part0[1-2]",      "deluxe[ .]edition"};
        std::vector<SearchSpec> v;
        for (int i = 0; i < kSearches; ++i) {
            SearchSpec s;
            int n = 1 + static_cast<int>(rng() % 3);
            for (int k = 0; k < n; ++k) {
                Pattern p;
                // The first pattern is positive in each search, since a search with negative
                // patterns alone could never match. Each later one is negative one time in three.
                p.positive = k == 0 || rng() % 3 != 0;
                // Mostly two-word phrases and expressions, as users write them; a single word
                // now and then (those match often).
                unsigned kind = rng() % 50;
                // Out of 50 draws, 15 give an expression (30%), 34 a two-word phrase (68%) and one
                // a single word (2%).
                if (kind < 15)
                    p.expr = exprs[rng() % 8];
                else if (kind < 49)
                    p.expr = AnyWord(rng) + (rng() % 2 ? "." : " ") + AnyWord(rng);
                else
                    p.expr = AnyWord(rng);
                p.header = rng() % 5 == 0 ? "From" : "Subject";
                s.patterns.push_back(p);
            }
            v.push_back(s);
        }
        return v;
    }();
    return specs;
}

// Turns Specs() into a new KNewsSearchList, named S0 to S199 in the order of the specs. Each
// benchmark makes its own list and shares no search objects with the others.
std::unique_ptr<KNewsSearchList> MakeSearches() {
    auto list = std::make_unique<KNewsSearchList>("bench");
    int i = 0;
    for (const SearchSpec& shape : Specs()) {
        auto s =
            std::make_unique<KNewsSearch>(("S" + std::to_string(i++)).c_str(), 1, "", "", "X-Qlm");
        s->AddGroups("alt.binaries");
        for (const Pattern& p : shape.patterns)
            s->AddPattern(std::make_unique<KNewsSearchPattern>(p.expr.c_str(), p.header.c_str(),
                                                               p.expr.c_str(), "", p.positive, 1));
        list->Add(std::move(s));
    }
    return list;
}

// Uses the steady clock, so a change of the system time during a run cannot distort a rate.
double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Results passed from the benchmarks to the summary in main. A rate of 0 means that the benchmark
// did not run, for instance because a filter left it out. The slice and baseline hit counts start
// at -1 instead, because 0 is a possible result.
struct Figures {
    double batchRate = 0, warmRate = 0, perSearchRate = 0, stdRate = 0;
    std::int64_t batchHits = 0, batchSliceHits = -1, perSearchHits = -1, stdHits = -1;
    double manyRate = 0, manyEachRate = 0;
    std::int64_t manyHits = 0, manySliceHits = -1, manyEachHits = -1;
    double threadNs[3] = {0, 0, 0};
    std::int64_t threads[3] = {0, 0, 0};
} gFig;

// Matches the whole overview with one matcher for all searches. The list and the matcher are made
// before the loop, so the rate covers matching only.
void BM_MatchBatch(benchmark::State& state) {
    const Articles& data = Overview();
    auto searches = MakeSearches();
    // The matcher is given a plain pointer to the list, so the list is declared first and
    // destroyed last. The 0 is the same limit that BM_MatchPerSearch passes to Match; the two have
    // to be equal for the counts to agree.
    KSearchMatcher matcher(searches.get(), 0);
    std::vector<KNewsSearch*> out;
    for (auto _ : state) {
        std::int64_t hits = 0, sliceHits = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < data.list.size(); ++i) {
            // Match returns how many searches matched, so hits counts (article, search) pairs, as
            // the baselines do. The vector is reused from article to article.
            hits += matcher.Match(data.list[i].get(), out);
            // Keeps the count as it stands after the first 20,000 articles (i = 19,999), the very
            // ones the baselines work on.
            if (i + 1 == kSlice) sliceHits = hits;
        }
        double s = Seconds(t0);
        gFig.batchRate = static_cast<double>(data.list.size()) / s;
        gFig.batchHits = hits;
        gFig.batchSliceHits = sliceHits;
        state.counters["articles_per_s"] = gFig.batchRate;
        state.counters["matches"] = static_cast<double>(hits);
    }
}

// The same articles over and over (the slice stays in the cache): the matcher's own cost, without
// the memory traffic of a million articles.
void BM_MatchBatchWarm(benchmark::State& state) {
    const Articles& data = Overview();
    auto searches = MakeSearches();
    KSearchMatcher matcher(searches.get(), 0);
    std::vector<KNewsSearch*> out;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // 50 rounds of 2,000 articles make the 100,000 in the rate below. That number, and the
        // text main prints for it, have to follow if either loop changes.
        for (int round = 0; round < 50; ++round)
            for (std::size_t i = 0; i < 2000; ++i) matcher.Match(data.list[i].get(), out);
        gFig.warmRate = 100000.0 / Seconds(t0);
        state.counters["articles_per_s"] = gFig.warmRate;
    }
}

// Asks each search in turn about each article of the slice, so up to 200 calls per article. It
// counts pairs just as the batch matcher does.
void BM_MatchPerSearch(benchmark::State& state) {
    const Articles& data = Overview();
    auto searches = MakeSearches();
    for (auto _ : state) {
        std::int64_t hits = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kSlice; ++i)
            for (KNewsSearch* s : *searches)
                if (s->Match(data.list[i].get(), 0)) ++hits;
        gFig.perSearchRate = static_cast<double>(kSlice) / Seconds(t0);
        gFig.perSearchHits = hits;
        state.counters["articles_per_s"] = gFig.perSearchRate;
    }
}

// The baseline written out with the standard library alone. It also serves as an independent check
// of the matching rule: a search matches when at least one positive pattern hits and no negative
// one does.
void BM_StdRegexSequential(benchmark::State& state) {
    const Articles& data = Overview();
    // Three parallel vectors: index k in each belongs to the same pattern.
    struct Compiled {
        std::vector<std::regex> re;
        std::vector<std::string> header;
        std::vector<bool> positive;
    };
    std::vector<Compiled> searches;
    for (const SearchSpec& shape : Specs()) {
        Compiled c;
        for (const Pattern& p : shape.patterns) {
            // Compiled before the timed loop, so the baseline is charged for searching only.
            // Ignoring case is needed for equal counts, because Word() capitalises some words.
            c.re.emplace_back(p.expr, std::regex::ECMAScript | std::regex::icase);
            c.header.push_back(p.header);
            c.positive.push_back(p.positive);
        }
        searches.push_back(std::move(c));
    }
    for (auto _ : state) {
        std::int64_t hits = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kSlice; ++i) {
            KNntpArticle* a = data.list[i].get();
            for (const Compiled& c : searches) {
                // With "jazz" and "opera" positive and "best" negative, a subject with only "Jazz"
                // matches, and one with "Jazz" and "best" does not.
                bool pos = false, neg = false;
                for (size_t k = 0; k < c.re.size(); ++k) {
                    // The result is used directly: Specs() names only Subject and From, and
                    // Overview() gives both to each article. The view points at the header's text,
                    // and the search takes its two ends, so no copy is made.
                    std::string_view v = a->FindHeader(c.header[k].c_str())->Value();
                    // An empty value counts as no hit, for positive and negative patterns alike.
                    if (v.empty()) continue;
                    bool hit = std::regex_search(v.begin(), v.end(), c.re[k]);
                    if (hit) (c.positive[k] ? pos : neg) = true;
                }
                if (pos && !neg) ++hits;
            }
        }
        gFig.stdRate = static_cast<double>(kSlice) / Seconds(t0);
        gFig.stdHits = hits;
        state.counters["articles_per_s"] = gFig.stdRate;
    }
}

// The run's own matching in the whole-process benchmark's case of many searches (bench_process:
// 200 searches over 200,000 single-article posts, about seven matches per article): the kill
// search's matcher first, then the searches' matcher, with the line limit and the reports of a
// console run (bodies may be read, so saving searches would get report entries; none saves
// here). The baseline is the same matching through each search's own Match, on a slice.
struct RunCase {
    // Owned here and kept for the life of the process, since the one RunCase is a static in
    // ManySearches().
    std::vector<std::unique_ptr<KNntpArticle>> posts;
    std::unique_ptr<KNewsSearchList> searches, kill;
};

// Builds the posts and searches once for both benchmarks of this case, so their slice counts can
// be compared.
const RunCase& ManySearches() {
    static const RunCase data = [] {
        RunCase d;
        auto add = [](KNewsSearch* s, const std::string& e, const char* header, bool positive) {
            s->AddPattern(
                std::make_unique<KNewsSearchPattern>(e.c_str(), header, "1", "", positive, 1));
        };
        d.searches = std::make_unique<KNewsSearchList>("many");
        for (int i = 0; i < 200; ++i) {
            auto s = std::make_unique<KNewsSearch>(("Search" + std::to_string(i)).c_str(), 1, "",
                                                   "", "X-Qlm");
            char buf[64];
            // Four kinds of search, 50 of each. Only the first and third find posts; the other two
            // measure what searches cost that match nothing.
            switch (i % 4) {
                case 0:
                    // For i = 4 this is "Name\.3988". It is not anchored at the end, so it finds
                    // post 3988 and also 39880 to 39889, 11 posts in all.
                    std::snprintf(buf, sizeof buf, "Name\\.%04d", (i * 997) % 200000);
                    add(s.get(), buf, "Subject", true);
                    break;
                case 1:
                    // Neither pattern occurs in the posts. The second comes close: i = 5 gives
                    // part01.rar" yenc \(15/, while each post ends in part01.rar" yEnc (1/1).
                    add(s.get(), "remastered" + std::to_string(i), "Subject", true);
                    add(s.get(),
                        "part0" + std::to_string(1 + i % 5) + ".rar\" yenc \\(1" +
                            std::to_string(i % 10) + "/",
                        "Subject", true);
                    break;
                case 2:
                    // Most matches come from here: each of these 50 searches takes one poster in
                    // seven, and 50 / 7 is about 7 per article. The negative pattern removes few:
                    // for i = 2, "Name\.0[0-9]2" excludes the 100 posts named 0020 to 0029, 0120
                    // to 0129 and so on.
                    add(s.get(), "poster" + std::to_string(i % 7) + "@", "From", true);
                    add(s.get(), "Name\\.0[0-9]" + std::to_string(i % 10), "Subject", false);
                    break;
                default:
                    // No post contains "sample" or "proof", so these searches never match.
                    add(s.get(), "(sample|proof)" + std::to_string(i), "Subject", true);
                    break;
            }
            d.searches->Add(std::move(s));
        }
        d.kill = std::make_unique<KNewsSearchList>("kill");
        auto k = std::make_unique<KNewsSearch>("KillSome", 1, "", "", "X-Qlm");
        // Kills ten posts, 0103, 0113 and so on to 0193. All lie within the slice, so the
        // agreement check covers the kill step too.
        add(k.get(), "Name\\.01[0-9]3", "Subject", true);
        d.kill->Add(std::move(k));
        for (int i = 0; i < 200000; ++i) {
            auto a = std::make_unique<KNntpArticle>(i + 1);
            char name[16];
            // The name counts from 0 and the article number from 1: i = 42 gives name 0042,
            // article 43 and poster 0. From 10,000 on the name is simply longer than four digits.
            std::snprintf(name, sizeof name, "%04d", i);
            const std::string poster = std::to_string(i % 7), number = std::to_string(i + 1);
            a->AddHeader("Subject", std::string("Some.Post.Name.") + name +
                                        " - [01/01] - \"some.post.name." + name +
                                        ".part01.rar\" yEnc (1/1)");
            a->AddHeader("From", "poster" + poster + "@quelmar.test (Poster " + poster + ")");
            a->AddHeader("Date", "Thu, 01 Jan 2026 00:00:01 GMT");
            a->AddHeader("Message-ID",
                         "<" + number + ".alt.binaries.quelmar.singles@quelmar.test>");
            a->AddHeader("Bytes", "748");
            a->AddHeader("Lines", "4");
            a->AddHeader("Xref", "inn.quelmar.test alt.binaries.quelmar.singles:" + number);
            d.posts.push_back(std::move(a));
        }
        return d;
    }();
    return data;
}

constexpr std::int64_t kRunLineLimit = 200000;  // a console run that may read bodies

void BM_MatchManySearches(benchmark::State& state) {
    const RunCase& data = ManySearches();
    KSearchMatcher kill(data.kill.get(), kRunLineLimit),
        matcher(data.searches.get(), kRunLineLimit);
    // Set on both matchers before the timed loop, so the kill search runs under the same
    // conditions as the others.
    kill.SetReports(KSearchMatcher::Reports::kSaving);
    matcher.SetReports(KSearchMatcher::Reports::kSaving);
    std::vector<KNewsSearch*> out, killed;
    for (auto _ : state) {
        std::int64_t hits = 0, sliceHits = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < data.posts.size(); ++i) {
            KNntpArticle* a = data.posts[i].get();
            // A killed post never reaches the second matcher and adds no hits, the same rule as
            // the continue in BM_MatchManySearchesEach.
            if (kill.Match(a, killed) == 0) hits += matcher.Match(a, out);
            // Stands outside the kill test, so the slice count is taken even if the post at that
            // position was killed.
            if (i + 1 == kSlice) sliceHits = hits;
        }
        gFig.manyRate = static_cast<double>(data.posts.size()) / Seconds(t0);
        gFig.manyHits = hits;
        gFig.manySliceHits = sliceHits;
        state.counters["articles_per_s"] = gFig.manyRate;
        state.counters["matches"] = static_cast<double>(hits);
    }
}

void BM_MatchManySearchesEach(benchmark::State& state) {
    const RunCase& data = ManySearches();
    // The kill list holds exactly one search. With a second one this would have to become a loop,
    // or the count would no longer agree with the batch matcher's.
    KNewsSearch* kill = data.kill->GetAt(0);
    for (auto _ : state) {
        std::int64_t hits = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kSlice; ++i) {
            KNntpArticle* a = data.posts[i].get();
            if (kill->Match(a, kRunLineLimit)) continue;
            for (KNewsSearch* s : *data.searches)
                if (s->Match(a, kRunLineLimit)) ++hits;
        }
        gFig.manyEachRate = static_cast<double>(kSlice) / Seconds(t0);
        gFig.manyEachHits = hits;
        state.counters["articles_per_s"] = gFig.manyEachRate;
    }
}

// Measures the cost per article of adding n articles to an empty KThreadList. Making the articles
// and taking the list down are kept out of both the library's timer and the figure for the
// summary.
void BM_Thread(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    // Selects the place in gFig for the three registered sizes; another size would land in the
    // slot for 1M.
    const int slot = n == 250000 ? 0 : n == 500000 ? 1 : 2;
    auto reply = std::make_unique<KStringList>("re", 1);
    reply->AddText("re:");
    auto parts = std::make_unique<KStringList>("parts", 1);
    parts->AddText("\\([0-9]+/[0-9]+\\)");
    for (auto _ : state) {
        state.PauseTiming();
        // The same seed for each size, so the 250k articles are the first quarter of the 1M ones
        // and the sizes differ only in length.
        std::mt19937 rng(5);
        std::vector<std::unique_ptr<KNntpArticle>> arts;
        arts.reserve(n);
        // Posts of 1 to 60 parts whose articles arrive interleaved with other posts.
        std::size_t made = 0;
        // Posts still being sent: the base subject and the number of parts left.
        std::vector<std::pair<std::string, int>> open;
        while (made < n) {
            // The pool first fills to 50 posts, then a new one opens for one article in four. A
            // post has 30.5 parts on average, so far more parts are opened than sent (about 7.6
            // per article): the pool grows with n and many posts stay incomplete.
            if (open.size() < 50 || rng() % 4 == 0) {
                int total = 1 + static_cast<int>(rng() % 60);
                // The count in the base differs for each post, as at most one opens per article,
                // so two posts with the same two words still have different subjects.
                open.emplace_back(Word(rng) + " " + Word(rng) + " " + std::to_string(made) +
                                      " - \"file.rar\" yEnc",
                                  total);
            }
            size_t k = rng() % open.size();
            // References into the vector, taken only after the emplace_back above, which may move
            // the elements.
            auto& [base, total] = open[k];
            // Counts down, so a post with 3 parts sends 3, 2, 1 and then has 0 left. The marker
            // says "/60" whatever the real length.
            int part = total--;
            auto a = std::make_unique<KNntpArticle>(static_cast<std::int64_t>(made + 1));
            a->AddHeader("Subject", base + " (" + std::to_string(part) + "/60)");
            arts.push_back(std::move(a));
            ++made;
            if (total == 0) {
                // Removes the finished post by moving the last one into its place, which takes
                // constant time. This overwrites base, so it has to come after the subject is
                // made.
                open[k] = open.back();
                open.pop_back();
            }
        }
        state.ResumeTiming();
        // A clock of its own, since the summary needs the seconds of this stretch alone: building
        // the list and adding the articles.
        auto t0 = std::chrono::steady_clock::now();
        KThreadList list("bench", 0);
        for (auto& a : arts) list.AddArticle(a.get(), reply.get(), nullptr, parts.get(), nullptr);
        double s = Seconds(t0);
        // For example, 0.5 s for 1M articles is 500 ns each.
        gFig.threadNs[slot] = s * 1e9 / static_cast<double>(n);
        gFig.threads[slot] = list.Count();
        state.counters["ns_per_article"] = gFig.threadNs[slot];
        state.counters["threads"] = static_cast<double>(list.Count());
        state.PauseTiming();
        // The list was given plain pointers to the articles, so it is emptied before they are
        // destroyed.
        list.Clear();
        arts.clear();
        state.ResumeTiming();
    }
}

// One iteration is enough, as it already covers the whole data, and gFig would keep only the last
// one. Real time is used to match the steady clock behind the printed rates.
BENCHMARK(BM_MatchBatch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatchBatchWarm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatchPerSearch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StdRegexSequential)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatchManySearches)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatchManySearchesEach)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// These sizes have to match the slot choice in BM_Thread and the labels in the summary.
BENCHMARK(BM_Thread)
    ->Arg(250000)
    ->Arg(500000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// Runs the benchmarks first, then prints the summary from what they left in gFig. Apart from the
// first matcher line, each part depends on its figures being there, so a filtered run leaves out
// what it did not measure.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nMatching %zu overview articles against %d searches, headers only (one core):\n",
                kArticles, kSearches);
    std::printf("  KSearchMatcher            %12.0f articles/s  (%lld matches)\n", gFig.batchRate,
                static_cast<long long>(gFig.batchHits));
    if (gFig.warmRate > 0)
        std::printf("  KSearchMatcher, warm      %12.0f articles/s  (2000 articles, 50 rounds)\n",
                    gFig.warmRate);
    if (gFig.perSearchRate > 0)
        std::printf("  KNewsSearch::Match each   %12.0f articles/s  (%lld matches in %zu)\n",
                    gFig.perSearchRate, static_cast<long long>(gFig.perSearchHits), kSlice);
    if (gFig.stdRate > 0) {
        std::printf(
            "  std::regex sequential     %12.0f articles/s  (%lld matches in %zu)  baseline\n",
            gFig.stdRate, static_cast<long long>(gFig.stdHits), kSlice);
        // The two cover different numbers of articles, a million and the slice, so the ratio is
        // taken from the rates and not the times.
        if (gFig.batchRate > 0)
            std::printf("  ratio to baseline        %8.1fx\n", gFig.batchRate / gFig.stdRate);
    }
    // Compares the matcher's count at the slice, not its full count, with the baselines. The
    // per-search count is ignored while it is still -1.
    if (gFig.batchSliceHits >= 0 && gFig.stdHits >= 0)
        std::printf("  agreement on the slice: matcher %lld, per search %lld, std::regex %lld %s\n",
                    static_cast<long long>(gFig.batchSliceHits),
                    static_cast<long long>(gFig.perSearchHits),
                    static_cast<long long>(gFig.stdHits),
                    gFig.batchSliceHits == gFig.stdHits &&
                            (gFig.perSearchHits < 0 || gFig.perSearchHits == gFig.stdHits)
                        ? "(same)"
                        : "(DIFFER)");
    if (gFig.manyRate > 0) {
        std::printf(
            "\nThe run's matching of 200 searches over 200000 single posts (kill search "
            "first; a console run's line limit and reports; one core):\n");
        std::printf("  KSearchMatcher            %12.0f articles/s  (%lld matches)\n",
                    gFig.manyRate, static_cast<long long>(gFig.manyHits));
        if (gFig.manyEachRate > 0) {
            std::printf(
                "  KNewsSearch::Match each   %12.0f articles/s  (%lld matches in %zu)  "
                "baseline\n",
                gFig.manyEachRate, static_cast<long long>(gFig.manyEachHits), kSlice);
            std::printf(
                "  ratio to baseline        %8.1fx; agreement on the slice: %lld, %lld %s\n",
                gFig.manyRate / gFig.manyEachRate, static_cast<long long>(gFig.manySliceHits),
                static_cast<long long>(gFig.manyEachHits),
                gFig.manySliceHits == gFig.manyEachHits ? "(same)" : "(DIFFER)");
        }
    }
    if (gFig.threadNs[2] > 0) {
        std::printf(
            "\nThreading binary posts: ns per article at 250k / 500k / 1M articles: %.0f / %.0f / "
            "%.0f\n",
            gFig.threadNs[0], gFig.threadNs[1], gFig.threadNs[2]);
        // Compares the time per article, so linear work gives about 1: 600 ns against 500 ns is
        // 1.20. Work growing with the square of the count would give about 4.
        if (gFig.threadNs[0] > 0)
            std::printf("  ratio 1M to 250k (1.0 = linear): %.2f; threads at 1M: %lld\n",
                        gFig.threadNs[2] / gFig.threadNs[0],
                        static_cast<long long>(gFig.threads[2]));
    }
    return 0;
}
