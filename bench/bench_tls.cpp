// The 200,000-article overview fetch over TLS against the same over plain NNTP, in the same run
// and against the same INN: KNntpGroup::ArticleList in chunks of 201 and 10,000 articles, and one
// raw "XOVER 1-" read line by line, each over a plain connection, over NNTPS (implicit TLS) and
// over STARTTLS. Every figure is the best of five, the three transports taking turns; the ratios
// are TLS over plain (goal: at most 1.3). Last, a whole headers-only search run over each.
//
// Run: build/bench/bench_tls  (needs inn2 and root, like the e2e tests; QUELMAR_BENCH_ARTICLES
// overrides the article count).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "bench/BenchInn.h"
#include "bench/PlainXover.h"
#include "foundation/KCB.h"
#include "nntp/KNntpGroup.h"
#include "nntp/KNntpSession.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"
#include "tests/support/InnServer.h"

namespace {

const char* kGroup = "alt.binaries.quelmar.tlsbench";
int g_articles = 200000;
qtest::InnServer* g_inn = nullptr;
// Best seconds by "measure/transport".
std::map<std::string, double> g_best;

enum Transport { kPlain = 0, kNntps = 1, kStartTls = 2 };
const char* const kNames[] = {"plain", "nntps", "starttls"};

std::unique_ptr<KNntpSession> Connected(int transport) {
    std::uint16_t port = transport == kNntps ? g_inn->TlsPort() : g_inn->Port();
    auto s = std::make_unique<KNntpSession>("tlsbench", "127.0.0.1", port);
    KTlsSettings tls;
    tls.mode = transport == kNntps     ? KTlsMode::kImplicit
               : transport == kStartTls ? KTlsMode::kStartTls
                                        : KTlsMode::kOff;
    tls.caFile = g_inn->CaFile();
    s->SetTls(tls);
    s->SetTimeout(60000);
    if (s->Connect() != 0 || s->SelectGroup(kGroup) != 0) return nullptr;
    if (transport != kPlain && !s->IsTls()) return nullptr;
    return s;
}

void Record(const std::string& measure, int transport, double seconds) {
    std::string key = measure + "/" + kNames[transport];
    auto it = g_best.find(key);
    if (it == g_best.end() || seconds < it->second) g_best[key] = seconds;
}

// One fetch of the whole overview over session s: the raw XOVER (chunk 0) or ArticleList in
// chunks. Seconds, or -1 on failure.
double FetchOnce(KNntpSession* s, std::int64_t chunk) {
    if (chunk == 0) {
        double seconds = 0;
        return PlainXoverAll(s, &seconds) == g_articles ? seconds : -1;
    }
    auto group = std::make_unique<KNntpGroup>(kGroup, s);
    auto begin = std::chrono::steady_clock::now();
    group->ArticleList(1, chunk);
    for (std::int64_t from = group->First() + chunk; from <= group->Last(); from += chunk)
        group->ArticleList(from, chunk);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return group->GetArticles()->Count() == g_articles ? seconds : -1;
}

// Each iteration fetches over plain, NNTPS and STARTTLS in turn, so that the load of a shared
// machine falls on all three alike; the iteration time is the plain fetch's.
void Overview(benchmark::State& state) {
    std::int64_t chunk = state.range(0);
    std::string measure = chunk == 0 ? "xover" : "chunks of " + std::to_string(chunk);
    std::unique_ptr<KNntpSession> sessions[3];
    for (int t : {kPlain, kNntps, kStartTls}) {
        sessions[t] = Connected(t);
        if (!sessions[t]) {
            state.SkipWithError("connect failed");
            return;
        }
    }
    for (auto _ : state) {
        double plain = 0;
        for (int t : {kPlain, kNntps, kStartTls}) {
            double seconds = FetchOnce(sessions[t].get(), chunk);
            if (seconds < 0) {
                state.SkipWithError("fetch failed");
                return;
            }
            Record(measure, t, seconds);
            if (t == kPlain) plain = seconds;
        }
        state.SetIterationTime(plain);
    }
    state.SetLabel(sessions[kNntps]->TlsDescription());
}

// A whole headers-only search run (KNewsSearchFile::Run, chunks of 2000, the whole group from an
// empty SearchRC line) over one transport. Seconds, or -1 when the run failed.
double RunOnce(const std::string& dir, int transport, std::int64_t* matches) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/search.rc") << kGroup << ": \n";
    std::uint16_t port = transport == kNntps ? g_inn->TlsPort() : g_inn->Port();
    std::string tls = transport == kNntps ? "implicit" : transport == kStartTls ? "starttls" : "off";
    std::ofstream(dir + "/quelmar.ini")
        << "[Config]\nMaxLines=0\nMaxArticles=0\nMaxGroups=-1\nMaxChunk=2000\nRealSave=1\n"
           "UUList=\\([0-9]+/[0-9]+\\)\n\n[Host-inn]\nHost=127.0.0.1:"
        << port << "\nTLS=" << tls << "\nTLSCAFile=" << g_inn->CaFile() << "\nNewsDir=" << dir
        << "\nInRC=search.rc\nOutRC=found.rc\nReadRC=read.rc\nBadRC=bad.rc\n\n[SPosts]\nG1="
        << kGroup << "\nP1=Name\\.00[0-4]7\nN1=part13\n\n[SKillSome]\nG1=.\nP1=Name\\.01\n";
    KNewsSearchFile file((dir + "/quelmar.ini").c_str());
    if (file.Build("inn") != 0) return -1;
    KNewsSearchSession* s = file.GetSession();
    if (transport != kPlain && !s->GetTls().Wanted()) return -1;
    struct Counter : KCB {
        std::int64_t* n;
        explicit Counter(std::int64_t* c) : KCB("Counter"), n(c) {}
        int Begin(std::int64_t) override {
            ++*n;
            return 0;
        }
    } counter(matches);
    *matches = 0;
    s->SetMatchCallback(&counter);
    auto begin = std::chrono::steady_clock::now();
    int rc = file.Run();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    s->SetMatchCallback(nullptr);
    return rc == 0 ? seconds : -1;
}

void WholeRun(benchmark::State& state) {
    char tmpl[] = "/tmp/qbenchtlsXXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::int64_t counts[3] = {};
    for (auto _ : state) {
        double plain = 0;
        for (int t : {kPlain, kNntps, kStartTls}) {
            double seconds = RunOnce(dir + "/run", t, &counts[t]);
            if (seconds < 0) {
                state.SkipWithError("run failed");
                std::filesystem::remove_all(dir);
                return;
            }
            Record("headers-only run", t, seconds);
            if (t == kPlain) plain = seconds;
        }
        state.SetIterationTime(plain);
    }
    std::filesystem::remove_all(dir);
    if (counts[kNntps] != counts[kPlain] || counts[kStartTls] != counts[kPlain])
        state.SkipWithError("the runs matched different articles");
    state.counters["matches"] = static_cast<double>(counts[kPlain]);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* n = std::getenv("QUELMAR_BENCH_ARTICLES")) g_articles = std::atoi(n);
    qtest::InnServer inn;
    if (!StartBenchInn(inn, true)) return 1;
    if (inn.Fill(kGroup, g_articles, {"--kind", "binary"}) != 0) {
        std::fprintf(stderr, "fill failed: %s\n", inn.Error().c_str());
        return 1;
    }
    g_inn = &inn;
    // A first read brings the server's overview into memory, so that no transport pays for it.
    if (auto warm = Connected(kPlain)) FetchOnce(warm.get(), 0);
    for (std::int64_t chunk : {0, 201, 10000})
        benchmark::RegisterBenchmark("Overview", Overview)
            ->Arg(chunk)
            ->UseManualTime()
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("WholeRun", WholeRun)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    inn.Stop();

    std::printf("\n%d articles, best of five (whole runs: of three):\n", g_articles);
    for (const char* measure : {"xover", "chunks of 201", "chunks of 10000", "headers-only run"}) {
        auto plain = g_best.find(std::string(measure) + "/plain");
        if (plain == g_best.end() || plain->second <= 0) continue;
        for (int t : {kNntps, kStartTls}) {
            auto tls = g_best.find(std::string(measure) + "/" + kNames[t]);
            if (tls == g_best.end()) continue;
            std::printf("%-17s %-8s %.3f s, plain %.3f s: %.2f x plain (goal <= 1.30)\n", measure,
                        kNames[t], tls->second, plain->second, tls->second / plain->second);
        }
    }
    return 0;
}
