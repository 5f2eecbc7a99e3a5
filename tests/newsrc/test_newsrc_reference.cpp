// Differential tests against News::Newsrc (Perl, Debian libnews-newsrc-perl): random ascending
// newsrc files and random single marks, range marks, unmarks and lookups played on both; the
// lookups and the saved files must agree. Then the places where the two deliberately differ,
// each shown on both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "newsrc/KNewsRC.h"
#include "tests/newsrc/NewsrcTestDir.h"

namespace {

const std::string kScript = std::string(QUELMAR_SOURCE_DIR) + "/tests/newsrc/newsrc_reference.pl";

struct Reference {
    int status = -1;
    std::string saved;
    std::vector<int> answers;
};

// Runs the Perl side on `in` with `ops`.
Reference RunReference(const NewsrcTestDir& dir, const std::string& in, const std::string& ops) {
    std::string inPath = dir.Path("ref_in.rc"), opsPath = dir.Path("ops.txt");
    std::string outPath = dir.Path("ref_out.rc"), ansPath = dir.Path("answers.txt");
    NewsrcTestDir::Write(inPath, in);
    NewsrcTestDir::Write(opsPath, ops);
    std::remove(outPath.c_str());
    std::string cmd = "perl '" + kScript + "' '" + inPath + "' '" + opsPath + "' '" + outPath +
                      "' '" + ansPath + "' 2>/dev/null";
    Reference r;
    int rc = std::system(cmd.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.saved = NewsrcTestDir::Read(outPath);
    std::istringstream a(NewsrcTestDir::Read(ansPath));
    for (int v; a >> v;) r.answers.push_back(v);
    return r;
}

struct Ours {
    std::string saved;
    std::vector<int> answers;
};

// Plays the same operations on our newsrc.
Ours RunOurs(const NewsrcTestDir& dir, const std::string& in, const std::string& ops) {
    std::string path = dir.Path("ours.rc");
    NewsrcTestDir::Write(path, in);
    Ours o;
    {
        KNewsRC rc(path.c_str(), 0, 0);
        // Every line parsed and written by us, not only the ones the operations touch.
        for (std::int64_t i = 0; i < rc.Lines()->Count(); ++i)
            rc.OpenLine(std::string(rc.Lines()->Name(i)).c_str(), 1);
        std::istringstream s(ops);
        for (std::string line; std::getline(s, line);) {
            std::istringstream f(line);
            std::string group, op;
            KArticleNumber a = 0, b = 0;
            f >> group >> op >> a >> b;
            KNewsRCLine* l = rc.OpenLine(group.c_str(), 1);
            if (!l) continue;
            if (op == "m")
                l->Read(a, 0, 0);
            else if (op == "r")
                l->Read(a, b, 0);
            else if (op == "u")
                l->Unread(a, 0);
            else if (op == "q")
                o.answers.push_back(l->IsRead(a));
        }
        EXPECT_EQ(rc.Save(), 0);
    }
    o.saved = NewsrcTestDir::Read(path);
    return o;
}

// News::Newsrc writes a group without marks as "name:" where we write "name: ".
std::string Normalise(const std::string& text) {
    std::string out;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) {
        if (!line.empty() && (line.back() == ':' || line.back() == '!')) line += ' ';
        out += line + "\n";
    }
    return out;
}

// A random file of ascending lines.
std::string RandomFile(std::mt19937_64& rng, int groups,
                       std::vector<std::pair<KArticleNumber, KArticleNumber>>& spans) {
    std::string file;
    spans.clear();
    const KArticleNumber bases[] = {1, 1, 1000, 3000000000, 1099511627776, 4611686018427387904};
    for (int g = 0; g < groups; ++g) {
        KArticleNumber base = bases[rng() % 6] + static_cast<KArticleNumber>(rng() % 100);
        file += "grp" + std::to_string(g) + (rng() % 4 == 0 ? "!" : ":");
        int ranges = static_cast<int>(rng() % 12);
        KArticleNumber n = base;
        std::string list;
        for (int r = 0; r < ranges; ++r) {
            KArticleNumber lo = n,
                           hi = lo + static_cast<KArticleNumber>(rng() % 3 == 0 ? 0 : rng() % 40);
            if (!list.empty()) list += ",";
            list += std::to_string(lo);
            if (hi > lo) list += "-" + std::to_string(hi);
            // Mostly a real gap; now and then touching ranges, which both readers join.
            n = hi + (rng() % 8 == 0 ? 1 : 2 + static_cast<KArticleNumber>(rng() % 30));
        }
        if (!list.empty()) file += " " + list;
        file += "\n";
        spans.emplace_back(base, n + 10);
    }
    return file;
}

std::string RandomOps(std::mt19937_64& rng, int count,
                      const std::vector<std::pair<KArticleNumber, KArticleNumber>>& spans) {
    std::string ops;
    for (int i = 0; i < count; ++i) {
        std::size_t g = rng() % spans.size();
        auto [lo, hi] = spans[g];
        KArticleNumber from = lo > 20 ? lo - 20 : 1;
        KArticleNumber a =
            from + static_cast<KArticleNumber>(rng() % static_cast<std::uint64_t>(hi - from + 30));
        std::string group = "grp" + std::to_string(g);
        switch (rng() % 4) {
            case 0:
                ops += group + " m " + std::to_string(a) + "\n";
                break;
            case 1: {
                KArticleNumber b = a + static_cast<KArticleNumber>(rng() % 25);
                ops += group + " r " + std::to_string(a) + " " + std::to_string(b) + "\n";
                break;
            }
            case 2:
                ops += group + " u " + std::to_string(a) + "\n";
                break;
            default:
                ops += group + " q " + std::to_string(a) + "\n";
                break;
        }
    }
    return ops;
}

TEST(NewsRCReference, RandomMarksAgreeWithNewsNewsrc) {
    NewsrcTestDir dir;
    for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        std::vector<std::pair<KArticleNumber, KArticleNumber>> spans;
        std::string file = RandomFile(rng, 150, spans);
        std::string ops = RandomOps(rng, 6000, spans);
        Reference ref = RunReference(dir, file, ops);
        ASSERT_EQ(ref.status, 0) << "News::Newsrc failed; is libnews-newsrc-perl installed?";
        Ours ours = RunOurs(dir, file, ops);
        ASSERT_EQ(ours.answers.size(), ref.answers.size());
        for (std::size_t i = 0; i < ours.answers.size(); ++i)
            ASSERT_EQ(ours.answers[i], ref.answers[i]) << "lookup " << i;
        EXPECT_EQ(ours.saved, Normalise(ref.saved));
    }
}

TEST(NewsRCReference, UntouchedAscendingFilesSaveTheSame) {
    NewsrcTestDir dir;
    std::mt19937_64 rng(99);
    std::vector<std::pair<KArticleNumber, KArticleNumber>> spans;
    std::string file = RandomFile(rng, 400, spans);
    // Every group opened (parsed and written by us) but nothing changed.
    std::string ops;
    for (std::size_t g = 0; g < spans.size(); ++g) ops += "grp" + std::to_string(g) + " q 1\n";
    Reference ref = RunReference(dir, file, ops);
    ASSERT_EQ(ref.status, 0);
    Ours ours = RunOurs(dir, file, ops);
    EXPECT_EQ(ours.answers, ref.answers);
    EXPECT_EQ(ours.saved, Normalise(ref.saved));
}

// Where the two implementations define different things: each row is one input and the
// operation, with what each side saves.
TEST(NewsRCReference, Differences) {
    NewsrcTestDir dir;
    struct Case {
        const char* what;
        std::string in, ops;
        std::string ours, reference;  // saved text; reference "" when News::Newsrc refuses it
    };
    std::vector<Case> cases = {
        // Newsrc numbering starts at 1 here; News::Newsrc keeps 0 as a number like any other.
        {"zero in a line", "g: 0-5\n", "g q 0\n", "g: 1-5\n", "g: 0-5\n"},
        {"marking zero", "g: 3\n", "g m 0\n", "g: 3\n", "g: 0,3\n"},
        // A range ending at its nines ceiling with more after it: both keep it.
        {"nines ceiling", "g: 1-5,10-99999,100010\n", "", "g: 1-5,10-99999,100010\n",
         "g: 1-5,10-99999,100010\n"},
        // Ranges out of order: we take the union; News::Newsrc refuses the file.
        {"out of order", "g: 10-20,5-8\n", "", "g: 5-8,10-20\n", ""},
        {"overlapping", "g: 1-20,15-30\n", "", "g: 1-30\n", ""},
        // An empty group: the blank after the separator.
        {"no marks", "g:\n", "", "g: \n", "g:\n"},
        // Blanks inside the list: we stop at the blank, News::Newsrc removes every blank.
        {"blank inside a number", "g: 1-5,1 2\n", "", "g: 1-5\n", "g: 1-5,12\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reference ref = RunReference(dir, c.in, c.ops);
        if (c.reference.empty()) {
            EXPECT_EQ(ref.status, 2);
        } else {
            EXPECT_EQ(ref.status, 0);
            EXPECT_EQ(ref.saved, c.reference);
        }
        Ours ours = RunOurs(dir, c.in, c.ops);
        EXPECT_EQ(ours.saved, c.ours);
    }
}

}  // namespace
