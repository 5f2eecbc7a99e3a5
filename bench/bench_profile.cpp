// The profile-string service on a settings file of 2000 keys (about 60 KB, a quelmar.ini with
// long kill lists): one lookup when the parsed file is trusted from the cache, when the file
// changed less than two seconds ago (it is read again and compared), and the baseline of reading
// and parsing the file for every lookup; a section of 2000 keys enumerated into KIniEntry
// objects; and one durable write against the baseline of writing the same bytes to a temporary
// file with fsync and rename, without lock or parse.
//
//   build/bench/bench_profile
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "foundation/KIniFile.h"
#include "platform/KProfile.h"

namespace {

constexpr int kKeys = 2000;

std::string g_dir;
std::string g_path;
std::map<std::string, double> g_rates;  // per second

void Fill() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qbenchXXXXXX").string();
    g_dir = ::mkdtemp(tmpl.data());
    g_path = g_dir + "/quelmar.ini";
    std::ofstream out(g_path, std::ios::binary);
    out << "; settings\r\n[Config]\r\nHost=news.example\r\n\r\n[Kills]\r\n";
    for (int i = 0; i < kKeys; ++i)
        out << "Kill" << i << "=Re: some subject that was killed number " << i << "\r\n";
}

void Age() {
    // An hour old: the cache may trust it on its identity.
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, g_path.c_str(), times, 0);
}

void Touch() {
    struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ::utimensat(AT_FDCWD, g_path.c_str(), times, 0);
}

void Lookup(benchmark::State& state) {
    std::string value;
    int i = 0;
    for (auto _ : state) {
        std::string key = "Kill" + std::to_string((i++ * 7919) % kKeys);
        benchmark::DoNotOptimize(platform::ProfileLookup(g_path.c_str(), "Kills", key, &value));
    }
    state.counters["lookups/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LookupCached(benchmark::State& state) {
    Age();
    platform::ProfileCacheClear();
    Lookup(state);
}

void BM_LookupRecentlyChanged(benchmark::State& state) {
    Touch();
    platform::ProfileCacheClear();
    Lookup(state);
}

void BM_LookupBaselineNoCache(benchmark::State& state) {
    std::string value;
    int i = 0;
    for (auto _ : state) {
        platform::ProfileCacheClear();
        std::string key = "Kill" + std::to_string((i++ * 7919) % kKeys);
        benchmark::DoNotOptimize(platform::ProfileLookup(g_path.c_str(), "Kills", key, &value));
    }
    state.counters["lookups/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EnumerateSection(benchmark::State& state) {
    Age();
    for (auto _ : state) {
        KIniFile file(g_path.c_str());
        benchmark::DoNotOptimize(file.GetSection("Kills")->EntryCount());
    }
    state.counters["sections/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Write(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        std::string value = std::to_string(i++);
        platform::WritePrivateProfileString("Config", "Counter", value.c_str(), g_path.c_str());
    }
    state.counters["writes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_WriteBaselineBareRename(benchmark::State& state) {
    std::string bytes;
    platform::ReadProfileFile(g_path.c_str(), &bytes);
    std::string temp = g_dir + "/bare.tmp", target = g_dir + "/bare.ini";
    for (auto _ : state) {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
        ::fsync(fd);
        ::close(fd);
        ::rename(temp.c_str(), target.c_str());
    }
    state.counters["writes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Collects the rate counters so the summary can print the ratios.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            for (const auto& [name, counter] : r.counters)
                if (name.find("/s") != std::string::npos) g_rates[r.benchmark_name()] = counter;
        ConsoleReporter::ReportRuns(runs);
    }
};

void Ratio(const char* what, const char* run, const char* baseline, double scale = 1) {
    auto a = g_rates.find(run), b = g_rates.find(baseline);
    if (a == g_rates.end() || b == g_rates.end() || b->second <= 0) return;
    std::printf("%-36s %12.0f /s   baseline %12.0f /s   ratio %8.2fx\n", what, a->second * scale,
                b->second, a->second * scale / b->second);
}

}  // namespace

BENCHMARK(BM_LookupCached);
BENCHMARK(BM_LookupRecentlyChanged);
BENCHMARK(BM_LookupBaselineNoCache);
BENCHMARK(BM_EnumerateSection);
BENCHMARK(BM_Write);
BENCHMARK(BM_WriteBaselineBareRename);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Fill();
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\n");
    Ratio("lookup, cache trusted", "BM_LookupCached", "BM_LookupBaselineNoCache");
    Ratio("lookup, file changed < 2 s ago", "BM_LookupRecentlyChanged", "BM_LookupBaselineNoCache");
    // Keys made into entries per second, against reading each key from an uncached file.
    Ratio("enumerate a section, keys", "BM_EnumerateSection", "BM_LookupBaselineNoCache", kKeys);
    Ratio("durable locked write", "BM_Write", "BM_WriteBaselineBareRename");
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
