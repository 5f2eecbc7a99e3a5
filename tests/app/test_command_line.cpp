/*
 * Checks how KCommandLine::Parse turns an argument list and a working directory into flags, a
 * settings path, a server, an nzb argument and a list of errors. The larger tests are tables: a
 * row holds the input and the expected fields, and a loop parses it and compares field by field.
 * Two tables pass made-up working directories as plain text, while the settings search test builds
 * real folders and sets HOME and XDG_CONFIG_HOME before it parses, because there the result
 * depends on which files exist.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/KCommandLine.h"
#include "tests/support/ScratchDir.h"

TEST(CommandLine, Table) {
    struct Case {
        // Rows are filled by position, so the order of these fields must match the order of the
        // values in the table below.
        std::vector<std::string> args;
        // keepKillLocal is expected to be true in two situations: when "-keepkilllocal" is given,
        // and when an nzb argument is present without that flag, as in {"-go", "x.nzb", "srv"}.
        bool go, filter, noLoad, keepKillLocal;
        // An argument without a leading "-" lands in nzb or server. The ".nzb" ending is matched
        // by case, so "a.NZB" becomes the server, although flags such as "-GO" ignore case. A
        // comma list stays one string, and of two servers the last wins: "news1", "news2" gives
        // "news2". A repeated -I also keeps the last path, unchanged: "r.ini" is not joined to the
        // working directory.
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
        // The empty case has no args[0] to read, hence the substitute. The label must stay the
        // first argument alone, because the error count at the end of the loop compares it with
        // "-unknown".
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        SCOPED_TRACE(label);
        EXPECT_EQ(cl.go, c.go) << label;
        EXPECT_EQ(cl.filter, c.filter) << label;
        EXPECT_EQ(cl.noLoad, c.noLoad) << label;
        EXPECT_EQ(cl.keepKillLocal, c.keepKillLocal) << label;
        EXPECT_EQ(cl.settingsPath, c.path) << label;
        EXPECT_EQ(cl.server, c.server) << label;
        EXPECT_EQ(cl.nzb, c.nzb) << label;
        // Only the case with "-unknown" and a lone "-" has flags that are refused.
        EXPECT_EQ(cl.errors.size(), label == "-unknown" ? 2u : 0u) << label;
    }
}

TEST(CommandLine, EmptyWorkingDirectoryGivesABareName) {
    // With no directory there must be no separator either: "/quelmar.ini" would point at the root
    // of the file system.
    EXPECT_EQ(KCommandLine::Parse({}, "").settingsPath, "quelmar.ini");
}

// Without -I the settings come from the working directory first, then from the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config); when neither has the file the
// working-directory path is kept, so the message names where the program looked first.
TEST(CommandLine, DefaultSettingsPathLooksInTheWorkingDirectoryThenTheConfigFolder) {
    struct Case {
        const char* label;
        // These say where a settings file is written and whether XDG_CONFIG_HOME is set. The first
        // row puts the file in all three places, so it proves the order of the search. The third
        // shows that a set XDG_CONFIG_HOME replaces ~/.config: the file there is ignored and the
        // working-directory path comes back.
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
        // Declared inside the loop because a case must not see the files of the one before: the
        // first row writes quelmar.ini to the working directory, and the second expects none
        // there.
        qtest::ScratchDir dir("qcl");
        std::string work = dir.Path("work"), home = dir.Path("home"), xdg = dir.Path("xdg");
        std::filesystem::create_directories(work);
        // The folders are made for all cases, so what varies is the presence of the file, not of
        // its folder.
        std::filesystem::create_directories(home + "/.config/quelmar");
        std::filesystem::create_directories(xdg + "/quelmar");
        if (c.inWorkingDir) qtest::WriteAll(work + "/quelmar.ini", "[Config]\n");
        if (c.inXdg) qtest::WriteAll(xdg + "/quelmar/quelmar.ini", "[Config]\n");
        if (c.inHomeConfig) qtest::WriteAll(home + "/.config/quelmar/quelmar.ini", "[Config]\n");
        setenv("HOME", home.c_str(), 1);
        // The environment outlives a loop pass, so the variable has to be removed as well as set:
        // the third row sets it and the fourth needs it gone.
        if (c.xdgSet)
            setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        // The scratch paths are known only at run time, so the table holds a keyword that is
        // turned into a path here. Wrapping it in std::string compares the text, where == on two
        // const char* would compare addresses.
        std::string expected = std::string(c.expected) == "work" ? work + "/quelmar.ini"
                               : std::string(c.expected) == "xdg"
                                   ? xdg + "/quelmar/quelmar.ini"
                                   : home + "/.config/quelmar/quelmar.ini";
        EXPECT_EQ(KCommandLine::Parse({}, work).settingsPath, expected);
        // -I always wins.
        EXPECT_EQ(KCommandLine::Parse({"-I/etc/q.ini"}, work).settingsPath, "/etc/q.ini");
    }
}

// The console's own flags, the GNU double-dash forms, "-I PATH" and the refused flags.
TEST(CommandLine, LongFormsSeparatePathAndRefusedFlags) {
    struct Case {
        std::vector<std::string> args;
        // quiet and verbose cancel each other and the later one wins: "-quiet", "--verbose" leaves
        // only verbose set, and "--VERBOSE", "-Quiet" leaves only quiet.
        bool go, once, quiet, verbose, check, version;
        // A separate path uses up the argument after -I or --ini, so in "-I", "/etc/q.ini", "srv"
        // only "srv" is left to become the server.
        std::string path, server;
        // A refused flag doesn't stop the parse: in "-go", "-bogus", "--once", "--frob" both valid
        // flags still take effect and two errors are kept. An -I with nothing after it adds an
        // error and leaves the default path in place.
        std::vector<std::string> errors;
    } cases[] = {
        {{"--go", "--once"}, true, true, false, false, false, false, "/h/quelmar.ini", "", {}},
        {{"-I", "/etc/q.ini", "srv"},
         false,
         false,
         false,
         false,
         false,
         false,
         "/etc/q.ini",
         "srv",
         {}},
        {{"--ini", "a b.ini"}, false, false, false, false, false, false, "a b.ini", "", {}},
        {{"--ini=x.ini", "--check"}, false, false, false, false, true, false, "x.ini", "", {}},
        {{"-quiet", "--verbose"},
         false,
         false,
         false,
         true,
         false,
         false,
         "/h/quelmar.ini",
         "",
         {}},
        {{"--VERBOSE", "-Quiet"},
         false,
         false,
         true,
         false,
         false,
         false,
         "/h/quelmar.ini",
         "",
         {}},
        {{"--version"}, false, false, false, false, false, true, "/h/quelmar.ini", "", {}},
        {{"-go", "-bogus", "--once", "--frob"},
         true,
         true,
         false,
         false,
         false,
         false,
         "/h/quelmar.ini",
         "",
         {"unknown option '-bogus'", "unknown option '--frob'"}},
        {{"-"},
         false,
         false,
         false,
         false,
         false,
         false,
         "/h/quelmar.ini",
         "",
         {"unknown option '-'"}},
        {{"-go", "-I"},
         true,
         false,
         false,
         false,
         false,
         false,
         "/h/quelmar.ini",
         "",
         {"option -I needs the path of the settings file after it"}},
        {{"--I=x"},
         false,
         false,
         false,
         false,
         false,
         false,
         "/h/quelmar.ini",
         "",
         {"unknown option '--I=x'"}},
    };
    for (const auto& c : cases) {
        std::string label;
        // All arguments are joined because several rows begin with "-go", and the first one alone
        // wouldn't tell which row failed.
        for (const auto& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        KCommandLine cl = KCommandLine::Parse(c.args, "/h");
        EXPECT_EQ(cl.go, c.go);
        EXPECT_EQ(cl.once, c.once);
        EXPECT_EQ(cl.quiet, c.quiet);
        EXPECT_EQ(cl.verbose, c.verbose);
        EXPECT_EQ(cl.check, c.check);
        EXPECT_EQ(cl.version, c.version);
        EXPECT_EQ(cl.settingsPath, c.path);
        EXPECT_EQ(cl.server, c.server);
        // Compares whole vectors, so the wording of the messages and their order, which follows
        // the arguments, are both part of the check.
        EXPECT_EQ(cl.errors, c.errors);
    }
}
