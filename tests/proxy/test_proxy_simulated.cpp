// KNewsSearchFilter with simulated servers (Host sections named "Simulate..."): such a session
// exchanges nothing with any server, so GROUP and LIST must be answered by the session itself
// (its GROUP reply, the groups of its newsrc) instead of relaying a reply that never comes.
// The filter serves one end of a socket pair; the test is the newsreader on the other.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "newsrc/KNewsRC.h"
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
         {{"211 1 1 99999"},
          {"215 group hi lo flags", "alt.sim.one 130 10 Y", "alt.sim.two 105 5 Y",
           "comp.sim.other 103 3 Y", "."}}},
        {"SuperHost over a simulated server: only the routed groups",
         "super",
         {{"LIST", true}, {"GROUP alt.sim.two", false}, {"GROUP comp.sim.other", false},
          {"LIST", true}},
         {{"215 group hi lo flags", "alt.sim.one 130 10 Y", "alt.sim.two 105 5 Y", "."},
          {"211 1 1 99999"},
          {"411 No Group Match Found"},
          {"215 group hi lo flags", "alt.sim.one 130 10 Y", "alt.sim.two 105 5 Y", "."}}},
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
