// quelmar-tool's row commands as a user runs them: the command's errors, and a delete of 1,000
// rows killed with SIGKILL at different moments, which leaves every newsrc, the folder and the
// store whole (old or new) and is completed by running it again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "folders/KXNewsFolder.h"
#include "tests/support/FakeNntpServer.h"
#include "nntp/KNntpArticle.h"

namespace {

namespace fs = std::filesystem;

std::string Q(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Holds the fake server's reply to one command until the driver of the agent makes a file (the
// step Open()), so that the run cannot get past that command before the driver has seen what
// must come first: the order of the run and the typed command does not depend on how fast
// either is scheduled. The wait gives up after two minutes; TimedOut() then says so.
class Gate {
  public:
    Gate(std::string command, fs::path file) : command_(std::move(command)), file_(std::move(file)) {}
    void Wait(const std::string& line) {
        if (line != command_) return;
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!fs::exists(file_)) {
            if (std::chrono::steady_clock::now() > end) {
                timedOut_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::string Open() const { return "open('" + file_.string() + "', 'w').close()\n"; }
    bool TimedOut() const { return timedOut_; }

  private:
    std::string command_;
    fs::path file_;
    std::atomic<bool> timedOut_{false};
};

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
    int rc;
    std::string out;
};

Outcome Tool(const std::vector<std::string>& args, const fs::path& dir) {
    std::string cmd = "cd " + Q(dir.string()) + " && " +
                      Q(QUELMAR_BINARY_DIR "/ui/console/quelmar-tool");
    for (const std::string& a : args) cmd += " " + Q(a);
    cmd += " </dev/null 2>&1";
    Outcome o{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return o;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
    int status = pclose(p);
    o.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

constexpr int kRows = 1000;
constexpr int kGroups = 10;

class ToolActions : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quelmar-tool-actions-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string File(const std::string& name) const { return (dir / name).string(); }
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    static std::string Group(int g) { return "alt.crash.g" + std::to_string(g); }

    // The settings of a run over the groups (comma separated) of the fake server on port, with
    // one search [SAll] of the given pattern lines, and a searched newsrc listing the groups.
    void WriteRunSettings(int port, const std::string& groups, const std::string& patterns) const {
        fs::create_directories(dir / "news");
        std::string rc;
        for (std::size_t from = 0; from <= groups.size();) {
            std::size_t comma = groups.find(',', from);
            if (comma == std::string::npos) comma = groups.size();
            rc += groups.substr(from, comma - from) + ": \n";
            from = comma + 1;
        }
        Write("news/search.rc", rc);
        Write("quelmar.ini", "[Config]\nMaxLines=100\nMaxArticles=0\nMaxGroups=-1\nRealSave=1\n"
                             "MatchedArticles=matched.txt\n[Host-f]\nHost=127.0.0.1:" +
                                 std::to_string(port) +
                                 "\nNewsDir=news\nInRC=search.rc\nOutRC=found.rc\n"
                                 "[SAll]\nG1=" + groups + "\n" + patterns);
    }
    // A fake server that answers each command after 40 ms and holds its reply to the gate's
    // command until the gate opens.
    static qtest::FakeNntpServer::Options HeldBy(Gate& gate) {
        qtest::FakeNntpServer::Options slow;
        slow.replyDelay = std::chrono::milliseconds(40);
        slow.beforeReply = [&gate](const std::string& line) { gate.Wait(line); };
        return slow;
    }

    // Runs quelmar-cli on a pseudo-terminal with the settings file quelmar.ini and the
    // arguments args (Python list items, e.g. "'-go', '-once'"; "ini" names the settings path),
    // driven by steps: Python lines that type with os.write(fd, b'...') and wait for the output
    // with pump(seconds, b'text'[, times]), which answers whether the text came. The agent is
    // killed after the steps; the answer is all it printed, then "\nEXIT n\n" with its exit code
    // (-9 when it was still running).
    std::string RunOnTerminal(const std::string& args, const std::string& steps) const {
        const std::string script =
            "import os, pty, select, sys, time\n"
            "ini = sys.argv[2]\n"
            "pid, fd = pty.fork()\n"
            "if pid == 0:\n"
            "    os.execv(sys.argv[1], [sys.argv[1], " +
            (args.empty() ? "" : args + ", ") +
            "'-I' + ini])\n"
            "out = b''\n"
            "def pump(t, want=None, times=1):\n"
            "    global out\n"
            "    end = time.time() + t\n"
            "    while time.time() < end:\n"
            "        if want and out.count(want) >= times: return True\n"
            "        r, _, _ = select.select([fd], [], [], 0.05)\n"
            "        if r:\n"
            "            try: out += os.read(fd, 65536)\n"
            "            except OSError: return False\n"
            "    return False\n" +
            steps +
            "try:\n    os.kill(pid, 9)\nexcept OSError:\n    pass\n"
            "_, status = os.waitpid(pid, 0)\n"
            "sys.stdout.write(out.decode('utf-8', 'replace'))\n"
            "sys.stdout.write('\\nEXIT %d\\n' % os.waitstatus_to_exitcode(status))\n";
        std::ofstream(dir / "drive.py") << script;
        std::string out;
        std::string cmd = "python3 " + Q(File("drive.py")) + " " +
                          Q(QUELMAR_BINARY_DIR "/ui/console/quelmar-cli") + " " +
                          Q(File("quelmar.ini"));
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return "popen failed";
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    }

    // 1,000 matches over ten groups, each in the store, the newsrc (unread) and the folder.
    void Fixture() {
        Write("quelmar.ini", "[Config]\nMatchedArticles=" + File("matched.txt") +
                                 "\n[XNewsFolders]\nMatches=;F;" + File("matches.mbx") +
                                 ";;S;save\n");
        std::string rc;
        for (int g = 0; g < kGroups; ++g) rc += Group(g) + ": 1-10\n";
        Write("found.rc", rc);
        std::string store =
            "Message-ID,Date,From,Subject,Lines,XRef,Number,X-Group,X-Qlm-Profile,X-RCFileName,"
            "X-Qlm-MatchTime,X-Qlm-MatchPattern,X-XNewsFolder\r\n";
        KXNewsFolder folder("Matches", File("matches.mbx").c_str(), 1);
        for (int i = 0; i < kRows; ++i) {
            std::string id = "<crash." + std::to_string(i) + "@x>";
            std::string subject = "Crash subject number " + std::to_string(i);
            std::string number = std::to_string(100 + i / kGroups);
            store += id + "\tdate\tfrom\t" + subject + "\t10\t\t" + number + "\t" +
                     Group(i % kGroups) + "\tS\t" + File("found.rc") + "\t01:02:03\tpat\tMatches\r\n";
            KNntpArticle a(number.c_str());
            a.AddHeader("Message-ID", id.c_str());
            a.AddHeader("Subject", subject.c_str());
            a.AddHeader("From", "from");
            folder.AddArticle(&a, 0, 0);
        }
        ASSERT_EQ(folder.Write(), 0);
        Write("matched.txt", store);
        oldRc = Slurp(dir / "found.rc");
    }

    // Every file is whole: the newsrc is the old file or the finished one, the folder reads
    // without damage with all or none of the articles, the store is the old one or empty, and
    // nothing is further along than what is written before it.
    void ExpectWhole(const std::string& when) {
        SCOPED_TRACE(when);
        std::string rc = Slurp(dir / "found.rc");
        std::string newRc;
        for (int g = 0; g < kGroups; ++g)
            newRc += Group(g) + ": 1-10,100-" + std::to_string(100 + kRows / kGroups - 1) + "\n";
        bool rcNew = rc == newRc;
        EXPECT_TRUE(rc == oldRc || rcNew) << rc;
        KXNewsFolder folder("Matches", File("matches.mbx").c_str(), 1);
        std::int64_t inFolder = folder.ArticleCount();
        EXPECT_FALSE(folder.IsDamaged());
        EXPECT_FALSE(folder.IsUnreadable());
        EXPECT_TRUE(inFolder == kRows || inFolder == 0) << inFolder;
        std::string store = Slurp(dir / "matched.txt");
        std::size_t records = 0;
        for (std::size_t p = 0; (p = store.find("\r\n", p)) != std::string::npos; p += 2) ++records;
        ASSERT_GE(records, 1u) << "the store lost its header";
        records -= 1;
        EXPECT_TRUE(records == static_cast<std::size_t>(kRows) || records == 0) << records;
        EXPECT_EQ(store.rfind("Message-ID,", 0), 0u);
        // Written in the order newsrc, folder, store.
        if (inFolder == 0) {
            EXPECT_TRUE(rcNew);
        }
        if (records == 0) {
            EXPECT_EQ(inFolder, 0);
        }
    }

    fs::path dir;
    std::string oldRc;
};

TEST_F(ToolActions, KilledDuringADeleteOfAThousandRowsEveryFileStaysWholeAndARepeatFinishes) {
    Fixture();
    ExpectWhole("before");
    const std::string exe = QUELMAR_BINARY_DIR "/ui/console/quelmar-tool";
    const std::string range = "1-" + std::to_string(kRows);
    int killedMidway = 0;
    // Kills spread over the whole command (about a tenth of a second here): loading, marking,
    // saving the newsrc, writing the folder, writing the store. A delete that finished is set
    // up again for the next kill.
    for (int delayMs = 2; delayMs <= 160; delayMs += 6) {
        if (Slurp(dir / "matched.txt").find("\r\n<") == std::string::npos) {
            Fixture();
            ExpectWhole("set up again");
        }
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 0);
            dup2(nul, 1);
            dup2(nul, 2);
            execl(exe.c_str(), exe.c_str(), "delete", "-all", ("-I" + File("quelmar.ini")).c_str(),
                  range.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) ++killedMidway;
        ExpectWhole("killed after " + std::to_string(delayMs) + " ms");
    }
    EXPECT_GT(killedMidway, 0) << "every delete ended before its kill";
    // The repeat: the rows still in the store, all of them.
    Outcome m = Tool({"matches", "-I" + File("quelmar.ini")}, dir);
    ASSERT_EQ(m.rc, 0) << m.out;
    std::size_t left = std::count(m.out.begin(), m.out.end(), '\n');
    if (left > 0) {
        Outcome d = Tool({"delete", "-all", "-I" + File("quelmar.ini"), "1-" + std::to_string(left)},
                         dir);
        EXPECT_EQ(d.rc, 0) << d.out.substr(0, 2000);
    }
    ExpectWhole("after the repeat");
    KXNewsFolder folder("Matches", File("matches.mbx").c_str(), 1);
    EXPECT_EQ(folder.ArticleCount(), 0);
    std::string rc = Slurp(dir / "found.rc");
    EXPECT_NE(rc.find(Group(0) + ": 1-10,100-199"), std::string::npos) << rc;
    EXPECT_EQ(Tool({"matches", "-I" + File("quelmar.ini")}, dir).out, "");
}

TEST_F(ToolActions, CommandErrorsSayWhatIsWrongAndChangeNothing) {
    Fixture();
    const std::string store = Slurp(dir / "matched.txt");
    struct Case {
        std::vector<std::string> args;
        int rc;
        const char* says;
    };
    const std::string ini = "-I" + File("quelmar.ini");
    const std::vector<Case> cases = {
        {{"delete", ini}, 2, "no rows given"},
        {{"delete", ini, "0"}, 2, "is not between 1 and 1000"},
        {{"delete", ini, "1001"}, 2, "is not between 1 and 1000"},
        {{"delete", ini, "two"}, 2, "not a row number"},
        {{"delete", ini, "-fast", "1"}, 2, "unknown option -fast"},
        {{"kill", ini, "-all", "1"}, 2, "unknown option -all"},
        {{"sync", ini, "everything"}, 2, "unknown kind"},
        {{"interest", ini}, 2, "give one SUBJECT"},
        {{"matches", "-I" + File("missing.ini")}, 1, "cannot read the settings file"},
        {{"postlist", ini}, 2, "type it at quelmar-cli"},
        {{"save", ini, "now"}, 2, "takes no arguments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        Outcome o = Tool(c.args, dir);
        EXPECT_EQ(o.rc, c.rc) << o.out;
        EXPECT_NE(o.out.find(c.says), std::string::npos) << o.out;
        EXPECT_EQ(Slurp(dir / "found.rc"), oldRc);
        EXPECT_EQ(Slurp(dir / "matched.txt"), store);
    }
    ExpectWhole("after the errors");
    // The view filters: these single articles are status 0, shown as text, not as binaries.
    struct Filter {
        const char* flag;
        std::size_t rows;
    };
    for (const Filter& f : {Filter{"-text", 1000u}, Filter{"-binaries", 0u}, Filter{"-complete", 0u}}) {
        SCOPED_TRACE(f.flag);
        Outcome o = Tool({"matches", f.flag, ini}, dir);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(static_cast<std::size_t>(std::count(o.out.begin(), o.out.end(), '\n')), f.rows);
    }
}

// The agent works in the settings file's folder and records newsrc names as its session gives
// them ("./news/found.rc"): the tool, started anywhere, reads the store and marks that newsrc,
// not one of the same name under the folder it was started from.
TEST_F(ToolActions, RelativeNamesAreTheSettingsFoldersWhereverTheToolStarts) {
    struct Case {
        const char* name;
        std::string cwd;       // where the tool is started, under dir
        std::string settings;  // -I as given ("" none)
    } cases[] = {
        {"in the settings folder, no -I", "agent", ""},
        {"elsewhere, -I absolute", "elsewhere", "ABS"},
        {"elsewhere, -I relative", "elsewhere", "../agent/quelmar.ini"},
        {"elsewhere with a decoy news folder", "decoy", "../agent/quelmar.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "agent");
        fs::remove_all(dir / "decoy");
        fs::create_directories(dir / "agent/news");
        fs::create_directories(dir / "elsewhere");
        fs::create_directories(dir / "decoy/news");
        Write("agent/quelmar.ini", "[Config]\nMatchedArticles=./matched.txt\n");
        // Found articles are the unread ones of the found newsrc.
        Write("agent/news/found.rc", "alt.rel: 1-3,5-6,8-10\n");
        Write("decoy/news/found.rc", "alt.rel: 1-3,5-6,8-10\n");
        Write("agent/matched.txt",
              "Message-ID,Date,From,Subject,Lines,XRef,Number,X-Group,X-Qlm-Profile,X-RCFileName,"
              "X-Qlm-MatchTime,X-Qlm-MatchPattern,X-XNewsFolder\r\n"
              "<rel.1@x>\tdate\tfrom\tRelative one\t10\t\t4\talt.rel\tS\t./news/found.rc\t"
              "01:02:03\tpat\t\r\n"
              "<rel.2@x>\tdate\tfrom\tRelative two\t10\t\t7\talt.rel\tS\t./news/found.rc\t"
              "01:02:03\tpat\t\r\n");
        std::vector<std::string> flag;
        if (!c.settings.empty())
            flag.push_back("-I" + (c.settings == "ABS" ? File("agent/quelmar.ini") : c.settings));
        std::vector<std::string> list = {"matches"};
        list.insert(list.end(), flag.begin(), flag.end());
        Outcome m = Tool(list, dir / c.cwd);
        ASSERT_EQ(m.rc, 0) << m.out;
        EXPECT_EQ(std::count(m.out.begin(), m.out.end(), '\n'), 2) << m.out;
        std::vector<std::string> del = {"delete", "-all", "2"};
        del.insert(del.end(), flag.begin(), flag.end());
        Outcome d = Tool(del, dir / c.cwd);
        ASSERT_EQ(d.rc, 0) << d.out;
        EXPECT_NE(d.out.find("Deleted 1 article"), std::string::npos) << d.out;
        EXPECT_EQ(Slurp(dir / "agent/news/found.rc"), "alt.rel: 1-3,5-10\n") << d.out;
        EXPECT_EQ(Slurp(dir / "decoy/news/found.rc"), "alt.rel: 1-3,5-6,8-10\n");
        EXPECT_FALSE(fs::exists(dir / c.cwd / "matched.txt") && c.cwd != "agent");
        std::string store = Slurp(dir / "agent/matched.txt");
        EXPECT_NE(store.find("<rel.1@x>"), std::string::npos);
        EXPECT_EQ(store.find("<rel.2@x>"), std::string::npos);
    }
}

// Off a terminal (here a pipe) a status line that an action updates in place is printed once,
// with its text when it is final: the delete's "Marking ..." line shows the last group it marked
// for each row, the "Updating ..." lines only with their "done". Every other line is there once,
// in order, and the newsrc is marked as ever.
TEST_F(ToolActions, OffATerminalAStatusLineIsPrintedOnceWithItsFinalText) {
    Write("quelmar.ini", "[Config]\nMatchedArticles=./matched.txt\n");
    Write("found.rc", "alt.s.a: 1-3\nalt.s.b: 1-3\n");
    Write("matched.txt",
          "Message-ID,Date,From,Subject,Lines,XRef,Number,X-Group,X-Qlm-Profile,X-RCFileName,"
          "X-Qlm-MatchTime,X-Qlm-MatchPattern,X-XNewsFolder\r\n"
          "<s.1@x>\tdate\tfrom\tStatus one\t10\tsrv alt.s.a:4 alt.s.b:14\t4\talt.s.a\tS\t"
          "./found.rc\t01:02:03\tpat\t\r\n"
          "<s.2@x>\tdate\tfrom\tStatus two\t10\tsrv alt.s.b:17 alt.s.a:7\t7\talt.s.a\tS\t"
          "./found.rc\t01:02:03\tpat\t\r\n"
          "<s.3@x>\tdate\tfrom\tStatus three\t10\t\t9\talt.s.b\tS\t./found.rc\t01:02:03\tpat\t"
          "\r\n");
    Outcome d = Tool({"delete", "-all", "-I" + File("quelmar.ini"), "1-3"}, dir);
    ASSERT_EQ(d.rc, 0) << d.out;
    EXPECT_EQ(Slurp(dir / "found.rc"), "alt.s.a: 1-4,7\nalt.s.b: 1-3,9,14,17\n") << d.out;
    std::vector<std::string> lines;
    std::istringstream in(d.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    struct Case {
        std::string line;
        bool shown;  // printed once (in the order of the cases), else never
    };
    const std::vector<Case> cases = {
        {"Opening RC file ./found.rc", true},
        {"Marking 9 (1/1) (1/1) in alt.s.b in ./found.rc Status three", true},
        {"RemoveThreads 1 Status three", true},
        // Its own group first, then the Xref item: the line ends with the item's text.
        {"Marking 7 (1/1) (1/2) in alt.s.a in ./found.rc Status two", false},
        {"Marking XRef 17 (2/2) in alt.s.b in ./found.rc", true},
        {"RemoveThreads 1 Status two", true},
        {"Marking 4 (1/1) (1/2) in alt.s.a in ./found.rc Status one", false},
        {"Marking XRef 14 (2/2) in alt.s.b in ./found.rc", true},
        {"RemoveThreads 1 Status one", true},
        {"Updating alt.s.a (2 ranges) ...", false},
        {"Updating alt.s.a (2 ranges) ... done", true},
        {"Updating alt.s.b (4 ranges) ...", false},
        {"Updating alt.s.b (4 ranges) ... done", true},
        {"alt.s.a Writing 2 ranges ./found.rc ...", false},
        {"alt.s.a Writing 2 ranges ./found.rc ... done", true},
        {"(Delete) Saved ./found.rc", true},
        {"Deleted 3 articles", true},
    };
    std::size_t at = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto n = std::count(lines.begin(), lines.end(), c.line);
        EXPECT_EQ(n, c.shown ? 1 : 0) << d.out;
        if (!c.shown || n != 1) continue;
        const auto i = static_cast<std::size_t>(
            std::find(lines.begin(), lines.end(), c.line) - lines.begin());
        EXPECT_GE(i, at) << d.out;
        at = i;
    }
    EXPECT_EQ(lines.empty() ? "" : lines.back(), "Deleted 3 articles") << d.out;
}

// nzb imports each named file into the queue of "NZBImport" (names are the starting folder's,
// commas and all); a file that is not imported is named and the status is 1.
TEST_F(ToolActions, NzbImportsEachFileAndNamesTheOnesThatFailed) {
    fs::create_directories(dir / "settings/xn");
    fs::create_directories(dir / "start");
    Write("settings/quelmar.ini", "[Config]\nXNewsFoldersDir=" + File("settings/xn") +
                                      "\nNZBImport=Q1\n[XNewsFolders]\nQ1=Q1;Q;" +
                                      File("settings/xn/Q1.mbx") + ";;;\n");
    auto nzb = [](const std::string& name) {
        return "<?xml version=\"1.0\"?>\n<nzb><file poster=\"p\" date=\"1000000000\" subject=\"" +
               name + " (1/1)\"><groups><group>alt.test</group></groups><segments>"
                      "<segment bytes=\"10\" number=\"1\">" +
               name + "@x</segment></segments></file></nzb>\n";
    };
    Write("start/a.nzb", nzb("first"));
    Write("start/b.nzb", nzb("second"));
    Write("start/with,comma.nzb", nzb("comma"));
    const std::string ini = "-I" + File("settings/quelmar.ini");
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::vector<std::string> says;
        std::vector<std::string> queued;  // segments the queue holds afterwards
    } cases[] = {
        {{"nzb", ini, "a.nzb"}, 0, {"Imported 1 of 1 NZB file"}, {"first@x"}},
        {{"nzb", ini, "with,comma.nzb", "b.nzb"},
         0,
         {"Imported 2 of 2 NZB files"},
         {"first@x", "comma@x", "second@x"}},
        {{"nzb", ini, "missing.nzb"},
         1,
         {"Imported 0 of 1 NZB file; not imported: " + File("start/missing.nzb"),
          "cannot read the file"},
         {"first@x", "comma@x", "second@x"}},
        {{"nzb", ini}, 2, {"give the NZB FILE"}, {"first@x", "comma@x", "second@x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Outcome o = Tool(c.args, dir / "start");
        EXPECT_EQ(o.rc, c.rc) << o.out;
        for (const std::string& say : c.says) EXPECT_NE(o.out.find(say), std::string::npos) << o.out;
        const std::string queue = Slurp(dir / "settings/xn/Q1.qdr");
        for (const std::string& q : c.queued) EXPECT_NE(queue.find(q), std::string::npos) << queue;
    }
}

// bodies shows the setting the agent starts with, or writes it; a wrong word changes nothing.
TEST_F(ToolActions, BodiesShowsOrSetsWhatTheAgentStartsWith) {
    struct Case {
        std::string before;  // the Config line of the settings before the command ("" none)
        std::vector<std::string> args;
        int rc;
        const char* says;
        const char* after;  // the ReadBodies line afterwards ("" none)
    } cases[] = {
        {"", {"bodies"}, 0, "Bodies are searched (ReadBodies=1)", ""},
        {"", {"bodies", "off"}, 0, "Bodies are not searched (ReadBodies=0)", "ReadBodies=0"},
        {"ReadBodies=0", {"bodies"}, 0, "Bodies are not searched", "ReadBodies=0"},
        {"ReadBodies=0", {"bodies", "on"}, 0, "Bodies are searched (ReadBodies=1)", "ReadBodies=1"},
        {"ReadBodies=yes", {"bodies"}, 0, "Bodies are not searched", "ReadBodies=yes"},
        {"ReadBodies=1", {"bodies", "maybe"}, 2, "give on, off, or nothing", "ReadBodies=1"},
        {"ReadBodies=1", {"bodies", "on", "off"}, 2, "give on, off, or nothing", "ReadBodies=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before + " " + c.args.back());
        Write("quelmar.ini", "[Config]\n" + (c.before.empty() ? "" : c.before + "\n"));
        std::vector<std::string> args = c.args;
        args.push_back("-I" + File("quelmar.ini"));
        Outcome o = Tool(args, dir);
        EXPECT_EQ(o.rc, c.rc) << o.out;
        EXPECT_NE(o.out.find(c.says), std::string::npos) << o.out;
        const std::string ini = Slurp(dir / "quelmar.ini");
        std::smatch m;
        std::string line = std::regex_search(ini, m, std::regex("ReadBodies=[^\r\n]*"))
                               ? m.str()
                               : std::string();
        EXPECT_EQ(line, c.after) << ini;
    }
}

}  // namespace

namespace {

// quelmar-cli on a pseudo-terminal: ":" opens the command prompt, the typed command acts on the
// agent's own list, and the store on disk follows at once (the agent is killed afterwards, so
// nothing is saved at its end).
TEST_F(ToolActions, TheAgentsPromptRunsTheSameCommandsOnItsList) {
    Fixture();
    Outcome o{-1, ""};
    const std::string steps =
        "pump(20, b'Ready')\n"
        "os.write(fd, b':')\n"
        "pump(10, b'Command (')\n"
        "os.write(fd, b'delete -all 1-3\\n')\n"
        "pump(20, b'Deleted ')\n"
        "os.write(fd, b':')\n"
        "pump(10, b'Command (', 2)\n"
        "os.write(fd, b'delete 5000\\n')\n"
        "pump(10, b'not between')\n"
        "os.write(fd, b':hide 1\\n')\n"
        "pump(10, b'Hid 1 row')\n"
        "os.write(fd, b':bodies off\\n')\n"
        "pump(10, b'Bodies are not searched')\n"
        "os.write(fd, b':nzb missing.nzb\\n')\n"
        "pump(10, b'not imported')\n"
        "pump(1)\n";
    o.out = RunOnTerminal("", steps);
    EXPECT_NE(o.out.find("Deleted 3 articles"), std::string::npos) << o.out.substr(0, 3000);
    EXPECT_NE(o.out.find("row 5000 is not between 1 and 997"), std::string::npos)
        << o.out.substr(o.out.size() > 3000 ? o.out.size() - 3000 : 0);
    // ":" and the command in one read: the keys after ":" start the command line.
    EXPECT_NE(o.out.find("Hid 1 row"), std::string::npos);
    // The Action menu's commands at the prompt: the setting is written at once; a relative NZB
    // name is the settings folder's, where the agent works.
    EXPECT_NE(o.out.find("Bodies are not searched (ReadBodies=0)"), std::string::npos);
    EXPECT_NE(Slurp(dir / "quelmar.ini").find("ReadBodies=0"), std::string::npos);
    EXPECT_NE(o.out.find("Imported 0 of 1 NZB file; not imported: " + File("missing.nzb")),
              std::string::npos);
    EXPECT_NE(o.out.find("NZB " + File("missing.nzb") + ": cannot read the file"),
              std::string::npos)
        << o.out.substr(o.out.size() > 3000 ? o.out.size() - 3000 : 0);
    std::string store = Slurp(dir / "matched.txt");
    EXPECT_EQ(std::count(store.begin(), store.end(), '\n'), 1 + kRows - 3);
    EXPECT_EQ(store.find("<crash.0@x>"), std::string::npos);
    EXPECT_NE(Slurp(dir / "found.rc"), oldRc);
}

}  // namespace

namespace {

// Counts the article numbers a newsrc text marks read beyond the fixture's 1-10 of each group.
long MarkedBeyondTen(const std::string& rc) {
    long n = 0;
    std::istringstream in(rc);
    for (std::string line; std::getline(in, line);) {
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream ranges(line.substr(colon + 1));
        for (std::string r; std::getline(ranges, r, ',');) {
            long lo = 0, hi = 0;
            if (std::sscanf(r.c_str(), "%ld-%ld", &lo, &hi) < 2) hi = lo;
            if (hi > 10) n += hi - std::max(lo, 11L) + 1;
        }
    }
    return n;
}

// The keys of quelmar-cli's list work between "Processing K ..." and "Processed K"; a key typed
// while a ':' command runs says "Busy K ..." and waits until the command is over, and Q
// interrupts the command before its next row: what was done is in the newsrc, the folder and
// the store, the rest is not.
TEST_F(ToolActions, QInterruptsAPromptCommandAndOtherKeysAreBusy) {
    Fixture();
    const std::string steps =
        "pump(20, b'Ready')\n"
        "os.write(fd, b'v')\n"
        "pump(20, b'Processed V')\n"
        // The key after the command line waits in the terminal until the command runs.
        "os.write(fd, b':delete -all 1-3\\nv')\n"
        "pump(20, b'Deleted ')\n"
        "pump(2, b'Busy V ...')\n"
        "os.write(fd, b':')\n"
        "pump(10, b'Command (', 2)\n"
        "os.write(fd, b'delete -all 1-997\\n')\n"
        // Not read for a while: the agent's status lines fill the terminal and hold it in the
        // middle of the rows until Q is there.
        "time.sleep(1.0)\n"
        "os.write(fd, b'q')\n"
        "pump(30, b'Deleted ', 2)\n"
        "pump(1)\n";
    const std::string out = RunOnTerminal("", steps);
    auto tail = [&out] { return out.substr(out.size() > 3000 ? out.size() - 3000 : 0); };
    EXPECT_NE(out.find("Processing V ..."), std::string::npos) << out.substr(0, 3000);
    EXPECT_NE(out.find("Processed V"), std::string::npos);
    EXPECT_NE(out.find("Deleted 3 articles"), std::string::npos) << tail();
    EXPECT_NE(out.find("Busy V ..."), std::string::npos) << tail();
    // The V typed during the first delete waited for it: its save came after the delete.
    const std::size_t busy = out.find("Busy V ...");
    const std::size_t deleted = out.find("Deleted 3 articles");
    const std::size_t again = out.find("Processing V ...", out.find("Processing V ...") + 1);
    ASSERT_NE(again, std::string::npos) << tail();
    EXPECT_LT(busy, deleted);
    EXPECT_GT(again, deleted);
    long second = -1;
    const std::regex said("Deleted ([0-9]+) article");
    for (std::sregex_iterator it(out.begin(), out.end(), said), end; it != end; ++it)
        second = std::stol((*it)[1]);
    ASSERT_GE(second, 1) << tail();
    EXPECT_LT(second, 997) << "Q did not interrupt the delete";
    // What was done is everywhere; what was not is nowhere.
    EXPECT_EQ(MarkedBeyondTen(Slurp(dir / "found.rc")), 3 + second) << Slurp(dir / "found.rc");
    KXNewsFolder folder("Matches", File("matches.mbx").c_str(), 1);
    EXPECT_EQ(folder.ArticleCount(), kRows - 3 - second);
    std::string store = Slurp(dir / "matched.txt");
    EXPECT_EQ(std::count(store.begin(), store.end(), '\n'), 1 + kRows - 3 - second);
}

// Ctrl+Space (NUL, the unlock of Shift+Ctrl+Space) typed while a ':' command runs: "Busy ...
// Unlocked", the command stops before its next row with what was done saved everywhere, and the
// key that waited runs after it. When idle it says "Unlocked".
TEST_F(ToolActions, UnlockDuringAPromptCommandEndsItAndTheWaitingKeysRun) {
    Fixture();
    const std::string steps =
        "pump(20, b'Ready')\n"
        "os.write(fd, b'\\x00')\n"
        "pump(10, b'Unlocked')\n"
        "os.write(fd, b':')\n"
        "pump(10, b'Command (')\n"
        "os.write(fd, b'delete -all 1-1000\\n')\n"
        // Not read for a while: the status lines fill the terminal and hold the agent in the
        // middle of the rows until the keys are there.
        "time.sleep(1.0)\n"
        "os.write(fd, b'v\\x00')\n"
        "pump(30, b'Deleted ')\n"
        "pump(20, b'Processed V')\n"
        "pump(1)\n";
    const std::string out = RunOnTerminal("", steps);
    auto tail = [&out] { return out.substr(out.size() > 3000 ? out.size() - 3000 : 0); };
    const std::size_t idle = out.find("Unlocked");
    ASSERT_NE(idle, std::string::npos) << out.substr(0, 3000);
    EXPECT_EQ(out.find("Busy ... Unlocked"), out.find("Unlocked", idle + 1) - 9) << tail();
    const std::size_t busy = out.find("Busy V ...");
    const std::size_t unlocked = out.find("Busy ... Unlocked");
    const std::size_t deleted = out.find("Deleted ");
    const std::size_t processing = out.find("Processing V ...");
    ASSERT_NE(unlocked, std::string::npos) << tail();
    ASSERT_NE(deleted, std::string::npos) << tail();
    ASSERT_NE(processing, std::string::npos) << tail();
    EXPECT_LT(busy, unlocked);
    EXPECT_LT(unlocked, deleted);
    EXPECT_GT(processing, deleted);  // the V waited for the command and ran after it
    long n = -1;
    const std::regex said("Deleted ([0-9]+) article");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, said)) << tail();
    n = std::stol(m[1]);
    EXPECT_LT(n, kRows) << "the unlock did not end the command";
    // What was done is everywhere; what was not is nowhere.
    EXPECT_EQ(MarkedBeyondTen(Slurp(dir / "found.rc")), n) << Slurp(dir / "found.rc");
    KXNewsFolder folder("Matches", File("matches.mbx").c_str(), 1);
    EXPECT_EQ(folder.ArticleCount(), kRows - n);
    std::string store = Slurp(dir / "matched.txt");
    EXPECT_EQ(std::count(store.begin(), store.end(), '\n'), 1 + kRows - n);
}

// A delete typed at the ':' prompt while a run searches goes through the running session's
// newsrc files: the article is read in FoundRC and SearchRC when the run has written them at its
// end, not overwritten by the session's own copies, and the next run does not find it again.
TEST_F(ToolActions, ADeleteDuringARunMarksTheRunningSessionsNewsrcFiles) {
    // The run waits in alt.b's GROUP until the delete is done: it still works when it comes.
    Gate gate("GROUP alt.b", dir / "deleted");
    qtest::FakeNntpServer fake(HeldBy(gate));
    for (const char* g : {"alt.a", "alt.b", "alt.c"}) {
        for (int i = 1; i <= 4; ++i) {
            qtest::FakeArticle a;
            a.subject = std::string("wanted ") + g + " " + std::to_string(i);
            fake.Post(g, a);
        }
    }
    ASSERT_EQ(fake.Start(), 0);
    WriteRunSettings(fake.Port(), "alt.a,alt.b,alt.c", "P1=wanted\n");
    const std::string steps =
        "pump(30, b'Match 2: ')\n"
        "os.write(fd, b':delete -all 1\\n')\n"
        "pump(30, b'Deleted ')\n" +
        gate.Open() + "pump(60, b'NEVER')\n";
    const std::string out = RunOnTerminal("'-go', '-once', 'f'", steps);
    auto tail = [&out] { return out.substr(out.size() > 4000 ? out.size() - 4000 : 0); };
    EXPECT_FALSE(gate.TimedOut());
    ASSERT_NE(out.find("Deleted 1 article"), std::string::npos) << tail();
    EXPECT_NE(out.find("EXIT 0"), std::string::npos) << tail();
    // The delete came while the run still worked: matches of later groups follow it.
    EXPECT_NE(out.find("alt.c", out.find("Deleted 1 article")), std::string::npos) << tail();
    // Row 1 is the first match, alt.a 1: read in FoundRC, the others found (unread).
    const std::string found = Slurp(dir / "news/found.rc");
    EXPECT_NE(found.find("alt.a: 1,5-9"), std::string::npos) << found << tail();
    EXPECT_NE(found.find("alt.b: 5-9"), std::string::npos) << found;
    const std::string searched = Slurp(dir / "news/search.rc");
    EXPECT_NE(searched.find("alt.a: 1-4"), std::string::npos) << searched;
    std::string store = Slurp(dir / "matched.txt");
    EXPECT_EQ(store.find("wanted alt.a 1"), std::string::npos) << store;
    EXPECT_NE(store.find("wanted alt.a 2"), std::string::npos) << store;
    EXPECT_NE(store.find("wanted alt.c 4"), std::string::npos) << store;
}

// A local kill typed at the ':' prompt while a run searches reaches the running session's kill
// search at once, though the settings have no kill section: the later groups' articles of that
// subject are not saved in the same run.
TEST_F(ToolActions, AKillDuringARunTakesEffectForTheRestOfTheRun) {
    // The run waits in alt.b's GROUP until the kill is made: alt.c always comes after it.
    Gate gate("GROUP alt.b", dir / "killed");
    qtest::FakeNntpServer fake(HeldBy(gate));
    auto post = [&fake](const std::string& group, const std::string& subject) {
        qtest::FakeArticle a;
        a.subject = subject;
        fake.Post(group, a);
    };
    post("alt.a", "wanted offer");
    post("alt.a", "wanted alt.a 2");
    for (int i = 1; i <= 3; ++i) post("alt.b", "wanted alt.b " + std::to_string(i));
    for (int i = 1; i <= 3; ++i) post("alt.c", "wanted offer");
    post("alt.c", "wanted alt.c 4");
    ASSERT_EQ(fake.Start(), 0);
    WriteRunSettings(fake.Port(), "alt.a,alt.b,alt.c", "P1=wanted\n");
    const std::string steps =
        "pump(30, b'Match 1: ')\n"
        "os.write(fd, b':kill -local 1\\n')\n"
        // The subject dialog: Enter takes the proposed subject, and not for what follows.
        "pump(30, b'Choice (')\n"
        "os.write(fd, b'\\n')\n"
        "pump(30, b'Keep this choice')\n"
        "os.write(fd, b'\\n')\n"
        "pump(30, b'Killed ')\n" +
        gate.Open() + "pump(60, b'NEVER')\n";
    const std::string out = RunOnTerminal("'-go', '-once', 'f'", steps);
    auto tail = [&out] { return out.substr(out.size() > 4000 ? out.size() - 4000 : 0); };
    EXPECT_FALSE(gate.TimedOut());
    ASSERT_NE(out.find("Killed 1 subject"), std::string::npos) << tail();
    EXPECT_NE(out.find("EXIT 0"), std::string::npos) << tail();
    EXPECT_NE(out.find("Adding Local Kill: wanted offer"), std::string::npos) << tail();
    std::string store = Slurp(dir / "matched.txt");
    // Found before the kill, and kept: a kill deletes nothing.
    EXPECT_NE(store.find("\twanted offer\t"), std::string::npos) << store;
    EXPECT_NE(store.find("wanted alt.b 3"), std::string::npos) << store;
    EXPECT_NE(store.find("wanted alt.c 4"), std::string::npos) << store;
    // alt.c's three articles of the subject were killed by the running session.
    std::size_t offers = 0;
    for (std::size_t at = 0; (at = store.find("\twanted offer\t", at)) != std::string::npos; ++at)
        ++offers;
    EXPECT_EQ(offers, 1u) << store;
    EXPECT_NE(Slurp(dir / "quelmar.ini").find("wanted offer"), std::string::npos);
}

// "bodies off" typed at the ':' prompt during a run: the running session stops reading bodies
// from its next article, so a pattern only bodies hold finds nothing in the later groups; the
// same run without the command finds them.
TEST_F(ToolActions, BodiesOffDuringARunStopsReadingBodiesAtOnce) {
    struct Case {
        const char* name;
        const char* typed;  // at the prompt after the first match ("" nothing)
        bool bodyMatches;   // alt.b's articles found by their bodies
    } cases[] = {{"no command", "", true}, {"bodies off", "bodies off", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The run waits in alt.b's GROUP until the command is done: alt.b is read after it.
        fs::remove(dir / "typed");
        Gate gate("GROUP alt.b", dir / "typed");
        qtest::FakeNntpServer fake(HeldBy(gate));
        qtest::FakeArticle first;
        first.subject = "wanted first";
        fake.Post("alt.a", first);
        for (int i = 1; i <= 3; ++i) {
            qtest::FakeArticle a;
            a.subject = "plain " + std::to_string(i);
            a.lines = {"a line", "the needle is here", "another"};
            fake.Post("alt.b", a);
        }
        ASSERT_EQ(fake.Start(), 0);
        fs::remove_all(dir / "news");
        fs::remove(dir / "matched.txt");
        WriteRunSettings(fake.Port(), "alt.a,alt.b", "P1=wanted\nP2=needle;B\n");
        std::string steps = "pump(30, b'Match 1: ')\n";
        if (*c.typed) {
            steps += std::string("os.write(fd, b':") + c.typed + "\\n')\n";
            steps += "pump(30, b'Bodies are')\n";
        }
        steps += gate.Open() + "pump(60, b'NEVER')\n";
        const std::string out = RunOnTerminal("'-go', '-once', 'f'", steps);
        auto tail = [&out] { return out.substr(out.size() > 4000 ? out.size() - 4000 : 0); };
        EXPECT_FALSE(gate.TimedOut());
        EXPECT_NE(out.find("EXIT 0"), std::string::npos) << tail();
        if (*c.typed) {
            EXPECT_NE(out.find("Bodies are not searched (ReadBodies=0)"), std::string::npos)
                << tail();
        }
        const std::string store = Slurp(dir / "matched.txt");
        EXPECT_NE(store.find("wanted first"), std::string::npos) << store << tail();
        for (int i = 1; i <= 3; ++i)
            EXPECT_EQ(store.find("plain " + std::to_string(i)) != std::string::npos, c.bodyMatches)
                << store;
    }
}

}  // namespace

namespace {

// A delete typed at the ':' prompt while a run searches marks the article in the running
// session's SearchRC too, in the line of a group the run has not read yet, so that the run does
// not search it again; the session's FoundRC is the one marked, and the store loses the row.
// killdelete (Shift+K) takes the same path after its local kill.
TEST_F(ToolActions, ADeleteDuringARunMarksAGroupTheRunHasNotReadInSearchRC) {
    struct Case {
        const char* name;
        const char* typed;
        const char* answers;  // steps answering the kill dialog
    } cases[] = {{"delete -all", "delete -all 1", ""},
                 // The subject dialog: Enter takes the proposed subject, not for what follows.
                 {"killdelete", "killdelete 1",
                  "pump(30, b'Choice (')\nos.write(fd, b'\\n')\n"
                  "pump(30, b'Keep this choice')\nos.write(fd, b'\\n')\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The run waits in alt.b's GROUP until it has been told to Stop Soon and resumed, so
        // that it never reaches alt.c, however late the keys come.
        fs::remove(dir / "stopping");
        Gate gate("GROUP alt.b", dir / "stopping");
        qtest::FakeNntpServer fake(HeldBy(gate));
        for (const char* g : {"alt.a", "alt.b", "alt.c"}) {
            for (int i = 1; i <= (std::string(g) == "alt.b" ? 40 : 4); ++i) {
                qtest::FakeArticle a;
                a.subject = std::string("wanted ") + g + " " + std::to_string(i);
                fake.Post(g, a);
            }
        }
        ASSERT_EQ(fake.Start(), 0);
        fs::remove_all(dir / "news");
        WriteRunSettings(fake.Port(), "alt.a,alt.b,alt.c", "P1=wanted\n");
        // The found file of the earlier run that found the stored match lists alt.c.
        Write("news/found.rc", "alt.a: \nalt.b: \nalt.c: \n");
        // A match of an earlier run, from alt.c, which this run reaches last.
        Write("matched.txt",
              "Message-ID,Date,From,Subject,Lines,XRef,Number,X-Group,X-Qlm-Profile,"
              "X-RCFileName,X-Qlm-MatchTime,X-Qlm-MatchPattern,X-XNewsFolder\r\n"
              "<stored@x>\tdate\tfrom\tstored offer in alt.c\t10\tfake alt.c:4 alt.b:25\t4\t"
              "alt.c\tf\tnews/found.rc\t01:02:03\tpat\t\r\n");
        const std::string steps =
            // Match 1 is the stored one, shown at start; Match 2 is the run's first. The run is
            // held there (P) while the command works, so that it cannot reach alt.c before the
            // Stop Soon: it ends after the group it searches.
            std::string("pump(30, b'Match 2: ')\n") +
            "os.write(fd, b'p')\n"
            "pump(30, b'Paused: P resumes')\n"
            "os.write(fd, b':" + c.typed + "\\n')\n" + c.answers +
            "pump(30, b'Deleted 1 article')\n"
            "os.write(fd, b'\\r')\n"
            "pump(30, b'Stop Soon')\n"
            "os.write(fd, b'p')\n"
            "pump(30, b'Resumed')\n" +
            gate.Open() + "pump(60, b'NEVER')\n";
        const std::string out = RunOnTerminal("'-go', '-once', 'f'", steps);
        auto tail = [&out] { return out.substr(out.size() > 4000 ? out.size() - 4000 : 0); };
        EXPECT_FALSE(gate.TimedOut());
        ASSERT_NE(out.find("Deleted 1 article"), std::string::npos) << tail();
        EXPECT_NE(out.find("EXIT 0"), std::string::npos) << tail();
        // The run stopped before alt.c: only the delete can have marked its line.
        EXPECT_EQ(out.find("GROUP alt.c"), std::string::npos) << tail();
        EXPECT_NE(out.find("Marking 4 in alt.c in news/search.rc"), std::string::npos) << tail();
        const std::string searched = Slurp(dir / "news/search.rc");
        EXPECT_NE(searched.find("alt.c: 4\n"), std::string::npos) << searched << tail();
        // In the session's FoundRC, which it wrote at its end, 4 is read in alt.c.
        const std::string found = Slurp(dir / "news/found.rc");
        const std::size_t at = found.find("alt.c:");
        ASSERT_NE(at, std::string::npos) << found;
        const std::string line = found.substr(at, found.find('\n', at) - at);
        bool fourRead = false;
        std::istringstream ranges(line.substr(6));
        for (std::string r; std::getline(ranges, r, ',');) {
            long lo = 0, hi = 0;
            if (std::sscanf(r.c_str(), "%ld-%ld", &lo, &hi) < 2) hi = lo;
            if (lo <= 4 && 4 <= hi) fourRead = true;
        }
        EXPECT_TRUE(fourRead) << line;
        const std::string store = Slurp(dir / "matched.txt");
        EXPECT_EQ(store.find("<stored@x>"), std::string::npos) << store;
        EXPECT_NE(store.find("wanted alt.a 4"), std::string::npos) << store;
        const std::string ini = Slurp(dir / "quelmar.ini");
        if (std::string(c.typed).rfind("killdelete", 0) == 0) {
            EXPECT_NE(out.find("Killed 1 subject (local)"), std::string::npos) << tail();
            EXPECT_NE(ini.find("[SKillLocal]"), std::string::npos) << ini;
            EXPECT_NE(ini.find("=stored offer in alt\\.c"), std::string::npos) << ini;
        } else {
            EXPECT_EQ(ini.find("SKillLocal"), std::string::npos) << ini;
        }
    }
}

}  // namespace
