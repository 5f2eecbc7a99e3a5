#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/KCommandLine.h"
#include "tests/support/ScratchDir.h"

TEST(CommandLine, Table) {
    struct Case {
        std::vector<std::string> args;
        bool go, filter, noLoad, keepKillLocal;
        std::string path, server, nzb;
    } cases[] = {
        {{}, false, false, false, false, "/home/u/quelmar.ini", "", ""},
        {{"-go", "-I/etc/q.ini"}, true, false, false, false, "/etc/q.ini", "", ""},
        {{"-GO", "-Filter", "-NoLoad"}, true, true, true, false, "/home/u/quelmar.ini", "", ""},
        // Only "-" starts a flag: "/" starts an absolute path.
        {{"/home/u/a.nzb"}, false, false, false, true, "/home/u/quelmar.ini", "", "/home/u/a.nzb"},
        {{"-go", "/srv/b.nzb,c.nzb"},
         true,
         false,
         false,
         true,
         "/home/u/quelmar.ini",
         "",
         "/srv/b.nzb,c.nzb"},
        {{"/go"}, false, false, false, false, "/home/u/quelmar.ini", "/go", ""},
        {{"-keepkilllocal", "news1"},
         false,
         false,
         false,
         true,
         "/home/u/quelmar.ini",
         "news1",
         ""},
        {{"news1", "news2"}, false, false, false, false, "/home/u/quelmar.ini", "news2", ""},
        {{"a.nzb,b.nzb"}, false, false, false, true, "/home/u/quelmar.ini", "", "a.nzb,b.nzb"},
        {{"-go", "x.nzb", "srv"}, true, false, false, true, "/home/u/quelmar.ini", "srv", "x.nzb"},
        {{"-iq.ini", "-Ir.ini"}, false, false, false, false, "r.ini", "", ""},
        {{"-unknown", "-"}, false, false, false, false, "/home/u/quelmar.ini", "", ""},
        {{"a.NZB"}, false, false, false, false, "/home/u/quelmar.ini", "a.NZB", ""},
    };
    for (const auto& c : cases) {
        KCommandLine cl = KCommandLine::Parse(c.args, "/home/u");
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        SCOPED_TRACE(label);
        EXPECT_EQ(cl.go, c.go) << label;
        EXPECT_EQ(cl.filter, c.filter) << label;
        EXPECT_EQ(cl.noLoad, c.noLoad) << label;
        EXPECT_EQ(cl.keepKillLocal, c.keepKillLocal) << label;
        EXPECT_EQ(cl.settingsPath, c.path) << label;
        EXPECT_EQ(cl.server, c.server) << label;
        EXPECT_EQ(cl.nzb, c.nzb) << label;
    }
}

TEST(CommandLine, EmptyWorkingDirectoryGivesABareName) {
    EXPECT_EQ(KCommandLine::Parse({}, "").settingsPath, "quelmar.ini");
}

// Without -I the settings come from the working directory first, then from the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config); when neither has the file the
// working-directory path is kept, so the message names where the program looked first.
TEST(CommandLine, DefaultSettingsPathLooksInTheWorkingDirectoryThenTheConfigFolder) {
    struct Case {
        const char* label;
        bool inWorkingDir, xdgSet, inXdg, inHomeConfig;
        const char* expected;  // "work", "xdg", "home"
    } cases[] = {
        {"only the working directory", true, true, true, true, "work"},
        {"XDG_CONFIG_HOME wins over ~/.config", false, true, true, true, "xdg"},
        {"XDG_CONFIG_HOME set, file only in ~/.config", false, true, false, true, "work"},
        {"XDG_CONFIG_HOME unset: ~/.config", false, false, false, true, "home"},
        {"nowhere: the working-directory path", false, false, false, false, "work"},
        {"nowhere with XDG set", false, true, false, false, "work"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qtest::ScratchDir dir("qcl");
        std::string work = dir.Path("work"), home = dir.Path("home"), xdg = dir.Path("xdg");
        std::filesystem::create_directories(work);
        std::filesystem::create_directories(home + "/.config/quelmar");
        std::filesystem::create_directories(xdg + "/quelmar");
        if (c.inWorkingDir) qtest::WriteAll(work + "/quelmar.ini", "[Config]\n");
        if (c.inXdg) qtest::WriteAll(xdg + "/quelmar/quelmar.ini", "[Config]\n");
        if (c.inHomeConfig) qtest::WriteAll(home + "/.config/quelmar/quelmar.ini", "[Config]\n");
        setenv("HOME", home.c_str(), 1);
        if (c.xdgSet)
            setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        std::string expected = std::string(c.expected) == "work"  ? work + "/quelmar.ini"
                               : std::string(c.expected) == "xdg" ? xdg + "/quelmar/quelmar.ini"
                                                                  : home + "/.config/quelmar/quelmar.ini";
        EXPECT_EQ(KCommandLine::Parse({}, work).settingsPath, expected);
        // -I always wins.
        EXPECT_EQ(KCommandLine::Parse({"-I/etc/q.ini"}, work).settingsPath, "/etc/q.ini");
    }
}
