// Deleting matched rows the way `quelmar-tool delete [-all] ROW...` does: the rows come from a
// matched-articles store loaded by LoadMatches (the loader the tool uses, which packs each
// article's headers into one block), and DeleteSelectedArticles marks them read through every
// Xref item, each of the three newsrc files saved once at the end. The status lines go to a
// stdio stream, as the tool prints them off a terminal (here /dev/null, as for a script that
// discards them).
//
// quelmar-tool ends after its command, so its delete leaves the deleted rows' threads and
// articles to the end of the process (leaveDeletedToExit); here they are freed with the
// controller, after the timing. DeleteRowsAllFreeing is the same delete as the agent's ":"
// prompt and the desktop run it, freeing each row's thread and article as it goes.
//
// N rows (one article each) spread over 100 groups and 3 newsrc files of 1,000 groups each,
// two Xref items per article. Only the delete is timed, against the plain baseline of reading
// and atomically rewriting the same three files in the same iteration.
// Counters: seconds, ratio = delete / baseline, nanoseconds and heap frees (operator delete)
// per row during the delete; ns_per_row stays flat when
// the cost grows linearly with N. N is 1,000, 2,500 and 10,000: the baseline does not depend on
// N, so the ratio grows with N even when the cost per row stays the same.
//
//   build-rel/bench/bench_delete --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/KMatchRows.h"
#include "app/KQuelmApp.h"
#include "foundation/KQuelmAppIF.h"
#include "platform/KAtomicFile.h"

// Every operator new and delete of the process is counted, so that the delete's frees per row
// can be shown; they go to malloc and free as the library's own would.
std::atomic<long long> gNews{0}, gDeletes{0};

void* operator new(std::size_t n) {
    gNews.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    if (p) gDeletes.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

constexpr int kFiles = 3;
constexpr int kGroups = 100;        // groups the rows are in
constexpr int kFileGroups = 1000;   // groups each newsrc lists

std::string Group(int g) { return "alt.bench.group" + std::to_string(g); }

// The tool's status view off a terminal (ui/console/quelmar-tool.cpp): a line is printed on the
// stream once its text is final, that is when another line comes or the command ends; an update
// of the held line replaces its text.
class StreamView : public KQuelmAppIF {
  public:
    explicit StreamView(std::FILE* out) : KQuelmAppIF(nullptr, "StreamView"), out_(out) {}
    std::int64_t AddStatusLine(const char* text, std::int64_t line) override {
        const bool update = line > 0 && line <= lines_;
        if (!update) line = ++lines_;
        if (!(update && line == held_)) Flush();
        held_ = line;
        heldText_.assign(text ? text : "");
        return line;
    }
    void Flush() {
        if (held_ == 0) return;
        std::fputs(heldText_.c_str(), out_);
        std::fputc('\n', out_);
        held_ = 0;
    }

  private:
    std::FILE* out_;
    std::int64_t lines_ = 0;
    std::int64_t held_ = 0;
    std::string heldText_;
};

// The store the agent writes after a run: its header line and one record per article, the
// newsrc names as recorded by the session, no XNews folder.
std::string StoreText(int rows, const std::vector<std::string>& rcPaths) {
    std::string s =
        "Message-ID,Date,From,Subject,Lines,XRef,Number,X-Group,X-Qlm-Profile,X-RCFileName,"
        "X-Qlm-MatchTime,X-Qlm-MatchPattern,X-XNewsFolder\r\n";
    for (int i = 0; i < rows; ++i) {
        const std::string number = std::to_string(2000 + i / kGroups);
        const std::string group = Group(i % kGroups);
        s += "<" + std::to_string(i) + "@bench>\tWed, 23 Dec 2026 10:00:00 +0000\t";
        s += "Poster <poster@example.org>\tBench subject " + std::to_string(i) + "\t12\t";
        s += "bench " + group + ":" + number + " " + Group((i + 1) % kGroups) + ":" +
             std::to_string(5000 + i) + "\t";
        s += number + "\t" + group + "\tbench\t" + rcPaths[static_cast<std::size_t>(i % kFiles)];
        s += "\t10:00:00\tBench\t\r\n";
    }
    return s;
}

// all: `delete -all` (every article of a row, selection mode 4); otherwise the plain `delete`
// (the "." key: an incomplete multi-part post stays, selection mode 3). firstHalf: the store
// holds twice the rows and only its first half is deleted (`delete -all 1-N` of 2N), so that
// the rows behind the deleted ones stay in the list; the counters are per deleted row.
void DeleteRows(benchmark::State& state, int all, bool firstHalf = false, bool tool = true) {
    const int rows = static_cast<int>(state.range(0));
    const int stored = firstHalf ? 2 * rows : rows;
    char tmpl[] = "/tmp/qbenchdelXXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string ini = dir + "/quelmar.ini";
    std::string store = dir + "/matched.txt";
    std::ofstream(ini) << "[Config]\nReList=re:\nMatchedArticles=" << store << "\n";
    std::vector<std::string> rcPaths;
    std::string rcText;
    for (int g = 0; g < kFileGroups; ++g)
        rcText += Group(g) + ": 1-1000,1005,1010-1020,1030\n";
    for (int f = 0; f < kFiles; ++f) rcPaths.push_back(dir + "/news" + std::to_string(f) + ".rc");
    std::ofstream(store, std::ios::binary) << StoreText(stored, rcPaths);
    std::FILE* sink = std::fopen("/dev/null", "w");

    for (auto _ : state) {
        for (const std::string& p : rcPaths) std::ofstream(p) << rcText;
        StreamView shown(sink);
        KQuelmApp app(&shown);
        app.leaveDeletedToExit = tool;
        app.Init({"-I" + ini, "-noload"}, dir);
        app.LoadMatches(store.c_str());
        KMatchRows view;
        view.Fill(app.Matched());
        if (view.RowCount() != stored) state.SkipWithError("the store did not load every row");
        for (std::int64_t r = 0; r < rows; ++r) view.SelectRow(r, true, false);

        const long long deletes0 = gDeletes.load();
        auto t0 = Clock::now();
        std::int64_t removed = app.DeleteSelectedArticles(&view, all, 0, 0);
        shown.Flush();
        std::fflush(sink);
        auto t1 = Clock::now();
        const long long deletes = gDeletes.load() - deletes0;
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
        state.counters["frees_per_row"] = static_cast<double>(deletes) / rows;
    }
    std::fclose(sink);
    std::filesystem::remove_all(dir);
}
void DeleteRowsAll(benchmark::State& state) { DeleteRows(state, 1); }
void DeleteRowsPlain(benchmark::State& state) { DeleteRows(state, 0); }
void DeleteRowsAllFirstHalf(benchmark::State& state) { DeleteRows(state, 1, true); }
void DeleteRowsAllFreeing(benchmark::State& state) { DeleteRows(state, 1, false, false); }
BENCHMARK(DeleteRowsAll)->Arg(1000)->Arg(2500)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(DeleteRowsPlain)->Arg(1000)->Arg(2500)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(DeleteRowsAllFirstHalf)->Arg(1000)->Arg(2500)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(DeleteRowsAllFreeing)->Arg(1000)->Arg(2500)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
