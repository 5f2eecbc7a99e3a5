// Search runs against a server that lies: GROUP numbers at the 64-bit limit, Xref values naming
// groups no newsgroup can be called, and a provider that answers 502 to every login.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"
#include "tests/search/RunHarness.h"
#include "tests/support/ScriptedNntpServer.h"

namespace {

using runtest::Recorder;
using runtest::RunFolder;

// The reply to LIST OVERVIEW.FMT fixes the column order of every scripted XOVER row below: number
// first, then Subject to Xref, parted by tabs. The "full" after Xref means that column repeats its
// header name, hence "Xref: x a.t:1" in the rows.
const std::vector<std::string> kFormat = {
    "215 Order of fields", "Subject:", "From:",  "Date:",     "Message-ID:",
    "References:",         "Bytes:",   "Lines:", "Xref:full", "."};

// The host argument lands between the [Host-s] keys and [SA], so lines passed there become further
// keys of the host section. Both groups share one search, whose only pattern is "wanted".
std::string Ini(const RunFolder& dir, int port, const std::string& host = "") {
    return "[Config]\nMaxLines=100\nMaxArticles=0\nMaxGroups=-1\n"
           "[Host-s]\nHost=127.0.0.1:" +
           std::to_string(port) + "\nNewsDir=" + dir.Path("news") +
           "\nInRC=search.rc\nOutRC=found.rc\nReadRC=read.rc\nBadRC=bad.rc\n" + host +
           "[SA]\nG1=a.t\nG2=b.t\nP1=wanted\n";
}

struct RunResult {
    int rc = -1;
    Recorder rec;
};

// ASSERT_EQ can only be used in a void function, so the result goes out through a pointer. A
// failed Build leaves rc at -1 and returns to the test, which carries on. The recorder is taken
// off before file, and its session with it, goes out of scope.
void RunOnce(const RunFolder& dir, RunResult* run) {
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
    ASSERT_EQ(file.Build("s"), 0);
    run->rec.Install(file.GetSession());
    run->rc = file.Run();
    run->rec.Uninstall();
}

TEST(SearchRunHostile, XrefNamesThatAreNoGroupNamesNeverReachTheNewsrc) {
    qtest::NntpScript s;
    s.Greeting(200).ExpectPrefix("SLAVE").Send("500 what?").Expect("GROUP a.t");
    s.Send("211 1 1 1 a.t").Expect("LIST OVERVIEW.FMT").Send(kFormat);
    // Ten Xref entries: a.t is the group being searched and good.group the one valid new name. The
    // other eight break the rules in different ways: slashes, empty parts ("..", "a..b"), a dot at
    // either end, a comma and control characters.
    s.ExpectPrefix("XOVER")
        .Send({"224 follows",
               "1\twanted one\tp@x\td\t<1@x>\t\t9\t1\tXref: x a.t:1 ../../../../tmp/x!:5 a/b!:6 "
               "good.group:7 ..:8 a..b:9 .c:10 d.:11 e,f:12 \x1b]0;t\x07:13",
               "."});
    qtest::ScriptedNntpServer server;
    server.AddConnection(s);
    ASSERT_EQ(server.Start(), 0);
    RunFolder dir;
    dir.Write("news/search.rc", "a.t: \n");
    dir.Write("quelmar.ini", Ini(dir, server.Port()));
    RunResult run;
    RunOnce(dir, &run);
    server.WaitDone();
    EXPECT_TRUE(server.Ok()) << server.Report();
    // The valid name is added as before; none of the others is, and one line says so.
    EXPECT_EQ(dir.Read("news/search.rc"), "a.t: 1\ngood.group! \n") << run.rec.Dump();
    // One line covers all eight bad names, so a hostile Xref can't flood the status output.
    EXPECT_EQ(run.rec.Shown("Skipping Xref group names that are not newsgroup names"), 1)
        << run.rec.Dump();
    // Only good.group is announced, since a.t is in search.rc from the start.
    EXPECT_EQ(run.rec.Shown("Adding "), 1) << run.rec.Dump();
    // Nothing was made outside the run's folder either.
    EXPECT_FALSE(std::filesystem::exists("/tmp/x!"));
}

TEST(SearchRunHostile, GroupNumbersAtTheLimitAreRefusedAndTheRunGoesOn) {
    struct Case {
        const char* groupReply;
    };
    // The reply reads "211 count first last". The cases put the last number at 2^63-1 with a tiny
    // range, then with a range and count as large as the type holds, and then use a number of
    // thirty digits that no 64-bit integer can hold.
    const Case cases[] = {
        {"211 1 9223372036854775806 9223372036854775807 a.t"},
        {"211 9223372036854775807 1 9223372036854775807 a.t"},
        {"211 1 1 999999999999999999999999999999 a.t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.groupReply);
        qtest::NntpScript s;
        // GROUP b.t must follow straight after the bad reply: no XOVER is sent for a.t, and the
        // overview format is first asked for when b.t needs it.
        s.Greeting(200).ExpectPrefix("SLAVE").Send("500 what?").Expect("GROUP a.t");
        s.Send(c.groupReply).Expect("GROUP b.t").Send("211 1 1 1 b.t");
        s.Expect("LIST OVERVIEW.FMT").Send(kFormat);
        s.Expect("XOVER 1").Send(
            {"224 follows", "1\tnothing here\tp@x\td\t<1@x>\t\t9\t1\tXref: x b.t:1", "."});
        qtest::ScriptedNntpServer server;
        server.AddConnection(s);
        ASSERT_EQ(server.Start(), 0);
        RunFolder dir;
        dir.Write("news/search.rc", "a.t: 1-5\nb.t: \n");
        dir.Write("quelmar.ini", Ini(dir, server.Port()));
        RunResult run;
        RunOnce(dir, &run);
        server.WaitDone();
        EXPECT_TRUE(server.Ok()) << server.Report();
        EXPECT_EQ(run.rec.Shown("Cannot open a.t: the server's article numbers"), 1)
            << run.rec.Dump();
        // The subject "nothing here" lacks the pattern, so b.t yields no hit, yet its article
        // still counts as read in the file below.
        EXPECT_EQ(run.rec.Shown("Marking Article"), 0) << run.rec.Dump();
        // The refused group's line is as it was; the next group was searched.
        EXPECT_EQ(dir.Read("news/search.rc"), "a.t: 1-5\nb.t: 1\n") << run.rec.Dump();
    }
}

TEST(SearchRunHostile, EveryLoginRefusedWith502EndsAfterOneConnectionPerLogin) {
    struct Case {
        const char* what;
        std::vector<qtest::NntpScript> scripts;
        int result;
        std::size_t connections;
    };
    // The server takes the user name and refuses only after the password, so each refused login
    // uses up a whole connection.
    auto refuse = [](const std::string& user, const std::string& pass) {
        qtest::NntpScript s;
        s.Greeting(200)
            .Expect("AUTHINFO USER " + user)
            .Send("381 more")
            .Expect("AUTHINFO PASS " + pass)
            .Send("502 too many connections");
        return s;
    };
    // This 502 comes as the greeting, before any login can be tried.
    qtest::NntpScript busy;
    busy.Greeting(502, "too many connections");
    qtest::NntpScript accept;
    accept.Greeting(200)
        .Expect("AUTHINFO USER bob")
        .Send("381 more")
        .Expect("AUTHINFO PASS pb")
        .Send("281 ok");
    std::vector<Case> cases = {
        {"both refused", {refuse("alice", "pa"), refuse("bob", "pb")}, 502, 2},
        {"three refused", {refuse("a", "1"), refuse("b", "2"), refuse("c", "3")}, 502, 3},
        {"reconnect greeted with 502", {refuse("alice", "pa"), busy}, 502, 2},
        {"second accepted", {refuse("alice", "pa"), accept}, 0, 2},
    };
    // Runs parallel to cases, one string per row: logins are parted by semicolons, user and
    // password by a comma. A new case needs its string at the same index.
    const char* logins[] = {"alice,pa;bob,pb", "a,1;b,2;c,3", "alice,pa;bob,pb",
                            "alice,pa;bob,pb"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        qtest::ScriptedNntpServer server;
        for (const auto& s : c.scripts) server.AddConnection(s);
        ASSERT_EQ(server.Start(), 0);
        KNewsSession session("s", nullptr, server.Host(), server.Port(), logins[i], nullptr);
        session.SetTimeout(3000);
        session.SetReconnectPause(20);
        EXPECT_EQ(session.Connect(), c.result);
        session.Close();
        EXPECT_TRUE(server.WaitDone()) << server.Report();
        EXPECT_TRUE(server.Ok()) << server.Report();
        // Connect must neither retry a refused login nor give up early: three refused logins make
        // exactly three connections, and alice refused with bob accepted makes two.
        EXPECT_EQ(server.Accepted(), c.connections) << server.Report();
    }
}

}  // namespace
