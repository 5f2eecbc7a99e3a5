// KString::FindRegExp over one million generated binary-post subjects (60-120 characters), for
// plain words (one whose first letter is everywhere in such subjects: "remastered" among the
// "Re:", ".rar" and "part"s), an expression with a set and a star, and an alternation. The
// baselines, on the same subjects in the same run: PCRE2 with its JIT compiler, caseless (when
// the build found libpcre2-8), and std::regex_search with icase. Also the engine alone on
// lowered subjects, and the nested-repetition case that a plain backtracker never finishes.
// The summary gives each rate, the ratio to PCRE2-JIT and whether the offsets agree.
//
//   build/bench/bench_regexp                      (all of it, then a summary table)
//   build/bench/bench_regexp --benchmark_filter=Find
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "foundation/KRegExp.h"
#include "foundation/KString.h"

#ifdef QUELMAR_BENCH_PCRE2
// pcre2.h needs the code unit width defined before it is included: with 8 the generic names used
// below, such as pcre2_compile, stand for the 8-bit library's functions, which take the subjects
// as plain bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

namespace {

// Both the number of subjects each timed pass covers and the size BM_FindRegExp expects of a
// baseline's offset vector before it compares against it.
constexpr std::size_t kSubjects = 1000000;

// The name becomes part of the registered benchmark name, which --benchmark_filter matches; the
// expression is what the engines get. An entry's index in kExpressions is the benchmark's argument
// and also selects its slot in gResults, gStdOffsets and gPcreOffsets.
struct Expression {
    const char* name;
    const char* expr;
};
const Expression kExpressions[] = {
    {"word", "flac"},         {"word_long", "remastered"},      {"word_common", "yenc"},
    {"word_absent", "zebra"}, {"set_star", "part[0-9]*\\.rar"}, {"alternation", "x264|xvid|divx"},
};
constexpr int kExpressionCount = sizeof kExpressions / sizeof kExpressions[0];
// True when the expression holds none of the listed metacharacters, so that it can only be
// searched for literally: "flac" is plain, while "x264|xvid|divx" is not because of its bar.
// Summary applies the speed goal to plain words alone.
bool IsPlainWord(const char* expr) {
    return !std::strpbrk(expr, "^$.[(|?*\\+");
}

// Three forms of the same subjects, in step: index i is the same text in each vector. That is what
// lets an offset recorded by one benchmark be compared with another's for subject i.
struct Data {
    std::vector<std::string> plain;
    std::vector<std::string> lowered;
    std::vector<KString> strings;
};

// One word from the list in one of three spellings, each about a third of the time: first letter
// capital, all capitals, or as listed. The mixed case makes the caseless search do real work on
// these subjects.
std::string Word(std::mt19937& rng) {
    static const char* const kWords[] = {
        "linux",      "debian", "movie",   "album", "live",     "concert", "collection", "best",
        "of",         "the",    "sunrise", "ocean", "mountain", "city",    "night",      "dream",
        "star",       "river",  "sound",   "music", "show",     "season",  "episode",    "complete",
        "remastered", "deluxe", "edition", "hd",    "dvd",      "bluray",  "web",        "retail",
        "parted",     "divers", "flak",    "oggy",  "xenon",    "paris",   "rare",       "vols",
    };
    std::string w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    switch (rng() % 3) {
        case 0:
            w[0] = static_cast<char>(w[0] - 'a' + 'A');
            break;
        case 1:
            // The shift to capitals is plain ASCII arithmetic ('r' - 'a' + 'A' is 'R'), so the
            // list may hold lower-case letters only; a digit or a hyphen in a word would turn into
            // some other character.
            for (char& c : w) c = static_cast<char>(c - 'a' + 'A');
            break;
        default:
            break;
    }
    return w;
}

std::string Name(std::mt19937& rng) {
    static const char kJoin[] = "._ -";
    // Four, not sizeof kJoin, which is five with the terminating zero; a zero byte as the join
    // would end the subject early wherever it is read as a C string.
    char join = kJoin[rng() % 4];
    std::string name = Word(rng);
    int words = 1 + static_cast<int>(rng() % 4);
    // One to four words after the first, so a name has two to five, all joined by the same
    // character. With the year added below, the longest is 59 characters: five words of ten
    // letters, four joins, and a join with four digits.
    for (int i = 0; i < words; ++i) name += join + Word(rng);
    if (rng() % 2) name += join + std::to_string(1990 + rng() % 35);
    return name;
}

// Builds a subject from one of five templates, then brings it to a length of 60 to 120 characters.
// Of the 20 values of kind, 6 give a .rar part, 3 a .par2 volume, 4 an audio file, 4 a video file
// and 3 a "Re:" line, so these shares set how often the expressions can hit.
std::string Subject(std::mt19937& rng) {
    char buf[400];
    std::string name = Name(rng);
    int total = 2 + static_cast<int>(rng() % 98);
    // Drawn from 1 to total, so a part number never exceeds its total: with total 10 the part is 1
    // to 10. The segment below is bounded by segs in the same way.
    int part = 1 + static_cast<int>(rng() % static_cast<unsigned>(total));
    int segs = 1 + static_cast<int>(rng() % 200);
    int seg = 1 + static_cast<int>(rng() % static_cast<unsigned>(segs));
    unsigned kind = rng() % 20;
    if (kind < 6) {
        std::snprintf(buf, sizeof buf, "[%02d/%02d] - \"%s.part%02d.rar\" yEnc (%d/%d)", part,
                      total, name.c_str(), part, seg, segs);
    } else if (kind < 9) {
        std::snprintf(buf, sizeof buf, "%s - \"%s.vol%02d+%02d.par2\" yEnc (%d/%d)",
                      Word(rng).c_str(), name.c_str(), part, total, seg, segs);
    } else if (kind < 13) {
        static const char* const kAudio[] = {"mp3", "FLAC", "ogg", "MP3", "flac", "wav"};
        std::snprintf(buf, sizeof buf, "(%s) [%d/%d] - \"%s-%02d.%s\" yEnc (%d/%d)",
                      Word(rng).c_str(), part, total, name.c_str(), part, kAudio[rng() % 6], seg,
                      segs);
    } else if (kind < 17) {
        static const char* const kVideo[] = {"x264", "XviD", "DivX", "H265", "x265", "AVC"};
        std::snprintf(buf, sizeof buf, "%s.%s-GRP [%02d/%02d] - \"%s.mkv.%03d\" (%d/%d)",
                      name.c_str(), kVideo[rng() % 6], part, total, Word(rng).c_str(), part, seg,
                      segs);
    } else {
        std::snprintf(buf, sizeof buf, "Re: %s %s - %s.jpg (1/1)", Word(rng).c_str(),
                      Word(rng).c_str(), name.c_str());
    }
    std::string s = buf;
    // The remainder runs from 0 to 60, which gives 60 to 120 characters, both ends included.
    std::size_t want = 60 + rng() % 61;
    while (s.size() < want) s += " - " + Name(rng);
    // The loop above has made the text at least this long, so this only ever cuts and never pads
    // with zero bytes. The cut may fall anywhere, even inside the file name, so a subject from the
    // .rar template does not always still contain ".rar".
    s.resize(want);
    return s;
}

// The data is built on the first call and shared by the benchmarks from then on. main makes that
// first call before any benchmark runs, which keeps the generation of a million subjects out of
// the measurements.
const Data& Subjects() {
    static const Data data = [] {
        Data d;
        // A fixed seed, so that the generator yields the same sequence of numbers in each run and
        // results can be compared between runs of the same build.
        std::mt19937 rng(1148);
        d.plain.reserve(kSubjects);
        d.lowered.reserve(kSubjects);
        d.strings.reserve(kSubjects);
        for (std::size_t i = 0; i < kSubjects; ++i) {
            d.plain.push_back(Subject(rng));
            d.lowered.push_back(ToLower(d.plain.back()));
            d.strings.emplace_back(d.plain.back().c_str());
        }
        return d;
    }();
    return data;
}

// What the benchmarks leave for Summary about one expression. The defaults mean "did not run": a
// rate of 0 and a count of -1 stay when a filter leaves a benchmark out, and a real count of no
// hits is 0.
struct Result {
    double findRate = 0;
    double searchRate = 0;
    double stdRate = 0;
    double pcreRate = 0;
    std::int64_t findHits = -1;
    std::int64_t stdHits = -1;
    std::int64_t pcreHits = -1;
    std::int64_t offsetsDiffer = -1;      // against std::regex, -1: not compared
    std::int64_t pcreOffsetsDiffer = -1;  // against PCRE2
};
Result gResults[kExpressionCount];
// Where each subject's first match starts, or -1 for none, as the two baselines found it. A vector
// stays empty when its baseline did not run, and BM_FindRegExp then skips that comparison.
std::vector<std::int64_t> gStdOffsets[kExpressionCount];
std::vector<std::int64_t> gPcreOffsets[kExpressionCount];

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_StdRegexSearch(benchmark::State& state) {
    const int e = static_cast<int>(state.range(0));
    const Data& data = Subjects();
    // Compiled once, ahead of the clock, so the rate covers searching only.
    std::regex re(kExpressions[e].expr, std::regex::ECMAScript | std::regex::icase);
    std::vector<std::int64_t>& offsets = gStdOffsets[e];
    // Subjects without a match keep -1. The later comparison is for equality, so a miss agrees
    // only if FindRegExp returns -1 for it too.
    offsets.assign(kSubjects, -1);
    std::int64_t hits = 0;
    double seconds = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        // Reset for each pass, so the count left at the end is that of one pass and not the sum
        // over the iterations.
        hits = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kSubjects; ++i) {
            std::smatch m;
            if (std::regex_search(data.plain[i], m, re)) {
                ++hits;
                offsets[i] = m.position(0);
            }
        }
        seconds += Seconds(t0);
        ++runs;
    }
    // Subjects of all passes over the seconds of all passes: three passes in 0.6 s give 3,000,000
    // / 0.6, or 5 million subjects a second.
    gResults[e].stdRate = static_cast<double>(kSubjects) * static_cast<double>(runs) / seconds;
    gResults[e].stdHits = hits;
    state.counters["subjects/s"] = gResults[e].stdRate;
    state.counters["hits"] = static_cast<double>(hits);
    state.SetLabel(kExpressions[e].expr);
}

#ifdef QUELMAR_BENCH_PCRE2
// PCRE2, caseless, compiled by its JIT and matched with pcre2_jit_match: the fastest way that
// library offers to ask "where is the first match" of each subject.
void BM_Pcre2JitSearch(benchmark::State& state) {
    const int e = static_cast<int>(state.range(0));
    const Data& data = Subjects();
    int error = 0;
    PCRE2_SIZE errorAt = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kExpressions[e].expr), PCRE2_ZERO_TERMINATED,
                      PCRE2_CASELESS, &error, &errorAt, nullptr);
    // Without JIT code pcre2_jit_match cannot be used, so the benchmark is skipped before its
    // loop. Its rate then stays 0 and its offsets empty, which the ratios and comparisons
    // elsewhere take as "no baseline".
    if (!code || pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
        state.SkipWithError("PCRE2 could not compile the expression with its JIT");
        if (code) pcre2_code_free(code);
        return;
    }
    // Sized from the pattern, so the offset pairs have room for each group, and a match returns a
    // positive count rather than the 0 that means too little room. One block serves all the
    // subjects, which keeps allocation out of the timed loop.
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    std::vector<std::int64_t>& offsets = gPcreOffsets[e];
    offsets.assign(kSubjects, -1);
    std::int64_t hits = 0;
    double seconds = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        hits = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kSubjects; ++i) {
            // The very bytes FindRegExp reads, so that both meet the same memory.
            std::string_view s = data.strings[i].View();
            int rc = pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0,
                                     match, nullptr);
            // A negative result is no match or an error; either leaves the subject's offset at -1.
            if (rc > 0) {
                ++hits;
                // The first entry of the offset vector is the start of the whole match.
                offsets[i] = static_cast<std::int64_t>(pcre2_get_ovector_pointer(match)[0]);
            }
        }
        seconds += Seconds(t0);
        ++runs;
    }
    pcre2_match_data_free(match);
    pcre2_code_free(code);
    gResults[e].pcreRate = static_cast<double>(kSubjects) * static_cast<double>(runs) / seconds;
    gResults[e].pcreHits = hits;
    state.counters["subjects/s"] = gResults[e].pcreRate;
    state.counters["hits"] = static_cast<double>(hits);
    state.SetLabel(kExpressions[e].expr);
}
#endif

// Times FindRegExp, then checks its offsets against whichever baselines have already run. The
// expression goes in as text on each call, so whatever the call does with it counts in the rate,
// while the baselines compile theirs beforehand.
void BM_FindRegExp(benchmark::State& state) {
    const int e = static_cast<int>(state.range(0));
    auto& strings = const_cast<std::vector<KString>&>(Subjects().strings);
    const char* expr = kExpressions[e].expr;
    std::int64_t hits = 0;
    std::int64_t differ = 0;
    double seconds = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        hits = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (KString& s : strings)
            if (s.FindRegExp(expr) >= 0) ++hits;
        seconds += Seconds(t0);
        ++runs;
    }
    Result& r = gResults[e];
    const std::vector<std::int64_t>& offsets = gStdOffsets[e];
    // Filled only if the std::regex baseline ran earlier in this process. The check searches all
    // subjects again outside the clock, so storing offsets does not weigh on the timed loop.
    if (offsets.size() == kSubjects) {
        for (std::size_t i = 0; i < kSubjects; ++i)
            if (strings[i].FindRegExp(expr) != offsets[i]) ++differ;
        r.offsetsDiffer = differ;
    }
    const std::vector<std::int64_t>& pcre = gPcreOffsets[e];
    if (pcre.size() == kSubjects) {
        // The field starts at -1 for "not compared"; counting up from there would report one
        // difference too few.
        r.pcreOffsetsDiffer = 0;
        for (std::size_t i = 0; i < kSubjects; ++i)
            if (strings[i].FindRegExp(expr) != pcre[i]) ++r.pcreOffsetsDiffer;
    }
    r.findRate = static_cast<double>(kSubjects) * static_cast<double>(runs) / seconds;
    r.findHits = hits;
    state.counters["subjects/s"] = r.findRate;
    state.counters["hits"] = static_cast<double>(hits);
    if (r.stdRate > 0) state.counters["x_std_regex"] = r.findRate / r.stdRate;
    if (r.pcreRate > 0) state.counters["x_pcre2_jit"] = r.findRate / r.pcreRate;
    state.SetLabel(expr);
}

// The engine alone: what FindRegExp costs beyond it is the lowered copy of the subject.
void BM_KRegExpSearch(benchmark::State& state) {
    const int e = static_cast<int>(state.range(0));
    const std::vector<std::string>& lowered = Subjects().lowered;
    // The engine gets subjects lowered in advance, so the expressions in kExpressions have to be
    // written in lower case to find anything here.
    std::unique_ptr<KRegExp> re = KRegExp::Compile(kExpressions[e].expr);
    std::int64_t hits = 0;
    double seconds = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        hits = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (const std::string& s : lowered) {
            std::int64_t length = 0;
            if (re->Search(s, &length) >= 0) ++hits;
        }
        seconds += Seconds(t0);
        ++runs;
    }
    gResults[e].searchRate = static_cast<double>(kSubjects) * static_cast<double>(runs) / seconds;
    state.counters["subjects/s"] = gResults[e].searchRate;
    state.counters["hits"] = static_cast<double>(hits);
    state.SetLabel(kExpressions[e].expr);
}

// (a|aa)*b against 40 a's: 2^40-odd paths for a plain backtracker. The required literal b answers
// that one at once; (a|aa)*b$ against a...aba defeats the shortcut and leaves it to the memo.
void BM_NestedRepetition(benchmark::State& state) {
    // The first argument picks the expression and the second the number of a's. With 1 and 40 the
    // text is 42 characters, ending in "ba": there is a b, but never at the end, so the search has
    // to fail only after trying the repetition.
    const bool anchored = state.range(0) != 0;
    std::unique_ptr<KRegExp> re = KRegExp::Compile(anchored ? "(a|aa)*b$" : "(a|aa)*b");
    std::string text(static_cast<std::size_t>(state.range(1)), 'a');
    if (anchored) text += "ba";
    for (auto _ : state) {
        std::int64_t length = 0;
        // Nothing else uses the result, so without this the compiler could drop the search being
        // measured.
        benchmark::DoNotOptimize(re->Search(text, &length));
    }
    state.SetLabel(anchored ? "(a|aa)*b$ on a..aba" : "(a|aa)*b on a..a");
}

// The order matters: benchmarks run as registered, and for each expression the baselines come
// before FindRegExp, which reads their rates and offsets. Registered after it, they would be
// missing from its ratios and comparisons.
void Register() {
    for (int e = 0; e < kExpressionCount; ++e) {
#ifdef QUELMAR_BENCH_PCRE2
        benchmark::RegisterBenchmark(
            (std::string("Pcre2JitSearch/") + kExpressions[e].name).c_str(), BM_Pcre2JitSearch)
            ->Arg(e)
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
#endif
        benchmark::RegisterBenchmark(
            (std::string("StdRegexSearch/") + kExpressions[e].name).c_str(), BM_StdRegexSearch)
            ->Arg(e)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("FindRegExp/") + kExpressions[e].name).c_str(),
                                     BM_FindRegExp)
            ->Arg(e)
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("KRegExpSearch/") + kExpressions[e].name).c_str(),
                                     BM_KRegExpSearch)
            ->Arg(e)
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
    }
    // No fixed iteration count here, so the library picks one that gives a stable time. The 40 and
    // 5000 runs of the anchored form show how the time grows with the length of the text.
    benchmark::RegisterBenchmark("NestedRepetition", BM_NestedRepetition)
        ->Args({0, 40})
        ->Args({1, 40})
        ->Args({1, 5000})
        ->Unit(benchmark::kMicrosecond);
}

// Prints nothing unless FindRegExp ran for at least one expression, and skips the expressions for
// which it did not. A baseline that was filtered out shows as rate 0, ratio 0 and -1 hits.
void Summary() {
    bool any = false;
    for (const Result& r : gResults) any = any || r.findRate > 0;
    if (!any) return;
    std::printf("\n%-12s %-18s %13s %13s %13s %13s %9s %9s %s\n", "expression", "", "FindRegExp/s",
                "engine/s", "PCRE2-JIT/s", "std::regex/s", "x PCRE2", "x std",
                "hits FindRegExp / PCRE2 / std (offsets differing from PCRE2, std)");
    for (int e = 0; e < kExpressionCount; ++e) {
        const Result& r = gResults[e];
        if (r.findRate <= 0) continue;
        std::printf(
            "%-12s %-18s %13.0f %13.0f %13.0f %13.0f %8.2fx %8.1fx %lld / %lld / %lld (%lld, "
            "%lld)\n",
            kExpressions[e].name, kExpressions[e].expr, r.findRate, r.searchRate, r.pcreRate,
            r.stdRate, r.pcreRate > 0 ? r.findRate / r.pcreRate : 0.0,
            r.stdRate > 0 ? r.findRate / r.stdRate : 0.0, static_cast<long long>(r.findHits),
            static_cast<long long>(r.pcreHits), static_cast<long long>(r.stdHits),
            static_cast<long long>(r.pcreOffsetsDiffer), static_cast<long long>(r.offsetsDiffer));
    }
#ifdef QUELMAR_BENCH_PCRE2
    // The goal for plain words: at least PCRE2-JIT's rate and at least 10M subjects/s.
    for (int e = 0; e < kExpressionCount; ++e) {
        const Result& r = gResults[e];
        if (!IsPlainWord(kExpressions[e].expr) || r.findRate <= 0 || r.pcreRate <= 0) continue;
        // Both conditions must hold: 12M subjects/s against 10M for PCRE2 meets the goal, while 9M
        // against 8M is faster than PCRE2 but misses the 10M floor.
        bool met = r.findRate >= r.pcreRate && r.findRate >= 1e7;
        std::printf("plain word %-12s %.2fx PCRE2-JIT, %.1fM subjects/s: %s\n",
                    kExpressions[e].expr, r.findRate / r.pcreRate, r.findRate / 1e6,
                    met ? "goal met" : "goal NOT met");
    }
#else
    std::printf("(built without libpcre2-8: no PCRE2-JIT baseline)\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, so that whatever is left for the next line to
    // find is an argument nobody knows.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Register();
    Subjects();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Has to follow the run, since it reads the results the benchmarks stored in gResults.
    Summary();
    return 0;
}
