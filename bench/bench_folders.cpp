// XNews folder speed: adding 100,000 articles to a queue (every fourth with its text stored),
// writing the index and mailbox, and reading both back into a fresh folder. The baseline is the
// least the same work can cost: writing the same bytes to two files with stdio and reading them
// back into memory. Counter "ratio" = ours / baseline.
//
//   build/bench/bench_folders --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "folders/KXNewsFolder.h"
#include "nntp/KNntpArticle.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

std::vector<std::unique_ptr<KNntpArticle>> Articles(std::int64_t count) {
    std::vector<std::unique_ptr<KNntpArticle>> out;
    out.reserve(static_cast<size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        auto a = std::make_unique<KNntpArticle>(i + 1);
        std::string n = std::to_string(i);
        a->AddHeader("Message-ID", "<part" + n + ".abcdef@news.example.com>");
        a->AddHeader("Subject", "holiday pictures - holiday.rar (" + n + "/100000)");
        a->AddHeader("From", "Joe Poster <joe@example.com>");
        a->AddHeader("Date", "Sun, 2 Jan 2005 03:04:05 +0100 (CET)");
        a->AddHeader("Lines", "20");
        a->AddHeader("X-Group", "alt.binaries.pictures", 1, 1);
        a->SetComplete(true);
        if (i % 4 == 0) {
            KStringList* body = a->Body(-1, 0);
            for (int l = 0; l < 20; ++l)
                body->Add(std::make_unique<KString>(
                    "M" + std::string(60, static_cast<char>('A' + l)), 0));
        }
        out.push_back(std::move(a));
    }
    return out;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void BM_FolderAddWriteRead(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    auto articles = Articles(count);
    char tmpl[] = "/tmp/qbenchfoldersXXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string mbx = dir + "/q.mbx";
    double ours = 0, base = 0;
    for (auto _ : state) {
        std::filesystem::remove(dir + "/q.qdr");
        std::filesystem::remove(mbx);
        auto t0 = Clock::now();
        {
            KXNewsFolder f("Q", mbx.c_str(), 0, KXNewsArticle::kVersionQueue, "bench");
            for (auto& a : articles) f.AddArticle(a.get(), 2, 0);
            f.Write();
        }
        KXNewsFolder back("Q", mbx.c_str(), 1, KXNewsArticle::kVersionQueue);
        benchmark::DoNotOptimize(back.ArticleCount());
        auto t1 = Clock::now();
        back.SetDirty(false);
        // Baseline: the same bytes written with stdio and read back.
        std::string index = ReadAll(dir + "/q.qdr"), mailbox = ReadAll(mbx);
        auto t2 = Clock::now();
        for (const auto* data : {&index, &mailbox}) {
            std::string path = dir + "/base" + std::to_string(data == &index);
            FILE* f = std::fopen(path.c_str(), "wb");
            std::fwrite(data->data(), 1, data->size(), f);
            std::fflush(f);
            fsync(fileno(f));
            std::fclose(f);
            benchmark::DoNotOptimize(ReadAll(path).size());
        }
        auto t3 = Clock::now();
        ours += Seconds(t0, t1);
        base += Seconds(t2, t3);
    }
    state.counters["records/s"] = benchmark::Counter(
        static_cast<double>(count) * static_cast<double>(state.iterations()) / ours);
    state.counters["ratio"] = ours / base;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FolderAddWriteRead)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
