// KString::FindRegExp over one million generated binary-post subjects (60-120 characters), for a
// plain word, an expression with a set and a star, and an alternation; the baseline is
// std::regex_search with icase on the same subjects in the same run. Also the engine alone on
// lowered subjects, and the nested-repetition case that a plain backtracker never finishes.
//
//   build/bench/bench_regexp                      (all of it, then a summary table)
//   build/bench/bench_regexp --benchmark_filter=Find
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "foundation/KRegExp.h"
#include "foundation/KString.h"

namespace {

constexpr std::size_t kSubjects = 1000000;

struct Expression {
    const char* name;
    const char* expr;
};
const Expression kExpressions[] = {
    {"word", "flac"},
    {"set_star", "part[0-9]*\\.rar"},
    {"alternation", "x264|xvid|divx"},
};
constexpr int kExpressionCount = 3;

struct Data {
    std::vector<std::string> plain;
    std::vector<std::string> lowered;
    std::vector<KString> strings;
};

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
            for (char& c : w) c = static_cast<char>(c - 'a' + 'A');
            break;
        default:
            break;
    }
    return w;
}

std::string Name(std::mt19937& rng) {
    static const char kJoin[] = "._ -";
    char join = kJoin[rng() % 4];
    std::string name = Word(rng);
    int words = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < words; ++i) name += join + Word(rng);
    if (rng() % 2) name += join + std::to_string(1990 + rng() % 35);
    return name;
}

std::string Subject(std::mt19937& rng) {
    char buf[400];
    std::string name = Name(rng);
    int total = 2 + static_cast<int>(rng() % 98);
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
    std::size_t want = 60 + rng() % 61;
    while (s.size() < want) s += " - " + Name(rng);
    s.resize(want);
    return s;
}

const Data& Subjects() {
    static const Data data = [] {
        Data d;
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

struct Result {
    double findRate = 0;
    double searchRate = 0;
    double stdRate = 0;
    std::int64_t findHits = -1;
    std::int64_t stdHits = -1;
    std::int64_t offsetsDiffer = 0;
};
Result gResults[kExpressionCount];
std::vector<std::int64_t> gStdOffsets[kExpressionCount];

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_StdRegexSearch(benchmark::State& state) {
    const int e = static_cast<int>(state.range(0));
    const Data& data = Subjects();
    std::regex re(kExpressions[e].expr, std::regex::ECMAScript | std::regex::icase);
    std::vector<std::int64_t>& offsets = gStdOffsets[e];
    offsets.assign(kSubjects, -1);
    std::int64_t hits = 0;
    double seconds = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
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
    gResults[e].stdRate = static_cast<double>(kSubjects) * static_cast<double>(runs) / seconds;
    gResults[e].stdHits = hits;
    state.counters["subjects/s"] = gResults[e].stdRate;
    state.counters["hits"] = static_cast<double>(hits);
    state.SetLabel(kExpressions[e].expr);
}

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
    const std::vector<std::int64_t>& offsets = gStdOffsets[e];
    if (offsets.size() == kSubjects)
        for (std::size_t i = 0; i < kSubjects; ++i)
            if (strings[i].FindRegExp(expr) != offsets[i]) ++differ;
    Result& r = gResults[e];
    r.findRate = static_cast<double>(kSubjects) * static_cast<double>(runs) / seconds;
    r.findHits = hits;
    r.offsetsDiffer = differ;
    state.counters["subjects/s"] = r.findRate;
    state.counters["hits"] = static_cast<double>(hits);
    if (r.stdRate > 0) state.counters["x_std_regex"] = r.findRate / r.stdRate;
    state.SetLabel(expr);
}

// The engine alone: what FindRegExp costs beyond it is the lowered copy of the subject.
void BM_KRegExpSearch(benchmark::State& state) {
    const int e = static_cast<int>(state.range(0));
    const std::vector<std::string>& lowered = Subjects().lowered;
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
    const bool anchored = state.range(0) != 0;
    std::unique_ptr<KRegExp> re = KRegExp::Compile(anchored ? "(a|aa)*b$" : "(a|aa)*b");
    std::string text(static_cast<std::size_t>(state.range(1)), 'a');
    if (anchored) text += "ba";
    for (auto _ : state) {
        std::int64_t length = 0;
        benchmark::DoNotOptimize(re->Search(text, &length));
    }
    state.SetLabel(anchored ? "(a|aa)*b$ on a..aba" : "(a|aa)*b on a..a");
}

void Register() {
    for (int e = 0; e < kExpressionCount; ++e) {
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
    benchmark::RegisterBenchmark("NestedRepetition", BM_NestedRepetition)
        ->Args({0, 40})
        ->Args({1, 40})
        ->Args({1, 5000})
        ->Unit(benchmark::kMicrosecond);
}

void Summary() {
    if (gResults[0].findRate <= 0 && gResults[1].findRate <= 0 && gResults[2].findRate <= 0) return;
    std::printf("\n%-12s %-18s %14s %14s %14s %9s %s\n", "expression", "", "FindRegExp/s",
                "engine/s", "std::regex/s", "ratio", "hits (differing offsets)");
    for (int e = 0; e < kExpressionCount; ++e) {
        const Result& r = gResults[e];
        if (r.findRate <= 0) continue;
        std::printf("%-12s %-18s %14.0f %14.0f %14.0f %8.1fx %lld / %lld (%lld)\n",
                    kExpressions[e].name, kExpressions[e].expr, r.findRate, r.searchRate, r.stdRate,
                    r.stdRate > 0 ? r.findRate / r.stdRate : 0.0,
                    static_cast<long long>(r.findHits), static_cast<long long>(r.stdHits),
                    static_cast<long long>(r.offsetsDiffer));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Register();
    Subjects();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Summary();
    return 0;
}
