// The row commands of quelmar-tool against what a real run on INN left: delete marks read in
// the newsrc (judged by Perl's News::Newsrc) and takes the articles out of the XNews folder and,
// after sync mailboxes, out of the search's mailbox (judged by Python's mailbox); permanent and
// local kills from the console and the next runs; the agent's lock refusing the tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/app/AppTestUtil.h"
#include "tests/support/InnFixture.h"
#include "tests/support/MboxReaders.h"

namespace {

constexpr const char* kGroup = "quelmar.act.text";  // 40 text articles: 8 topics of 5
constexpr const char* kCross = "quelmar.act.cross";  // every 4th of them cross-posted here

struct Tool {
    int rc;
    std::string out;
};

Tool RunTool(const std::vector<std::string>& args, const std::string& cwd) {
    std::string cmd = "cd " + qtest::ShellQuote(cwd) + " && " +
                      qtest::ShellQuote(QUELMAR_BINARY_DIR "/ui/console/quelmar-tool");
    for (const std::string& a : args) cmd += " " + qtest::ShellQuote(a);
    cmd += " </dev/null 2>&1";
    int status = 0;
    std::string out = qtest::RunAndRead(cmd, &status);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> f;
    std::size_t p = 0;
    while (true) {
        std::size_t t = line.find('\t', p);
        f.push_back(line.substr(p, t == std::string::npos ? std::string::npos : t - p));
        if (t == std::string::npos) break;
        p = t + 1;
    }
    return f;
}

// The rows of "matches": field lists.
std::vector<std::vector<std::string>> Rows(const std::string& out) {
    std::vector<std::vector<std::string>> rows;
    std::size_t p = 0;
    while (p < out.size()) {
        std::size_t nl = out.find('\n', p);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(p, nl - p);
        p = nl + 1;
        std::vector<std::string> f = SplitTabs(line);
        if (f.size() == 9) rows.push_back(f);
    }
    return rows;
}

// Whether News::Newsrc counts the article read in the newsrc file.
int PerlMarked(const std::string& rc, const std::string& group, long number) {
    std::string cmd = "perl -MNews::Newsrc -e '$n = News::Newsrc->new; $n->load($ARGV[0]) or "
                      "exit 3; print $n->marked($ARGV[1], $ARGV[2]) ? 1 : 0' " +
                      qtest::ShellQuote(rc) + " " + qtest::ShellQuote(group) + " " +
                      std::to_string(number);
    int status = 0;
    std::string out = qtest::RunAndRead(cmd, &status);
    if (status != 0) return -1;
    return out == "1" ? 1 : out == "0" ? 0 : -1;
}

class ActionsInnTest : public qtest::InnTest {
  public:
    static void SetUpTestSuite() {
        StartInn(qtest::InnServer::Options(),
                 {{kGroup, 40, {"--cross", kCross, "--cross-every", "4"}}});
    }

  protected:
    apptest::TempDir dir;

    void Settings(const std::string& kills = "[SKill]\nPNothing=zzzz-never-matches\n",
                  const std::string& searches =
                      "[SAct]\nG1=quelmar.act.text\nP1=Topic\nMailBox=box\n") {
        std::filesystem::create_directories(dir.File("xnews"));
        std::filesystem::create_directories(dir.File("mail"));
        dir.Write("inn.rc", std::string(kGroup) + ": \n" + kCross + ": \n");
        dir.Write("quelmar.ini",
                  "[Config]\nMatchedArticles=" + dir.File("matched.txt") +
                      "\nReList=re:\nMaxChunk=201\nMaxArticles=0\nMaxGroups=-1\nMailBoxBase=" +
                      dir.File("mail") + "\n[XNewsFolders]\nMatches=;F;" +
                      dir.File("xnews/matches.mbx") + ";;inn;save\n[Host-inn]\nHost=127.0.0.1:" +
                      std::to_string(Inn().Port()) + "\nInRC=" + dir.File("inn.rc") +
                      "\nOutRC=" + dir.File("inn-found.rc") + "\nReadRC=" +
                      dir.File("inn-read.rc") + "\nXNewsFolder=Matches\n"
                      "ConnectRetryAttempts=1\n" + kills + searches);
    }
    // One run of the agent; its output.
    std::string Run(const std::vector<std::string>& extra = {}) {
        // -verbose: the status lines of the run (the local kills it added).
        std::vector<std::string> args = {"-go", "-once", "-verbose", "inn",
                                         "-I" + dir.File("quelmar.ini")};
        args.insert(args.end(), extra.begin(), extra.end());
        apptest::Agent agent(args, dir.File("run.txt"), dir.Path());
        EXPECT_EQ(agent.Wait(120), 0) << agent.Output();
        return agent.Output();
    }
    // Forgets what the runs searched, so that the next run sees every article again.
    void Forget() {
        dir.Write("inn.rc", std::string(kGroup) + ": \n" + kCross + ": \n");
        for (const char* f : {"inn-found.rc", "inn-read.rc", "matched.txt"})
            std::filesystem::remove(dir.File(f));
    }
    std::vector<std::vector<std::string>> Matches() {
        Tool t = RunTool({"matches", "-I" + dir.File("quelmar.ini")}, dir.Path());
        EXPECT_EQ(t.rc, 0) << t.out;
        return Rows(t.out);
    }
    // The row number of the first row whose subject holds text, or "".
    std::string RowOf(const std::string& text) {
        for (const auto& r : Matches())
            if (r[2].find(text) != std::string::npos) return r[0];
        return "";
    }
    // Store records (Message-ID, group, number) of articles whose subject holds text.
    struct Stored {
        std::string id, subject;
        long number;
        std::string xref;
    };
    std::vector<Stored> StoredWith(const std::string& text) {
        std::vector<Stored> out;
        std::ifstream in(dir.File("matched.txt"));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::vector<std::string> f = SplitTabs(line);
            if (f.size() > 6 && f[3].find(text) != std::string::npos)
                out.push_back({f[0], f[3], std::stol(f[6]), f[5]});
        }
        return out;
    }
    std::string MailboxFile() {
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.File("mail")))
            if (e.is_regular_file()) return e.path().string();
        return "";
    }
};

TEST_F(ActionsInnTest, DeleteOfARowMarksItReadAndTakesItOutOfTheFolderAndTheMailbox) {
    Settings();
    Run();
    // Topic 4's first article is number 21, cross-posted (every 4th article).
    const std::string topic = std::string("Topic 4 of ") + kGroup;
    std::vector<Stored> stored = StoredWith(topic);
    ASSERT_EQ(stored.size(), 5u) << dir.Read("matched.txt");
    std::string row = RowOf(topic);
    ASSERT_FALSE(row.empty());
    for (const Stored& s : stored) EXPECT_EQ(PerlMarked(dir.File("inn-found.rc"), kGroup, s.number), 0);
    // The thread's cross-posted article and its number in the other group.
    long crossNumber = 0;
    for (const Stored& s : stored) {
        std::size_t at = s.xref.find(std::string(kCross) + ":");
        if (at != std::string::npos) crossNumber = std::stol(s.xref.substr(at + std::strlen(kCross) + 1));
    }
    ASSERT_GT(crossNumber, 0) << "no cross-post in the thread";
    ASSERT_EQ(PerlMarked(dir.File("inn-found.rc"), kCross, crossNumber), 0) << dir.Read("inn-found.rc");
    const std::string folder = dir.File("xnews/matches.mbx");
    int status = 0;
    std::vector<std::string> before = qtest::PythonMboxSubjects(folder, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(std::count_if(before.begin(), before.end(),
                            [&](const std::string& s) { return s.find(topic) != std::string::npos; }),
              5);
    const std::string box = MailboxFile();
    ASSERT_FALSE(box.empty());
    ASSERT_GT(qtest::PythonMboxCount(box), 0);

    Tool del = RunTool({"delete", "-all", "-I" + dir.File("quelmar.ini"), row}, dir.Path());
    ASSERT_EQ(del.rc, 0) << del.out;
    EXPECT_NE(del.out.find("Deleted 5 articles"), std::string::npos) << del.out;

    for (const Stored& s : stored)
        EXPECT_EQ(PerlMarked(dir.File("inn-found.rc"), kGroup, s.number), 1) << s.number;
    // The cross-posted article is read in the other group too.
    EXPECT_EQ(PerlMarked(dir.File("inn-found.rc"), kCross, crossNumber), 1) << dir.Read("inn-found.rc");
    std::vector<std::string> after = qtest::PythonMboxSubjects(folder, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(after.size(), before.size() - 5);
    for (const std::string& s : after) EXPECT_EQ(s.find(topic), std::string::npos) << s;
    EXPECT_TRUE(RowOf(topic).empty());
    EXPECT_TRUE(StoredWith(topic).empty());

    // The search's own mailbox lets go of read articles on sync mailboxes.
    std::vector<std::string> boxBefore = qtest::PythonMboxSubjects(box, &status);
    Tool sync = RunTool({"sync", "-I" + dir.File("quelmar.ini"), "mailboxes"}, dir.Path());
    EXPECT_EQ(sync.rc, 0) << sync.out;
    std::vector<std::string> boxAfter = qtest::PythonMboxSubjects(box, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(boxAfter.size() + 5, boxBefore.size());
    for (const std::string& s : boxAfter) EXPECT_EQ(s.find(topic), std::string::npos) << s;
}

TEST_F(ActionsInnTest, APermanentKillKeepsTheNextRunFromSavingThatSubject) {
    Settings();
    Run();
    const std::string topic = std::string("Topic 2 of ") + kGroup;
    std::string row = RowOf(topic);
    ASSERT_FALSE(row.empty());
    Tool kill = RunTool({"kill", "-I" + dir.File("quelmar.ini"), row}, dir.Path());
    ASSERT_EQ(kill.rc, 0) << kill.out;
    EXPECT_NE(kill.out.find("Adding Kill: "), std::string::npos) << kill.out;
    Forget();
    std::string out = Run();
    EXPECT_TRUE(StoredWith(topic).empty()) << dir.Read("matched.txt");
    EXPECT_EQ(StoredWith(std::string("Topic 3 of ") + kGroup).size(), 5u);
    // Still killed in a third run: the kill is in the settings file.
    Forget();
    Run();
    EXPECT_TRUE(StoredWith(topic).empty());
}

// With or without a kill section in the settings: without one the run makes a kill search for
// the local kills.
TEST_F(ActionsInnTest, ALocalKillLastsOnlyWhileItIsKept) {
    struct Case {
        const char* name;
        std::string kills;
    } cases[] = {{"kill section", "[SKill]\nPNothing=zzzz-never-matches\n"},
                 {"no kill section", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Forget();
        Settings(c.kills);
        Run();
        const std::string topic = std::string("Topic 5 of ") + kGroup;
        std::string row = RowOf(topic);
        ASSERT_FALSE(row.empty());
        Tool kill = RunTool({"kill", "-local", "-I" + dir.File("quelmar.ini"), row}, dir.Path());
        ASSERT_EQ(kill.rc, 0) << kill.out;
        EXPECT_NE(kill.out.find("Adding Local Kill: "), std::string::npos) << kill.out;
        Forget();
        std::string out = Run({"-keepkilllocal"});
        EXPECT_NE(out.find("Added Local Kill 1/1 Subject "), std::string::npos) << out;
        // The group's line counts the thread the kill took out, every article of it.
        EXPECT_NE(out.find(std::string(kGroup) + ": 40 articles, 35 matched, 5 killed, "),
                  std::string::npos)
            << out;
        EXPECT_TRUE(StoredWith(topic).empty()) << "the kept local kill was not applied";
        EXPECT_EQ(StoredWith(std::string("Topic 4 of ") + kGroup).size(), 5u);
        // The next start without -keepkilllocal drops it: the subject is found again.
        Forget();
        Run();
        EXPECT_EQ(StoredWith(topic).size(), 5u) << dir.Read("matched.txt");
        EXPECT_EQ(dir.Read("quelmar.ini").find("PLocalKill-"), std::string::npos);
    }
}

// "bodies off" keeps the next run from reading bodies: a pattern only a body holds finds
// nothing; "bodies on" and the same run finds it.
TEST_F(ActionsInnTest, BodiesOffKeepsTheRunFromSearchingBodies) {
    struct Case {
        const char* setting;
        const char* says;
        std::size_t found;
    } cases[] = {{"off", "Bodies are not searched", 0u}, {"on", "Bodies are searched", 5u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        Forget();
        // Article 6's body (the first of the second thread, "Topic 1"; a thread whose first article
        // matches nothing is not read further) holds "Line 1 of article 6 in
        // quelmar.act.text."; no other article's body and no subject does. A match saves the
        // whole thread, its five articles.
        Settings("", "[SBody]\nG1=quelmar.act.text\nP1=of article 6 in;B\n");
        Tool t = RunTool({"bodies", "-I" + dir.File("quelmar.ini"), c.setting}, dir.Path());
        ASSERT_EQ(t.rc, 0) << t.out;
        EXPECT_NE(t.out.find(c.says), std::string::npos) << t.out;
        std::string out = Run({"-verbose"});
        std::vector<Stored> stored = StoredWith("");
        ASSERT_EQ(stored.size(), c.found) << dir.Read("matched.txt") << out;
        for (const Stored& st : stored)
            EXPECT_NE(st.subject.find("Topic 1 of "), std::string::npos) << st.subject;
        if (c.found) {
            EXPECT_EQ(stored[0].number, 6);
        }
        // The agent wrote the setting back at its end as it found it.
        EXPECT_NE(dir.Read("quelmar.ini").find(std::string("ReadBodies=") +
                                               (c.found ? "1" : "0")),
                  std::string::npos);
    }
}

TEST_F(ActionsInnTest, TheToolIsRefusedWhileTheAgentRunsAndNothingChanges) {
    Settings();
    Run();
    // An agent that stays (-go without -once): it holds the settings lock until it is stopped.
    apptest::Agent running({"-go", "-verbose", "inn", "-I" + dir.File("quelmar.ini")},
                           dir.File("live.txt"), dir.Path());
    ASSERT_TRUE(running.WaitFor("Ready", 1, 30)) << running.Output();
    Tool del = RunTool({"delete", "-all", "-I" + dir.File("quelmar.ini"), "1"}, dir.Path());
    EXPECT_EQ(del.rc, 1) << del.out;
    EXPECT_NE(del.out.find("refused"), std::string::npos) << del.out;
    EXPECT_NE(del.out.find("in use by process"), std::string::npos) << del.out;
    running.Signal(SIGTERM);
    EXPECT_EQ(running.Wait(60), 0) << running.Output();
    // Once it is gone the same command works.
    EXPECT_EQ(dir.Read("matched.txt").size() > 0, true);
    Tool again = RunTool({"delete", "-all", "-I" + dir.File("quelmar.ini"), "1"}, dir.Path());
    EXPECT_EQ(again.rc, 0) << again.out;
    EXPECT_NE(again.out.find("Deleted "), std::string::npos) << again.out;
}

}  // namespace
