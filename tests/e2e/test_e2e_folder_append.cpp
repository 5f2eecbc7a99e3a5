// Runs of quelmar-cli against a real INN that deliver the matches of many groups into one XNews
// folder. The folder is written at the end of each group; a later run adds its matches behind
// the earlier ones in the same two files (a hard link made before the run sees the new bytes,
// as it would not after a rewrite, which renames a new file over the name; the earlier bytes
// come first, unchanged), and what
// is on disk reads back whole: every record with its text, each match once, and the mailbox as
// Python's mailbox module reads it. A run whose folder cannot grow (a file size limit, which
// fails writes the way a full disk does) says so, exits non-zero and leaves the folder as it
// was; the next run delivers those matches.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "folders/KXNewsFolder.h"
#include "tests/app/AppTestUtil.h"
#include "tests/support/InnFixture.h"
#include "tests/support/MboxReaders.h"

namespace {

constexpr int kGroups = 8;
constexpr int kPerGroup = 30;  // six threads of five; the search takes threads 0 to 3

std::string Group(int g) {
    return "quelmar.fold.g" + std::to_string(g);
}

class FolderAppendInnTest : public qtest::InnTest {
  public:
    static void SetUpTestSuite() {
        std::vector<qtest::InnFill> fills;
        for (int g = 1; g <= kGroups; ++g) fills.push_back({Group(g), kPerGroup, {}});
        StartInn(qtest::InnServer::Options(), fills);
    }
};

// The Message-IDs of the folder's mailbox as Python reads it, one per line.
std::vector<std::string> PythonIds(const std::string& path) {
    int status = 0;
    std::string out = qtest::RunAndRead(
        "python3 -c 'import mailbox,sys\nfor m in mailbox.mbox(sys.argv[1]): "
        "print(m[\"Message-ID\"])' " +
            qtest::ShellQuote(path),
        &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> ids;
    for (size_t p = 0; p < out.size();) {
        size_t nl = out.find('\n', p);
        if (nl == std::string::npos) nl = out.size();
        ids.push_back(out.substr(p, nl - p));
        p = nl + 1;
    }
    return ids;
}

TEST_F(FolderAppendInnTest, RunsOverManyGroupsAppendToOneFolder) {
    apptest::TempDir dir;
    const std::string box = dir.File("xnews/matches.mbx"), index = dir.File("xnews/matches.hdr");
    auto ini = [&]() {
        dir.Write("quelmar.ini",
                  "[Config]\nMaxArticles=0\nMaxGroups=-1\nHostList=inn\nConnectRetryAttempts=1\n"
                  "\n[Host-inn]\nHost=127.0.0.1:" +
                      std::to_string(Inn().Port()) + "\nInRC=" + dir.File("search.rc") +
                      "\nOutRC=" + dir.File("found.rc") + "\nReadRC=" + dir.File("read.rc") +
                      "\nBadRC=" + dir.File("bad.rc") + "\n\n[XNewsFolders]\nMatches=;F;" + box +
                      ";;inn;save\n\n[SFold]\nG1=quelmar.fold\nP1=Topic [0-3] of\n"
                      "XNewsFolder=Matches\n");
        return dir.File("quelmar.ini");
    };
    struct Case {
        const char* what;
        int groups;  // the newsrc lists groups 1..groups; the ones searched before stay marked
        int total;   // records in the folder after the run
        bool full;   // the files may not grow by more than 1 KB
    };
    const Case cases[] = {
        {"first run, four groups", 4, 4 * 20, false},
        {"four more groups, the disk full", 8, 4 * 20, true},
        {"the same four groups, room again", 8, 8 * 20, false},
    };
    std::string boxBefore, indexBefore;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Groups searched by an earlier run keep their line; new ones come in empty.
        std::string rc = dir.Read("search.rc");
        for (int g = 1; g <= c.groups; ++g)
            if (rc.find(Group(g) + ":") == std::string::npos) rc += Group(g) + ": \n";
        dir.Write("search.rc", rc);
        const std::string settings = ini();
        // Links to the files as they are: they keep seeing the files a run appends to.
        const bool linked = !boxBefore.empty() && !c.full;
        if (linked) {
            ASSERT_EQ(::link(box.c_str(), (box + ".link").c_str()), 0);
            ASSERT_EQ(::link(index.c_str(), (index + ".link").c_str()), 0);
        }
        const std::string cli = std::string(QUELMAR_BINARY_DIR) + "/ui/console/quelmar-cli";
        std::string out;
        if (c.full) {
            // 512-byte blocks; the signal a process gets at the limit is ignored, so its writes
            // fail the way they do on a full disk.
            const long blocks = static_cast<long>(boxBefore.size() + 1024) / 512;
            int status = 0;
            out = qtest::RunAndRead("cd " + qtest::ShellQuote(dir.Path()) +
                                        " && trap '' XFSZ && ulimit -f " + std::to_string(blocks) +
                                        " && exec " + qtest::ShellQuote(cli) + " -go -once -I" +
                                        qtest::ShellQuote(settings) + " 2>&1 </dev/null",
                                    &status);
            ASSERT_TRUE(WIFEXITED(status)) << out;
            EXPECT_EQ(WEXITSTATUS(status), 3) << out;
            EXPECT_NE(out.find("the XNews folder Matches could not be written"), std::string::npos)
                << out;
            EXPECT_NE(out.find("80 matched articles could not be delivered"), std::string::npos)
                << out;
            // Nothing of the failed writes is left in the files.
            EXPECT_TRUE(dir.Read("xnews/matches.mbx") == boxBefore);
            EXPECT_TRUE(dir.Read("xnews/matches.hdr") == indexBefore);
        } else {
            apptest::Agent agent({"-go", "-once", "-I" + settings}, dir.File("out.txt"),
                                 dir.Path());
            const int exit = agent.Wait(180);
            out = agent.Output();
            ASSERT_EQ(exit, 0) << out;
            EXPECT_EQ(out.find("could not be written"), std::string::npos) << out;
        }

        // Read back by the folder's reader: each match once, each with its whole text.
        std::set<std::string> ids;
        {
            KXNewsFolder f("Matches", box.c_str(), 1);
            EXPECT_FALSE(f.IsDamaged());
            ASSERT_NE(f.Articles(), nullptr);
            for (KXNewsArticle* r : *f.Articles()) {
                EXPECT_TRUE(ids.insert(r->Text("Id")).second) << r->Text("Id");
                KXNMailArticle* e = r->GetMailArticle();
                ASSERT_NE(e, nullptr) << r->Text("Id");
                ASSERT_NE(e->RawText(), nullptr);
                EXPECT_NE(e->RawText()->find(std::string("Message-ID: ") + r->Text("Id")),
                          std::string::npos);
                EXPECT_NE(e->RawText()->find("Line 1 of article "), std::string::npos);
                EXPECT_NE(std::string(r->Text("Subject")).find("Topic "), std::string::npos);
            }
            f.SetDirty(false);
        }
        EXPECT_EQ(static_cast<int>(ids.size()), c.total);
        std::vector<std::string> py = PythonIds(box);
        EXPECT_EQ(std::set<std::string>(py.begin(), py.end()), ids);
        EXPECT_EQ(static_cast<int>(py.size()), c.total);

        const std::string boxNow = dir.Read("xnews/matches.mbx");
        const std::string indexNow = dir.Read("xnews/matches.hdr");
        if (linked) {
            // Appended: the same files, the earlier run's texts and records first, unchanged.
            EXPECT_TRUE(dir.Read("xnews/matches.mbx.link") == boxNow)
                << "mailbox rewritten, not appended to";
            EXPECT_TRUE(dir.Read("xnews/matches.hdr.link") == indexNow)
                << "index rewritten, not appended to";
            EXPECT_EQ(boxNow.compare(0, boxBefore.size(), boxBefore), 0);
            ASSERT_GT(indexNow.size(), indexBefore.size());
            EXPECT_EQ(indexNow.compare(80, indexBefore.size() - 80, indexBefore, 80), 0);
        }
        boxBefore = boxNow;
        indexBefore = indexNow;
    }
}

}  // namespace
