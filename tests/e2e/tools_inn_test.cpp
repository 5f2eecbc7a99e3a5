// tools/inn itself: clear refusals, and a stop that leaves no process behind even while readers
// are still connected.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/InnServer.h"
#include "tests/support/NntpTestClient.h"
#include "tests/support/lib/NetUtil.h"

using qtest::InnServer;

namespace {

// The same rule as InnTest: never skip under CI.
#define REQUIRE_INN_OR_SKIP()                                        \
    do {                                                             \
        std::string why = InnServer::Unavailable();                  \
        if (!why.empty()) {                                          \
            const char* ci = std::getenv("CI");                      \
            if (ci && *ci) FAIL() << "INN cannot run here: " << why; \
            GTEST_SKIP() << "INN cannot run here: " << why;          \
        }                                                            \
    } while (0)

// Runs tools/inn with the arguments; returns the exit code and the output.
int RunTool(const std::string& args, std::string* out) {
    std::string cmd = InnServer::Tool() + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    out->clear();
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out->append(buf, n);
    int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// PIDs of processes running with the configuration under dir.
std::vector<int> ServerProcesses(const std::string& dir) {
    std::vector<int> pids;
    std::string want = "INNCONF=" + dir + "/etc/inn.conf";
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream env(entry.path() / "environ", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        for (std::size_t pos = 0; pos < all.size();) {
            std::size_t end = all.find('\0', pos);
            if (end == std::string::npos) end = all.size();
            if (all.compare(pos, end - pos, want) == 0) pids.push_back(std::stoi(name));
            pos = end + 1;
        }
    }
    return pids;
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/qinn-t-XXXXXX";
        path = ::mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

TEST(ToolsInn, RefusesWhatItCannotDo) {
    REQUIRE_INN_OR_SKIP();
    // A port someone else holds.
    qtest::net::Fd busy(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint16_t port = qtest::net::PickFreePort();
    a.sin_port = htons(port);
    ASSERT_EQ(::bind(busy.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(busy.Get(), 1), 0);

    TempDir empty, foreign;
    { std::ofstream(foreign.path + "/precious.txt") << "not yours\n"; }
    std::string longDir = "/tmp/" + std::string(90, 'q');

    struct Case {
        std::string args;
        int exitCode;
        std::string message;
    };
    std::vector<Case> cases = {
        {"start " + empty.path + " " + std::to_string(port), 1,
         "port " + std::to_string(port) + " on 127.0.0.1 is in use"},
        {"start " + foreign.path + " 1", 1, "is not empty and holds no server of this tool"},
        {"start " + longDir + " 1", 1, "is longer than 80 characters"},
        {"start " + empty.path + " notaport", 1, "PORT 'notaport' is not a number"},
        {"fill " + empty.path + " alt.test 10", 1, "no server laid out in"},
        {"stop " + empty.path, 0, "nothing laid out in"},
        {"frobnicate", 2, "Usage:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(RunTool(c.args, &out), c.exitCode) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    EXPECT_TRUE(std::filesystem::exists(foreign.path + "/precious.txt"));
    std::error_code ec;
    std::filesystem::remove_all(longDir, ec);
}

TEST(ToolsInn, StopLeavesNoProcessEvenWithReadersConnected) {
    REQUIRE_INN_OR_SKIP();
    InnServer inn;
    ASSERT_EQ(inn.Start(), 0) << inn.Error();
    std::string dir = inn.Dir();
    qtest::NntpTestClient main, auth;
    ASSERT_EQ(main.Connect("127.0.0.1", inn.Port()), 0) << main.Error();
    ASSERT_EQ(auth.Connect("127.0.0.1", inn.AuthPort()), 0) << auth.Error();
    // innd, the reader it spawned, the standalone reader and its child.
    EXPECT_GE(ServerProcesses(dir).size(), 4u);

    ASSERT_EQ(inn.Stop(), 0) << inn.Error();
    EXPECT_TRUE(ServerProcesses(dir).empty());
    EXPECT_FALSE(std::filesystem::exists(dir));
    std::string line;
    EXPECT_NE(main.ReadLine(&line), 0);  // the readers are gone, not hanging
    EXPECT_NE(auth.ReadLine(&line), 0);
}

namespace {

// The server holds a group of a million articles (one timecaf file stops at 262,144, after
// which innd fails): filled in pieces, as the benchmarks do, and read back at its ends.
TEST(ToolsInn, HoldsAMillionArticlesInOneGroup) {
    REQUIRE_INN_OR_SKIP();
    InnServer inn;
    InnServer::Options options;
    options.authPort = false;
    ASSERT_EQ(inn.Start(options), 0) << inn.Error();
    // The buffer file keeps each article in a block of 4 KiB: a million articles, with their
    // history and overview, take 4.5 GB in the server's folder. On a disk with less, innd
    // refuses articles half-way and drops the feed, and every other test writing to that disk
    // meanwhile fails with "No space left on device": say so before filling anything.
    const std::uintmax_t need = std::uintmax_t{4600} << 20;
    std::error_code ec;
    const std::filesystem::space_info space = std::filesystem::space(inn.Dir(), ec);
    ASSERT_FALSE(ec) << inn.Dir() << ": " << ec.message();
    ASSERT_GE(space.available, need)
        << "a million articles need " << (need >> 20) << " MiB free in " << inn.Dir() << ", there are "
        << (space.available >> 20) << " MiB";
    const int total = 1000000, piece = 250000;
    for (int first = 1; first <= total; first += piece)
        ASSERT_EQ(inn.Fill("alt.test.million", piece,
                           {"--kind", "text", "--body-lines", "1", "--first", std::to_string(first)}),
                  0)
            << inn.Error();
    qtest::NntpTestClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", inn.Port()), 0) << c.Error();
    EXPECT_EQ(c.Command("GROUP alt.test.million").line.substr(0, 22), "211 1000000 1 1000000 ");
    for (const std::string n : {"1", "262145", "1000000"}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(c.Command("STAT " + n).line.substr(0, 4 + n.size()), "223 " + n);
    }
}

}  // namespace
