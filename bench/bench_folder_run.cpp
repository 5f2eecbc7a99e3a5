// Many groups into one XNews folder, as a user runs it: `quelmar-cli -go -once` as a process
// against a local INN, one search over G groups of 30 text articles (20 matches each) that
// delivers into one folder that already holds N records (each with a 20-line text). A run writes
// the folder at the end of every group that delivered to it.
//
// The baseline is the same run over one group into the same folder, measured in the same run:
// it pays the folder's one read at the first match and one write. Printed per folder size: the
// best of QUELMAR_BENCH_ROUNDS (default 3) wall times for 1 and for G groups, the cost of each
// further group, and the ratio G groups / 1 group. With the appending write the cost per further
// group does not grow with N; a write that rewrote the folder costed about N per group.
//
// Run: build/bench/bench_folder_run  (needs inn2 and root, like the e2e tests;
// QUELMAR_BENCH_GROUPS overrides G, default 50).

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
#include "folders/KXNewsFolder.h"
#include "nntp/KNntpArticle.h"
#include "tests/support/InnServer.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPerGroup = 30;  // six threads of five; the search takes threads 0 to 3
constexpr int kMatchesPerGroup = 20;

std::string Group(int g) {
    return "quelmar.foldrun.g" + std::to_string(g);
}

// A folder of count records, each with its text, written whole.
bool MakeFolder(const std::string& mbx, std::int64_t count) {
    KXNewsFolder f("Matches", mbx.c_str(), 0, KXNewsArticle::kVersion2, "inn");
    for (std::int64_t i = 0; i < count; ++i) {
        KNntpArticle a(i + 1);
        std::string n = std::to_string(i);
        a.AddHeader("Message-ID", "<old" + n + ".abcdef@news.example.com>");
        a.AddHeader("Subject", "holiday pictures (" + n + ")");
        a.AddHeader("From", "Joe Poster <joe@example.com>");
        a.AddHeader("Date", "Sun, 2 Jan 2005 03:04:05 +0100");
        a.AddHeader("Lines", "20");
        a.SetComplete(true);
        KStringList* body = a.Body(-1, 0);
        for (int l = 0; l < 20; ++l)
            body->Add(std::make_unique<KString>("M" + std::string(60, static_cast<char>('A' + l)), 0));
        if (f.AddArticle(&a, 1, 0) != 0) return false;
    }
    return f.Write() == 0;
}

// The record count in the index header (word 1), -1 when unreadable.
long long IndexCount(const std::string& index) {
    std::ifstream in(index, std::ios::binary);
    unsigned char b[8];
    if (!in.read(reinterpret_cast<char*>(b), 8)) return -1;
    return static_cast<long long>(b[4] | (b[5] << 8) | (b[6] << 16) |
                                  (static_cast<unsigned>(b[7]) << 24));
}

// One run over groups 1..groups into a copy of the template folder; the wall time, or -1.
double RunCli(const std::string& dir, const std::string& tmpl, int port, int groups,
              long long* records) {
    fs::remove_all(dir);
    fs::create_directories(dir + "/xnews");
    fs::copy_file(tmpl + "/matches.mbx", dir + "/xnews/matches.mbx");
    fs::copy_file(tmpl + "/matches.hdr", dir + "/xnews/matches.hdr");
    {
        std::ofstream rc(dir + "/search.rc");
        for (int g = 1; g <= groups; ++g) rc << Group(g) << ": \n";
    }
    std::ofstream(dir + "/quelmar.ini")
        << "[Config]\nMaxArticles=0\nMaxGroups=-1\nHostList=inn\nConnectRetryAttempts=1\n"
           "MatchedArticles=matched.txt\n\n[Host-inn]\nHost=127.0.0.1:"
        << port << "\nNewsDir=" << dir
        << "\nInRC=search.rc\nOutRC=found.rc\nReadRC=read.rc\nBadRC=bad.rc\n"
           "\n[XNewsFolders]\nMatches=;F;"
        << dir << "/xnews/matches.mbx;;inn;save\n\n[SFold]\nG1=quelmar.foldrun\n"
        << "P1=Topic [0-3] of\nXNewsFolder=Matches\n";
    double seconds = RunCliOnce(dir);
    if (seconds < 0) return -1;
    *records = IndexCount(dir + "/xnews/matches.hdr");
    return seconds;
}

}  // namespace

int main() {
    int groups = 50, rounds = 3;
    if (const char* n = std::getenv("QUELMAR_BENCH_GROUPS")) groups = std::max(2, std::atoi(n));
    if (const char* n = std::getenv("QUELMAR_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(n));
    qtest::InnServer inn;
    if (!StartBenchInn(inn)) return 1;
    for (int g = 1; g <= groups; ++g)
        if (inn.Fill(Group(g), kPerGroup, {}) != 0) {
            std::fprintf(stderr, "fill failed: %s\n", inn.Error().c_str());
            return 1;
        }
    char tmpl[] = "/tmp/qbenchfoldrunXXXXXX";
    const std::string dir = mkdtemp(tmpl);
    int rc = 0;
    for (std::int64_t size : {1000, 100000}) {
        const std::string folder = dir + "/tmpl" + std::to_string(size);
        fs::create_directories(folder);
        if (!MakeFolder(folder + "/matches.mbx", size)) {
            std::fprintf(stderr, "the folder of %lld records could not be made\n",
                         static_cast<long long>(size));
            return 1;
        }
        double best[2] = {0, 0};
        // Alternating, so that the machine's load falls on both alike.
        for (int r = 0; r < rounds; ++r)
            for (int k = 0; k < 2; ++k) {
                const int n = k == 0 ? 1 : groups;
                long long records = 0;
                double t = RunCli(dir + "/run", folder, inn.Port(), n, &records);
                const long long expected = size + static_cast<long long>(n) * kMatchesPerGroup;
                if (t < 0 || records != expected) {
                    std::fprintf(stderr, "run over %d groups: %lld records, not %lld\n", n,
                                 records, expected);
                    rc = 1;
                    continue;
                }
                if (best[k] == 0 || t < best[k]) best[k] = t;
            }
        if (best[0] <= 0 || best[1] <= 0) continue;
        std::printf(
            "folder of %lld records: 1 group %.3f s, %d groups %.3f s: %.1f ms per further "
            "group, %d groups / 1 group = %.2f x\n",
            static_cast<long long>(size), best[0], groups, best[1],
            (best[1] - best[0]) / (groups - 1) * 1000, groups, best[1] / best[0]);
    }
    fs::remove_all(dir);
    return rc;
}
