// The matched-articles store: 100,000 matched articles in 20,000 threads added through the
// new-match path, written by SaveMatches and read back by LoadMatches (threading every record
// again), against the plain baseline of writing the same bytes with one atomic write and reading
// them back as lines split at TABs. Counters: seconds and ratio = ours / baseline; the load is
// timed after the list was cleared (clear_s), and clear_load_ratio counts both. The load and the
// baseline read run three times in turns; each counter is the best of its three. The *_cpu
// counters are the same steps in the thread's CPU time, which other work on a shared machine
// disturbs far less than the wall clock.
//
// ToolMatches times what the user waits for: `quelmar-tool matches` as a process over the same
// store (start, load, list, exit), against `cat` of the file in the same run, best of 3 of each,
// taken in turns. tool_empty_s is the tool over an empty store (its start and exit alone), so
// tool_s - tool_empty_s is the load and the listing.
//
//   build/bench/bench_matched_store --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/KQuelmApp.h"
#include "nntp/KNntpArticle.h"
#include "platform/KAtomicFile.h"
#include "search/KNewsThread.h"

extern char** environ;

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

// The matched articles both cases store: kThreads posts of kParts parts each.
std::vector<std::unique_ptr<KNntpArticle>> StoreArticles() {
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
    return articles;
}

// A settings file in dir whose store is dir/matched.txt; answers its path.
std::string WriteSettings(const std::string& dir) {
    std::string ini = dir + "/quelmar.ini";
    std::ofstream(ini) << "[Config]\nMatchedArticles=" << dir
                       << "/matched.txt\nUUList=\\([0-9]+/[0-9]+\\)\nReList=re:\n";
    return ini;
}

void StoreRoundTrip(benchmark::State& state) {
    char tmpl[] = "/tmp/qbenchstoreXXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string ini = WriteSettings(dir);
    std::vector<std::unique_ptr<KNntpArticle>> articles = StoreArticles();
    for (auto _ : state) {
        KQuelmApp app(nullptr);
        app.SetSettingsPath(ini);
        auto t0 = Clock::now();
        for (auto& a : articles) app.AddMatch(a.get(), nullptr);
        auto t1 = Clock::now();
        app.SaveMatches(nullptr, nullptr);
        auto t2 = Clock::now();
        // The load and the baseline read three times in turns, the best of each counted.
        struct Best {
            double clear = 1e9, load = 1e9, clearLoad = 1e9, loadCpu = 1e9;
            double write = 1e9, read = 1e9, readCpu = 1e9;
        } best;
        std::ifstream in(dir + "/matched.txt", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        for (int round = 0; round < 3; ++round) {
            auto tb = Clock::now();
            app.Matched()->Clear();
            // Freeing 100k articles leaves their blocks in the allocator's fast lists; the next
            // large allocation, whoever makes it, first merges them all. That work is the
            // clear's: it is done here, so that the load is timed as at start-up.
            malloc_trim(0);
            auto tc = Clock::now();
            double c0 = CpuNow();
            app.LoadMatches((dir + "/matched.txt").c_str());
            double c1 = CpuNow();
            auto t3 = Clock::now();
            if (app.Matched()->Count() != kThreads) {
                state.SkipWithError("threads differ after load");
                break;
            }

            // Baseline: the same bytes written at once and read back split into fields.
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
            best.clear = std::min(best.clear, Seconds(tb, tc));
            best.load = std::min(best.load, Seconds(tc, t3));
            best.clearLoad = std::min(best.clearLoad, Seconds(tb, t3));
            best.loadCpu = std::min(best.loadCpu, c1 - c0);
            best.write = std::min(best.write, Seconds(b0, b1));
            best.read = std::min(best.read, Seconds(b1, b2));
            best.readCpu = std::min(best.readCpu, c3 - c2);
        }
        state.counters["add_s"] = Seconds(t0, t1);
        state.counters["save_s"] = Seconds(t1, t2);
        // The load alone, and with the clearing of the list it replaces (as it was measured
        // first).
        state.counters["clear_s"] = best.clear;
        state.counters["load_s"] = best.load;
        state.counters["base_write_s"] = best.write;
        state.counters["base_read_s"] = best.read;
        state.counters["save_ratio"] = Seconds(t1, t2) / best.write;
        state.counters["load_ratio"] = best.load / best.read;
        state.counters["clear_load_ratio"] = best.clearLoad / best.read;
        state.counters["load_cpu_s"] = best.loadCpu;
        state.counters["base_read_cpu_s"] = best.readCpu;
        state.counters["load_cpu_ratio"] = best.loadCpu / best.readCpu;
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(StoreRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// One process run: argv[0] with its standard output in the file out. Answers false when it could
// not start or did not exit 0; *wall and *cpu (user + system) receive its times in seconds.
bool RunProcess(std::vector<std::string> args, const std::string& out, double* wall, double* cpu) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto begin = Clock::now();
    pid_t pid = 0;
    int started = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (started != 0) return false;
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    *wall = Seconds(begin, Clock::now());
    *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::size_t LineCount(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

void ToolMatches(benchmark::State& state) {
    char tmpl[] = "/tmp/qbenchtoolXXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string emptyDir = dir + "/empty";
    std::filesystem::create_directory(emptyDir);
    std::string ini = WriteSettings(dir), emptyIni = WriteSettings(emptyDir);
    {
        std::vector<std::unique_ptr<KNntpArticle>> articles = StoreArticles();
        KQuelmApp app(nullptr);
        app.SetSettingsPath(ini);
        for (auto& a : articles) app.AddMatch(a.get(), nullptr);
        app.SaveMatches(nullptr, nullptr);
    }
    // The empty store: its header line alone.
    {
        std::ifstream in(dir + "/matched.txt", std::ios::binary);
        std::string header;
        std::getline(in, header);
        std::ofstream(emptyDir + "/matched.txt", std::ios::binary) << header << "\n";
    }
    std::error_code ec;
    std::string tool =
        (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() /
         "ui/console/quelmar-tool")
            .string();
    const std::string listing = dir + "/listing.txt", copy = dir + "/copy.txt";
    for (auto _ : state) {
        double best[3][2] = {{1e9, 1e9}, {1e9, 1e9}, {1e9, 1e9}};  // tool, empty, cat: wall, cpu
        for (int round = 0; round < 3; ++round) {
            double wall = 0, cpu = 0;
            if (!RunProcess({tool, "matches", "-I" + ini}, listing, &wall, &cpu)) {
                state.SkipWithError("quelmar-tool matches failed");
                break;
            }
            best[0][0] = std::min(best[0][0], wall);
            best[0][1] = std::min(best[0][1], cpu);
            if (LineCount(listing) != static_cast<std::size_t>(kThreads)) {
                state.SkipWithError("the listing does not have one line per thread");
                break;
            }
            if (!RunProcess({tool, "matches", "-I" + emptyIni}, copy, &wall, &cpu) ||
                LineCount(copy) != 0) {
                state.SkipWithError("quelmar-tool matches on the empty store failed");
                break;
            }
            best[1][0] = std::min(best[1][0], wall);
            best[1][1] = std::min(best[1][1], cpu);
            if (!RunProcess({"/bin/cat", dir + "/matched.txt"}, copy, &wall, &cpu)) {
                state.SkipWithError("cat failed");
                break;
            }
            best[2][0] = std::min(best[2][0], wall);
            best[2][1] = std::min(best[2][1], cpu);
        }
        state.counters["tool_s"] = best[0][0];
        state.counters["tool_empty_s"] = best[1][0];
        state.counters["cat_s"] = best[2][0];
        state.counters["tool_ratio"] = best[0][0] / best[2][0];
        state.counters["tool_cpu_s"] = best[0][1];
        state.counters["tool_empty_cpu_s"] = best[1][1];
        state.counters["cat_cpu_s"] = best[2][1];
        state.counters["tool_load_ratio"] = (best[0][0] - best[1][0]) / best[2][0];
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(ToolMatches)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
