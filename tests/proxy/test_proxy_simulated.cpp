// KNewsSearchFilter with simulated servers (Host sections named "Simulate..."): such a session
// exchanges nothing with any server, so GROUP and LIST must be answered by the session itself
// (its GROUP reply, the groups of its newsrc) instead of relaying a reply that never comes.
// The filter serves one end of a socket pair; the test is the newsreader on the other.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "newsrc/KNewsRC.h"
#include "nntp/KNntpSession.h"
#include "proxy/KNewsSearchFilter.h"
#include "proxy/KProxyReporter.h"

namespace {

namespace fs = std::filesystem;

class Dir {
  public:
    Dir() {
        std::string pattern = (fs::temp_directory_path() / "qproxysim-XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        path_ = mkdtemp(buf.data());
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(File(name), std::ios::binary) << text;
    }

  private:
    std::string path_;
};

// The newsreader's end: whole lines, CR LF cut off.
class Reader {
  public:
    explicit Reader(int fd) : fd_(fd) {}
    ~Reader() { ::close(fd_); }
    bool Send(const std::string& line) {
        std::string s = line + "\r\n";
        return ::write(fd_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    }
    bool Line(std::string* line) {
        for (;;) {
            std::size_t nl = buf_.find("\r\n");
            if (nl != std::string::npos) {
                *line = buf_.substr(0, nl);
                buf_.erase(0, nl + 2);
                return true;
            }
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The status line, and with a 2xx status of a multi-line command the lines up to ".".
    std::vector<std::string> Command(const std::string& command, bool multi) {
        std::vector<std::string> out;
        std::string line;
        if (!Send(command) || !Line(&line)) return out;
        out.push_back(line);
        if (!multi || line.empty() || line[0] != '2') return out;
        while (Line(&line)) {
            out.push_back(line);
            if (line == ".") break;
        }
        return out;
    }

  private:
    int fd_;
    std::string buf_;
};

}  // namespace

TEST(ProxySimulated, GroupAndListAreAnsweredBySimulatedSessions) {
    Dir dir;
    // The simulated server's newsrc: read runs give the LIST marks (high: last read + 100, low:
    // the end of the first read run).
    dir.Write("sim.rc", "alt.sim.one: 1-10,20-30\nalt.sim.two! 1-5\ncomp.sim.other: 1-3\n");
    dir.Write("quelmar.ini",
              "[Config]\nServerPort=0\n"
              "[Host-Simulate1]\nInRC=" + dir.File("sim.rc") + "\n"
              "[Host-super]\nSuperHost=1\nG1=Simulate1;alt.sim\n");
    struct Case {
        std::string name;
        std::string login;
        std::vector<std::pair<std::string, bool>> commands;  // command, multi-line
        std::vector<std::vector<std::string>> replies;
    };
    const std::vector<Case> cases = {
        {"one simulated server",
         "Simulate1",
         {{"GROUP alt.sim.one", false}, {"LIST", true}},
         {{"211 1 1 99999 alt.sim.one"},
          {"215 group hi lo flags", "alt.sim.one 130 10 Y", "alt.sim.two 105 5 Y",
           "comp.sim.other 103 3 Y", "."}}},
        {"SuperHost over a simulated server: only the routed groups",
         "super",
         {{"LIST", true}, {"GROUP alt.sim.two", false}, {"GROUP comp.sim.other", false},
          {"LIST", true}, {"LIST OVERVIEW.FMT", true}},
         {{"215 group hi lo flags", "alt.sim.one 130 10 Y", "alt.sim.two 105 5 Y", "."},
          {"211 1 1 99999 alt.sim.two"},
          {"411 No Group Match Found"},
          {"215 group hi lo flags", "alt.sim.one 130 10 Y", "alt.sim.two 105 5 Y", "."},
          // Nothing failed to connect: the one server is simulated and keeps no such list.
          {"503 Data item not stored"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        KProxyReporter reporter([](const std::string&) {});
        KNewsSearchFilter filter(dir.File("quelmar.ini").c_str(), &reporter);
        std::thread serve([&] { filter.Start(fds[0]); });
        {
            Reader r(fds[1]);
            std::string line;
            ASSERT_TRUE(r.Line(&line));
            EXPECT_EQ(line, "201 Welcome to KNewsSearchFilter");
            EXPECT_EQ(r.Command("AUTHINFO USER " + c.login, false),
                      std::vector<std::string>{"381 Password"});
            EXPECT_EQ(r.Command("AUTHINFO PASS x", false),
                      std::vector<std::string>{"281 Authentication Accepted"});
            for (std::size_t i = 0; i < c.commands.size(); ++i) {
                SCOPED_TRACE(c.commands[i].first);
                EXPECT_EQ(r.Command(c.commands[i].first, c.commands[i].second), c.replies[i]);
            }
            EXPECT_EQ(r.Command("QUIT", false).size(), 1u);
        }
        serve.join();
    }
}

namespace {

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// The groups a merged LIST has sent are kept in a newsrc held in memory: a group that a later
// server lists again (in any case of letters, as the newsrc compares names) is left out, each
// LIST starts with an empty one, and no file is written for it.
TEST(ProxySimulated, MergedListKeepsTheSentGroupsInAnInMemoryNewsrc) {
    Dir dir;
    dir.Write("one.rc", "alt.sim.one: 1-10\nalt.sim.two: 1-5\n");
    dir.Write("two.rc", "ALT.SIM.ONE: 1-3\nalt.sim.two: 1-7\nalt.sim.three! 1-2\ncomp.no.route: 1\n");
    struct Case {
        std::string name;
        std::string hide;  // the HideNoMatches value
        std::vector<std::string> list;
        std::vector<std::string> newsrc;  // the groups in the newsrc after the LIST, in order
    };
    const std::vector<Case> cases = {
        {"HideNoMatches",
         "1",
         {"215 group hi lo flags", "alt.sim.one 110 10 Y", "alt.sim.two 105 5 Y",
          "alt.sim.three 102 2 Y", "."},
         {"alt.sim.one", "alt.sim.two", "alt.sim.three"}},
        {"without HideNoMatches the simulated servers are merged as well",
         "0",
         {"215 group hi lo flags", "alt.sim.one 110 10 Y", "alt.sim.two 105 5 Y",
          "alt.sim.three 102 2 Y", "."},
         {"alt.sim.one", "alt.sim.two", "alt.sim.three"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.Write("quelmar.ini",
                  "[Config]\nServerPort=0\n"
                  "[Host-Simulate1]\nInRC=" + dir.File("one.rc") + "\n"
                  "[Host-Simulate2]\nInRC=" + dir.File("two.rc") + "\n"
                  "[Host-super]\nSuperHost=1\nHideNoMatches=" + c.hide +
                  "\nG1=Simulate1;alt.sim\nG2=Simulate2;alt.sim\n");
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        KProxyReporter reporter([](const std::string&) {});
        KNewsSearchFilter filter(dir.File("quelmar.ini").c_str(), &reporter);
        std::thread serve([&] { filter.Start(fds[0]); });
        std::vector<std::string> before, after;
        {
            Reader r(fds[1]);
            std::string line;
            ASSERT_TRUE(r.Line(&line));
            r.Command("AUTHINFO USER super", false);
            EXPECT_EQ(r.Command("AUTHINFO PASS x", false),
                      std::vector<std::string>{"281 Authentication Accepted"});
            // The sessions are made by the first LIST; what they write of their own (their
            // newsrc copies) is there before the second.
            EXPECT_EQ(r.Command("LIST", true), c.list);
            before = FilesIn(dir.File(""));
            // A second LIST starts with an empty newsrc: the same groups again, no more.
            EXPECT_EQ(r.Command("LIST", true), c.list);
            after = FilesIn(dir.File(""));
            EXPECT_EQ(r.Command("QUIT", false).size(), 1u);
        }
        serve.join();
        EXPECT_EQ(before, after);
        KNewsRC* rc = filter.ListNewsrc();
        ASSERT_NE(rc, nullptr);
        EXPECT_TRUE(rc->Path().empty());
        EXPECT_FALSE(rc->IsFileOpen());
        KNewsRCGroupList* lines = rc->Lines();
        ASSERT_NE(lines, nullptr);
        std::vector<std::string> groups;
        for (std::int64_t i = 0; i < lines->Count(); ++i) {
            groups.emplace_back(lines->Name(i));
            KNewsRCLine* open = lines->OpenLineAt(i);
            ASSERT_NE(open, nullptr) << groups.back();
            EXPECT_FALSE(open->IsSubscribed()) << groups.back();
            EXPECT_EQ(open->RangeCount(), 0) << groups.back();  // no catch-up
        }
        EXPECT_EQ(groups, c.newsrc);
        // Nothing can be written for it: there is no file.
        EXPECT_NE(rc->Save(), 0);
        EXPECT_EQ(FilesIn(dir.File("")), after);
    }
}

namespace {

// One reply as a newsreader reads it: the status line and, when the case says a data block
// follows, its lines up to the "." line (kept, dot-stuffing and all).
struct Reply {
    std::string status;
    std::vector<std::string> block;
    bool ended = false;  // the "." line came
};

Reply Exchange(Reader& r, const std::string& command, bool block) {
    Reply out;
    if (!r.Send(command) || !r.Line(&out.status)) return out;
    if (!block) return out;
    std::string line;
    while (r.Line(&line)) {
        if (line == ".") {
            out.ended = true;
            break;
        }
        out.block.push_back(line);
    }
    return out;
}

std::vector<std::string> Fields(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = line.find(sep, start);
        out.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

bool AllDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An article, head or body of the simulated article n: the headers the simulation makes, the
// Message-ID of the status line, the body as long as its Lines header says.
void CheckArticle(const Reply& reply, const std::string& kind, std::int64_t n, bool searched) {
    const std::string number = std::to_string(n);
    const std::string id = "<RandID" + number + ">";
    const std::string code = kind == "ARTICLE" ? "220" : kind == "HEAD" ? "221" : "222";
    EXPECT_EQ(reply.status, code + " " + number + " " + id);
    ASSERT_TRUE(reply.ended);
    std::size_t at = 0;
    std::int64_t lines = -1;
    std::vector<std::string> filter;
    if (kind != "BODY") {
        std::vector<std::string> names;
        for (; at < reply.block.size() && !reply.block[at].empty(); ++at) {
            const std::string& h = reply.block[at];
            std::size_t colon = h.find(": ");
            ASSERT_NE(colon, std::string::npos) << h;
            std::string name = h.substr(0, colon), value = h.substr(colon + 2);
            names.push_back(name);
            if (name == "Subject") {
                EXPECT_EQ(value, "Subject " + number);
            }
            if (name == "From") {
                EXPECT_EQ(value, "From " + number);
            }
            if (name == "Message-ID") {
                EXPECT_EQ(value, id);
            }
            if (name == "Lines") {
                ASSERT_TRUE(AllDigits(value)) << h;
                lines = std::stoll(value);
            }
            if (name == "X-Qlm-Filter") filter.push_back(value);
        }
        for (const char* name : {"From", "Date", "Subject", "Lines", "Message-ID"})
            EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
        EXPECT_GT(lines, 0);
        if (searched) {
            ASSERT_EQ(filter.size(), 1u);
            EXPECT_EQ(filter[0].rfind("Seven Subject ", 0), 0u) << filter[0];
        } else {
            EXPECT_TRUE(filter.empty());
        }
        if (kind == "HEAD") {
            EXPECT_EQ(at, reply.block.size());  // no empty line, no body
            return;
        }
        ASSERT_LT(at, reply.block.size());  // the empty line between headers and body
        ++at;
    }
    std::int64_t body = 0;
    for (; at < reply.block.size(); ++at) {
        ++body;
        // Each simulated body line: its number, a blank, a count k, a blank and k letters.
        std::vector<std::string> f = Fields(reply.block[at], ' ');
        ASSERT_EQ(f.size(), 3u) << reply.block[at];
        EXPECT_EQ(f[0], std::to_string(body));
        ASSERT_TRUE(AllDigits(f[1]));
        EXPECT_EQ(f[2].size(), std::stoull(f[1]));
    }
    EXPECT_GT(body, 0);
    if (lines >= 0) {
        EXPECT_EQ(body, lines);
    }
}

// Overview, header and pattern lines: each for an article of the range, in ascending order.
void CheckNumbered(const Reply& reply, std::int64_t first, std::int64_t last, char sep,
                   std::size_t fields, const std::function<void(std::int64_t, const std::vector<std::string>&)>& each) {
    ASSERT_TRUE(reply.ended);
    std::int64_t previous = first - 1;
    for (const std::string& line : reply.block) {
        std::vector<std::string> f = Fields(line, sep);
        ASSERT_EQ(f.size(), fields) << line;
        ASSERT_TRUE(AllDigits(f[0])) << line;
        std::int64_t n = std::stoll(f[0]);
        EXPECT_GT(n, previous) << line;
        EXPECT_LE(n, last) << line;
        previous = n;
        each(n, f);
    }
}

}  // namespace

// Every command through a simulated server gets a reply of the shape the protocol gives it:
// the status line, and for the commands with data the block up to "."; what the simulation
// cannot make gets an error code. After each reply the next command ("DATE") must be answered
// at once with its own line: a reply with lines too many or too few would shift it.
TEST(ProxySimulated, EveryCommandGetsAWellFormedReply) {
    Dir dir;
    dir.Write("sim.rc", "alt.sim.one: 1-10\nalt.sim.two: 1-5\n");
    dir.Write("quelmar.ini",
              "[Config]\nServerPort=0\n"
              "[Host-Simulate1]\nInRC=" + dir.File("sim.rc") + "\n"
              "[SSeven]\nG1=alt.sim.one\nP1=^Subject 7$\n");
    using Check = std::function<void(const Reply&)>;
    auto status = [](const std::string& want) {
        return Check([want](const Reply& r) { EXPECT_EQ(r.status, want); });
    };
    auto code = [](const std::string& want) {
        return Check([want](const Reply& r) { EXPECT_EQ(r.status.substr(0, 4), want + " ") << r.status; });
    };
    auto emptyBlock = [](const std::string& want) {
        return Check([want](const Reply& r) {
            EXPECT_EQ(r.status.substr(0, 4), want + " ") << r.status;
            EXPECT_TRUE(r.ended);
            EXPECT_TRUE(r.block.empty());
        });
    };
    auto article = [](const std::string& kind, std::int64_t n, bool searched) {
        return Check([=](const Reply& r) { CheckArticle(r, kind, n, searched); });
    };
    auto overview = [](std::int64_t first, std::int64_t last) {
        return Check([=](const Reply& r) {
            EXPECT_EQ(r.status.substr(0, 4), "224 ") << r.status;
            EXPECT_FALSE(r.block.empty());
            CheckNumbered(r, first, last, '\t', 8, [](std::int64_t n, const std::vector<std::string>& f) {
                EXPECT_EQ(f[1], "Subject " + std::to_string(n));
                EXPECT_EQ(f[2], "From " + std::to_string(n));
                EXPECT_FALSE(f[3].empty());
                EXPECT_EQ(f[4], "<RandID" + std::to_string(n) + ">");
                EXPECT_TRUE(AllDigits(f[7])) << f[7];
            });
        });
    };
    auto headers = [](const std::string& want, std::int64_t first, std::int64_t last,
                      const std::function<bool(std::int64_t)>& listed) {
        return Check([=](const Reply& r) {
            EXPECT_EQ(r.status.substr(0, 4), want + " ") << r.status;
            std::vector<std::int64_t> numbers;
            CheckNumbered(r, first, last, ' ', 3, [&](std::int64_t n, const std::vector<std::string>& f) {
                EXPECT_EQ(f[1] + " " + f[2], "Subject " + std::to_string(n));
                EXPECT_TRUE(listed(n)) << n;
                numbers.push_back(n);
            });
            EXPECT_FALSE(numbers.empty());
        });
    };
    auto numbers = [](std::int64_t first, std::int64_t last, const std::string& group) {
        return Check([=](const Reply& r) {
            EXPECT_EQ(r.status, "211 1 1 99999 " + group + " list follows");
            ASSERT_TRUE(r.ended);
            ASSERT_EQ(static_cast<std::int64_t>(r.block.size()), last - first + 1);
            EXPECT_EQ(r.block.front(), std::to_string(first));
            EXPECT_EQ(r.block.back(), std::to_string(last));
        });
    };
    struct Step {
        std::string command;
        bool block;  // a data block follows the status line
        Check check;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"no group selected yet",
         {{"ARTICLE 1", false, status("412 No newsgroup selected")},
          {"ARTICLE", false, status("412 No newsgroup selected")},
          {"HEAD <RandID1>", false, status("430 No article with that message-id")},
          {"XOVER 1-5", false, status("412 No newsgroup selected")},
          {"NEXT", false, status("412 No newsgroup selected")},
          {"LISTGROUP", false, status("412 No newsgroup selected")},
          {"XHDR Subject 1-3", false, status("412 No newsgroup selected")}}},
        {"articles, heads and bodies",
         {{"GROUP alt.sim.one", false, status("211 1 1 99999 alt.sim.one")},
          {"ARTICLE", true, article("ARTICLE", 1, false)},
          {"ARTICLE 7", true, article("ARTICLE", 7, true)},
          {"ARTICLE <RandID8>", true, article("ARTICLE", 8, false)},
          {"HEAD 7", true, article("HEAD", 7, true)},
          {"HEAD", true, article("HEAD", 7, true)},
          {"BODY 99999", true, article("BODY", 99999, false)},
          {"STAT 5", false, status("223 5 <RandID5>")},
          {"ARTICLE 0", false, status("423 No article with that number")},
          {"ARTICLE 100000", false, status("423 No article with that number")},
          {"BODY <someone@example.com>", false, status("430 No article with that message-id")},
          {"HEAD x5", false, status("501 Syntax error")}}},
        {"moving through the group",
         {{"GROUP alt.sim.two", false, status("211 1 1 99999 alt.sim.two")},
          {"LAST", false, status("422 No previous article in this group")},
          {"NEXT", false, status("223 2 <RandID2>")},
          {"NEXT", false, status("223 3 <RandID3>")},
          {"LAST", false, status("223 2 <RandID2>")},
          {"STAT 99999", false, status("223 99999 <RandID99999>")},
          {"NEXT", false, status("421 No next article in this group")},
          {"STAT", false, status("223 99999 <RandID99999>")}}},
        {"overview and headers of ranges",
         {{"GROUP alt.sim.one", false, status("211 1 1 99999 alt.sim.one")},
          {"XOVER 10-60", true, overview(10, 60)},
          {"OVER 99990-", true, overview(99990, 99999)},
          {"XOVER 20-10", false, status("423 No articles in that range")},
          {"XOVER 1-x", false, status("501 Syntax error")},
          {"XHDR Subject 1-40", true, headers("221", 1, 40, [](std::int64_t) { return true; })},
          {"HDR Subject 30-50", true, headers("225", 30, 50, [](std::int64_t) { return true; })},
          {"XPAT Subject 1-300 *3 *5", true,
           headers("221", 1, 300, [](std::int64_t n) { return n % 10 == 3 || n % 10 == 5; })},
          {"XPAT Subject 1-5", false, status("501 Syntax error")},
          {"LISTGROUP", true, numbers(1, 99999, "alt.sim.one")},
          {"LISTGROUP alt.sim.two 5-9", true, numbers(5, 9, "alt.sim.two")},
          {"STAT", false, status("223 1 <RandID1>")}}},
        {"lists and the rest",
         {{"LIST", true,
           Check([](const Reply& r) {
               EXPECT_EQ(r.status, "215 group hi lo flags");
               EXPECT_EQ(r.block, (std::vector<std::string>{"alt.sim.one 110 10 Y", "alt.sim.two 105 5 Y"}));
           })},
          {"LIST ACTIVE *.two", true,
           Check([](const Reply& r) { EXPECT_EQ(r.block, std::vector<std::string>{"alt.sim.two 105 5 Y"}); })},
          {"LIST OVERVIEW.FMT", true,
           Check([](const Reply& r) {
               EXPECT_EQ(r.status.substr(0, 4), "215 ");
               EXPECT_EQ(r.block, (std::vector<std::string>{"Subject:", "From:", "Date:", "Message-ID:",
                                                            "References:", ":bytes", ":lines"}));
           })},
          {"LIST NEWSGROUPS", true, emptyBlock("215")},
          {"LIST HEADERS", false, code("503")},
          {"NEWGROUPS 20260101 000000 GMT", true, emptyBlock("231")},
          {"NEWNEWS * 20260101 000000 GMT", true, emptyBlock("230")},
          {"HELP", true, Check([](const Reply& r) {
               EXPECT_EQ(r.status.substr(0, 4), "100 ");
               EXPECT_TRUE(r.ended);
               EXPECT_FALSE(r.block.empty());
           })},
          {"CAPABILITIES", true, Check([](const Reply& r) {
               EXPECT_EQ(r.status.substr(0, 4), "101 ");
               ASSERT_FALSE(r.block.empty());
               EXPECT_EQ(r.block[0], "VERSION 2");
           })},
          {"MODE READER", false, code("201")},
          {"MODE STREAM", false, code("501")},
          {"SLAVE", false, code("202")},
          {"POST", false, code("440")},
          {"IHAVE <a@b.example>", false, code("435")},
          {"XYZZY 1 2", false, status("500 Command not recognized")}}},
    };
    KNntpSession::SeedRandom(16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // A reply that never comes fails the test instead of hanging it.
        timeval wait{10, 0};
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        KProxyReporter reporter([](const std::string&) {});
        KNewsSearchFilter filter(dir.File("quelmar.ini").c_str(), &reporter);
        std::thread serve([&] { filter.Start(fds[0]); });
        {
            Reader r(fds[1]);
            std::string line;
            ASSERT_TRUE(r.Line(&line));
            r.Command("AUTHINFO USER Simulate1", false);
            ASSERT_EQ(r.Command("AUTHINFO PASS x", false),
                      std::vector<std::string>{"281 Authentication Accepted"});
            for (const Step& s : c.steps) {
                SCOPED_TRACE(s.command);
                Reply reply = Exchange(r, s.command, s.block);
                s.check(reply);
                Reply date = Exchange(r, "DATE", false);
                EXPECT_EQ(date.status.size(), 18u) << date.status;
                EXPECT_EQ(date.status.substr(0, 4), "111 ") << date.status;
            }
            EXPECT_EQ(Exchange(r, "QUIT", false).status, "205 C'Ya Quelm Guy");
        }
        serve.join();
    }
}
