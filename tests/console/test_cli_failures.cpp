// quelmar-cli as a user runs it when something is wrong: every failure is said in a status line
// and changes the exit code, and nothing that was not searched is marked searched. Each case
// runs the program as a process against the scripted server (or none at all) and then checks
// the message, the exit code, the newsrc files, the folders' mailbox and the matched store.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/AppTestUtil.h"
#include "tests/support/FakeNntpServer.h"
#include "tests/support/ScriptedNntpServer.h"

namespace fs = std::filesystem;

namespace {

// A port on which nothing listens (bound, then closed).
int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The settings of one case: a server "s" on the scripted server's port, its newsrc files and a
// search with a mailbox in a folder of their own. Relative paths are the settings folder's.
struct Settings {
    std::string config = "MaxGroups=-1\nMaxArticles=0\n";
    std::string host;  // replaces the Host line when not empty
    std::string hostExtra;
    std::string inRC = "news/search.rc";
    std::string search = "[SA]\nG1=a.t\nP1=wanted\nMailBox=MAIL/a\n";  // MAIL: the mail folder
    std::string hostList = "s";
};

std::string Mail(const apptest::TempDir& dir, std::string text) {
    for (auto at = text.find("MAIL/"); at != std::string::npos; at = text.find("MAIL/"))
        text.replace(at, 4, dir.File("mail"));
    return text;
}

std::string IniText(const apptest::TempDir& dir, const Settings& s, int port) {
    return "[Config]\nHostList=" + s.hostList + "\nMatchedArticles=" + dir.File("matched.txt") +
           "\n" + s.config + "[Host-s]\n" +
           (s.host.empty() ? "Host=127.0.0.1:" + std::to_string(port) : s.host) + "\n" +
           (s.inRC.empty() ? std::string() : "InRC=" + dir.File(s.inRC) + "\n") +
           "OutRC=" + dir.File("news/found.rc") + "\nReadRC=" + dir.File("news/read.rc") +
           "\nBadRC=" + dir.File("news/bad.rc") + "\n" + s.hostExtra + Mail(dir, s.search);
}

// The bytes of every file under the folder except the settings file (which the program writes
// its last-used server into) and the trace.
std::map<std::string, std::string> Files(const apptest::TempDir& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.Path())) {
        if (!e.is_regular_file()) continue;
        std::string rel = fs::relative(e.path(), dir.Path()).string();
        if (rel == "quelmar.ini" || rel == "ktrace.txt" || rel.rfind("out", 0) == 0 ||
            rel.find(".lock") != std::string::npos)
            continue;
        out[rel] = dir.Read(rel);
    }
    return out;
}

struct Case {
    const char* name;
    std::function<void(Settings&)> settings;
    // The server's side; none: the program must not connect at all.
    std::function<void(qtest::NntpScript&)> script;
    std::vector<std::string> args;  // "INI" stands for -I and the settings path
    int rc;
    std::vector<std::string> shown;     // each must be in the output
    std::vector<std::string> notShown;  // none of these may be
};

// What a failed or refused run may leave: the InRC file (what was searched) exactly as it was,
// no article in the mail folder, no record in the matched store. Newsrc files that the session
// creates when missing may appear, and so may the ".sav" copy of the InRC file, equal to it.
void ExpectNothingMarkedOrDelivered(const std::map<std::string, std::string>& before,
                                    const apptest::TempDir& dir, const Settings& s) {
    auto after = Files(dir);
    for (const auto& [name, text] : before) {
        auto it = after.find(name);
        ASSERT_NE(it, after.end()) << name << " disappeared";
        EXPECT_EQ(it->second, text) << name << " changed";
    }
    for (const auto& [name, text] : after) {
        if (before.count(name)) continue;
        if (name == "matched.txt") {
            EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 1) << "a match was stored:\n"
                                                                     << text;
        } else if (name.rfind("mail/", 0) == 0) {
            ADD_FAILURE() << name << " was delivered to: " << text;
        } else if (!s.inRC.empty() && name == s.inRC + ".sav") {
            EXPECT_EQ(text, before.at(s.inRC)) << name;
        } else {
            EXPECT_TRUE(name.rfind("news/", 0) == 0) << name << " appeared: " << text;
        }
    }
}

void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apptest::TempDir dir;
        qtest::ScriptedNntpServer server;
        if (c.script) {
            qtest::NntpScript script;
            c.script(script);
            server.AddConnection(script);
        }
        ASSERT_EQ(server.Start(), 0) << server.Report();
        Settings s;
        if (c.settings) c.settings(s);
        fs::create_directories(dir.File("news"));
        fs::create_directories(dir.File("mail"));
        if (!s.inRC.empty() && !fs::exists(dir.File(s.inRC))) dir.Write(s.inRC, "a.t: \n");
        dir.Write("quelmar.ini", IniText(dir, s, server.Port()));
        auto before = Files(dir);
        std::vector<std::string> args;
        for (const auto& a : c.args) {
            if (a == "INI") {
                args.push_back("-I");
                args.push_back(dir.File("quelmar.ini"));
            } else {
                args.push_back(a);
            }
        }
        apptest::Agent agent(args, dir.File("out.txt"), dir.Path());
        int rc = agent.Wait(60);
        std::string out = agent.Output();
        EXPECT_EQ(rc, c.rc) << out;
        for (const auto& text : c.shown)
            EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
        for (const auto& text : c.notShown)
            EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
        if (c.script) {
            server.WaitDone(std::chrono::milliseconds(5000));
            EXPECT_TRUE(server.Ok()) << server.Report();
        } else {
            EXPECT_EQ(server.Accepted(), 0u) << "connected although the settings were refused";
        }
        ExpectNothingMarkedOrDelivered(before, dir, s);
    }
}

// Messages in an mbox file as Python's mailbox module reads it; -1 when it cannot.
int MboxCount(const std::string& path) {
    std::string cmd = "python3 -c 'import mailbox,sys; print(len(mailbox.mbox(sys.argv[1])))' '" +
                      path + "' 2>/dev/null";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    int n = -1;
    if (std::fscanf(p, "%d", &n) != 1) n = -1;
    pclose(p);
    return n;
}

// The greeting and what the run says before its first group.
void Greeted(qtest::NntpScript& s) {
    s.Greeting(200).ExpectPrefix("SLAVE").Send("202 ok");
}

}  // namespace

TEST(CliFailures, SettingsThatWouldSearchNothingAreRefusedBeforeConnecting) {
    const std::vector<Case> cases = {
        {"a pattern with an open parenthesis",
         [](Settings& s) { s.search = "[SBad]\nG1=a.t\nP1=deb(ian\n"; },
         nullptr,
         {"-go", "-once", "INI"},
         2,
         {"[SBad] P1=deb(ian: the expression deb(ian does not compile: a \"(\" without its \")\"",
          "the run is not started, nothing was searched or marked",
          "Run not started: the settings of s have 1 problem (listed above); nothing was "
          "searched or marked"},
         {"Searching ...", "Run ended with", "Saved "}},
        {"a pattern c++",
         [](Settings& s) { s.search = "[SCode]\nG1=a.t\nP1=c++;Subject\n"; },
         nullptr,
         {"-go", "-once", "INI"},
         2,
         {"[SCode] P1=c++;Subject: the expression c++ does not compile: a repeat (*, + or ?) right "
          "after another one"},
         {}},
        {"MaxGroups absent",
         [](Settings& s) { s.config = "MaxArticles=0\n"; },
         nullptr,
         {"-go", "-once", "INI"},
         2,
         {"No group is searched: MaxGroups is 0 for s"},
         {}},
        {"MaxGroups misspelt",
         [](Settings& s) { s.config = "MaxGroup=-1\n"; },
         nullptr,
         {"--go", "--once", "INI"},
         2,
         {"No group is searched: MaxGroups is 0 for s", "missing or misspelt",
          "Run not started: the settings of s have 1 problem"},
         {"Run ended with"}},
        {"HostList naming no Host section",
         [](Settings& s) { s.hostList = "nope"; },
         nullptr,
         {"-go", "-once", "INI"},
         2,
         {"No server to search: HostList=nope names no Host section (Host sections: Host-s)"},
         {"Run ended with"}},
        {"a server on the command line without its section",
         nullptr,
         nullptr,
         {"-go", "-once", "INI", "typo"},
         2,
         {"No server to search: there is no [Host-typo] section for the server typo "
          "(Host sections: Host-s)",
          "Run not started: there is no server to search (the line above says what was looked "
          "for); nothing was searched or marked"},
         {"Run ended with", "Saved "}},
        {"InRC missing",
         [](Settings& s) { s.inRC = ""; },
         nullptr,
         {"-go", "-once", "INI"},
         2,
         {"No InRC is set in [Host-s] or [Config]", "Run not started: the settings of s have 1 problem"},
         {"No Subscribed Groups", "Saved news/", "Run ended with"}},
        {"InRC naming no file",
         [](Settings& s) {
             s.hostExtra = "InRC=news/absent.rc\n";
             s.inRC = "";
         },
         nullptr,
         {"-go", "-once", "INI"},
         2,
         {"news/absent.rc cannot be read: No such file or directory"},
         {"No Subscribed Groups"}},
        {"InRC naming a folder",
         [](Settings& s) { s.inRC = "news"; },
         nullptr,
         {"-go", "-once", "INI"},
         2,
         {"cannot be read: it is a folder, not a newsrc file"},
         {}},
        {"InRC holding none of the searches' groups",
         [](Settings& s) { s.search = "[SA]\nG1=comp.lang\nP1=wanted\n"; },
         nullptr,
         {"-go", "-once", "INI"},
         2,
         {"subscribes to 1 groups, none of them selected"},
         {}},
        {"an unknown flag",
         nullptr,
         nullptr,
         {"-go", "-bogus", "INI"},
         2,
         {"quelmar-cli: unknown option '-bogus'", "Usage: quelmar-cli [options]"},
         {"Ready"}},
        {"an unknown double-dash flag",
         nullptr,
         nullptr,
         {"--go", "--frob", "INI"},
         2,
         {"quelmar-cli: unknown option '--frob'"},
         {}},
        {"-I without its path",
         nullptr,
         nullptr,
         {"-go", "-I"},
         2,
         {"option -I needs the path of the settings file after it"},
         {}},
        {"-I naming a file that is not there",
         nullptr,
         nullptr,
         {"-go", "-once", "-I", "no such.ini"},
         2,
         {"Cannot open Ini File /", "/no such.ini: No such file or directory"},
         {}},
    };
    RunCases(cases);
}

TEST(CliFailures, RunsThatFailOnTheServerSayWhyAndMarkNothing) {
    const std::vector<Case> cases = {
        {"the server wants a login",
         nullptr,
         [](qtest::NntpScript& s) {
             Greeted(s);
             s.Expect("GROUP a.t").Send("480 Authentication required").ExpectClose();
         },
         {"-go", "-once", "INI"},
         1,
         {"s wants a login (480 Authentication required): give it in [Host-s] as "
          "Host=host:port,user,password (Auth=user,password adds more)"},
         {"Cannot open a.t"}},
        {"the connection drops in the middle of the overview",
         nullptr,
         [](qtest::NntpScript& s) {
             Greeted(s);
             s.Expect("GROUP a.t")
                 .Send("211 2 1 2 a.t")
                 .Expect("LIST OVERVIEW.FMT")
                 .Send({"215 order", "Subject:", "From:", "Date:", "Message-ID:", "References:",
                        "Bytes:", "Lines:", "Xref:full", "."})
                 .ExpectPrefix("XOVER")
                 .Send("224 follows")
                 .SendRaw("1\twanted one\tp@x\td\t<1@x>\t\t9\t1\tXr")
                 .CloseNow();
         },
         {"-go", "-once", "INI"},
         1,
         {"Search of s ended: the connection was closed",
          "Run ended with 1: the connection was closed"},
         {}},
        {"the server falls silent (Timeout)",
         [](Settings& s) { s.hostExtra = "Timeout=1\n"; },
         [](qtest::NntpScript& s) {
             Greeted(s);
             s.Expect("GROUP a.t").NeverAnswer();
         },
         {"-go", "-once", "INI"},
         1,
         {"no reply within 1 s"},
         {}},
        {"connection refused",
         [](Settings& s) { s.host = "Host=127.0.0.1:" + std::to_string(ClosedPort()); },
         nullptr,
         {"-go", "-once", "INI"},
         1,
         {"Error: 10061: connection refused by 127.0.0.1 port ",
          "Run ended with 10061: connection refused"},
         {}},
        {"host not found",
         [](Settings& s) { s.host = "Host=no-such-host.invalid:119"; },
         nullptr,
         {"-go", "-once", "INI"},
         1,
         {"host not found: no-such-host.invalid"},
         {}},
    };
    RunCases(cases);
}

// -check builds the settings for every server of HostList and lists each problem, without
// connecting anywhere; good settings give one line that says so and exit code 0.
TEST(CliFailures, CheckListsEveryProblemWithoutConnecting) {
    const std::vector<Case> cases = {
        {"good settings",
         nullptr,
         nullptr,
         {"-check", "INI"},
         0,
         {"no problems found for s"},
         {"Connecting"}},
        {"three problems at once",
         [](Settings& s) {
             s.config = "MaxArticles=0\n";
             s.search = "[SA]\nG1=comp.lang\nP1=deb(ian\nP2=fine\n";
         },
         nullptr,
         {"--check", "INI"},
         2,
         {"s: [SA] P1=deb(ian: the expression deb(ian does not compile",
          "s: No group is searched: MaxGroups is 0", "none of them selected"},
         {"Connecting", "no problems found"}},
        {"a misspelt header is warned about but is no problem",
         [](Settings& s) { s.search = "[SA]\nG1=a.t\nP1=wanted;Subjet\nP2=more;Subjet\n"; },
         nullptr,
         {"-check", "INI"},
         0,
         {"s: [SA] P1: the header Subjet is not one that articles usually carry",
          "no problems found for s"},
         {"[SA] P2:"}},
        {"a server of HostList without its section",
         [](Settings& s) { s.hostList = "s,gone"; },
         nullptr,
         {"-check", "INI"},
         2,
         {"there is no [Host-gone] section for the server gone"},
         {"Connecting"}},
    };
    RunCases(cases);
}

TEST(CliFailures, VersionAndDoubleDashFlags) {
    apptest::TempDir dir;
    apptest::Agent agent({"--version"}, dir.File("out.txt"), dir.Path());
    EXPECT_EQ(agent.Wait(10), 0);
    EXPECT_EQ(agent.Output().rfind("quelmar-cli " QUELMAR_TEST_VERSION, 0), 0u) << agent.Output();
}

// Relative paths in the settings are the settings file's, wherever the program is started from
// (cron starts in $HOME): the example's newsrc files, folders and store are found and written in
// the settings folder, and nothing lands in the folder the program was started in. The -I path
// itself, given relative, is the starting folder's.
TEST(CliFailures, RelativeSettingsPathsAreTheSettingsFolders) {
    struct Case {
        const char* name;
        bool relativeI;
    } cases[] = {{"-I absolute", false}, {"-I relative to the starting folder", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apptest::TempDir settings, start;
        fs::copy(QUELMAR_SOURCE_DIR "/examples", settings.Path(), fs::copy_options::recursive);
        std::string ini = settings.File("quelmar.ini");
        if (c.relativeI) ini = fs::relative(ini, start.Path()).string();
        apptest::Agent agent({"-go", "-once", "-verbose", "-I", ini}, start.File("out.txt"),
                             start.Path());
        ASSERT_EQ(agent.Wait(120), 0) << agent.Output();
        EXPECT_NE(agent.Output().find("Saved "), std::string::npos) << agent.Output();
        // The run read the settings folder's InRC and wrote its found newsrc and store there.
        EXPECT_NE(agent.Output().find("Match 1: "), std::string::npos) << agent.Output();
        EXPECT_TRUE(fs::exists(settings.File("news/simulate-found.rc")));
        EXPECT_TRUE(fs::exists(settings.File("matched.txt")));
        std::vector<std::string> strays;
        for (const auto& e : fs::directory_iterator(start.Path()))
            if (e.path().filename() != "out.txt") strays.push_back(e.path().filename().string());
        EXPECT_TRUE(strays.empty()) << strays.front();
    }
}

// A match whose mailbox cannot be written (here the mailbox path is a folder, which fails for
// root as well) is not delivered: the run says where and why, exits with 3, and leaves the
// article neither found nor searched; once the mailbox can be written the next run delivers it.
TEST(CliFailures, AMatchThatCannotBeDeliveredIsNeitherFoundNorSearched) {
    apptest::TempDir dir;
    fs::create_directories(dir.File("news"));
    fs::create_directories(dir.File("mail/a"));  // the mailbox "a" is a folder: not writable
    dir.Write("news/search.rc", "a.t: \n");
    auto script = [](qtest::NntpScript& s, bool delivers) {
        Greeted(s);
        s.Expect("GROUP a.t")
            .Send("211 2 1 2 a.t")
            .Expect("LIST OVERVIEW.FMT")
            .Send({"215 order", "Subject:", "From:", "Date:", "Message-ID:", "References:",
                   "Bytes:", "Lines:", "Xref:full", "."})
            .ExpectPrefix("XOVER")
            .Send({"224 follows", "1\twanted one\tp@x\td\t<1@x>\t\t9\t1\tXref: x a.t:1",
                   "2\tother two\tp@x\td\t<2@x>\t\t9\t1\tXref: x a.t:2", "."})
            .ExpectPrefix("STAT 1")
            .Send("223 1 <1@x>");
        // Once the mailbox can be written, the article's text is fetched and written.
        if (delivers)
            s.Expect("HEAD 1")
                .Send({"221 1 <1@x>", "Subject: wanted one", "From: p@x", "Message-ID: <1@x>", "."})
                .Expect("BODY 1")
                .Send({"222 1 <1@x>", "the body", "."});
        s.ExpectClose();
    };
    struct Run {
        const char* name;
        bool mailboxWritable;
        int rc;
        const char* shown;
        const char* searchRC;     // after the run
        std::size_t records;      // in the mailbox after the run
        const char* foundRanges;  // FoundRC marks what was not found; 1 is found once delivered
    } runs[] = {
        {"mailbox is a folder", false, 3, "matched by A: cannot write the mailbox ", "a.t: 2\n", 0,
         " 1-9\n"},
        {"mailbox writable again", true, 0, "Saved ", "a.t: 1-2\n", 1, " 2-9\n"},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        if (r.mailboxWritable) fs::remove_all(dir.File("mail/a"));
        qtest::ScriptedNntpServer server;
        qtest::NntpScript s;
        script(s, r.mailboxWritable);
        server.AddConnection(s);
        ASSERT_EQ(server.Start(), 0);
        Settings settings;
        settings.config = "MaxGroups=-1\nMaxArticles=0\nMaxLines=0\n";
        settings.hostExtra = "MailBoxBase=" + dir.File("mail") + "\n";
        settings.search = "[SA]\nG1=a.t\nP1=wanted\nMailBox=a\n";
        dir.Write("quelmar.ini", IniText(dir, settings, server.Port()));
        apptest::Agent agent({"-go", "-once", "-I", dir.File("quelmar.ini")}, dir.File("out.txt"),
                             dir.Path());
        EXPECT_EQ(agent.Wait(60), r.rc) << agent.Output();
        const std::string out = agent.Output();
        EXPECT_NE(out.find(r.shown), std::string::npos) << out;
        server.WaitDone(std::chrono::milliseconds(5000));
        EXPECT_TRUE(server.Ok()) << server.Report();
        EXPECT_EQ(dir.Read("news/search.rc"), r.searchRC) << out;
        const std::string found = dir.Read("news/found.rc");
        if (r.records == 0) {
            EXPECT_NE(out.find("Is a directory"), std::string::npos) << "the errno in words";
            EXPECT_NE(out.find("1 matched articles could not be delivered"), std::string::npos);
        } else {
            EXPECT_EQ(MboxCount(dir.File("mail/a")), static_cast<int>(r.records));
            std::string box = dir.Read("mail/a");
            EXPECT_NE(box.find("Subject: wanted one"), std::string::npos) << box;
            EXPECT_EQ(box.find("Subject: other two"), std::string::npos) << box;
        }
        ASSERT_GT(found.size(), 4u);
        EXPECT_EQ(found.substr(4), r.foundRanges) << found;
    }
}

// Off a terminal (cron, a service) the default prints one line for the stored matches, one line
// per group with its counts, what went wrong and the summary of the run; -quiet only what went
// wrong and the summary; -verbose every status line, title and match as well.
TEST(CliFailures, OutputForUnattendedUse) {
    struct Case {
        std::vector<std::string> flags;
        bool groupLines;
        std::vector<std::string> shown;
        std::vector<std::string> notShown;
    } cases[] = {
        {{},
         true,
         {" articles, ", " matched, ", " killed, ", "Saved "},
         {"Simulate Searching ...", "== ", "\nMatch ", "RestoreSettings", "Saving Matches",
          "Building ..."}},
        {{"-quiet"},
         false,
         {"Saved "},
         {" articles, ", "Simulate Searching ...", "== ", "\nMatch ", "RestoreSettings",
          "Loaded "}},
        {{"--verbose"},
         true,
         {" articles, ", "Simulate Searching ...", "== Simulate [60] ", "\nMatch ",
          "Saving Matches ... done"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags.empty() ? "default" : c.flags[0]);
        apptest::TempDir dir;
        fs::copy(QUELMAR_SOURCE_DIR "/examples", dir.Path(), fs::copy_options::recursive);
        std::vector<std::string> args = c.flags;
        for (const char* a : {"-go", "-once", "-I"}) args.push_back(a);
        args.push_back(dir.File("quelmar.ini"));
        long stored = 0;  // what the run before saved
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            apptest::Agent agent(args, dir.File("out.txt"), dir.Path());
            ASSERT_EQ(agent.Wait(120), 0) << agent.Output();
            const std::string out = agent.Output();
            for (const auto& t : c.shown)
                EXPECT_NE(out.find(t), std::string::npos) << t << "\n" << out;
            for (const auto& t : c.notShown)
                EXPECT_EQ(out.find(t), std::string::npos) << t << "\n" << out;
            // Every group line says how many articles, matches, kills and seconds, and the
            // matches of the groups add up to the new matches of the run.
            std::regex group(
                R"(\d\d:\d\d:\d\d (\S+): (\d+) articles, (\d+) matched, (\d+) killed, \d+\.\d s)");
            long matched = 0, groups = 0;
            for (std::sregex_iterator it(out.begin(), out.end(), group), end; it != end; ++it) {
                ++groups;
                matched += std::stol((*it)[3]);
            }
            if (c.groupLines)
                EXPECT_GE(groups, 3) << out;
            else
                EXPECT_EQ(groups, 0) << out;
            std::smatch saved;
            ASSERT_TRUE(
                std::regex_search(out, saved, std::regex(R"(Saved (\d+) matched articles)")));
            // The start of the second run sums up in one line what the first one stored.
            std::smatch loaded;
            const bool hasLoaded = std::regex_search(
                out, loaded,
                std::regex(R"(\d\d:\d\d:\d\d Loaded (\d+) stored matches \((\d+) threads\) from )"));
            if (run == 2 && c.groupLines) {
                ASSERT_TRUE(hasLoaded) << out;
                EXPECT_EQ(std::stol(loaded[1]), stored) << out;
                EXPECT_LE(std::stol(loaded[2]), stored);
                // The store keeps what it held and adds the new matches (a match it holds
                // already is not added twice).
                EXPECT_GE(std::stol(saved[1]), stored) << out;
                EXPECT_LE(std::stol(saved[1]), stored + matched) << out;
            } else if (run == 1) {
                EXPECT_FALSE(hasLoaded) << "no store yet:\n" << out;
                if (c.groupLines) {
                    EXPECT_EQ(matched, std::stol(saved[1])) << out;
                }
            }
            stored = std::stol(saved[1]);
        }
    }
}

// The group line counts the articles the kill search took out; -quiet keeps the problems.
TEST(CliFailures, TheGroupLineCountsKillsAndQuietKeepsTheProblems) {
    qtest::FakeNntpServer fake;
    for (const char* subject :
         {"wanted one", "spam offer", "other", "spam again", "wanted two", "spam third"})
        fake.Post("alt.k", subject);
    ASSERT_EQ(fake.Start(), 0);
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        const char* shown;
        const char* notShown;
    } cases[] = {
        {"default", {}, "alt.k: 6 articles, 2 matched, 3 killed, ", "Match 1: "},
        {"quiet", {"-quiet"}, "Saved 2 matched articles", "alt.k: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apptest::TempDir dir;
        fs::create_directories(dir.File("news"));
        dir.Write("news/search.rc", "alt.k: \n");
        dir.Write("quelmar.ini",
                  "[Config]\nHostList=f\nMaxGroups=-1\nMaxArticles=0\nMaxLines=0\n"
                  "MatchedArticles=matched.txt\n[Host-f]\nHost=127.0.0.1:" +
                      std::to_string(fake.Port()) +
                      "\nInRC=news/search.rc\nOutRC=news/found.rc\n"
                      "[SKill]\nG1=alt.k\nP1=spam\n[SA]\nG1=alt.k\nP1=wanted\n");
        std::vector<std::string> args = c.flags;
        for (const char* a : {"-go", "-once", "-I"}) args.push_back(a);
        args.push_back(dir.File("quelmar.ini"));
        apptest::Agent agent(args, dir.File("out.txt"), dir.Path());
        ASSERT_EQ(agent.Wait(60), 0) << agent.Output();
        EXPECT_NE(agent.Output().find(c.shown), std::string::npos) << agent.Output();
        EXPECT_EQ(agent.Output().find(c.notShown), std::string::npos) << agent.Output();
    }
    // What went wrong is printed in every mode.
    for (const char* flag : {"-quiet", "-verbose"}) {
        SCOPED_TRACE(flag);
        apptest::TempDir dir;
        fs::create_directories(dir.File("news"));
        dir.Write("news/search.rc", "alt.k: \n");
        dir.Write("quelmar.ini", "[Config]\nHostList=f\nMaxGroups=-1\n[Host-f]\nHost=127.0.0.1:" +
                                     std::to_string(ClosedPort()) +
                                     "\nInRC=news/search.rc\n[SA]\nG1=alt.k\nP1=wanted\n");
        apptest::Agent agent({flag, "-go", "-once", "-I", dir.File("quelmar.ini")},
                             dir.File("out.txt"), dir.Path());
        EXPECT_EQ(agent.Wait(60), 1) << agent.Output();
        for (const char* text : {"Error: 10061: connection refused by 127.0.0.1 port ",
                                 "Run ended with 10061: connection refused"})
            EXPECT_EQ(agent.Count(text), 1u) << text << "\n" << agent.Output();
    }
}

namespace {

// The numbers a newsrc file marks for a group ("g: 1-3,5"); empty when the group has no line.
std::set<long> Marked(const std::string& text, const std::string& group) {
    std::set<long> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t sep = line.find_first_of(":!");
        if (sep == std::string::npos || line.substr(0, sep) != group) continue;
        std::istringstream ranges(line.substr(sep + 1));
        std::string r;
        while (std::getline(ranges, r, ',')) {
            r.erase(0, r.find_first_not_of(' '));
            if (r.empty()) continue;
            std::size_t dash = r.find('-');
            long lo = std::stol(r.substr(0, dash));
            long hi = dash == std::string::npos ? lo : std::stol(r.substr(dash + 1));
            for (long n = lo; n <= hi && n <= lo + 1000; ++n) out.insert(n);
        }
    }
    return out;
}

// How often each text occurs in a file.
std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The bytes of every regular file under a folder, one after the other.
std::string FilesUnder(const std::string& folder) {
    std::string out;
    if (!fs::is_directory(folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            out.append(std::istreambuf_iterator<char>(in), {});
        }
    return out;
}

}  // namespace

// A match is recorded only once it was delivered. Its destination (a mailbox, a save folder or
// an XNews folder) is made unwritable by a folder or a file in the place of the file or folder
// the run must write (which stops root as well): the run says so, exits with 3, stores no
// record of it and leaves it neither found nor searched, while the other articles are searched.
// With the way clear, the next run delivers it once and the store holds it once; a third run
// adds nothing.
TEST(CliFailures, AnUndeliveredMatchIsNotRecordedAndTheNextRunDeliversItOnce) {
    struct Case {
        const char* name;
        std::string search;    // the search section; its destination is below the folder
        std::string folders;   // an XNewsFolders section, if any
        std::string blocker;   // made a folder (ends in '/') or a file: what the run must write
        std::string delivered; // the file or folder that holds the delivered article
        const char* why;       // in the message of the first run
    } cases[] = {
        {"a mailbox", "[SA]\nG1=alt.d\nP1=wanted\nMailBox=box\n", "", "mail/box/", "mail/box",
         "cannot write the mailbox "},
        {"a save folder", "[SA]\nG1=alt.d\nP1=wanted\nSaveDir=saved\n", "", "save/saved",
         "save/saved/", "cannot make the save folder "},
        {"an XNews folder", "[SA]\nG1=alt.d\nP1=wanted\nXNewsFolder=Matches\n",
         "[XNewsFolders]\nMatches=;F;xnews/matches.mbx;;;save\n", "xnews/matches.hdr/",
         "xnews/matches.mbx", "the XNews folder Matches could not be written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::FakeNntpServer fake;
        fake.Post("alt.d", "other one");
        qtest::FakeArticle wanted;
        wanted.messageId = "<wanted@fake.test>";
        wanted.subject = "wanted two";
        const long number = static_cast<long>(fake.Post("alt.d", wanted));
        fake.Post("alt.d", "other three");
        ASSERT_EQ(fake.Start(), 0);

        apptest::TempDir dir;
        fs::create_directories(dir.File("news"));
        dir.Write("news/search.rc", "alt.d: \n");
        dir.Write("quelmar.ini",
                  "[Config]\nHostList=f\nMaxGroups=-1\nMaxArticles=0\nMaxLines=100\n"
                  "MatchedArticles=matched.txt\n" +
                      c.folders + "[Host-f]\nHost=127.0.0.1:" + std::to_string(fake.Port()) +
                      "\nInRC=news/search.rc\nOutRC=news/found.rc\nMailBoxBase=mail\n"
                      "SaveDirBase=save\n" +
                      c.search);
        std::string blocker = dir.File(c.blocker);
        if (blocker.back() == '/') {
            blocker.pop_back();
            fs::create_directories(blocker);
        } else {
            fs::create_directories(fs::path(blocker).parent_path());
            dir.Write(c.blocker, "in the way\n");
        }
        struct Run {
            const char* name;
            int rc;
            std::size_t stored;     // records of the wanted article in the store
            std::size_t delivered;  // copies of it where it goes
            bool searched, found;   // what SearchRC and FoundRC say of it
            bool clearTheWay;       // the blocker goes before this run
        } runs[] = {
            {"blocked", 3, 0, 0, false, false, false},
            {"the way clear", 0, 1, 1, true, true, true},
            {"once more", 0, 1, 1, true, true, false},
        };
        for (const Run& r : runs) {
            SCOPED_TRACE(r.name);
            if (r.clearTheWay) fs::remove_all(blocker);
            apptest::Agent agent({"-go", "-once", "-I", dir.File("quelmar.ini")},
                                 dir.File("out.txt"), dir.Path());
            EXPECT_EQ(agent.Wait(60), r.rc) << agent.Output();
            const std::string out = agent.Output();
            if (r.rc == 3) {
                EXPECT_NE(out.find("Not delivered: article " + std::to_string(number) +
                                   " of alt.d matched by A: " + c.why),
                          std::string::npos)
                    << out;
                EXPECT_NE(out.find("1 matched articles could not be delivered"),
                          std::string::npos)
                    << out;
                EXPECT_EQ(out.find("Match 1: wanted two"), std::string::npos) << out;
            } else {
                EXPECT_EQ(out.find("Not delivered"), std::string::npos) << out;
            }
            EXPECT_EQ(Occurrences(dir.Read("matched.txt"), "<wanted@fake.test>"), r.stored)
                << dir.Read("matched.txt");
            const std::string where = dir.File(c.delivered);
            const std::string held =
                fs::is_directory(where) ? FilesUnder(where) : dir.Read(c.delivered);
            EXPECT_EQ(Occurrences(held, "Message-ID: <wanted@fake.test>"), r.delivered) << held;
            if (std::string(c.delivered) == "mail/box" && r.delivered) {
                EXPECT_EQ(MboxCount(where), 1);
            }
            const auto searched = Marked(dir.Read("news/search.rc"), "alt.d");
            EXPECT_EQ(searched.count(number) == 1, r.searched) << dir.Read("news/search.rc");
            // The other articles are searched whatever became of the match.
            EXPECT_EQ(searched.count(number - 1) + searched.count(number + 1), 2u)
                << dir.Read("news/search.rc");
            // FoundRC marks what was not found.
            const auto notFound = Marked(dir.Read("news/found.rc"), "alt.d");
            EXPECT_EQ(notFound.count(number) == 0, r.found) << dir.Read("news/found.rc");
        }
    }
}

// A store that cannot be read or written (its folder's name is taken by a file) is said to be
// unsaved, with the reason; no line claims it was saved, SearchRC does not mark what the store does not
// hold, and the exit code says the matches were not all kept.
TEST(CliFailures, AStoreThatCannotBeWrittenIsNotClaimedSaved) {
    qtest::FakeNntpServer fake;
    fake.Post("alt.s", "wanted one");
    fake.Post("alt.s", "other two");
    ASSERT_EQ(fake.Start(), 0);
    apptest::TempDir dir;
    fs::create_directories(dir.File("news"));
    dir.Write("news/search.rc", "alt.s: \n");
    dir.Write("store", "a file where the store's folder should be\n");
    dir.Write("quelmar.ini", "[Config]\nHostList=f\nMaxGroups=-1\nMaxArticles=0\nMaxLines=0\n"
                             "MatchedArticles=store/matched.txt\n[Host-f]\nHost=127.0.0.1:" +
                                 std::to_string(fake.Port()) +
                                 "\nInRC=news/search.rc\nOutRC=news/found.rc\n"
                                 "[SA]\nG1=alt.s\nP1=wanted\n");
    for (const char* flag : {"-quiet", "-verbose"}) {
        SCOPED_TRACE(flag);
        apptest::Agent agent({flag, "-go", "-once", "-I", dir.File("quelmar.ini")},
                             dir.File("out.txt"), dir.Path());
        EXPECT_EQ(agent.Wait(60), 3) << agent.Output();
        const std::string out = agent.Output();
        EXPECT_NE(out.find("Matched articles not saved: store/matched.txt could not be read (Not a "
                           "directory)"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("Saved "), std::string::npos) << out;
        EXPECT_EQ(out.find("Saving Matches ... done"), std::string::npos) << out;
        EXPECT_TRUE(Marked(dir.Read("news/search.rc"), "alt.s").empty())
            << dir.Read("news/search.rc");
    }
}
