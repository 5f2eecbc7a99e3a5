// The whole overview of a 200,000-article INN group fetched with KNntpGroup::ArticleList in
// chunks of 201 and of 10,000 articles, against one plain "XOVER 1-" read by the same session
// in the same run (the floor: the same bytes through the same line reader, no article objects,
// one reply). Chunked fetching waits for each reply before the next command, so without an
// immediate ACK from our side every reply would pay the server's delayed-ACK pause.
//
// Also prints the memory held per article object (malloc's count of bytes in use).
//
// Run: build/bench/bench_nntp_overview  (needs inn2 and root, like the e2e tests;
// QUELMAR_BENCH_ARTICLES overrides the article count).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/BenchInn.h"
#include "nntp/KNntpGroup.h"
#include "nntp/KNntpSession.h"
#include "bench/PlainXover.h"
#include "tests/support/InnServer.h"

namespace {

const char* kGroup = "alt.binaries.quelmar.bench";
int g_articles = 200000;
qtest::InnServer* g_inn = nullptr;
double g_plainSeconds = 0;

std::unique_ptr<KNntpSession> Connected() {
    auto s = std::make_unique<KNntpSession>("bench", "127.0.0.1", g_inn->Port());
    s->SetTimeout(60000);
    if (s->Connect() != 0 || s->SelectGroup(kGroup) != 0) return nullptr;
    return s;
}

void PlainXover(benchmark::State& state) {
    auto s = Connected();
    if (!s) {
        state.SkipWithError("connect failed");
        return;
    }
    std::int64_t lines = 0;
    for (auto _ : state) {
        double seconds = 0;
        lines = PlainXoverAll(s.get(), &seconds);
        if (lines < 0) {
            state.SkipWithError("XOVER refused");
            return;
        }
        state.SetIterationTime(seconds);
        if (g_plainSeconds == 0 || seconds < g_plainSeconds) g_plainSeconds = seconds;
    }
    state.counters["articles"] = static_cast<double>(lines);
}

void ChunkedArticleList(benchmark::State& state) {
    std::int64_t chunk = state.range(0);
    auto s = Connected();
    if (!s) {
        state.SkipWithError("connect failed");
        return;
    }
    double best = 0;
    std::int64_t count = 0;
    double perArticle = 0;
    for (auto _ : state) {
        std::size_t heapBefore = mallinfo2().uordblks;
        auto group = std::make_unique<KNntpGroup>(kGroup, s.get());
        auto begin = std::chrono::steady_clock::now();
        group->ArticleList(1, chunk);  // selects and learns first/last on the way
        for (std::int64_t from = group->First() + chunk; from <= group->Last(); from += chunk)
            group->ArticleList(from, chunk);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(seconds);
        if (best == 0 || seconds < best) best = seconds;
        count = group->GetArticles()->Count();
        perArticle = count ? static_cast<double>(mallinfo2().uordblks - heapBefore) / count : 0;
        group.reset();
    }
    state.counters["articles"] = static_cast<double>(count);
    state.counters["bytes_per_article"] = perArticle;
    state.counters["x_plain"] = g_plainSeconds > 0 ? best / g_plainSeconds : 0;
    std::printf(
        "ArticleList chunks of %lld: %lld articles in %.3f s, %.2f x the plain read "
        "(%.3f s), %.0f bytes per article held\n",
        static_cast<long long>(chunk), static_cast<long long>(count), best,
        g_plainSeconds > 0 ? best / g_plainSeconds : 0.0, g_plainSeconds, perArticle);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* n = std::getenv("QUELMAR_BENCH_ARTICLES")) g_articles = std::atoi(n);
    qtest::InnServer inn;
    if (!StartBenchInn(inn)) return 1;
    auto fillBegin = std::chrono::steady_clock::now();
    if (inn.Fill(kGroup, g_articles, {"--kind", "binary"}) != 0) {
        std::fprintf(stderr, "fill failed: %s\n", inn.Error().c_str());
        return 1;
    }
    std::printf(
        "filled %d articles in %.1f s\n", g_articles,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - fillBegin).count());
    g_inn = &inn;

    benchmark::RegisterBenchmark("PlainXover", PlainXover)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ArticleList", ChunkedArticleList)
        ->Arg(201)
        ->Arg(10000)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    inn.Stop();
    return 0;
}
