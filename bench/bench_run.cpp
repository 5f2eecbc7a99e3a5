// A whole headers-only search run (KNewsSearchFile::Run) over one INN group of 200,000 binary
// articles, MaxArticles 0 (the whole group) and MaxChunk 2000 and 201, against a plain client
// that only reads the same overview with one "XOVER 1-" in the same process (the floor: no
// articles, no threads, no matching, no newsrc upkeep). Also a run with a budget of 20,000
// articles, whose memory the budget bounds.
//
// Each run starts from an empty SearchRC line, so it searches every article; the searches are
// two header searches, one with a negative pattern, and a kill search, which match a few
// hundred threads. The peak memory is the growth of the resident set over its size before the
// run (the kernel's high-water mark, reset before each run).
//
// With QUELMAR_BENCH_LINEAR set, a second group of twice the articles is filled and run too
// (the run should take about twice as long).
//
// Run: build/bench/bench_run  (needs inn2 and root, like the e2e tests; QUELMAR_BENCH_ARTICLES
// overrides the article count).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/BenchInn.h"
#include "foundation/KCB.h"
#include "nntp/KNntpSession.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"
#include "bench/PlainXover.h"
#include "tests/support/InnServer.h"

namespace {

const char* kGroup = "alt.binaries.quelmar.run";
const char* kGroup2 = "alt.binaries.quelmar.run2";
int g_articles = 200000;
qtest::InnServer* g_inn = nullptr;
double g_plainSeconds = 0;   // the plain XOVER of the first group
double g_plainSeconds2 = 0;  // of the second
std::string g_dir;

// Resident memory in kB from /proc/self/status: "VmRSS" now, "VmHWM" the peak since the last
// ResetPeak. Reading them costs nothing during the run (sampling malloc's statistics per
// article would cost more than the run itself).
long StatusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
    return 0;
}
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void PlainXover(benchmark::State& state) {
    const char* group = state.range(0) == 2 ? kGroup2 : kGroup;
    auto s = std::make_unique<KNntpSession>("bench", "127.0.0.1", g_inn->Port());
    s->SetTimeout(60000);
    if (s->Connect() != 0 || s->SelectGroup(group) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    std::int64_t lines = 0;
    double best = 0;
    for (auto _ : state) {
        double seconds = 0;
        lines = PlainXoverAll(s.get(), &seconds);
        if (lines < 0) {
            state.SkipWithError("XOVER refused");
            return;
        }
        state.SetIterationTime(seconds);
        if (best == 0 || seconds < best) best = seconds;
    }
    (state.range(0) == 1 ? g_plainSeconds : g_plainSeconds2) = best;
    state.counters["articles"] = static_cast<double>(lines);
    std::printf("plain XOVER of %s: %lld lines in %.3f s\n", group, static_cast<long long>(lines),
                best);
}

std::string Ini(const char* group, std::int64_t chunk, std::int64_t maxArticles) {
    return "[Config]\nMaxLines=0\nMaxArticles=" + std::to_string(maxArticles) +
           "\nMaxGroups=-1\nMaxChunk=" + std::to_string(chunk) +
           "\nRealSave=1\nUUList=\\([0-9]+/[0-9]+\\)\n"
           "\n[Host-inn]\nHost=127.0.0.1:" +
           std::to_string(g_inn->Port()) + "\nNewsDir=" + g_dir +
           "\nInRC=search.rc\nOutRC=found.rc\nReadRC=read.rc\nBadRC=bad.rc\n"
           "\n[SPosts]\nG1=" +
           group +
           "\nP1=Name\\.00[0-4]7\nN1=part13\n"
           "\n[SOther]\nG1=" +
           group +
           "\nP1=poster3@;From\n"
           "\n[SKillSome]\nG1=.\nP1=Name\\.01\n";
}

void Run(benchmark::State& state) {
    const std::int64_t chunk = state.range(0);
    const std::int64_t budget = state.range(1);
    const char* group = state.range(2) == 2 ? kGroup2 : kGroup;
    double best = 0;
    std::size_t peak = 0, before = 0;
    std::int64_t matches = 0;
    for (auto _ : state) {
        std::filesystem::remove_all(g_dir);
        std::filesystem::create_directories(g_dir);
        std::ofstream(g_dir + "/search.rc") << group << ": \n";
        std::ofstream(g_dir + "/quelmar.ini") << Ini(group, chunk, budget);
        KNewsSearchFile file((g_dir + "/quelmar.ini").c_str());
        if (file.Build("inn") != 0) {
            state.SkipWithError("Build failed");
            return;
        }
        KNewsSearchSession* s = file.GetSession();
        struct Counter : KCB {
            std::int64_t* n;
            explicit Counter(std::int64_t* c) : KCB("Counter"), n(c) {}
            int Begin(std::int64_t) override {
                ++*n;
                return 0;
            }
        } counter(&matches);
        matches = 0;
        s->SetMatchCallback(&counter);
        malloc_trim(0);
        before = static_cast<std::size_t>(StatusKb("VmRSS:")) * 1024;
        ResetPeak();
        auto begin = std::chrono::steady_clock::now();
        int rc = file.Run();
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const std::size_t high = static_cast<std::size_t>(StatusKb("VmHWM:")) * 1024;
        s->SetMatchCallback(nullptr);
        if (rc != 0) {
            state.SkipWithError("Run failed");
            return;
        }
        state.SetIterationTime(seconds);
        if (best == 0 || seconds < best) best = seconds;
        peak = std::max(peak, high > before ? high - before : 0);
    }
    const double plain = state.range(2) == 2 ? g_plainSeconds2 : g_plainSeconds;
    state.counters["x_plain"] = plain > 0 ? best / plain : 0;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    std::printf(
        "Run %s chunk %lld budget %lld: %.3f s, %.2f x the plain XOVER (%.3f s), peak memory "
        "%.1f MB, %lld matched articles\n",
        group, static_cast<long long>(chunk), static_cast<long long>(budget), best,
        plain > 0 ? best / plain : 0.0, plain, static_cast<double>(peak) / 1e6,
        static_cast<long long>(matches));
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* n = std::getenv("QUELMAR_BENCH_ARTICLES")) g_articles = std::atoi(n);
    const bool linear = std::getenv("QUELMAR_BENCH_LINEAR") != nullptr;
    qtest::InnServer inn;
    if (!StartBenchInn(inn)) return 1;
    auto fillBegin = std::chrono::steady_clock::now();
    // In pieces of 100,000: one feed of several hundred thousand articles is reset by innd.
    auto fill = [&inn](const char* group, int count) {
        for (int first = 1; first <= count; first += 100000) {
            int n = std::min(100000, count - first + 1);
            if (inn.Fill(group, n,
                         {"--kind", "binary", "--files", "5", "--parts", "20", "--first",
                          std::to_string(first)}) != 0)
                return false;
        }
        return true;
    };
    if (!fill(kGroup, g_articles) || (linear && !fill(kGroup2, 2 * g_articles))) {
        std::fprintf(stderr, "fill failed: %s\n", inn.Error().c_str());
        return 1;
    }
    std::printf(
        "filled %d articles%s in %.1f s\n", g_articles, linear ? " (and twice that)" : "",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - fillBegin).count());
    g_inn = &inn;
    char tmpl[] = "/tmp/qbenchrunXXXXXX";
    g_dir = mkdtemp(tmpl);

    benchmark::RegisterBenchmark("PlainXover", PlainXover)
        ->Arg(1)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Run", Run)
        ->Args({2000, 0, 1})
        ->Args({201, 0, 1})
        ->Args({2000, 20000, 1})
        ->UseManualTime()
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
    if (linear) {
        benchmark::RegisterBenchmark("PlainXover", PlainXover)
            ->Arg(2)
            ->UseManualTime()
            ->Iterations(2)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Run", Run)
            ->Args({2000, 0, 2})
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    inn.Stop();
    std::filesystem::remove_all(g_dir);
    return 0;
}
