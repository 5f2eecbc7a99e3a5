// quelmar-cli as a user runs it: the help text, the exit codes, a run on the example settings
// against the simulated server, the store read back by the next start, and the signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/app/AppTestUtil.h"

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
    } cases[] = {{"a.nzb,b.nzb", 0, dir.File("a.nzb") + "," + dir.File("b.nzb")},
                 {"a.nzb,missing.nzb", 1, dir.File("a.nzb") + "," + dir.File("missing.nzb")},
                 // An absolute path begins with "/" and is still the NZB argument, not a flag.
                 {dir.File("c.nzb"), 0, dir.File("c.nzb")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        auto a = Run({"-verbose", c.arg}, "nzb.txt");
        EXPECT_EQ(a.Wait(30), c.rc) << a.Output();
        EXPECT_NE(a.Output().find("Importing " + c.shown + " ..."), std::string::npos)
            << a.Output();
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
    TerminalAgent(const std::vector<std::string>& args, const std::string& cwd) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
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
