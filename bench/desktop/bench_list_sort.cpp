// The desktop's Matched list with 100,000 rows over real matched threads (texts on demand from
// the threads, as the window draws them):
// - a sort by each column, against the baseline of std::stable_sort over the same texts
//   already taken out into strings. cold_ms: the first sort, every text read from the threads;
//   click_ms: the column again after a sort by another on-demand column (the list keeps the
//   texts of the last sort column and of Subject, as the window's does: this column's texts are
//   read again, the Subjects are kept), a header click on a column not sorted just before;
//   ms: the column again after a sort by Mtch (its own texts: everything kept);
// - the drawing of one screenful of 40 rows at the top, the middle and the end of the list,
//   against the top, to show that no step of a drawn row grows with the row count;
// - new matches added as a run adds them (a row at the top, then the sort puts it in its
//   place) to a list of 10,000 and of 100,000 rows: rows per second, and the ratio of the
//   100,000-row rate to the 10,000-row rate (near 1: a row's cost does not grow with the list).
// Counters: ms and ratio = ours / baseline.
//
//   build/bench/bench_list_sort --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "nntp/KNntpArticle.h"
#include "search/KNewsThread.h"
#include "ui/qt/KQtListModel.h"

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

constexpr int kRows = 100000;

struct Fixture {
    KThreadList matched{"Matched", 1};
    std::unordered_set<const void*> members;
    std::unique_ptr<KQtListModel> model;

    Fixture() {
        KListCtrlColumnList cols;
        auto col = [&](const char* name, const char* field, bool numeric, bool onDemand) {
            KListCtrlColumn c;
            c.name = name;
            c.field = field ? field : "";
            c.numeric = numeric;
            c.onDemand = onDemand;
            cols.push_back(c);
        };
        col("Mtch", nullptr, true, false);
        col("Time", "X-Qlm-MatchTime", false, true);
        col("Subject", nullptr, false, true);
        col("From", nullptr, false, true);
        col("Pattern", nullptr, false, false);
        col("Lines", nullptr, true, true);
        col("Group", "X-Group", false, true);
        col("Number", nullptr, true, true);
        col("Date", nullptr, false, true);
        col("Host", "X-Qlm-Profile", false, true);
        model = std::make_unique<KQtListModel>("ListMatch", cols);
        model->SetSortTextCache(true);
        // Pseudo-random but fixed texts: many ties in From, Group and Host, few in Subject.
        std::uint32_t seed = 12345;
        auto next = [&] { return seed = seed * 1103515245u + 12345u; };
        for (int i = 0; i < kRows; ++i) {
            auto* a = new KNntpArticle(static_cast<std::int64_t>(next() % 5000000));
            a->AddHeader("Subject", "Post " + std::to_string(next() % 900000) + " of the day");
            a->AddHeader("From", "poster" + std::to_string(next() % 500) + "@example.org");
            a->AddHeader("Lines", std::to_string(next() % 10000));
            a->AddHeader("Date", "Tue, " + std::to_string(1 + next() % 28) + " Dec 2026 03:00:00 GMT");
            a->AddHeader("X-Group", "alt.binaries.test" + std::to_string(next() % 40), 1, 1);
            a->AddHeader("X-Qlm-Profile", next() % 2 ? "news1" : "news2", 1, 1);
            a->AddHeader("X-Qlm-MatchTime", "03:" + std::to_string(10 + next() % 50) + ":00", 1, 1);
            KNewsThread* t = matched.AddArticle(a, nullptr, nullptr, nullptr, nullptr, 0, 0);
            t->SetTotal(1);
            members.insert(t);
            std::int64_t row = model->InsertRow(-1, std::to_string(i).c_str(), t, 0);
            model->SetRowText(row, 4, i % 3 ? "P1" : "P2");
        }
        // The window's text source: "-" for a thread no longer matched, else its column text.
        model->SetTextSource([this](void* data, const KListCtrlColumn& c) -> std::string {
            if (!members.count(data)) return "-";
            const char* t = static_cast<KNewsThread*>(data)->ColumnText(c.Field().c_str());
            return t ? t : "";
        });
    }
};

Fixture& Shared() {
    static Fixture f;
    return f;
}

void SortByColumn(benchmark::State& state) {
    Fixture& f = Shared();
    const int column = static_cast<int>(state.range(0));
    state.SetLabel(f.model->Columns()[static_cast<std::size_t>(column)].name);
    double ours = 0, cold = 0, click = 0, base = 0;
    const int other = column == 0 ? 2 : 0;
    const int otherOnDemand = column == 3 ? 8 : 3;  // From, or Date for From
    for (auto _ : state) {
        // Baseline: the same texts, already strings, sorted with the standard library.
        std::vector<std::string> texts;
        texts.reserve(kRows);
        for (int r = 0; r < kRows; ++r) texts.push_back(f.model->Text(r, column));
        auto b0 = Clock::now();
        std::stable_sort(texts.begin(), texts.end());
        auto b1 = Clock::now();
        // Ours: from the threads' texts, by the column's rules, ties by Subject.
        f.model->ForgetTexts();
        f.model->SetSortColumn(column, 1);
        auto c0 = Clock::now();
        f.model->Sort();
        auto c1 = Clock::now();
        // Another on-demand column, then this one again.
        f.model->SetSortColumn(otherOnDemand, 1);
        f.model->Sort();
        f.model->SetSortColumn(column, 1);
        auto k0 = Clock::now();
        f.model->Sort();
        auto k1 = Clock::now();
        // An own-text column, then this one again: every text kept.
        f.model->SetSortColumn(other, 1);
        f.model->Sort();
        f.model->SetSortColumn(column, 1);
        auto t0 = Clock::now();
        f.model->Sort();
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(texts.data());
        cold = Ms(c0, c1);
        click = Ms(k0, k1);
        ours = Ms(t0, t1);
        base = Ms(b0, b1);
    }
    state.counters["cold_ms"] = cold;
    state.counters["click_ms"] = click;
    state.counters["ms"] = ours;
    state.counters["baseline_ms"] = base;
    state.counters["ratio"] = base > 0 ? ours / base : 0;
}

// One screenful drawn: every column of 40 rows, as the table asks the model.
double DrawRows(KQtListModel& m, int first) {
    auto t0 = Clock::now();
    std::size_t bytes = 0;
    for (int r = first; r < first + 40; ++r)
        for (int c = 0; c < m.columnCount(); ++c)
            bytes += static_cast<std::size_t>(m.data(m.index(r, c), Qt::DisplayRole).toString().size());
    benchmark::DoNotOptimize(bytes);
    return Ms(t0, Clock::now());
}

void DrawScreenful(benchmark::State& state) {
    Fixture& f = Shared();
    const int first = static_cast<int>(state.range(0));
    double ours = 0, base = 0;
    for (auto _ : state) {
        base = DrawRows(*f.model, 0);
        ours = DrawRows(*f.model, first);
    }
    state.counters["ms"] = ours;
    state.counters["baseline_ms"] = base;
    state.counters["ratio"] = base > 0 ? ours / base : 0;
}

// Adds `added` rows to a sorted list of `size` rows as AddMatch does, and gives rows per second.
double AddRate(int size, int added) {
    KListCtrlColumnList cols = KListCtrlColumnList::FromText("Mtch,10;Subject,10");
    cols[0].numeric = true;
    KQtListModel m("ListMatch", cols);
    std::uint32_t seed = 777;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    m.SetSortColumn(1, 1);
    for (int i = 0; i < size; ++i) {
        std::int64_t r = m.InsertRow(-1, std::to_string(i).c_str(), nullptr, 0);
        m.SetRowText(r, 1, ("Post " + std::to_string(next() % 1000000)).c_str());
    }
    m.Sort();
    auto t0 = Clock::now();
    for (int i = 0; i < added; ++i) {
        std::string subject = "Post " + std::to_string(next() % 1000000);
        m.InsertRow(0, std::to_string(size + i).c_str(), nullptr, 0);
        m.SetRowText(0, 1, subject.c_str());
        m.Sort();
    }
    double s = Ms(t0, Clock::now()) / 1000.0;
    return s > 0 ? added / s : 0;
}

void AddMatchedRows(benchmark::State& state) {
    const int added = 5000;
    double small = 0, large = 0;
    for (auto _ : state) {
        small = AddRate(10000, added);
        large = AddRate(100000, added);
    }
    state.counters["rows_per_s_10k"] = small;
    state.counters["rows_per_s_100k"] = large;
    state.counters["ratio"] = small > 0 ? large / small : 0;
}

}  // namespace

BENCHMARK(AddMatchedRows)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SortByColumn)->DenseRange(0, 9)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(DrawScreenful)->Arg(0)->Arg(kRows / 2)->Arg(kRows - 40)->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
