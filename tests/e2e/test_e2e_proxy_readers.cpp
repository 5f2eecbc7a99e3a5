// Real newsreaders through the filtering proxy, each run twice, through quelmar-cli -filter and
// directly against INN: what they store must be the same, apart from the "X-Qlm-Filter" lines
// that the proxy adds to the articles its search matches.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/ProxyTestUtil.h"
#include "tests/support/InnFixture.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kGroup = "quelmar.readers.text";  // 40 articles; "Topic 3" is in 16-20

class ReadersInnTest : public qtest::InnTest {
  public:
    static void SetUpTestSuite() { StartInn(qtest::InnServer::Options(), {{kGroup, 40, {}}}); }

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

}  // namespace
