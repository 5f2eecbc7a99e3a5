// Newsrc speed: marking and looking up millions of ascending numbers in one line, the unread
// ranges and the text of a line of 100,000 ranges, and loading and saving a newsrc of 100,000
// groups (about 20 MB). Every figure is printed with the ratio to a plain baseline measured in
// the same run (counters "ratio" = ours / baseline).
//
//   build/bench/bench_newsrc --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "newsrc/KNewsRC.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The process's CPU time (the kernel's work for its writes included), which other work on a
// shared machine disturbs far less than the wall clock.
double CpuNow() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Ascending numbers as the search engine marks them: every number (one growing range), or with
// holes (a new range every few numbers).
std::vector<KArticleNumber> Ascending(std::int64_t count, bool holes) {
    std::vector<KArticleNumber> v;
    v.reserve(static_cast<std::size_t>(count));
    std::mt19937_64 rng(42);
    KArticleNumber n = 3000000000;  // past 2^31, as the big binary groups are
    for (std::int64_t i = 0; i < count; ++i) {
        n += holes && rng() % 4 == 0 ? 2 + static_cast<KArticleNumber>(rng() % 5) : 1;
        v.push_back(n);
    }
    return v;
}

// Marks each number one by one, then IsRead of each. Baseline: setting and testing the same
// numbers as bits of a bitmap allocated beforehand, the least any per-number bookkeeping costs.
void BM_MarkAscendingThenIsRead(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    const bool holes = state.range(1) != 0;
    std::vector<KArticleNumber> numbers = Ascending(count, holes);
    const KArticleNumber first = numbers.front();
    std::vector<std::uint64_t> bits(static_cast<std::size_t>((numbers.back() - first) / 64 + 1));
    double ours = 0, base = 0;
    std::int64_t ranges = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        KNewsRCLine line("alt.binaries.test", ": ", nullptr, 1, "bench.rc", true);
        for (KArticleNumber n : numbers) line.Read(n);
        std::int64_t hits = 0;
        for (KArticleNumber n : numbers) hits += line.IsRead(n);
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(hits);
        ranges = line.RangeCount();
        line.SetDirty(0, "bench");
        ours += Seconds(t0, t1);

        std::fill(bits.begin(), bits.end(), 0);
        auto b0 = Clock::now();
        for (KArticleNumber n : numbers) {
            auto k = static_cast<std::uint64_t>(n - first);
            bits[k >> 6] |= 1ull << (k & 63);
        }
        std::int64_t set = 0;
        for (KArticleNumber n : numbers) {
            auto k = static_cast<std::uint64_t>(n - first);
            set += static_cast<std::int64_t>((bits[k >> 6] >> (k & 63)) & 1);
        }
        benchmark::DoNotOptimize(set);
        auto b1 = Clock::now();
        base += Seconds(b0, b1);
        state.SetIterationTime(Seconds(t0, t1));
    }
    double iters = static_cast<double>(state.iterations());
    state.counters["numbers/s"] = static_cast<double>(2 * count) * iters / ours;
    state.counters["ns/number"] = ours / iters / static_cast<double>(2 * count) * 1e9;
    state.counters["ranges"] = static_cast<double>(ranges);
    state.counters["ratio"] = ours / base;
}
BENCHMARK(BM_MarkAscendingThenIsRead)
    ->Args({1000000, 0})
    ->Args({10000000, 0})
    ->Args({1000000, 1})
    ->Args({10000000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

std::unique_ptr<KNewsRCLine> LineOfRanges(std::int64_t ranges) {
    auto line =
        std::make_unique<KNewsRCLine>("alt.binaries.test", ": ", nullptr, 1, "bench.rc", true);
    std::mt19937_64 rng(7);
    KArticleNumber n = 3000000000;
    for (std::int64_t i = 0; i < ranges; ++i) {
        KArticleNumber lo = n + 2 + static_cast<KArticleNumber>(rng() % 50);
        KArticleNumber hi = lo + static_cast<KArticleNumber>(rng() % 100);
        line->Read(lo, hi);
        n = hi;
    }
    line->SetDirty(0, "bench");
    return line;
}

// UnreadRanges (with and without bridging) and LineText of 100,000 ranges. Baseline: one walk
// over the same ranges copied to a plain vector, writing each number with to_chars.
void BM_UnreadRangesAndLineText(benchmark::State& state) {
    auto line = LineOfRanges(state.range(0));
    std::vector<KNewsNumberRange> plain;
    line->Ranges()->ForEach([&](const KNewsNumberRange& r) { plain.push_back(r); });
    double ours = 0, base = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        KNewsNumberRangeList* u = line->UnreadRanges(line->LastEnd() + 1000, 0);
        benchmark::DoNotOptimize(u->Count());
        u = line->UnreadRanges(line->LastEnd() + 1000, 20);
        benchmark::DoNotOptimize(u->Count());
        const char* text = line->LineText();
        benchmark::DoNotOptimize(text);
        auto t1 = Clock::now();
        ours += Seconds(t0, t1);

        auto b0 = Clock::now();
        std::string s;
        s.reserve(plain.size() * 24);
        for (const auto& r : plain) r.AppendText(s), s.push_back(',');
        benchmark::DoNotOptimize(s.data());
        auto b1 = Clock::now();
        base += Seconds(b0, b1);
        state.SetIterationTime(Seconds(t0, t1));
    }
    state.counters["ranges"] = static_cast<double>(line->RangeCount());
    state.counters["text_MB"] = static_cast<double>(std::string(line->LineText()).size()) / 1e6;
    state.counters["ratio"] = ours / base;
}
BENCHMARK(BM_UnreadRangesAndLineText)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Marks one number into each gap of a line of 100,000 ranges (every mark a new range in the
// middle of the list), in ascending order (the gap buffer's case: O(1) each) and in random order
// (each insert moves the ranges between the last change and this one). Baseline: inserting the
// same numbers into a std::set.
void BM_MarkIntoTheMiddle(benchmark::State& state) {
    const bool ascending = state.range(0) != 0;
    std::vector<KArticleNumber> numbers;
    for (KArticleNumber i = 0; i < 100000; ++i) numbers.push_back(10 + i * 10 + 5);
    if (!ascending) std::shuffle(numbers.begin(), numbers.end(), std::mt19937_64(9));
    double ours = 0, base = 0;
    for (auto _ : state) {
        state.PauseTiming();
        KNewsRCLine line("alt.binaries.test", ": ", nullptr, 1, "bench.rc", true);
        for (KArticleNumber i = 0; i <= 100000; ++i) line.Read(10 + i * 10, 10 + i * 10 + 2);
        state.ResumeTiming();
        auto t0 = Clock::now();
        for (KArticleNumber n : numbers) line.Read(n);
        auto t1 = Clock::now();
        ours += Seconds(t0, t1);
        benchmark::DoNotOptimize(line.RangeCount());
        line.SetDirty(0, "bench");

        auto b0 = Clock::now();
        std::set<KArticleNumber> set;
        for (KArticleNumber n : numbers) set.insert(n);
        benchmark::DoNotOptimize(set.size());
        auto b1 = Clock::now();
        base += Seconds(b0, b1);
        state.SetIterationTime(Seconds(t0, t1));
    }
    double it = static_cast<double>(state.iterations());
    state.counters["ns/mark"] = ours / it / 100000 * 1e9;
    state.counters["ratio"] = ours / base;
}
BENCHMARK(BM_MarkIntoTheMiddle)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

std::string BenchDir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/qbenchnewsrcXXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}

// About 20 MB: 100,000 groups of a dozen ranges of 10-digit numbers.
const std::string& BigNewsrc() {
    static std::string text = [] {
        std::string t;
        std::mt19937_64 rng(3);
        for (int g = 0; g < 100000; ++g) {
            t += "alt.binaries.bench.group" + std::to_string(g) + (g % 5 ? ": " : "! ");
            KArticleNumber n = 3000000000 + static_cast<KArticleNumber>(rng() % 1000000);
            t += "1-" + std::to_string(n);
            for (int r = 0; r < 9; ++r) {
                n += 2 + static_cast<KArticleNumber>(rng() % 500);
                KArticleNumber hi = n + static_cast<KArticleNumber>(rng() % 300);
                t += "," + std::to_string(n) + "-" + std::to_string(hi);
                n = hi;
            }
            t += "\n";
        }
        return t;
    }();
    return text;
}

std::string PlainRead(const std::string& path) {
    std::string s;
    FILE* f = std::fopen(path.c_str(), "rb");
    char buf[1 << 16];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
}

// Into a new file, as a rewrite makes one: truncating the last run's file instead would charge
// the baseline with dropping its pages.
void PlainWrite(const std::string& path, const std::string& data, bool sync) {
    std::remove(path.c_str());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fflush(f);
    if (sync) ::fsync(fileno(f));
    std::fclose(f);
}

// Load: open (with the ".sav" copy, which is synced like every rewrite) and read the lines.
// Save: rewrite every line (none open, or all open and parsed). Baselines: reading the bytes;
// reading them and writing the copy, without and with a sync; writing the bytes, without and
// with a sync (our Save syncs before it renames).
void BM_LoadAndSave(benchmark::State& state) {
    const bool openAll = state.range(0) != 0;
    const std::string path = BenchDir() + "/big.rc";
    const std::string& text = BigNewsrc();
    PlainWrite(path, text, false);
    double load = 0, save = 0, read = 0, readCopy = 0, write = 0, writeSync = 0, openTime = 0;
    double readCopySync = 0;
    double cpuOurs = 0, cpuBase = 0;
    for (auto _ : state) {
        double c0 = CpuNow();
        auto t0 = Clock::now();
        KNewsRC rc(path.c_str(), 0, 0);
        KNewsRCGroupList* lines = rc.Lines();
        auto t1 = Clock::now();
        if (openAll)
            for (std::int64_t i = 0; i < lines->Count(); ++i)
                rc.OpenLine(std::string(lines->Name(i)).c_str(), 1);
        auto t2 = Clock::now();
        int rcSave = rc.Save();
        auto t3 = Clock::now();
        double c1 = CpuNow();
        benchmark::DoNotOptimize(rcSave);
        load += Seconds(t0, t1);
        openTime += Seconds(t1, t2);
        save += Seconds(t2, t3);

        double c2 = CpuNow();
        auto b0 = Clock::now();
        std::string bytes = PlainRead(path);
        auto b1 = Clock::now();
        PlainWrite(path + ".copy", bytes, false);
        auto b2 = Clock::now();
        double c3 = CpuNow();
        cpuOurs += c1 - c0;
        cpuBase += c3 - c2;
        PlainWrite(path + ".plain", bytes, false);
        auto b3 = Clock::now();
        PlainWrite(path + ".plain", bytes, true);
        auto b4 = Clock::now();
        read += Seconds(b0, b1);
        readCopy += Seconds(b0, b2);
        write += Seconds(b2, b3);
        writeSync += Seconds(b3, b4);
        readCopySync += Seconds(b0, b1) + Seconds(b3, b4);
        state.SetIterationTime(Seconds(t0, t3));
    }
    double it = static_cast<double>(state.iterations());
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["load_ms"] = load / it * 1e3;
    state.counters["openAll_ms"] = openTime / it * 1e3;
    state.counters["save_ms"] = save / it * 1e3;
    state.counters["read_ms"] = read / it * 1e3;
    state.counters["write_ms"] = write / it * 1e3;
    state.counters["wsync_ms"] = writeSync / it * 1e3;
    state.counters["load/read"] = load / read;
    state.counters["load/readcopy"] = load / readCopy;
    state.counters["load/readcopysync"] = load / readCopySync;
    state.counters["save/write"] = save / write;
    state.counters["save/wsync"] = save / writeSync;
    // The whole of it, load and save, against reading the bytes and writing them back.
    state.counters["loadsave/readwrite"] = (load + save) / (read + write);
    // The same in CPU time: the load and save (with the opening of every line when asked)
    // against reading the bytes and writing them to a new file.
    state.counters["cpu_loadsave/readwrite"] = cpuOurs / cpuBase;
}
BENCHMARK(BM_LoadAndSave)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string dir = BenchDir();
    for (const char* f : {"/big.rc", "/big.rc.sav", "/big.rc.copy", "/big.rc.plain"})
        std::remove((dir + f).c_str());
    ::rmdir(dir.c_str());
    return 0;
}
