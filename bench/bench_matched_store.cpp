// The matched-articles store: 100,000 matched articles in 20,000 threads added through the
// new-match path, written by SaveMatches and read back by LoadMatches (threading every record
// again), against the plain baseline of writing the same bytes with one atomic write and reading
// them back as lines split at TABs. Counters: seconds and ratio = ours / baseline; the load is
// timed after the list was cleared (clear_s), and clear_load_ratio counts both. The *_cpu
// counters are the same steps in the thread's CPU time, which other work on a shared machine
// disturbs far less than the wall clock.
//
//   build/bench/bench_matched_store --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/KQuelmApp.h"
#include "nntp/KNntpArticle.h"
#include "platform/KAtomicFile.h"
#include "search/KNewsThread.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}
double CpuNow() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr int kThreads = 20000;
constexpr int kParts = 5;

void StoreRoundTrip(benchmark::State& state) {
    char tmpl[] = "/tmp/qbenchstoreXXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string ini = dir + "/quelmar.ini";
    std::ofstream(ini) << "[Config]\nMatchedArticles=" << dir
                       << "/matched.txt\nUUList=\\([0-9]+/[0-9]+\\)\nReList=re:\n";
    std::vector<std::unique_ptr<KNntpArticle>> articles;
    for (int t = 0; t < kThreads; ++t)
        for (int k = 1; k <= kParts; ++k) {
            auto a = std::make_unique<KNntpArticle>(static_cast<std::int64_t>(t) * kParts + k);
            a->AddHeader("Subject", "Some.Post." + std::to_string(t) + ".rar yEnc (" +
                                        std::to_string(k) + "/" + std::to_string(kParts) + ")");
            a->AddHeader("Message-ID", "<" + std::to_string(t) + "." + std::to_string(k) + "@x>");
            a->AddHeader("From", "poster@example.org");
            a->AddHeader("Date", "Tue, 22 Dec 2026 03:00:00 GMT");
            a->AddHeader("Lines", "3000");
            a->AddHeader("X-Group", "alt.binaries.test", 1, 1);
            a->AddHeader("X-XNewsFolder", "Queue");
            articles.push_back(std::move(a));
        }
    for (auto _ : state) {
        KQuelmApp app(nullptr);
        app.SetSettingsPath(ini);
        auto t0 = Clock::now();
        for (auto& a : articles) app.AddMatch(a.get(), nullptr);
        auto t1 = Clock::now();
        app.SaveMatches(nullptr, nullptr);
        auto t2 = Clock::now();
        app.Matched()->Clear();
        // Freeing 100k articles leaves their blocks in the allocator's fast lists; the next
        // large allocation, whoever makes it, first merges them all. That work is the clear's:
        // it is done here, so that the load is timed as at start-up.
        malloc_trim(0);
        auto tc = Clock::now();
        double c0 = CpuNow();
        app.LoadMatches((dir + "/matched.txt").c_str());
        double c1 = CpuNow();
        auto t3 = Clock::now();
        if (app.Matched()->Count() != kThreads) state.SkipWithError("threads differ after load");

        // Baseline: the same bytes written at once and read back split into fields.
        std::ifstream in(dir + "/matched.txt", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        auto b0 = Clock::now();
        WriteFileAtomic(dir + "/copy.txt", bytes);
        auto b1 = Clock::now();
        double c2 = CpuNow();
        std::ifstream back(dir + "/copy.txt", std::ios::binary);
        std::string line;
        std::size_t fields = 0;
        std::vector<std::string> parts;
        while (std::getline(back, line)) {
            parts.clear();
            std::size_t start = 0, at;
            while ((at = line.find('\t', start)) != std::string::npos) {
                parts.push_back(line.substr(start, at - start));
                start = at + 1;
            }
            parts.push_back(line.substr(start));
            fields += parts.size();
        }
        double c3 = CpuNow();
        auto b2 = Clock::now();
        benchmark::DoNotOptimize(fields);
        state.counters["add_s"] = Seconds(t0, t1);
        state.counters["save_s"] = Seconds(t1, t2);
        // The load alone, and with the clearing of the list it replaces (as it was measured
        // first).
        state.counters["clear_s"] = Seconds(t2, tc);
        state.counters["load_s"] = Seconds(tc, t3);
        state.counters["base_write_s"] = Seconds(b0, b1);
        state.counters["base_read_s"] = Seconds(b1, b2);
        state.counters["save_ratio"] = Seconds(t1, t2) / Seconds(b0, b1);
        state.counters["load_ratio"] = Seconds(tc, t3) / Seconds(b1, b2);
        state.counters["clear_load_ratio"] = Seconds(t2, t3) / Seconds(b1, b2);
        state.counters["load_cpu_s"] = c1 - c0;
        state.counters["base_read_cpu_s"] = c3 - c2;
        state.counters["load_cpu_ratio"] = (c1 - c0) / (c3 - c2);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(StoreRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
