// XNews folder speed: adding 100,000 articles to a queue (every fourth with its text stored),
// writing the index and mailbox, and reading both back into a fresh folder. The baseline is the
// least the same work can cost: writing the same bytes to two files with stdio and reading them
// back into memory. Counter "ratio" = ours / baseline.
//
// Many groups into one folder: a run writes a folder at the end of each group that delivered to
// it. BM_GroupWritesIntoOneFolder fills a folder of N records, then, as the run does (the same
// folder object, AddArticle as delivery calls it, then Write), adds 10 matches per group for 20
// groups and times each group's write: once appending (what Write does now) and once with the
// whole rewrite forced (SetDirty(true), what every write did before). The baseline is the least
// an append can cost: the same new bytes written at the ends of two files with three fsyncs.
// Counters: "append ms" and "rewrite ms" per group, "append/base" and "rewrite/base". The
// append's ratio stays flat as N grows; the rewrite's grows with N.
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

// The least an append of `bytes` to a folder can cost: two files extended, three fsyncs.
double AppendFloor(const std::string& dir, size_t textBytes, size_t recordBytes) {
    const std::string a = dir + "/floor.mbx", b = dir + "/floor.hdr";
    std::string text(textBytes, 't'), records(recordBytes, 'r');
    FILE* fa = std::fopen(a.c_str(), "ab");
    FILE* fb = std::fopen(b.c_str(), "ab");
    auto t0 = Clock::now();
    std::fwrite(text.data(), 1, text.size(), fa);
    std::fflush(fa);
    fsync(fileno(fa));
    std::fwrite(records.data(), 1, records.size(), fb);
    std::fflush(fb);
    fsync(fileno(fb));
    std::fwrite("12345678", 1, 8, fb);
    std::fflush(fb);
    fsync(fileno(fb));
    auto t1 = Clock::now();
    std::fclose(fa);
    std::fclose(fb);
    return Seconds(t0, t1);
}

std::int64_t FileSize(const std::string& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(n);
}

void BM_GroupWritesIntoOneFolder(benchmark::State& state) {
    const std::int64_t size = state.range(0);
    constexpr int kGroups = 20, kPerGroup = 10;
    auto articles = Articles(size + 2 * kGroups * kPerGroup);
    char tmpl[] = "/tmp/qbenchgroupsXXXXXX";
    std::string dir = mkdtemp(tmpl);
    const std::string mbx = dir + "/f.mbx", index = dir + "/f.hdr";
    double append = 0, rewrite = 0, base = 0;
    std::int64_t appended = 0;
    for (auto _ : state) {
        std::filesystem::remove(mbx);
        std::filesystem::remove(index);
        {
            KXNewsFolder fill("F", mbx.c_str(), 0, KXNewsArticle::kVersion2, "bench");
            for (std::int64_t i = 0; i < size; ++i) fill.AddArticle(articles[i].get(), 2, 0);
            fill.Write();
        }
        // A run: the folder is read once, then written at the end of each group.
        KXNewsFolder f("F", mbx.c_str(), 1, KXNewsArticle::kVersion2, "bench");
        std::int64_t next = size;
        for (int round = 0; round < 2; ++round) {
            for (int g = 0; g < kGroups; ++g) {
                const std::int64_t mbx0 = FileSize(mbx), index0 = FileSize(index);
                for (int k = 0; k < kPerGroup; ++k) f.AddArticle(articles[next++].get(), 2, 0);
                if (round == 1) f.SetDirty(true);  // the whole rewrite, as before
                auto t0 = Clock::now();
                f.Write();
                auto t1 = Clock::now();
                (round == 0 ? append : rewrite) += Seconds(t0, t1);
                if (round == 0) appended += f.LastWriteAppended() ? 1 : 0;
                if (round == 0)
                    base += AppendFloor(dir, static_cast<size_t>(FileSize(mbx) - mbx0),
                                        static_cast<size_t>(FileSize(index) - index0));
            }
        }
    }
    const double writes = static_cast<double>(kGroups) * static_cast<double>(state.iterations());
    state.counters["append ms"] = append / writes * 1000;
    state.counters["rewrite ms"] = rewrite / writes * 1000;
    state.counters["append/base"] = append / base;
    state.counters["rewrite/base"] = rewrite / base;
    state.counters["appended"] = static_cast<double>(appended) / writes;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GroupWritesIntoOneFolder)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
