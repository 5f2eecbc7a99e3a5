// The filtering proxy as a newsreader meets it: quelmar-cli -filter in front of a real INN.
// Raw conversations check the proxy's own replies, the login, the locks, the article-group retry
// and the time-out; Python's nntplib and Perl's Net::NNTP read groups, overviews, headers, bodies
// and whole articles through it and post, and every article must arrive exactly as INN sends it
// apart from the added "X-Qlm-Filter" header lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KDate.h"
#include "foundation/KIniFile.h"
#include "tests/e2e/ProxyTestUtil.h"
#include "tests/support/InnFixture.h"

namespace {

using proxytest::Login;
using proxytest::Proxy;
using proxytest::RawCommand;
using proxytest::WithoutFilterLines;

constexpr const char* kText = "quelmar.proxy.text";    // 60 text articles: 12 topics of 5
constexpr const char* kCross = "quelmar.proxy.cross";  // every 10th of them
constexpr const char* kSmall = "quelmar.proxy.small";  // 5
constexpr const char* kOdd = "quelmar.proxy.odd";      // the article with dots and a long line

std::string OddArticle() {
    // The long line stays below nntplib's own 2048-byte line limit.
    std::string body = ".a line that begins with a dot\n..two dots\n.\n";
    body += std::string(2000, 'x') + "\nFrom: a body line that looks like a header\nlast\n";
    return std::string("Newsgroups: ") + kOdd +
           "\nFrom: odd@quelmar.test\nSubject: Odd one\nMessage-ID: <odd@quelmar.test>\n\n" + body;
}

class ProxyInnTest : public qtest::InnTest {
  public:
    static void SetUpTestSuite() {
        StartInn(qtest::InnServer::Options(),
                 {{kText, 60, {"--cross", kCross, "--cross-every", "10"}}, {kSmall, 5, {}}});
        if (!Inn().Running()) return;
        Inn().NewGroup(kOdd);
        std::string file = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                           "/quelmar-proxy-odd-" + std::to_string(getpid()) + ".txt";
        std::ofstream(file) << OddArticle();
        Inn().Post({file});
        std::remove(file.c_str());
    }

  protected:
    apptest::TempDir dir;

    // Settings with the INN profile "inn" (no login), "innauth" on the login port, the search
    // "Topic 3" over the test groups, and whatever else a test adds.
    std::string Ini(const std::string& config = "", const std::string& hosts = "",
                    const std::string& innKeys = "") {
        dir.Write("inn.rc", std::string(kText) + ": \n" + kSmall + ": \n" + kOdd + ": \n");
        std::string s = "[Config]\nServerPort=0\n" + config + "\n";
        s += "[Host-inn]\nHost=127.0.0.1:" + std::to_string(Inn().Port()) + "\nInRC=" +
             dir.File("inn.rc") + "\n" + innKeys + "\n";
        s += "[Host-innauth]\nHost=127.0.0.1:" + std::to_string(Inn().AuthPort()) +
             "\nInRC=" + dir.File("inn.rc") + "\n";
        s += hosts;
        s += "[STopic]\nG1=quelmar.proxy\nP1=Topic 3\n";
        dir.Write("quelmar.ini", s);
        return dir.File("quelmar.ini");
    }

    static int Connect(qtest::NntpTestClient& c, std::uint16_t port) {
        return c.Connect("127.0.0.1", port, std::chrono::milliseconds(20000));
    }
};

TEST_F(ProxyInnTest, OwnRepliesBeforeAndAfterLogin) {
    Proxy proxy(Ini(), dir);
    ASSERT_NE(proxy.Port(), 0) << proxy.Output();
    qtest::NntpTestClient c;
    ASSERT_EQ(Connect(c, proxy.Port()), 0) << c.Error();
    EXPECT_EQ(c.Greeting(), "201 Welcome to KNewsSearchFilter");
    struct Step {
        std::string command;
        std::string reply;  // the status line, or its beginning when it ends in "*"
        bool multi = false;
    } steps[] = {
        // CAPABILITIES is always answered: before the login it offers the login.
        {"CAPABILITIES", "101 Capability list:", true},
        {"GROUP quelmar.proxy.text", "480 AUTHINFO required - GROUP"},
        {"mode reader", "480 AUTHINFO required - MODE"},
        {"AUTHINFO PASS x", "480 Waiting for AUTHINFO USER host[:user]"},
        {"AUTHINFO USER nosuch:joe", "480 Waiting for AUTHINFO USER host[:user]"},
        {"AUTHINFO USER :joe", "480 Waiting for AUTHINFO USER host[:user]"},
        {"AUTHINFO USER inn:", "381 Password"},
        {"AUTHINFO PASS whatever", "281 Authentication Accepted"},
        // After the login: another login is refused, not left unanswered; the same one again
        // is accepted again (slrnpull logs in twice).
        {"AUTHINFO USER innauth:joe", "502 *"},
        {"AUTHINFO USER inn:", "381 Password"},
        {"AUTHINFO PASS again", "281 Authentication Accepted"},
        // MODE READER, STAT of a missing article and unknown commands are relayed and the
        // connection stays open.
        {"MODE READER", "20*"},
        {"GROUP quelmar.proxy.text", "211 60 1 60 quelmar.proxy.text"},
        {"STAT 999", "423 *"},
        {"STAT 3", "223 3 <3.quelmar.proxy.text@quelmar.test>*"},
        {"FROBNICATE", "500 *"},
        {"GROUP no.such.group", "411 *"},
        // Commands the tables do not know keep their reply shapes: the data blocks are read
        // whole, so each following reply is the one to its own command.
        {"CAPABILITIES", "101 *", true},
        {"LISTGROUP quelmar.proxy.small", "211 5 1 5 quelmar.proxy.small*", true},
        {"OVER 1-2", "224 *", true},
        {"HDR Subject 1-2", "225 *", true},
        {"LIST OVERVIEW.FMT", "215 *", true},
        {"DATE", "111 *"},
        {"QUIT", "205 *"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command);
        proxytest::Raw r = RawCommand(c, s.command, s.multi);
        if (!s.reply.empty() && s.reply.back() == '*')
            EXPECT_EQ(r.status.substr(0, s.reply.size() - 1), s.reply.substr(0, s.reply.size() - 1))
                << r.status;
        else
            EXPECT_EQ(r.status, s.reply);
        if (s.command == "LISTGROUP quelmar.proxy.small") {
            EXPECT_EQ(r.lines, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
        }
        const bool own = std::find(r.lines.begin(), r.lines.end(),
                                   "IMPLEMENTATION KNewsSearchFilter") != r.lines.end();
        if (s.command == "CAPABILITIES" && own) {
            EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "AUTHINFO USER"), r.lines.end());
        } else if (s.command == "CAPABILITIES") {
            // After the login the server's own list, without what the proxy cannot pass on.
            EXPECT_EQ(std::find(r.lines.begin(), r.lines.end(), "STARTTLS"), r.lines.end());
            for (const std::string& l : r.lines) EXPECT_NE(l.rfind("AUTHINFO", 0), 0u) << l;
        }
        if (s.command == "OVER 1-2") {
            EXPECT_EQ(r.lines.size(), 2u);
        }
    }
    std::string line;
    EXPECT_NE(c.ReadLine(&line), 0) << "the connection stays open after QUIT: " << line;
    // No password is written where the user sees it.
    EXPECT_EQ(proxy.Output().find("whatever"), std::string::npos) << proxy.Output();
}

TEST_F(ProxyInnTest, QuitBeforeLoginAndOverlongLines) {
    Proxy proxy(Ini(), dir);
    ASSERT_NE(proxy.Port(), 0) << proxy.Output();
    {
        qtest::NntpTestClient c;
        ASSERT_EQ(Connect(c, proxy.Port()), 0);
        EXPECT_EQ(RawCommand(c, "QUIT", false).status, "205 C'Ya Quelm Guy");
        std::string line;
        EXPECT_NE(c.ReadLine(&line), 0);
    }
    qtest::NntpTestClient c;
    ASSERT_EQ(Connect(c, proxy.Port()), 0);
    ASSERT_EQ(Login(c, "inn:"), "281 Authentication Accepted");
    struct Case {
        std::string line;
        std::string reply;
    } cases[] = {
        {std::string(10 * 1024 * 1024, 'A'), "500 Line too long"},
        {"GROUP " + std::string(100000, 'g'), "500 Line too long"},
        {std::string("\x01\x02\xff garbage", 12), "500 *"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reply);
        proxytest::Raw r = RawCommand(c, k.line, false);
        if (k.reply.back() == '*')
            EXPECT_EQ(r.status.substr(0, 4), k.reply.substr(0, 4)) << r.status;
        else
            EXPECT_EQ(r.status, k.reply);
    }
    // Still serving after all of it.
    EXPECT_EQ(RawCommand(c, "GROUP quelmar.proxy.small", false).status,
              "211 5 1 5 quelmar.proxy.small");
}

TEST_F(ProxyInnTest, ArticlesArriveAsInnSendsThemWithFilterLines) {
    Proxy proxy(Ini(), dir);
    ASSERT_NE(proxy.Port(), 0) << proxy.Output();
    qtest::NntpTestClient p, d;
    ASSERT_EQ(Connect(p, proxy.Port()), 0);
    ASSERT_EQ(d.Connect("127.0.0.1", Inn().Port()), 0) << d.Error();
    ASSERT_EQ(Login(p, "inn:"), "281 Authentication Accepted");
    struct Case {
        std::string group, article;
        bool matches;  // "Topic 3" is in the subject of articles 16-20
    } cases[] = {
        {kText, "16", true}, {kText, "20", true}, {kText, "11", false},
        {kText, "<18.quelmar.proxy.text@quelmar.test>", true}, {kOdd, "1", false},
        {kCross, "2", true},  // article 20 of the text group, cross-posted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group + " " + c.article);
        ASSERT_EQ(RawCommand(p, "GROUP " + c.group, false).status.substr(0, 3), "211");
        ASSERT_EQ(RawCommand(d, "GROUP " + c.group, false).status.substr(0, 3), "211");
        for (const char* cmd : {"ARTICLE ", "HEAD "}) {
            SCOPED_TRACE(cmd);
            proxytest::Raw viaProxy = RawCommand(p, cmd + c.article, true);
            proxytest::Raw direct = RawCommand(d, cmd + c.article, true);
            EXPECT_EQ(viaProxy.status, direct.status);
            ASSERT_FALSE(direct.lines.empty());
            std::vector<std::string> filter;
            EXPECT_EQ(WithoutFilterLines(viaProxy.lines, &filter), direct.lines);
            if (c.matches) {
                ASSERT_EQ(filter.size(), 1u);
                EXPECT_EQ(filter[0].rfind("X-Qlm-Filter: Topic Subject Topic 3 ", 0), 0u)
                    << filter[0];
                EXPECT_NE(filter[0].find("Topic 3 of quelmar.proxy.text "), std::string::npos)
                    << filter[0];
            } else {
                EXPECT_TRUE(filter.empty()) << filter[0];
            }
            // The filter lines sit in the header block: the body begins right after the
            // upstream's own empty line.
            if (std::string(cmd) == "ARTICLE ") {
                auto blank = std::find(viaProxy.lines.begin(), viaProxy.lines.end(), "");
                ASSERT_NE(blank, viaProxy.lines.end());
                auto directBlank = std::find(direct.lines.begin(), direct.lines.end(), "");
                EXPECT_EQ(std::vector<std::string>(blank, viaProxy.lines.end()),
                          std::vector<std::string>(directBlank, direct.lines.end()));
            }
        }
        proxytest::Raw body = RawCommand(p, "BODY " + c.article, true);
        EXPECT_EQ(body.lines, RawCommand(d, "BODY " + c.article, true).lines);
    }
    // The odd article keeps its dot-stuffed lines and its long line.
    RawCommand(p, std::string("GROUP ") + kOdd, false);
    proxytest::Raw odd = RawCommand(p, "BODY 1", true);
    ASSERT_GE(odd.lines.size(), 4u);
    EXPECT_EQ(odd.lines[0], "..a line that begins with a dot");
    EXPECT_EQ(odd.lines[1], "...two dots");
    EXPECT_EQ(odd.lines[2], "..");
    EXPECT_EQ(odd.lines[3], std::string(2000, 'x'));
}

TEST_F(ProxyInnTest, LoginPortGetsTheNewsreadersUserAndPassword) {
    Proxy proxy(Ini(), dir);
    ASSERT_NE(proxy.Port(), 0) << proxy.Output();
    struct Case {
        std::string who, password, reply;
        bool reads;
    } cases[] = {
        {"innauth:" + Inn().User(), Inn().Password(), "281 Authentication Accepted", true},
        {"innauth:" + Inn().User(), "wrong", "481 *", false},
        {"innauth:nobody", Inn().Password(), "481 *", false},
        // Without a user name the login port is used without a login: INN refuses reading.
        {"innauth", "x", "281 Authentication Accepted", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.who + " " + k.password);
        qtest::NntpTestClient c;
        ASSERT_EQ(Connect(c, proxy.Port()), 0);
        std::string reply = Login(c, k.who, k.password);
        if (k.reply.back() == '*')
            EXPECT_EQ(reply.substr(0, 4), k.reply.substr(0, 4)) << reply;
        else
            EXPECT_EQ(reply, k.reply);
        std::string group = RawCommand(c, "GROUP quelmar.proxy.small", false).status;
        if (k.reads)
            EXPECT_EQ(group, "211 5 1 5 quelmar.proxy.small");
        else
            EXPECT_NE(group.substr(0, 3), "211") << group;
    }
    EXPECT_EQ(proxy.Output().find(Inn().Password()), std::string::npos) << proxy.Output();
}

// A lock the tests make due, so the next login finds it expired.
void ExpireLock(const std::string& ini, const std::string& server) {
    KIniFile file(ini.c_str());
    std::string stamp = StampAddSeconds(NowText(1, 0, 1, 1, 0), -60);
    std::string value = stamp + ";" + FormatStamp(stamp.c_str(), 1, 0, 1, 0) + ";expired";
    file.WriteString(("Host-" + server).c_str(), "TimeLock", value.c_str());
}

TEST_F(ProxyInnTest, EachLockKindRefusesTheNextNewsreaderUntilItExpires) {
    // A port nobody listens on, for the connection that fails.
    std::string hosts = "[Host-dead]\nHost=127.0.0.1:1\nInRC=" + dir.File("inn.rc") +
                        "\nConnectFailLock=10061:7\n";
    std::string ini = Ini("", hosts, "MaxNoArticles=3,10\n");
    {
        // DataExceeded: a refused login whose reply holds one of the texts.
        std::string s = dir.Read("quelmar.ini");
        s.replace(s.find("[Host-innauth]\n"), 15,
                  "[Host-innauth]\nDataExceeded=nothing,AUTHENTICATION\nDataExceededLock=9\n");
        dir.Write("quelmar.ini", s);
    }
    Proxy proxy(ini, dir);
    ASSERT_NE(proxy.Port(), 0) << proxy.Output();
    struct Case {
        std::string server, who, password;
        std::string firstReply;  // the failed login (or a successful one for the miss count)
        std::string reason;
    } cases[] = {
        {"innauth", "innauth:" + Inn().User(), "wrong", "481 *", "Limit Exceeded"},
        {"dead", "dead:", "x", "503 Could not connect", "ConnectFail Limit Exceeded"},
        {"inn", "inn:", "x", "281 Authentication Accepted", "MaxNoArticles Reached"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.server);
        {
            qtest::NntpTestClient c;
            ASSERT_EQ(Connect(c, proxy.Port()), 0);
            std::string reply = Login(c, k.who, k.password);
            if (k.firstReply.back() == '*')
                EXPECT_EQ(reply.substr(0, 4), k.firstReply.substr(0, 4)) << reply;
            else
                EXPECT_EQ(reply, k.firstReply);
            if (k.server == "inn") {
                RawCommand(c, "GROUP quelmar.proxy.small", false);
                EXPECT_EQ(RawCommand(c, "ARTICLE 100", true).status.substr(0, 3), "423");
                EXPECT_EQ(RawCommand(c, "ARTICLE 101", true).status.substr(0, 3), "423");
                // The third miss is relayed, then the connection ends.
                EXPECT_EQ(RawCommand(c, "ARTICLE 102", true).status.substr(0, 3), "423");
                std::string line;
                EXPECT_NE(c.ReadLine(&line), 0) << line;
            }
        }
        qtest::NntpTestClient next;
        ASSERT_EQ(Connect(next, proxy.Port()), 0);
        std::string refused = RawCommand(next, "AUTHINFO USER " + k.who, false).status;
        EXPECT_EQ(refused.rfind("502 502 Server " + k.server + " Locked until ", 0), 0u) << refused;
        EXPECT_NE(refused.find(k.reason), std::string::npos) << refused;
        ExpireLock(ini, k.server);
        qtest::NntpTestClient later;
        ASSERT_EQ(Connect(later, proxy.Port()), 0);
        std::string again = RawCommand(later, "AUTHINFO USER " + k.who, false).status;
        EXPECT_NE(again.substr(0, 3), "502") << again;
    }
    std::string out = proxy.Output();
    EXPECT_NE(out.find("Locking innauth until "), std::string::npos) << out;
    EXPECT_NE(out.find("Locking dead until "), std::string::npos) << out;
    EXPECT_NE(out.find("Locking inn until "), std::string::npos) << out;
}

TEST_F(ProxyInnTest, MissingArticleIsLookedForInTheArticleGroups) {
    struct Case {
        std::string groups;
        std::string article;
        std::string reply;  // beginning of the reply to ARTICLE in the small group
        std::vector<std::string> reported;
    } cases[] = {
        {"no.such.group,quelmar.proxy.text", "40", "220 40 <40.quelmar.proxy.text@",
         {"Group 2 no.such.group", "Group 1 quelmar.proxy.text"}},
        // The small group has 5 articles; the cross group's sixth is article 60 of the text group.
        {"quelmar.proxy.cross,quelmar.proxy.text", "6", "220 6 <60.quelmar.proxy.text@",
         {"Group 2 quelmar.proxy.cross"}},
        {"no.such.group,other.missing", "40", "430 ", {"Group 1 other.missing"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.groups);
        std::string ini = Ini("", "", "ArticleGroup=" + k.groups + "\n");
        Proxy proxy(ini, dir, {}, "proxy-" + std::to_string(&k - cases) + ".out");
        ASSERT_NE(proxy.Port(), 0) << proxy.Output();
        qtest::NntpTestClient c;
        ASSERT_EQ(Connect(c, proxy.Port()), 0);
        ASSERT_EQ(Login(c, "inn:"), "281 Authentication Accepted");
        RawCommand(c, "GROUP quelmar.proxy.small", false);
        proxytest::Raw r = RawCommand(c, "ARTICLE " + k.article, true);
        EXPECT_EQ(r.status.substr(0, k.reply.size()), k.reply) << r.status;
        // The connection goes on.
        EXPECT_EQ(RawCommand(c, "DATE", false).status.substr(0, 3), "111");
        proxy.Agent().WaitFor(k.reported.back(), 1, 5);
        for (const std::string& line : k.reported)
            EXPECT_NE(proxy.Output().find(line), std::string::npos) << line << "\n"
                                                                    << proxy.Output();
    }
}

TEST_F(ProxyInnTest, IdleClientIsDroppedAfterClientTimeout) {
    Proxy proxy(Ini("ClientTimeout=2"), dir);
    ASSERT_NE(proxy.Port(), 0) << proxy.Output();
    qtest::NntpTestClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", proxy.Port(), std::chrono::milliseconds(15000)), 0);
    ASSERT_EQ(Login(c, "inn:"), "281 Authentication Accepted");
    std::string line;
    ASSERT_EQ(c.ReadLine(&line), 0);
    EXPECT_EQ(line, "503 Client has timed out 1000");
    EXPECT_NE(c.ReadLine(&line), 0) << "still connected: " << line;
    // A newsreader that keeps asking is never idle, however long it stays.
    qtest::NntpTestClient busy;
    ASSERT_EQ(busy.Connect("127.0.0.1", proxy.Port(), std::chrono::milliseconds(15000)), 0);
    ASSERT_EQ(Login(busy, "inn:"), "281 Authentication Accepted");
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ASSERT_EQ(RawCommand(busy, "DATE", false).status.substr(0, 3), "111");
    }
    // Once it stops asking, it is dropped like any other.
    ASSERT_EQ(busy.ReadLine(&line), 0);
    EXPECT_EQ(line, "503 Client has timed out 1000");
    EXPECT_TRUE(proxy.Agent().WaitFor("Client has timed out after 2 seconds", 2, 5)) << proxy.Output();
    // Without a time-out an idle client stays. (One agent per settings file: the first goes.)
    proxy.Agent().Signal(SIGTERM);
    ASSERT_EQ(proxy.Agent().Wait(20), 0) << proxy.Output();
    std::string ini = Ini("ClientTimeout=0");
    Proxy patient(ini, dir, {}, "patient.out");
    qtest::NntpTestClient d;
    ASSERT_EQ(d.Connect("127.0.0.1", patient.Port(), std::chrono::milliseconds(15000)), 0);
    ASSERT_EQ(Login(d, "inn:"), "281 Authentication Accepted");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(RawCommand(d, "DATE", false).status.substr(0, 3), "111");
}

// "ServerTraceServer" shows the upstream conversation as status lines (commands, replies, the
// article's progress line); the login's password never shows, not even its line. Without it,
// none of that shows.
TEST_F(ProxyInnTest, ServerTraceShowsTheUpstreamConversationButNoPassword) {
    struct Case {
        std::string name;
        std::string config;
        bool traced;
        bool clientTraced;  // ServerTraceClient: the newsreader's commands as "news: ..."
    } cases[] = {{"traced", "ServerTraceServer=1", true, false},
                 {"both", "ServerTraceServer=1\nServerTraceClient=1", true, true},
                 {"quiet", "", false, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Proxy proxy(Ini(k.config), dir, {}, k.name + ".out");
        ASSERT_NE(proxy.Port(), 0) << proxy.Output();
        {
            qtest::NntpTestClient c;
            ASSERT_EQ(Connect(c, proxy.Port()), 0);
            ASSERT_EQ(Login(c, "innauth:" + Inn().User(), Inn().Password()),
                      "281 Authentication Accepted");
            EXPECT_EQ(RawCommand(c, std::string("GROUP ") + kText, false).status.substr(0, 3),
                      "211");
            proxytest::Raw a = RawCommand(c, "ARTICLE 16", true);
            EXPECT_EQ(a.status.substr(0, 4), "220 ");
            EXPECT_EQ(RawCommand(c, "QUIT", false).status.substr(0, 3), "205");
        }
        ASSERT_TRUE(proxy.Agent().WaitFor("Completed", 1, 10)) << proxy.Output();
        proxy.Agent().Signal(SIGTERM);
        ASSERT_EQ(proxy.Agent().Wait(20), 0) << proxy.Output();
        const std::string out = proxy.Output();
        for (const char* shown : {"AUTHINFO USER " /* the upstream login */, "ARTICLE 16",
                                  "220 16 ", "Article Retrieved, "}) {
            SCOPED_TRACE(shown);
            EXPECT_EQ(out.find(shown) != std::string::npos, k.traced) << out;
        }
        EXPECT_EQ(out.find("AUTHINFO PASS"), std::string::npos) << out;
        EXPECT_EQ(out.find(Inn().Password()), std::string::npos) << out;
        EXPECT_EQ(out.find("\nnews: ARTICLE 16\n") != std::string::npos, k.clientTraced) << out;
        // The newsreader's lines are its own, not the upstream session's; no login line at all.
        EXPECT_EQ(out.find(": news: "), std::string::npos) << out;
        EXPECT_EQ(out.find("news: AUTHINFO"), std::string::npos) << out;
        // What the filter itself reports still shows.
        EXPECT_NE(out.find("Authorizing: innauth"), std::string::npos) << out;
    }
}

TEST_F(ProxyInnTest, PortThatCannotBeBoundIsReportedAndTheRunEnds) {
    // The port INN itself listens on is taken.
    std::string ini = Ini();
    std::string s = dir.Read("quelmar.ini");
    s.replace(s.find("ServerPort=0"), 12, "ServerPort=" + std::to_string(Inn().Port()));
    dir.Write("quelmar.ini", s);
    apptest::Agent agent({"-filter", "-I" + ini}, dir.File("bind.out"), dir.Path());
    int rc = agent.Wait(20);
    EXPECT_EQ(rc, 2) << agent.Output();
    EXPECT_NE(agent.Output().find("\"ServerPort\""), std::string::npos) << agent.Output();
    EXPECT_NE(agent.Output().find("port " + std::to_string(Inn().Port())), std::string::npos)
        << agent.Output();
}

TEST_F(ProxyInnTest, ServesUntilSigterm) {
    Proxy proxy(Ini(), dir);
    ASSERT_NE(proxy.Port(), 0) << proxy.Output();
    qtest::NntpTestClient c;
    ASSERT_EQ(Connect(c, proxy.Port()), 0);
    ASSERT_EQ(Login(c, "inn:"), "281 Authentication Accepted");
    EXPECT_TRUE(proxytest::WaitForBadge(proxy, 1, 5)) << proxy.Output();
    // The count is the title's badge, not a status line of its own.
    EXPECT_EQ(proxy.Output().find("Newsreaders connected"), std::string::npos) << proxy.Output();
    proxy.Agent().Signal(SIGTERM);
    EXPECT_EQ(proxy.Agent().Wait(20), 0) << proxy.Output();
}

// Python's nntplib and Perl's Net::NNTP, unchanged, through the proxy and directly; the scripts
// print what they read, and both runs must print the same apart from the filter lines.
const char kPython[] = R"PY(
import nntplib, sys, warnings
warnings.simplefilter("ignore")
host, port, user, post = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] == "post"
s = nntplib.NNTP(host, port, user=user or None, password="x" if user else None, readermode=True)
resp, count, first, last, name = s.group("quelmar.proxy.text")
print("GROUP", resp)
resp, groups = s.list("quelmar.proxy.*")
print("LIST", sorted(g.group for g in groups))
resp, over = s.over((14, 22))
for n, fields in over: print("OVER", n, fields["subject"], fields[":bytes"])
for n in (15, 16, 17, 41):
    resp, info = s.head(n); print("HEAD", n, info.lines)
    resp, info = s.body(n); print("BODY", n, info.lines)
    resp, info = s.article(n); print("ARTICLE", n, info.lines)
try:
    s.article(999)
except nntplib.NNTPTemporaryError as e:
    print("MISSING", str(e)[:3])
resp, info = s.article("<18.quelmar.proxy.text@quelmar.test>"); print("BYID", info.lines)
s.group("quelmar.proxy.odd")
resp, info = s.article(1); print("ODD", info.lines)
if post:
    text = (b"From: nntplib@quelmar.test\r\nNewsgroups: quelmar.proxy.small\r\n"
            b"Subject: posted by nntplib\r\n\r\nFrom: not a header\r\n.dot line\r\n")
    print("POST", s.post(text)[:3])
print("QUIT", s.quit()[:3])
)PY";

const char kPerl[] = R"PL(
use strict; use warnings; use Net::NNTP;
my ($host, $port, $user, $post) = @ARGV;
my $s = Net::NNTP->new($host, Port => $port, Reader => 1, Timeout => 30) or die "connect";
if ($user) { $s->authinfo($user, "x") or die "authinfo: " . $s->message; }
my ($count, $first, $last, $name) = $s->group("quelmar.proxy.text");
print "GROUP $count $first $last $name\n";
my $active = $s->active("quelmar.proxy.*");
print "ACTIVE ", join(",", sort keys %$active), "\n";
my $over = $s->xover("14-22");
for my $n (sort { $a <=> $b } keys %$over) { print "XOVER $n $over->{$n}[0]\n"; }
for my $n (15, 16, 17, 41) {
  print "HEAD $n ", join("|", map { s/\r?\n$//r } @{$s->head($n)}), "\n";
  print "BODY $n ", join("|", map { s/\r?\n$//r } @{$s->body($n)}), "\n";
  print "ARTICLE $n ", join("|", map { s/\r?\n$//r } @{$s->article($n)}), "\n";
}
print "MISSING ", (defined $s->article(999) ? "found" : $s->code), "\n";
print "BYID ", join("|", map { s/\r?\n$//r } @{$s->article("<18.quelmar.proxy.text\@quelmar.test>")}), "\n";
my $xhdr = $s->xhdr("Subject", [14, 18]);
for my $n (sort { $a <=> $b } keys %$xhdr) { print "XHDR $n $xhdr->{$n}\n"; }
$s->group("quelmar.proxy.odd");
print "ODD ", join("|", map { s/\r?\n$//r } @{$s->article(1)}), "\n";
if ($post eq "post") {
  $s->post(["From: perl\@quelmar.test\n", "Newsgroups: quelmar.proxy.small\n",
            "Subject: posted by Net::NNTP\n", "\n", "From: not a header\n", ".dot line\n"])
    or die "post: " . $s->code;
  print "POST ", $s->code, "\n";
}
$s->quit; print "QUIT ", $s->code, "\n";
)PL";

std::string RunScript(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return "cannot run " + command;
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (st != 0) out += "\nEXIT " + std::to_string(st);
    return out;
}

// The script's output without the filter lines (Python shows them as b'X-Qlm-Filter: ...', Perl
// as X-Qlm-Filter: ... between "|"), and those lines counted.
std::string StripFilter(const std::string& out, int* count) {
    static const std::regex py(R"(, b'X-Qlm-Filter: [^']*')");
    static const std::regex pl(R"(\|X-Qlm-Filter: [^|\n]*)");
    auto begin = std::sregex_iterator(out.begin(), out.end(), py);
    auto beginPl = std::sregex_iterator(out.begin(), out.end(), pl);
    *count = static_cast<int>(std::distance(begin, std::sregex_iterator()) +
                              std::distance(beginPl, std::sregex_iterator()));
    return std::regex_replace(std::regex_replace(out, py, ""), pl, "");
}

TEST_F(ProxyInnTest, NntplibAndNetNntpReadAndPostUnchanged) {
    Proxy proxy(Ini(), dir);
    ASSERT_NE(proxy.Port(), 0) << proxy.Output();
    dir.Write("reader.py", kPython);
    dir.Write("reader.pl", kPerl);
    struct Case {
        std::string name, command;
        int filterLines;  // HEAD and ARTICLE of 16 and 17, and 18 by its id, match: 5
    } cases[] = {
        {"nntplib", "python3 " + dir.File("reader.py"), 5},
        {"Net::NNTP", "perl " + dir.File("reader.pl"), 5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string direct = RunScript(k.command + " 127.0.0.1 " + std::to_string(Inn().Port()) +
                                       " '' nopost");
        std::string via = RunScript(k.command + " 127.0.0.1 " + std::to_string(proxy.Port()) +
                                    " inn: post");
        int count = 0;
        std::string stripped = StripFilter(via, &count);
        EXPECT_EQ(count, k.filterLines) << via;
        // The same reading, apart from the post that only the proxied run makes.
        std::string withoutPost;
        for (std::size_t at = 0; at < stripped.size();) {
            std::size_t end = stripped.find('\n', at);
            end = end == std::string::npos ? stripped.size() : end + 1;
            if (stripped.compare(at, 5, "POST ") != 0) withoutPost.append(stripped, at, end - at);
            at = end;
        }
        EXPECT_EQ(withoutPost, direct);
        EXPECT_NE(via.find("POST 240"), std::string::npos) << via;
        EXPECT_NE(via.find("QUIT 205"), std::string::npos) << via;
        EXPECT_EQ(via.find("EXIT"), std::string::npos) << via;
    }
    // Both posts reached INN, each marked once in its header block, bodies untouched.
    qtest::NntpTestClient d;
    ASSERT_EQ(d.Connect("127.0.0.1", Inn().Port()), 0);
    proxytest::Raw g = RawCommand(d, "GROUP quelmar.proxy.small", false);
    ASSERT_EQ(g.status.substr(0, 3), "211");
    int posts = 0;
    for (int n = 6; n <= 7; ++n) {
        proxytest::Raw a = RawCommand(d, "ARTICLE " + std::to_string(n), true);
        if (a.status.substr(0, 3) != "220") continue;
        ++posts;
        EXPECT_EQ(std::count(a.lines.begin(), a.lines.end(), "X-Quelmar: 0.92 posted"), 1)
            << testing::PrintToString(a.lines);
        auto blank = std::find(a.lines.begin(), a.lines.end(), "");
        ASSERT_NE(blank, a.lines.end());
        EXPECT_NE(std::find(a.lines.begin(), blank, "X-Quelmar: 0.92 posted"), blank);
        EXPECT_EQ(std::vector<std::string>(blank, a.lines.end()),
                  (std::vector<std::string>{"", "From: not a header", "..dot line"}));
    }
    EXPECT_EQ(posts, 2);
}

}  // namespace

namespace {

// Two INN servers behind one SuperHost profile: routes from a newsrc (RC key) and a pattern
// (G key), one merged LIST, and GROUP choosing the server of each group.
TEST_F(ProxyInnTest, SuperHostMergesTwoServersListsAndRoutesGroups) {
    qtest::InnServer::Options o;
    o.authPort = false;
    qtest::InnServer second;
    ASSERT_EQ(second.Start(o), 0) << second.Error();
    ASSERT_EQ(second.Fill("quelmar.two.a", 10), 0) << second.Error();
    ASSERT_EQ(second.Fill("quelmar.two.b", 4), 0) << second.Error();
    // Also on the second server: its copy must not be listed twice.
    ASSERT_EQ(second.Fill(kSmall, 3), 0) << second.Error();

    dir.Write("routes.rc", std::string(kText) + ": \n" + kSmall + ": \n" + kCross + "! \n");
    auto hosts = [&](bool hide) {
        return "[Host-inn2]\nHost=127.0.0.1:" + std::to_string(second.Port()) + "\nInRC=" +
               dir.File("inn.rc") + "\n[Host-super]\nSuperHost=1\nHideNoMatches=" +
               (hide ? "1" : "0") + "\nRCinn=" + dir.File("routes.rc") +
               "\nGquelmar.two=inn2\n";
    };
    struct Case {
        bool hide;
    } cases[] = {{true}, {false}};
    // Every group line of both servers, for the list without HideNoMatches.
    std::size_t allLines = 0;
    std::string firstSmall;  // the first server's line for the group both servers carry
    for (std::uint16_t port : {Inn().Port(), second.Port()}) {
        qtest::NntpTestClient d;
        ASSERT_EQ(d.Connect("127.0.0.1", port), 0);
        proxytest::Raw all = RawCommand(d, "LIST", true);
        allLines += all.lines.size();
        for (const std::string& l : all.lines)
            if (port == Inn().Port() && l.rfind(std::string(kSmall) + " ", 0) == 0) firstSmall = l;
    }
    ASSERT_FALSE(firstSmall.empty());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.hide ? "HideNoMatches" : "all lists");
        std::string ini = Ini("", hosts(k.hide));
        Proxy proxy(ini, dir, {}, k.hide ? "super-hide.out" : "super-all.out");
        ASSERT_NE(proxy.Port(), 0) << proxy.Output();
        qtest::NntpTestClient c;
        ASSERT_EQ(Connect(c, proxy.Port()), 0);
        ASSERT_EQ(Login(c, "super:"), "281 Authentication Accepted");
        EXPECT_EQ(RawCommand(c, "MODE READER", false).status, "200 Ok?");
        EXPECT_EQ(RawCommand(c, "HEAD 1", true).status, "412 No newsgroup selected");
        proxytest::Raw list = RawCommand(c, "LIST", true);
        EXPECT_EQ(list.status.substr(0, 4), "215 ") << list.status;
        std::vector<std::string> groups;
        for (const std::string& l : list.lines) groups.push_back(l.substr(0, l.find(' ')));
        if (k.hide) {
            std::sort(groups.begin(), groups.end());
            EXPECT_EQ(groups, (std::vector<std::string>{kSmall, kText, "quelmar.two.a",
                                                        "quelmar.two.b"}));
            // The small group is listed from the first server, the one its route names.
            for (const std::string& l : list.lines) {
                if (l.rfind(std::string(kSmall) + " ", 0) == 0) {
                    EXPECT_EQ(l, firstSmall);
                }
            }
        } else {
            EXPECT_EQ(list.lines.size(), allLines);
        }
        // The reply after the merged list is the one to its own command.
        EXPECT_EQ(RawCommand(c, "GROUP quelmar.two.a", false).status,
                  "211 10 1 10 quelmar.two.a");
        EXPECT_EQ(RawCommand(c, "ARTICLE 3", true).status,
                  "220 3 <3.quelmar.two.a@quelmar.test> article");
        EXPECT_EQ(RawCommand(c, std::string("GROUP ") + kText, false).status,
                  std::string("211 60 1 60 ") + kText);
        EXPECT_EQ(RawCommand(c, "STAT 5", false).status.substr(0, 6), "223 5 ");
        EXPECT_EQ(RawCommand(c, std::string("GROUP ") + kCross, false).status,
                  "411 No Group Match Found");
        EXPECT_EQ(RawCommand(c, "FROBNICATE", false).status.substr(0, 4), "500 ");
        EXPECT_EQ(RawCommand(c, "QUIT", false).status, "205 C'Ya Quelm Guy");
    }
}

}  // namespace
