// The run's batch matcher against each search's own Match, on the run's own path: the same
// random searches (header, body, "A"/"H" patterns, negatives, a kill search) over the same
// random groups, run once each way into fresh folders. Every match event, every newsrc file
// and every delivered file must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "search/KLiteralScanner.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"
#include "tests/search/RunHarness.h"
#include "tests/support/FakeNntpServer.h"

namespace {

using runtest::Recorder;
using runtest::RunFolder;

// Two words begin like others ("newsgroup", "bookcase"): the matcher's scanners learn to key
// them by a later window than their first.
const std::vector<std::string> kWords = {"linux", "rar",  "part",     "yenc",     "pics",
                                         "spam",  "cat",  "dog",      "movie",    "music",
                                         "book",  "news", "bookcase", "newsgroup"};
const std::vector<std::string> kExprs = {"part[0-9]+", "^re:",  "(cat|dog)s?", "mov.e",
                                         "\\.rar",     "yenc$", "b+ook",       "m[aeiou]sic"};
const std::vector<std::string> kGroups = {"alt.bin.one", "alt.bin.two", "comp.text"};

struct World {
    std::string searches;  // the search sections of the settings
    std::map<std::string, std::vector<qtest::FakeArticle>> posts;
};

World MakeWorld(unsigned seed) {
    std::mt19937 rng(seed);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    World w;
    for (int i = 0; i < 25; ++i) {
        std::string s = "\n[SSearch" + std::to_string(i) + "]\n";
        s += "G1=" + (rng() % 4 == 0 ? std::string(".") : pick(kGroups)) + "\n";
        int n = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < n; ++k) {
            const char* headers[] = {"Subject", "From", "Subject", "B", "BS", "A", "H", "Subject"};
            std::string e = rng() % 3 == 0 ? pick(kExprs) : pick(kWords);
            char letter = k == 0 || rng() % 3 != 0 ? 'P' : 'N';
            s += std::string(1, letter) + std::to_string(k) + "=" + e + ";" + headers[rng() % 8] +
                 "\n";
        }
        s += "MailBox=m" + std::to_string(i) + "\n";
        w.searches += s;
    }
    w.searches += "\n[SKillSpam]\nG1=.\nP1=spam;Subject\nP2=dog;From\n";
    // The first group runs past the texts a scanner learns its keys from (one matcher is
    // built per group), so that its later articles are matched with the literals keyed again.
    for (const std::string& g : kGroups) {
        const int articles = g == kGroups.front() ? 2 * KLiteralScanner::kLearnScans : 120;
        for (int a = 0; a < articles; ++a) {
            qtest::FakeArticle art;
            art.subject = (rng() % 4 == 0 ? "Re: " : "") + pick(kWords) + " " + pick(kWords) +
                          " [" + std::to_string(1 + rng() % 3) + "/3] yEnc";
            art.from = pick(kWords) + "@example.org (" + pick(kWords) + ")";
            art.lines = {"body " + pick(kWords) + " " + pick(kWords),
                         pick(kWords) + " part" + std::to_string(rng() % 20), "-- ", pick(kWords)};
            w.posts[g].push_back(art);
        }
    }
    return w;
}

std::string Ini(const RunFolder& dir, int port, const std::string& searches, int maxLines) {
    return "[Config]\nMaxLines=" + std::to_string(maxLines) + "\nMaxArticles=0\nMaxGroups=-1\nRealSave=1\nSigMark=--\n"
           "Mark=\">>\"\nUUList=\\[[0-9]+/[0-9]+\\]\nReList=re:\n"
           "\n[Host-fake]\nHost=127.0.0.1:" +
           std::to_string(port) + "\nNewsDir=" + dir.Path("news") +
           "\nInRC=search.rc\nOutRC=found.rc\nReadRC=read.rc\nBadRC=bad.rc\nKilledRC=killed.rc\n"
           "MailBoxBase=" +
           dir.Path("mail") + "\n" + searches;
}

// Every file below the folder, by relative path, with lines that carry the time of the run
// taken out (the mailboxes' separators and match times) and the run's folder named DIR.
std::map<std::string, std::string> Outputs(const RunFolder& dir) {
    std::map<std::string, std::string> out;
    for (const char* sub : {"news", "mail"}) {
        std::filesystem::path root = dir.Path(sub);
        if (!std::filesystem::exists(root)) continue;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            std::string rel = std::filesystem::relative(e.path(), dir.Path()).string();
            if (rel.size() > 4 && rel.compare(rel.size() - 4, 4, ".sav") == 0) continue;
            std::string text = dir.Read(rel), kept;
            size_t at = 0;
            while (at < text.size()) {
                size_t end = text.find('\n', at);
                end = end == std::string::npos ? text.size() : end + 1;
                std::string line = text.substr(at, end - at);
                if (line.rfind("From ", 0) != 0 && line.find("Time:") == std::string::npos) {
                    // The run's own folder is named in saved records; each run has its own.
                    for (size_t p; (p = line.find(dir.Path())) != std::string::npos;)
                        line.replace(p, dir.Path().size(), "DIR");
                    kept += line;
                }
                at = end;
            }
            out[rel] = kept;
        }
    }
    return out;
}

struct RunResult {
    std::vector<std::string> log;
    std::map<std::string, std::string> files;
};

RunResult RunWorld(const World& w, bool batch, int maxLines) {
    qtest::FakeNntpServer fake;
    for (const auto& [group, posts] : w.posts)
        for (const auto& p : posts) fake.Post(group, p);
    EXPECT_EQ(fake.Start(), 0);
    RunFolder dir;
    std::string rc;
    for (const std::string& g : kGroups) rc += g + ": \n";
    dir.Write("news/search.rc", rc);
    dir.Write("quelmar.ini", Ini(dir, fake.Port(), w.searches, maxLines));
    Recorder rec;
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
    EXPECT_EQ(file.Build("fake"), 0);
    KNewsSearchSession* s = file.GetSession();
    EXPECT_NE(s, nullptr);
    RunResult r;
    if (!s) return r;
    s->SetBatchMatching(batch);
    rec.Install(s);
    EXPECT_EQ(file.Run(), 0) << rec.Dump();
    rec.Uninstall();
    for (const auto& l : rec.log)
        if (l.rfind("match.", 0) == 0 || l.rfind("article.Event", 0) == 0) r.log.push_back(l);
    r.files = Outputs(dir);
    return r;
}

TEST(RunMatcher, BatchMatchingGivesTheSameRunAsEachSearchsOwnMatch) {
    // With bodies read, the saved texts carry the reports of the hits; without, the batch
    // matcher makes none, and nothing else may differ.
    for (int maxLines : {100, 0}) {
        for (unsigned seed : {3u, 11u, 29u}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", MaxLines " + std::to_string(maxLines));
            World w = MakeWorld(seed);
            RunResult each = RunWorld(w, false, maxLines);
            RunResult batch = RunWorld(w, true, maxLines);
            // The worlds are made so that the run matches something and kills something.
            const auto matches = std::count_if(each.log.begin(), each.log.end(), [](const auto& l) {
                return l.rfind("match.Event(", 0) == 0;
            });
            EXPECT_GT(matches, 20);
            ASSERT_EQ(batch.log, each.log);
            ASSERT_EQ(batch.files.size(), each.files.size());
            for (const auto& [path, text] : each.files) {
                auto it = batch.files.find(path);
                ASSERT_NE(it, batch.files.end()) << path;
                EXPECT_EQ(it->second, text) << path;
            }
            EXPECT_GT(each.files.size(), 5u);
        }
    }
}

}  // namespace
