// The whole agent as a user runs it: `quelmar-cli -go -once` as a process (start-up, the
// console's output to a file as cron would keep it, the run, the saves), against one plain
// "XOVER 1-" of the same group from the same INN in the same run (the floor: only the
// download). Two cases:
//   - a headers-only run over a 200,000-article binary group (posts of 5 files x 20 parts)
//     with 20 searches and a kill search;
//   - 200 searches over 200,000 single-article posts.
// Each figure is the best of QUELMAR_BENCH_ROUNDS (default 3) runs from an empty SearchRC.
// Memory: the peak resident set of each run (the child's ru_maxrss), and the memory held per
// overview article: a run over the binary group with one search that matches nothing, less the
// same run over an empty group, divided by the article count (MaxArticles 0: the whole group
// is held until it is threaded and searched).
//
// Run: build/bench/bench_process  (needs inn2 and root, like the e2e tests; QUELMAR_BENCH_ARTICLES
// overrides the article count of each group).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchInn.h"
#include "bench/CliRun.h"
#include "nntp/KNntpSession.h"
#include "bench/PlainXover.h"
#include "tests/support/InnServer.h"

namespace {

const char* kBinary = "alt.binaries.quelmar.process";
const char* kSingles = "alt.binaries.quelmar.singles";
const char* kEmpty = "alt.binaries.quelmar.empty";

std::string Searches(const char* group, int count, bool singles) {
    std::string s;
    if (count == 0) return "\n[SNothing]\nG1=" + std::string(group) + "\nP1=matches\\.nothing\n";
    for (int i = 0; i < count; ++i) {
        s += "\n[SSearch" + std::to_string(i) + "]\nG1=" + group + "\n";
        char buf[64];
        switch (i % 4) {
            case 0:  // a post name: an expression because of its dots
                std::snprintf(buf, sizeof buf, "Name\\.%04d", singles ? (i * 997) % 200000 : i * 7);
                s += std::string("P1=") + buf + "\n";
                break;
            case 1:  // a plain word most subjects do not hold
                s += "P1=remastered" + std::to_string(i) + "\nP2=part0" + std::to_string(1 + i % 5) +
                     ".rar\\\" yenc \\(1" + std::to_string(i % 10) + "/\n";
                break;
            case 2:  // a poster
                s += "P1=poster" + std::to_string(i % 7) + "@;From\nN1=Name\\.0[0-9]" +
                     std::to_string(i % 10) + "\n";
                break;
            default:  // an alternation
                s += "P1=(sample|proof)" + std::to_string(i) + "\n";
                break;
        }
    }
    s += "\n[SKillSome]\nG1=.\nP1=Name\\.01[0-9]3\n";
    return s;
}

std::string Ini(const std::string& dir, int port, const char* group, int searches, bool singles) {
    return "[Config]\nMaxLines=0\nMaxArticles=0\nMaxGroups=-1\nMaxChunk=2000\nRealSave=1\n"
           "UUList=\\([0-9]+/[0-9]+\\)\nRestart=60\nMatchedArticles=matched.txt\n"
           "HostList=inn\n"
           "\n[Host-inn]\nHost=127.0.0.1:" +
           std::to_string(port) + "\nNewsDir=" + dir +
           "\nInRC=search.rc\nOutRC=found.rc\nReadRC=read.rc\nBadRC=bad.rc\nMailBoxBase=" + dir +
           "/mail\n" + Searches(group, searches, singles);
}

// Runs quelmar-cli once on a fresh folder; the wall time, or -1 when it failed. The child's peak
// resident set goes to *peakKb.
double RunCli(const std::string& dir, int port, const char* group, int searches, bool singles,
              long* peakKb) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/search.rc") << group << ": \n";
    std::ofstream(dir + "/quelmar.ini") << Ini(dir, port, group, searches, singles);
    return RunCliOnce(dir, peakKb);
}

double Plain(int port, const char* group, int rounds, long long* lines) {
    double best = 0;
    for (int r = 0; r < rounds; ++r) {
        KNntpSession s("bench", "127.0.0.1", port);
        s.SetTimeout(60000);
        if (s.Connect() != 0 || s.SelectGroup(group) != 0) return -1;
        double seconds = 0;
        *lines = PlainXoverAll(&s, &seconds);
        if (best == 0 || seconds < best) best = seconds;
    }
    return best;
}

}  // namespace

int main() {
    int articles = 200000, rounds = 3;
    if (const char* n = std::getenv("QUELMAR_BENCH_ARTICLES")) articles = std::atoi(n);
    if (const char* n = std::getenv("QUELMAR_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(n));
    qtest::InnServer inn;
    if (!StartBenchInn(inn)) return 1;
    auto fill = [&inn, articles](const char* group, std::vector<std::string> extra) {
        for (int first = 1; first <= articles; first += 100000) {
            std::vector<std::string> o = extra;
            o.insert(o.end(), {"--first", std::to_string(first)});
            if (inn.Fill(group, std::min(100000, articles - first + 1), o) != 0) return false;
        }
        return true;
    };
    if (!fill(kBinary, {"--kind", "binary", "--files", "5", "--parts", "20", "--body-lines", "2"}) ||
        !fill(kSingles, {"--kind", "binary", "--files", "1", "--parts", "1", "--body-lines", "2"})) {
        std::fprintf(stderr, "fill failed: %s\n", inn.Error().c_str());
        return 1;
    }
    if (inn.NewGroup(kEmpty) != 0) {
        std::fprintf(stderr, "newgroup failed: %s\n", inn.Error().c_str());
        return 1;
    }
    char tmpl[] = "/tmp/qbenchprocXXXXXX";
    std::string dir = mkdtemp(tmpl);
    struct Case {
        const char* label;
        const char* group;
        int searches;
        bool singles;
        double goal;
    } cases[] = {
        {"headers-only run, binary group, 20 searches", kBinary, 20, false, 1.3},
        {"200 searches, single-article posts", kSingles, 200, true, 1.5},
    };
    int rc = 0;
    for (const Case& c : cases) {
        long long lines = 0;
        double plain = Plain(inn.Port(), c.group, rounds, &lines);
        double best = 0;
        long peak = 0;
        for (int r = 0; r < rounds; ++r) {
            long kb = 0;
            double t = RunCli(dir + "/run", inn.Port(), c.group, c.searches, c.singles, &kb);
            if (t < 0) {
                rc = 1;
                break;
            }
            if (best == 0 || t < best) best = t;
            peak = std::max(peak, kb);
        }
        if (best <= 0 || plain <= 0) continue;
        std::printf("%s: quelmar-cli %.3f s, plain XOVER 1- of %lld lines %.3f s: %.2f x (goal %.1f x), "
                    "%.0f articles/s, peak RSS %.1f MB\n",
                    c.label, best, lines, plain, best / plain, c.goal, articles / best,
                    peak / 1024.0);
    }
    // Memory per overview article: peaks are steady from run to run, so one run of each.
    long emptyKb = 0, fullKb = 0;
    double empty = RunCli(dir + "/run", inn.Port(), kEmpty, 0, false, &emptyKb);
    double full = RunCli(dir + "/run", inn.Port(), kBinary, 0, false, &fullKb);
    if (empty < 0 || full < 0) {
        rc = 1;
    } else {
        const double perArticle = (fullKb - emptyKb) * 1024.0 / articles;
        std::printf("memory per overview article (a run matching nothing, MaxArticles 0): peak RSS "
                    "%.1f MB for %d articles, %.1f MB for an empty group: %.0f bytes per article "
                    "(goal 400)\n",
                    fullKb / 1024.0, articles, emptyKb / 1024.0, perArticle);
    }
    std::filesystem::remove_all(dir);
    return rc;
}
