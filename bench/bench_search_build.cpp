// Build of a search file with 1,000 searches (three groups and three to five patterns each, a
// kill search, tokens, folders, two servers). The figure is the time of one Build; the baseline
// is reading every key of the same file once through the profile-string service, measured in the
// same run (what any reader of the file pays).
//
//   build/bench/bench_search_build
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/KProfile.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"

namespace {

constexpr int kSearches = 1000;

// The lambda runs once, on the first call, so both benchmarks and the cleanup in main share one
// path. The stream is destroyed as the lambda returns, which flushes the file before a caller can
// open it.
const std::string& File() {
    static const std::string path = [] {
        // A writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/qbuildXXXXXX";
        std::string dir = mkdtemp(tmpl);
        std::string p = dir + "/quelmar.ini";
        std::ofstream out(p);
        out << "[Config]\nScore=10\nMaxLines=200\nReList=re:,aw:\nUUList=\\([0-9]+/[0-9]+\\)\n"
               "SaveDirBase=%Base%/save\n"
               "[Tokens]\nBase=/tmp/q\nBin=alt.binaries\n"
               "[XNewsFolders]\nMatches=;F;%Base%/m.mbx;nomark;;save\nQueue=;Q;%Base%/q.mbx;;;\n"
               "[Host-Simulate]\nHost=Simulate\nNewsDir=%Base%/news\nInRC=s.rc\nOutRC=f.rc\n"
               "[Host-news.example.org]\nHost=news.example.org:119,user pass\n"
               "[SKillSpam]\nG1=.\nP1=make money fast\nPFrom=spam@;From\n";
        for (int i = 0; i < kSearches; ++i) {
            // The remainders vary the sections: i = 15 gets topic15 in both group lines, a plain
            // N1, a K1 line, the folder line and Score=x1; i = 7 gets the longer N1, no K1, no
            // folder and Score=x2.
            out << "[SSearch" << i << "]\n"
                << "G1=%Bin%.topic" << i % 50 << ",!%Bin%.topic" << i % 50 << ".d\n"
                << "G2=comp.topic" << i % 30 << "\n"
                << "P1=word" << i << "\n"
                << "P2=part[0-9]+ of " << i << ";Subject;;x2\n"
                << "PName" << i << "=name" << i << ";From\n"
                << "N1=sample" << (i % 7 == 0 ? ";Subject;sub" : "") << "\n"
                << (i % 3 == 0 ? "K1=request;Subject\n" : "")
                << (i % 5 == 0 ? "XNewsFolder=Queue;save\n" : "") << "Score=x" << 1 + i % 3 << "\n";
        }
        return p;
    }();
    return path;
}

// Best times in seconds, left for main to print after the run; 0 means that benchmark did not
// finish a measurement, for example because a filter left it out.
double gBuild = 0, gRead = 0;
std::int64_t gSearchCount = 0;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_Build(benchmark::State& state) {
    const std::string& path = File();
    double best = 1e9;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // Construction counts towards the time as well as Build; the clock is read before the
        // session is queried and before the file object is destroyed, so neither enters the best
        // figure.
        KNewsSearchFile file(path.c_str());
        int rc = file.Build("Simulate");
        double s = Seconds(t0);
        benchmark::DoNotOptimize(rc);
        best = std::min(best, s);
        // -1 marks a Build that left no session, which tells it apart from a session with no
        // searches.
        gSearchCount = file.GetSession() ? file.GetSession()->Searches()->Count() : -1;
    }
    gBuild = best;
    state.counters["searches"] = static_cast<double>(gSearchCount);
    state.counters["ms"] = best * 1e3;
}

void BM_ReadEveryKey(benchmark::State& state) {
    const std::string& path = File();
    double best = 1e9;
    for (auto _ : state) {
        // Cleared before the clock starts, so every pass begins with an emptied cache and the
        // clearing itself is not timed.
        platform::ProfileCacheClear();
        auto t0 = std::chrono::steady_clock::now();
        std::size_t bytes = 0;
        for (const std::string& section : platform::ProfileSectionNames(path.c_str()))
            for (const std::string& key : platform::ProfileKeyNames(path.c_str(), section)) {
                std::string v;
                platform::ProfileLookup(path.c_str(), section, key, &v);
                bytes += v.size();
            }
        // Using the byte total keeps the compiler from dropping the summing as dead code.
        benchmark::DoNotOptimize(bytes);
        best = std::min(best, Seconds(t0));
    }
    gRead = best;
    state.counters["ms"] = best * 1e3;
}

// The fixed count makes each best figure the best of five passes.
BENCHMARK(BM_Build)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadEveryKey)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nBuild of a search file with %d searches: %.1f ms (%lld searches built)\n",
                kSearches, gBuild * 1e3, static_cast<long long>(gSearchCount));
    // Guards the division when the baseline did not run; 30 ms against 20 ms would print a ratio
    // of 1.50.
    if (gRead > 0)
        std::printf(
            "  baseline, every key read once through the profile service: %.1f ms; ratio %.2f\n",
            gRead * 1e3, gBuild / gRead);
    // The parent is the directory made by mkdtemp, so file and directory go together; this must
    // stay after the benchmarks, since File() would not create them again.
    std::filesystem::remove_all(std::filesystem::path(File()).parent_path());
    return 0;
}
