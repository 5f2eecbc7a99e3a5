// quelmar-cli as a user runs it: the help text, the exit codes, a run on the example settings
// against the simulated server, the store read back by the next start, and the signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "tests/app/AppTestUtil.h"
#include "tests/support/FakeNntpServer.h"

namespace {

class QuelmarCli : public ::testing::Test {
  protected:
    apptest::TempDir dir;

    void CopyExamples() {
        std::filesystem::copy(QUELMAR_SOURCE_DIR "/examples", dir.Path(),
                              std::filesystem::copy_options::recursive);
    }
    apptest::Agent Run(const std::vector<std::string>& args, const std::string& out) {
        return apptest::Agent(args, dir.File(out), dir.Path());
    }
};

}  // namespace

TEST_F(QuelmarCli, HelpNamesTheOptionsKeysAndSignals) {
    auto a = Run({"--help"}, "help.txt");
    EXPECT_EQ(a.Wait(10), 0);
    std::string out = a.Output();
    for (const char* word : {"-go", "-once", "-noload", "-keepkilllocal", "-I<path>", "Stop Soon",
                             "Stop Now", "Pause", "Skip", "SIGINT", "SIGTERM", "Enter"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
}

TEST_F(QuelmarCli, ExitCodesWithoutARun) {
    struct Case {
        bool writeIni;
        std::vector<std::string> args;
        int rc;
        const char* shown;
    } cases[] = {
        {false, {}, 2, "Cannot open Ini File "},
        {true, {"-verbose"}, 0, "Ready ..."},
        // Off a terminal without -go: said, not silent.
        {true, {}, 0, "Nothing to do: without -go (or -filter) the program waits for keys"},
    };
    for (const auto& c : cases) {
        if (c.writeIni) dir.Write("quelmar.ini", "[Config]\nRestart=60\n");
        auto a = Run(c.args, "out.txt");
        EXPECT_EQ(a.Wait(20), c.rc) << a.Output();
        EXPECT_NE(a.Output().find(c.shown), std::string::npos) << a.Output();
    }
}

TEST_F(QuelmarCli, OnceOnTheExamplesPrintsMatchesAndWhereTheyWereSaved) {
    CopyExamples();
    auto first = Run({"-go", "-once", "-verbose", "-I" + dir.File("quelmar.ini")}, "out1.txt");
    ASSERT_EQ(first.Wait(120), 0) << first.Output();
    std::string out = first.Output();
    EXPECT_NE(out.find("Simulate Searching ..."), std::string::npos);
    EXPECT_NE(out.find("\nMatch 1: "), std::string::npos) << out;
    EXPECT_NE(out.find("Saving Matches ... done"), std::string::npos);
    auto saved = out.find("Saved ");
    ASSERT_NE(saved, std::string::npos);
    EXPECT_NE(out.find(" matched articles in ./matched.txt", saved), std::string::npos);
    std::string store = dir.Read("matched.txt");
    EXPECT_EQ(store.rfind("Message-ID,Date,From,Subject,", 0), 0u);
    std::size_t records = std::count(store.begin(), store.end(), '\n') - 1;
    EXPECT_GT(records, 0u);
    // The next start reads the store back and adds the second run's matches to it.
    auto second = Run({"-go", "-once", "-verbose", "-I" + dir.File("quelmar.ini")}, "out2.txt");
    ASSERT_EQ(second.Wait(120), 0) << second.Output();
    EXPECT_NE(second.Output().find("Loaded " + std::to_string(records) + " stored matches ("),
              std::string::npos)
        << second.Output();
    std::string again = dir.Read("matched.txt");
    EXPECT_GE(static_cast<std::size_t>(std::count(again.begin(), again.end(), '\n') - 1), records);
}

TEST_F(QuelmarCli, SigintDuringARunStopsSoonAndSigtermWhileWaitingSaves) {
    CopyExamples();
    {
        auto a = Run({"-go", "-verbose", "-I" + dir.File("quelmar.ini")}, "int.txt");
        ASSERT_TRUE(a.WaitFor("\nMatch ", 1, 60)) << a.Output();
        a.Signal(SIGINT);
        EXPECT_EQ(a.Wait(60), 0) << a.Output();
        std::string out = a.Output();
        EXPECT_NE(out.find("SIGINT: Stop Soon"), std::string::npos) << out;
        EXPECT_NE(out.find("Stop Soon: the run ends after the group being searched"), std::string::npos) << out;
        EXPECT_NE(out.find("Saving Matches ... done"), std::string::npos);
        // The steps' names are the trace's, not the user's.
        for (const char* internal : {"OnAsap", "OnClose", "OnSkipgroup", "RestoreSettings"})
            EXPECT_EQ(out.find(internal), std::string::npos) << internal;
    }
    std::filesystem::remove(dir.File("matched.txt"));
    auto b = Run({"-go", "-verbose", "-I" + dir.File("quelmar.ini")}, "term.txt");
    ASSERT_TRUE(b.WaitFor("Saving Matches ... done", 1, 60)) << b.Output();
    ASSERT_TRUE(b.WaitFor("Saved ", 1, 10));
    std::filesystem::remove(dir.File("matched.txt"));
    b.Signal(SIGTERM);
    EXPECT_EQ(b.Wait(30), 0) << b.Output();
    // The clean shutdown wrote the store again.
    EXPECT_TRUE(std::filesystem::exists(dir.File("matched.txt")));
}

TEST_F(QuelmarCli, NzbArgumentsAreImportedAndTheProgramEnds) {
    std::filesystem::create_directories(dir.File("xn"));
    dir.Write("quelmar.ini", "[Config]\nXNewsFoldersDir=" + dir.File("xn") +
                                 "\nNZBImport=Q1\n[XNewsFolders]\nQ1=Q1;Q;" +
                                 dir.File("xn/Q1.mbx") + ";;;\n");
    auto nzb = [](const char* name) {
        return std::string(
                   "<?xml version=\"1.0\"?>\n<nzb><file poster=\"p\" date=\"1000000000\" "
                   "subject=\"") +
               name +
               " (1/1)\"><groups><group>alt.test</group></groups><segments>"
               "<segment bytes=\"10\" number=\"1\">" +
               name + "@x</segment></segments></file></nzb>\n";
    };
    dir.Write("a.nzb", nzb("first"));
    dir.Write("b.nzb", nzb("second"));
    dir.Write("c.nzb", nzb("third"));
    // Relative NZB paths are the starting folder's; the program names them in full, since it
    // works in the settings file's folder.
    struct Case {
        std::string arg;
        int rc;
        std::string shown;
        std::string outcome;  // said without -verbose too
    } cases[] = {{"a.nzb,b.nzb", 0, dir.File("a.nzb") + "," + dir.File("b.nzb"),
                  "Imported 2 of 2 NZB files"},
                 {"a.nzb,missing.nzb", 1, dir.File("a.nzb") + "," + dir.File("missing.nzb"),
                  "Imported 1 of 2 NZB files; not imported: " + dir.File("missing.nzb")},
                 // An absolute path begins with "/" and is still the NZB argument, not a flag.
                 {dir.File("c.nzb"), 0, dir.File("c.nzb"), "Imported 1 of 1 NZB file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        auto a = Run({"-verbose", c.arg}, "nzb.txt");
        EXPECT_EQ(a.Wait(30), c.rc) << a.Output();
        EXPECT_NE(a.Output().find("Importing " + c.shown + " ..."), std::string::npos)
            << a.Output();
        EXPECT_NE(a.Output().find(c.outcome), std::string::npos) << a.Output();
        auto plain = Run({c.arg}, "nzb-plain.txt");
        EXPECT_EQ(plain.Wait(30), c.rc) << plain.Output();
        EXPECT_NE(plain.Output().find(c.outcome), std::string::npos) << plain.Output();
        EXPECT_EQ(plain.Output().find("Importing "), std::string::npos) << plain.Output();
    }
    std::string queue = dir.Read("xn/Q1.qdr");
    EXPECT_NE(queue.find("first@x"), std::string::npos) << queue;
    EXPECT_NE(queue.find("second@x"), std::string::npos);
    EXPECT_NE(queue.find("third@x"), std::string::npos);
}

namespace {

// The agent on a pseudo-terminal: keys are written to it, the screen is read back.
class TerminalAgent {
  public:
    TerminalAgent(const std::vector<std::string>& args, const std::string& cwd,
                  unsigned short columns = 80) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        Resize(columns);
        std::string slave = ptsname(master_);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            int fd = open(slave.c_str(), O_RDWR);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            std::string exe = std::string(QUELMAR_BINARY_DIR) + "/ui/console/quelmar-cli";
            std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~TerminalAgent() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    void Drain() {
        char buf[4096];
        ssize_t n;
        while ((n = read(master_, buf, sizeof buf)) > 0)
            screen_.append(buf, static_cast<size_t>(n));
    }
    bool WaitFor(const std::string& text, int seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            Drain();
            if (screen_.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void Type(const char* keys) {
        ssize_t n = write(master_, keys, std::strlen(keys));
        (void)n;
    }
    int Wait(int seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            Drain();
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                done_ = true;
                Drain();
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    const std::string& Screen() const { return screen_; }
    // A new width for the terminal (the program gets SIGWINCH).
    void Resize(unsigned short columns) {
        struct winsize ws {};
        ws.ws_col = columns;
        ws.ws_row = 24;
        ioctl(master_, TIOCSWINSZ, &ws);
    }

  private:
    int master_ = -1;
    pid_t pid_ = -1;
    bool done_ = false;
    std::string screen_;
};

}  // namespace

TEST_F(QuelmarCli, KeysOnATerminal) {
    CopyExamples();
    TerminalAgent t({"-go", "-I" + dir.File("quelmar.ini")}, dir.Path());
    ASSERT_TRUE(t.WaitFor("Match ", 60)) << t.Screen();
    t.Type("'");  // Skip
    ASSERT_TRUE(t.WaitFor("Skip: the fetch of the current group's overview is cut short", 20))
        << t.Screen();
    t.Type("\r");  // Enter: Stop Soon
    ASSERT_TRUE(t.WaitFor("Stop Soon: the run ends after the group being searched", 20)) << t.Screen();
    ASSERT_TRUE(t.WaitFor("Saving Matches ... done", 60)) << t.Screen();
    // The live progress line is drawn on a terminal.
    EXPECT_NE(t.Screen().find("G:"), std::string::npos);
    EXPECT_NE(t.Screen().find("A:"), std::string::npos);
    t.Type("q");  // idle: save and quit
    EXPECT_EQ(t.Wait(30), 0) << t.Screen();
    EXPECT_NE(t.Screen().find("Closing: saved "), std::string::npos) << t.Screen();
    EXPECT_EQ(t.Screen().find("OnClose"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir.File("matched.txt")));
}

namespace {

// The live lines drawn on the screen from byte `from` on: each is drawn after "\r\033[K" and
// stays without a line end until the next one replaces it.
std::vector<std::string> LiveLines(const std::string& screen, std::size_t from = 0) {
    std::vector<std::string> out;
    const std::string mark = "\r\033[K";
    std::size_t at = screen.find(mark, from);
    while (at != std::string::npos) {
        std::size_t next = screen.find(mark, at + mark.size());
        std::string piece = screen.substr(at + mark.size(),
                                          next == std::string::npos ? std::string::npos
                                                                    : next - at - mark.size());
        if (!piece.empty() && piece.find('\n') == std::string::npos) out.push_back(piece);
        at = next;
    }
    return out;
}

// Waits until a live line drawn from byte `from` on holds text; that line, or "".
std::string WaitForLive(TerminalAgent& t, const std::string& text, std::size_t from,
                        int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        t.Drain();
        for (const std::string& l : LiveLines(t.Screen(), from))
            if (l.find(text) != std::string::npos) return l;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::string();
}

}  // namespace

// On a terminal the live line shows the run's progress (bars, articles, their rate, the time
// the run has taken), fits the terminal's width, also after the terminal was made narrower,
// and says what P and Q did; each key is acknowledged with a line.
TEST_F(QuelmarCli, TheLiveLineShowsProgressFitsTheTerminalAndAcknowledgesKeys) {
    qtest::FakeNntpServer::Options options;
    options.replyDelay = std::chrono::milliseconds(10);  // a run that lasts a few seconds
    qtest::FakeNntpServer fake(options);
    for (int i = 1; i <= 300; ++i) fake.Post("alt.live", "wanted number " + std::to_string(i));
    ASSERT_EQ(fake.Start(), 0);
    std::filesystem::create_directories(dir.File("news"));
    dir.Write("news/search.rc", "alt.live: \n");
    dir.Write("quelmar.ini", "[Config]\nHostList=f\nMaxGroups=-1\nMaxArticles=0\nMaxLines=100\n"
                             "MatchedArticles=matched.txt\n[Host-f]\nHost=127.0.0.1:" +
                                 std::to_string(fake.Port()) +
                                 "\nInRC=news/search.rc\nOutRC=news/found.rc\nMailBoxBase=mail\n"
                                 "[SA]\nG1=alt.live\nP1=wanted\nMailBox=box\n");
    TerminalAgent t({"-go", "-I" + dir.File("quelmar.ini")}, dir.Path(), 60);
    ASSERT_TRUE(t.WaitFor("Match 3: ", 60)) << t.Screen();
    // Progress: the bars, the run's articles with their rate, its time.
    static const std::regex progress(R"(G:\d+/\d+ A:\d+/\d+ S:\d+/\d+ (\d+) art \d+/s \d+:\d\d)");
    std::string live = WaitForLive(t, " art ", 0, 20);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(live, m, progress)) << live;

    t.Type("P");
    ASSERT_TRUE(t.WaitFor("Paused: P resumes, Q ends the run", 20)) << t.Screen();
    EXPECT_NE(WaitForLive(t, "PAUSED (P resumes)", 0, 10), "") << t.Screen();
    // Narrower while paused: the line is drawn again, cut to the new width.
    const std::size_t resized = t.Screen().size();
    t.Resize(40);
    live = WaitForLive(t, "PAUSED", resized, 10);
    ASSERT_NE(live, "") << t.Screen().substr(resized);
    t.Type("P");
    ASSERT_TRUE(t.WaitFor("Resumed", 20)) << t.Screen();
    const std::size_t resumed = t.Screen().size();
    // The run goes on: more articles than when it was paused.
    live = WaitForLive(t, " art ", resumed, 20);
    ASSERT_TRUE(std::regex_search(live, m, progress)) << live;
    t.Type("Q");
    ASSERT_TRUE(t.WaitFor("Stop Now: the run ends at once", 20)) << t.Screen();
    ASSERT_TRUE(t.WaitFor("Saving Matches ... ", 60)) << t.Screen();
    t.Type("q");  // idle: save and quit
    EXPECT_EQ(t.Wait(30), 0) << t.Screen();

    // Every live line fits: 59 columns before the resize, 39 after it.
    const std::vector<std::string> before = LiveLines(t.Screen().substr(0, resized));
    const std::vector<std::string> after = LiveLines(t.Screen(), resized);
    ASSERT_GE(before.size(), 2u);
    ASSERT_GE(after.size(), 2u);
    // (A match's beep, BEL, takes no column.)
    auto columns = [](std::string l) {
        l.erase(std::remove(l.begin(), l.end(), '\a'), l.end());
        return l.size();
    };
    for (const std::string& l : before) EXPECT_LE(columns(l), 59u) << l;
    for (const std::string& l : after) EXPECT_LE(columns(l), 39u) << l;
    // The key's state leads the line, where the width never cuts it.
    EXPECT_EQ(live.find("G:"), 0u) << live;
}

// The live line's article count is the articles worked, as the group lines count them: it never
// runs backwards and never passes the articles there are, however many searches match each one
// (each match is one more callback of the run, not one more article).
TEST_F(QuelmarCli, TheLiveLineCountsEachArticleOnce) {
    constexpr int kArticles = 120;
    qtest::FakeNntpServer::Options options;
    options.replyDelay = std::chrono::milliseconds(2);
    qtest::FakeNntpServer fake(options);
    for (int i = 1; i <= kArticles; ++i)
        fake.Post("alt.count", "wanted twice number " + std::to_string(i));
    ASSERT_EQ(fake.Start(), 0);
    std::filesystem::create_directories(dir.File("news"));
    dir.Write("news/search.rc", "alt.count: \n");
    dir.Write("quelmar.ini", "[Config]\nHostList=f\nMaxGroups=-1\nMaxArticles=0\nMaxLines=100\n"
                             "MatchedArticles=matched.txt\n[Host-f]\nHost=127.0.0.1:" +
                                 std::to_string(fake.Port()) +
                                 "\nInRC=news/search.rc\nOutRC=news/found.rc\nMailBoxBase=mail\n"
                                 "[SA]\nG1=alt.count\nP1=wanted\nMailBox=a\n"
                                 "[SB]\nG1=alt.count\nP1=twice\nMailBox=b\n");
    TerminalAgent t({"-go", "-once", "-I" + dir.File("quelmar.ini")}, dir.Path(), 120);
    ASSERT_EQ(t.Wait(120), 0) << t.Screen();
    ASSERT_NE(t.Screen().find("alt.count: " + std::to_string(kArticles) + " articles"),
              std::string::npos)
        << t.Screen();
    static const std::regex count(R"( (\d+) art \d+/s )");
    long last = 0, highest = 0;
    std::size_t seen = 0;
    for (const std::string& l : LiveLines(t.Screen())) {
        std::smatch m;
        if (!std::regex_search(l, m, count)) continue;
        const long n = std::stol(m[1]);
        ++seen;
        EXPECT_GE(n, last) << l;
        EXPECT_LE(n, kArticles) << l;
        last = n;
        highest = std::max(highest, n);
    }
    ASSERT_GT(seen, 0u) << t.Screen();
    // The lines drawn after the later matches saw most of the group.
    EXPECT_GE(highest, kArticles * 3 / 4);
}
