// Deleting matched rows: N rows (one article each) spread over 100 groups and 3 newsrc files of
// 1,000 groups each, marked read through DeleteSelectedArticles (each file saved once at the
// end), against the plain baseline of reading and atomically rewriting the same three files.
// Counters: seconds, ratio = delete / baseline, and nanoseconds per row, which stay flat when
// the cost grows linearly with N. N is 1,000, 2,500, 5,000 and 10,000: the baseline does not
// depend on N, so the ratio grows with N even when the cost per row stays the same.
//
//   build/bench/bench_delete --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/KMatchRows.h"
#include "app/KQuelmApp.h"
#include "nntp/KNntpArticle.h"
#include "platform/KAtomicFile.h"
#include "search/KNewsThread.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

constexpr int kFiles = 3;
constexpr int kGroups = 100;        // groups the rows are in
constexpr int kFileGroups = 1000;   // groups each newsrc lists

std::string Group(int g) { return "alt.bench.group" + std::to_string(g); }

void DeleteRows(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    char tmpl[] = "/tmp/qbenchdelXXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string ini = dir + "/quelmar.ini";
    std::ofstream(ini) << "[Config]\nReList=re:\n";
    std::vector<std::string> rcPaths;
    std::string rcText;
    for (int g = 0; g < kFileGroups; ++g)
        rcText += Group(g) + ": 1-1000,1005,1010-1020,1030\n";
    for (int f = 0; f < kFiles; ++f) rcPaths.push_back(dir + "/news" + std::to_string(f) + ".rc");

    for (auto _ : state) {
        for (const std::string& p : rcPaths) std::ofstream(p) << rcText;
        KQuelmApp app(nullptr);
        app.SetSettingsPath(ini);
        for (int i = 0; i < rows; ++i) {
            KNntpArticle a(static_cast<std::int64_t>(2000 + i / kGroups));
            a.AddHeader("Subject", "Bench subject " + std::to_string(i));
            a.AddHeader("Message-ID", "<" + std::to_string(i) + "@bench>");
            a.AddHeader("Number", std::to_string(2000 + i / kGroups), 1, 1);
            a.AddHeader("X-Group", Group(i % kGroups), 1, 1);
            a.AddHeader("X-RCFileName", rcPaths[static_cast<std::size_t>(i % kFiles)], 1, 1);
            a.AddHeader("Xref", "bench " + Group(i % kGroups) + ":" +
                                    std::to_string(2000 + i / kGroups) + " " +
                                    Group((i + 1) % kGroups) + ":" + std::to_string(5000 + i));
            app.AddMatch(&a, nullptr);
        }
        KMatchRows view;
        view.Fill(app.Matched());
        for (std::int64_t r = 0; r < view.RowCount(); ++r) view.SelectRow(r, true, false);

        auto t0 = Clock::now();
        std::int64_t removed = app.DeleteSelectedArticles(&view, 1, 0, 0);
        auto t1 = Clock::now();
        if (removed != rows) state.SkipWithError("not every row was deleted");

        // Baseline: the same three files read and rewritten once each, as they are now.
        auto b0 = Clock::now();
        for (const std::string& p : rcPaths) {
            std::ifstream in(p, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            platform::WriteFileAtomic(p, bytes);
        }
        auto b1 = Clock::now();
        state.counters["delete_s"] = Seconds(t0, t1);
        state.counters["base_s"] = Seconds(b0, b1);
        state.counters["ratio"] = Seconds(t0, t1) / Seconds(b0, b1);
        state.counters["ns_per_row"] = Seconds(t0, t1) * 1e9 / rows;
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(DeleteRows)->Arg(1000)->Arg(2500)->Arg(5000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
