#include <gtest/gtest.h>

#include "app/KCommandLine.h"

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
