// Real newsreaders through the filtering proxy, each run twice, through quelmar-cli -filter and
// directly against INN: what they store must be the same, apart from the "X-Qlm-Filter" lines
// that the proxy adds to the articles its search matches.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/ProxyTestUtil.h"
#include "tests/support/InnFixture.h"
#include "tests/support/NntpTestClient.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kGroup = "quelmar.readers.text";  // 40 articles; "Topic 3" is in 16-20
constexpr const char* kPostGroup = "quelmar.readers.post";  // empty; what the readers post

class ReadersInnTest : public qtest::InnTest {
  public:
    static void SetUpTestSuite() {
        qtest::InnServer::Options options;
        options.groups = {kPostGroup};
        StartInn(options, {{kGroup, 40, {}}});
    }

  protected:
    apptest::TempDir dir;

    std::string Ini() {
        dir.Write("inn.rc", std::string(kGroup) + ": \n");
        dir.Write("quelmar.ini", "[Config]\nServerPort=0\n[Host-inn]\nHost=127.0.0.1:" +
                                     std::to_string(Inn().Port()) + "\nInRC=" +
                                     dir.File("inn.rc") +
                                     "\n[STopic]\nG1=quelmar.readers\nP1=Topic 3\n");
        return dir.File("quelmar.ini");
    }

    static std::string Run(const std::string& command) {
        std::string out;
        FILE* p = popen((command + " 2>&1").c_str(), "r");
        if (!p) return "cannot run";
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int st = pclose(p);
        if (st != 0) out += "\nEXIT " + std::to_string(st);
        return out;
    }

    // Every regular file under root whose name is a number (an article), by relative path.
    static std::map<std::string, std::string> Articles(const std::string& root) {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_regular_file()) continue;
            std::string name = it->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream in(it->path(), std::ios::binary);
            out[fs::relative(it->path(), root).string()] =
                std::string(std::istreambuf_iterator<char>(in), {});
        }
        return out;
    }

    // The text without its "X-Qlm-Filter: " lines (in the header block), and how many there were.
    static std::string WithoutFilter(const std::string& text, int* count) {
        std::string out;
        bool headers = true;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            end = end == std::string::npos ? text.size() : end + 1;
            std::string_view line(text.data() + at, end - at);
            if (line == "\n" || line == "\r\n") headers = false;
            if (headers && line.rfind("X-Qlm-Filter: ", 0) == 0)
                ++*count;
            else
                out.append(line);
            at = end;
        }
        return out;
    }

    // The two runs must have stored the same articles; those of 16-20 with one filter line each.
    void Compare(const std::string& viaRoot, const std::string& directRoot) {
        auto via = Articles(viaRoot), direct = Articles(directRoot);
        ASSERT_EQ(direct.size(), 40u);
        ASSERT_EQ(via.size(), direct.size());
        int marked = 0;
        for (const auto& [path, text] : direct) {
            SCOPED_TRACE(path);
            ASSERT_TRUE(via.count(path));
            int count = 0;
            EXPECT_EQ(WithoutFilter(via[path], &count), text);
            std::string number = fs::path(path).filename().string();
            int n = std::stoi(number);
            EXPECT_EQ(count, n >= 16 && n <= 20 ? 1 : 0);
            marked += count;
        }
        EXPECT_EQ(marked, 5);
    }
};

TEST_F(ReadersInnTest, TinSavesTheSameArticles) {
    proxytest::Proxy proxy(Ini(), dir);
    ASSERT_NE(proxy.Port(), 0) << proxy.Output();
    struct Case {
        std::string name;
        std::uint16_t port;
        bool login;
    } cases[] = {{"via", proxy.Port(), true}, {"direct", Inn().Port(), false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string home = dir.File(k.name);
        fs::create_directories(home);
        // tin finds the login for the server in ~/.newsauth: password, then user (host:user).
        dir.Write(k.name + "/.newsauth", "127.0.0.1 x inn:\n");
        chmod((home + "/.newsauth").c_str(), 0600);
        dir.Write(k.name + "/newsrc", std::string(kGroup) + ": \n");
        std::string out = Run("env HOME=" + home + " TERM=dumb tin -r -g 127.0.0.1 -p " +
                              std::to_string(k.port) + (k.login ? " -A" : "") + " -f " + home +
                              "/newsrc -S </dev/null");
        EXPECT_EQ(out.find("EXIT"), std::string::npos) << out;
    }
    Compare(dir.File("via/News"), dir.File("direct/News"));
}

// tin posts what it has postponed with -o, without asking anything (it wants a terminal, so it
// runs under script(1)). The article posted through the proxy must reach the server as tin sent
// it, with "X-Quelmar: 0.92 posted" once in its header block (none in the body, whose "From: "
// line is no header); the one posted directly has none.
TEST_F(ReadersInnTest, TinPostsThroughTheProxy) {
    proxytest::Proxy proxy(Ini(), dir);
    ASSERT_NE(proxy.Port(), 0) << proxy.Output();
    const std::vector<std::string> body = {
        "A body line.", "From: a body line that looks like a header", ".leading dot line", ".",
        "the line above is a lone dot"};
    struct Case {
        std::string name;
        std::uint16_t port;
        bool login;
        int marks;  // "X-Quelmar" lines expected in the stored article
    } cases[] = {{"postvia", proxy.Port(), true, 1}, {"postdirect", Inn().Port(), false, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string home = dir.File(k.name);
        fs::create_directories(home + "/.tin");
        fs::create_directories(home + "/Mail");  // tin keeps a copy of what it posts there
        dir.Write(k.name + "/.newsauth", "127.0.0.1 x inn:\n");
        chmod((home + "/.newsauth").c_str(), 0600);
        dir.Write(k.name + "/newsrc", std::string(kPostGroup) + ": \n");
        std::string article = "From quelmar@quelmar.test Fri Dec 25 07:00:00 2026\n"
                              "From: Tin Poster <tin@quelmar.test>\n"
                              "Newsgroups: " + std::string(kPostGroup) + "\n"
                              "Subject: tin " + k.name + "\n\n";
        for (const std::string& line : body) article += line + "\n";
        dir.Write(k.name + "/.tin/postponed.articles", article + "\n");
        std::string tin = "tin -r -g 127.0.0.1 -p " + std::to_string(k.port) +
                          (k.login ? " -A" : "") + " -f " + home + "/newsrc -n -o";
        std::string out = Run("env HOME=" + home + " TERM=dumb timeout 60 script -q -e -c '" +
                              tin + "' /dev/null </dev/null");
        EXPECT_EQ(out.find("EXIT"), std::string::npos) << out;
        EXPECT_NE(out.find("Article posted"), std::string::npos) << out;
        // tin drops what it posted from its postponed articles.
        EXPECT_FALSE(fs::exists(home + "/.tin/postponed.articles") &&
                     fs::file_size(home + "/.tin/postponed.articles") > 0);
    }

    // What the server stored, read directly.
    qtest::NntpTestClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", Inn().Port()), 0) << c.Error();
    qtest::NntpReply group = c.Command(std::string("GROUP ") + kPostGroup);
    ASSERT_EQ(group.code, 211) << group.line;
    std::map<std::string, std::vector<std::string>> stored;  // subject -> the article's lines
    for (int n = 1; n <= 4; ++n) {
        qtest::NntpReply a = c.Command("ARTICLE " + std::to_string(n), true);
        if (a.code != 220) continue;
        for (const std::string& line : a.lines)
            if (line.rfind("Subject: ", 0) == 0) stored[line.substr(9)] = a.lines;
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(stored.count("tin " + k.name)) << "not on the server";
        const std::vector<std::string>& lines = stored["tin " + k.name];
        auto blank = std::find(lines.begin(), lines.end(), std::string());
        ASSERT_NE(blank, lines.end());
        std::vector<std::string> headers(lines.begin(), blank), got(blank + 1, lines.end());
        EXPECT_EQ(got, body);
        // (The server orders the header lines its own way: only their count can be compared.)
        EXPECT_EQ(std::count(headers.begin(), headers.end(), "X-Quelmar: 0.92 posted"), k.marks);
        EXPECT_EQ(std::count(got.begin(), got.end(), "X-Quelmar: 0.92 posted"), 0);
        EXPECT_NE(std::find(headers.begin(), headers.end(), "From: Tin Poster <tin@quelmar.test>"),
                  headers.end());
    }
}

TEST_F(ReadersInnTest, SlrnpullPullsTheSameArticles) {
    proxytest::Proxy proxy(Ini(), dir);
    ASSERT_NE(proxy.Port(), 0) << proxy.Output();
    struct Case {
        std::string name;
        std::uint16_t port;
        bool login;
    } cases[] = {{"via", proxy.Port(), true}, {"direct", Inn().Port(), false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fs::create_directories(dir.File(k.name));
        dir.Write(k.name + "/slrnpull.conf", std::string("default 0 0 0\n") + kGroup + "\n");
        if (k.login) dir.Write(k.name + "/authinfo", "inn:\nx\n");
        std::string out = Run("slrnpull -d " + dir.File(k.name) + " -h 127.0.0.1:" +
                              std::to_string(k.port) + " --no-post --logfile " +
                              dir.File(k.name + ".log") + " </dev/null");
        EXPECT_EQ(out.find("EXIT"), std::string::npos) << out;
        EXPECT_NE(dir.Read(k.name + ".log").find(": 40/40 (0 killed)"), std::string::npos)
            << dir.Read(k.name + ".log");
    }
    Compare(dir.File("via/news"), dir.File("direct/news"));
}

// Makes a binary file, yEnc-encodes it into parts (with lines that begin with a dot, which the
// wire must stuff and the proxy must pass on stuffed), writes the parts as articles and an NZB.
const char kMakeParts[] = R"PY(
import sys, os, zlib, random
out, group, n_parts, part_size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
random.seed(7)
data = bytes(random.randrange(256) for _ in range(n_parts * part_size))
# Lines that begin with a dot after encoding: make some raw bytes encode to '.' (0x2e - 42).
data = bytearray(data)
for k in range(0, len(data), 97): data[k] = (0x2e - 42) % 256
data = bytes(data)
open(os.path.join(out, "original.bin"), "wb").write(data)
def yenc(chunk):
    lines, line = [], bytearray()
    for b in chunk:
        c = (b + 42) % 256
        if c in (0, 10, 13, 61): line += b"="; c = (c + 64) % 256
        line.append(c)
        if len(line) >= 128: lines.append(bytes(line)); line = bytearray()
    if line: lines.append(bytes(line))
    return lines
segs = []
for p in range(n_parts):
    chunk = data[p*part_size:(p+1)*part_size]
    mid = "part%d.nzbtest@quelmar.test" % (p + 1)
    body = [b"=ybegin part=%d total=%d line=128 size=%d name=original.bin" % (p+1, n_parts, len(data)),
            b"=ypart begin=%d end=%d" % (p*part_size+1, p*part_size+len(chunk))]
    body += yenc(chunk)
    body.append(b"=yend size=%d part=%d pcrc32=%08x" % (len(chunk), p+1, zlib.crc32(chunk)))
    art = (b"Newsgroups: " + group.encode() + b"\nFrom: poster@quelmar.test\nSubject: original.bin yEnc (%d/%d)\nMessage-ID: <" % (p+1, n_parts)
           + mid.encode() + b">\n\n" + b"\n".join(body) + b"\n")
    fn = os.path.join(out, "part%d.txt" % (p+1))
    open(fn, "wb").write(art)
    segs.append((p+1, len(art), mid))
nzb = ['<?xml version="1.0" encoding="utf-8"?>', '<nzb xmlns="http://www.newzbin.com/DTD/2003/nzb">',
       '<file poster="poster@quelmar.test" date="1767225600" subject="original.bin yEnc (1/%d)">' % n_parts,
       '<groups><group>%s</group></groups><segments>' % group]
nzb += ['<segment bytes="%d" number="%d">%s</segment>' % (b, n, m) for n, b, m in segs]
nzb += ['</segments></file></nzb>']
open(os.path.join(out, "test.nzb"), "w").write("\n".join(nzb) + "\n")
print(" ".join(os.path.join(out, "part%d.txt" % (p+1)) for p in range(n_parts)))
)PY";

std::uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ReadersInnTest, NzbgetDownloadsAnNzbThroughTheProxy) {
    const std::string group = "quelmar.readers.bin";
    ASSERT_EQ(Inn().NewGroup(group), 0) << Inn().Error();
    dir.Write("make_parts.py", kMakeParts);
    fs::create_directories(dir.File("parts"));
    std::string files = Run("python3 " + dir.File("make_parts.py") + " " + dir.File("parts") + " " +
                            group + " 6 20000");
    ASSERT_EQ(files.find("EXIT"), std::string::npos) << files;
    std::vector<std::string> list;
    for (std::size_t at = 0; at < files.size();) {
        std::size_t end = files.find_first_of(" \n", at);
        if (end == std::string::npos) end = files.size();
        if (end > at) list.push_back(files.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(list.size(), 6u) << files;
    ASSERT_EQ(Inn().Post(list), 0) << Inn().Error();
    const std::string original = ReadAll(dir.File("parts/original.bin"));
    ASSERT_EQ(original.size(), 120000u);

    proxytest::Proxy proxy(Ini(), dir);
    ASSERT_NE(proxy.Port(), 0) << proxy.Output();
    struct Case {
        std::string name;
        std::uint16_t port;
        std::string user;
    } cases[] = {{"via", proxy.Port(), "inn:"}, {"direct", Inn().Port(), ""}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string main = dir.File("nzbget-" + k.name);
        fs::create_directories(main + "/nzb");
        std::string conf = main + "/nzbget.conf";
        dir.Write("nzbget-" + k.name + "/nzbget.conf",
                  "MainDir=" + main + "\nDestDir=${MainDir}/dst\nInterDir=${MainDir}/inter\n"
                  "NzbDir=${MainDir}/nzb\nQueueDir=${MainDir}/queue\nTempDir=${MainDir}/tmp\n"
                  "ScriptDir=${MainDir}/scripts\nLockFile=${MainDir}/nzbget.lock\n"
                  "LogFile=${MainDir}/nzbget.log\nWebDir=\nConfigTemplate=\n"
                  "Server1.Active=yes\nServer1.Name=news\nServer1.Level=0\n"
                  "Server1.Host=127.0.0.1\nServer1.Port=" + std::to_string(k.port) +
                  "\nServer1.Username=" + k.user + "\nServer1.Password=" +
                  (k.user.empty() ? "" : "x") +
                  "\nServer1.Encryption=no\nServer1.Connections=3\nControlIP=127.0.0.1\n"
                  "ControlPort=" + std::to_string(FreePort()) +
                  "\nControlUsername=nzbget\nControlPassword=\nParCheck=manual\nUnpack=no\n"
                  "DirectUnpack=no\nCrcCheck=yes\nAppendCategoryDir=no\nNzbDirInterval=1\n"
                  "NzbDirFileAge=1\nWriteLog=append\nDaemonUsername=root\nUMask=022\n"
                  "OutputMode=loggable\n");
        std::string started = Run("nzbget -D -c " + conf + " </dev/null");
        ASSERT_EQ(started.find("EXIT"), std::string::npos) << started;
        fs::copy_file(dir.File("parts/test.nzb"), main + "/nzb/test.nzb");
        const std::string result = main + "/dst/test/original.bin";
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end && ReadAll(result).size() < original.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Let the daemon finish writing, then stop it (by its lock file's process id if need be).
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string pidText = ReadAll(main + "/nzbget.lock");
        Run("nzbget -c " + conf + " -Q </dev/null");
        if (int pid = std::atoi(pidText.c_str()); pid > 0) {
            for (int i = 0; i < 50 && kill(pid, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (kill(pid, 0) == 0) kill(pid, SIGKILL);
        }
        EXPECT_TRUE(ReadAll(result) == original)
            << ReadAll(result).size() << " bytes; log:\n" << ReadAll(main + "/nzbget.log");
    }
}

}  // namespace

// tin through the proxy to a simulated server (a "Simulate..." profile, no server at all): every
// command gets an answer of its shape, so tin lists, reads the overview and saves the unread
// articles, and exits without error. Each saved article is the simulated one of its number, with
// as many body lines as its Lines header says and the search's filter line.
TEST_F(ReadersInnTest, TinReadsASimulatedServerThroughTheProxy) {
    dir.Write("sim.rc", "alt.sim.one: 1-10\n");
    dir.Write("quelmar.ini", "[Config]\nServerPort=0\n[Host-Simulate1]\nInRC=" + dir.File("sim.rc") +
                                 "\n[SAll]\nG1=alt.sim.one\nP1=^Subject [0-9]+$\n");
    proxytest::Proxy proxy(dir.File("quelmar.ini"), dir);
    ASSERT_NE(proxy.Port(), 0) << proxy.Output();
    std::string home = dir.File("sim");
    fs::create_directories(home);
    dir.Write("sim/.newsauth", "127.0.0.1 x Simulate1\n");
    chmod((home + "/.newsauth").c_str(), 0600);
    // The simulated group holds 1-99999: only the last nine are unread.
    dir.Write("sim/newsrc", "alt.sim.one: 1-99990\n");
    std::string out = Run("env HOME=" + home + " TERM=dumb timeout 120 tin -r -g 127.0.0.1 -p " +
                          std::to_string(proxy.Port()) + " -A -f " + home + "/newsrc -S </dev/null");
    EXPECT_EQ(out.find("EXIT"), std::string::npos) << out;
    auto saved = Articles(home + "/News");
    // The overview leaves out about one number in 99, as the simulation does.
    EXPECT_GE(saved.size(), 5u);
    EXPECT_LE(saved.size(), 9u);
    for (const auto& [path, text] : saved) {
        SCOPED_TRACE(path);
        const std::string n = fs::path(path).filename().string();
        EXPECT_GE(std::stoll(n), 99991);
        int filter = 0;
        std::string plain = WithoutFilter(text, &filter);
        EXPECT_EQ(filter, 1);
        EXPECT_NE(plain.find("From: From " + n + "\n"), std::string::npos);
        EXPECT_NE(plain.find("Subject: Subject " + n + "\n"), std::string::npos);
        EXPECT_NE(plain.find("Message-ID: <RandID" + n + ">\n"), std::string::npos);
        std::size_t at = plain.find("\nLines: ");
        ASSERT_NE(at, std::string::npos);
        long long lines = std::stoll(plain.substr(at + 8));
        std::size_t body = plain.find("\n\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(std::count(plain.begin() + static_cast<std::ptrdiff_t>(body) + 2, plain.end(), '\n'),
                  lines);
    }
}
