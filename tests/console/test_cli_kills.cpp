// quelmar-cli killed (SIGKILL) at each write point of a run, before and after each file's
// rename: every file is whole afterwards, and the next run ends with exactly the matches, newsrc
// files and folders of a run that was never killed. The write points come from the run itself
// (QUELMAR_WRITE_LOG), the kill from the atomic writer's test hook (QUELMAR_KILL_AT/_WHEN).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/AppTestUtil.h"
#include "tests/support/FakeNntpServer.h"

namespace fs = std::filesystem;

namespace {

// The files a run writes whose bytes are the run's results. The settings file holds time stamps,
// and the store, the folder and the search's mailbox the time of each match: those are compared
// by the Message-IDs they hold.
const char* kResultFiles[] = {"news/search.rc", "news/found.rc", "news/read.rc"};

// The Message-ID header lines of a mailbox, in order.
std::vector<std::string> MailboxIds(const std::string& text) {
    std::vector<std::string> ids;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Message-ID: ", 0) == 0) ids.push_back(line);
    return ids;
}

std::string Ini(int port) {
    return "[Config]\nHostList=f\nMaxLines=100\nMaxArticles=0\nMaxGroups=-1\nRealSave=1\n"
           "MatchedArticles=matched.txt\n"
           "[XNewsFolders]\nMatches=;F;xnews/matches.mbx;nomark;f;save\n"
           "[Host-f]\nHost=127.0.0.1:" +
           std::to_string(port) +
           "\nNewsDir=news\nInRC=search.rc\nOutRC=found.rc\nReadRC=read.rc\n"
           "MailBoxBase=mail\n"
           "[SFolder]\nG1=alt.a\nP1=wanted\nXNewsFolder=Matches\n"
           "[SMail]\nG1=alt.b\nP1=needle;B\nMailBox=text\n";
}

void Prepare(const std::string& dir, int port) {
    fs::create_directories(dir + "/news");
    std::ofstream(dir + "/news/search.rc") << "alt.a: \nalt.b: \n";
    std::ofstream(dir + "/quelmar.ini") << Ini(port);
}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream o;
    o << in.rdbuf();
    return o.str();
}

// The Message-IDs of the store, in order; false when the file is not a whole store.
bool StoreIds(const std::string& text, std::vector<std::string>* ids, std::string* why) {
    ids->clear();
    if (text.empty()) return true;  // no store yet
    if (text.rfind("Message-ID,", 0) != 0) {
        *why = "no header line";
        return false;
    }
    if (text.size() < 2 || text.substr(text.size() - 2) != "\r\n") {
        *why = "cut short";
        return false;
    }
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        ids->push_back(line.substr(0, line.find('\t')));
    }
    return true;
}

bool WholeNewsrc(const std::string& text, std::string* why) {
    static const std::regex line(R"([A-Za-z0-9.+_-]+[:!] ?([0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*)?)");
    if (!text.empty() && text.back() != '\n') {
        *why = "no line end at the end";
        return false;
    }
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        if (!std::regex_match(l, line)) {
            *why = "bad line '" + l + "'";
            return false;
        }
    }
    return true;
}

// What a run leaves that counts: the newsrc files' bytes, the store's Message-IDs (each once),
// the folder's entries and the search's mailbox messages, in order.
struct Results {
    std::vector<std::string> newsrc;
    std::vector<std::string> store;
    std::vector<std::string> folder;
    std::vector<std::string> mail;
    bool operator==(const Results&) const = default;
};

Results Snapshot(const std::string& dir) {
    Results r;
    for (const char* f : kResultFiles) r.newsrc.push_back(std::string(f) + ":\n" + Read(dir + "/" + f));
    std::string why;
    StoreIds(Read(dir + "/matched.txt"), &r.store, &why);
    std::sort(r.store.begin(), r.store.end());
    r.folder = MailboxIds(Read(dir + "/xnews/matches.mbx"));
    r.mail = MailboxIds(Read(dir + "/mail/text"));
    return r;
}

std::string Show(const Results& r) {
    std::string out;
    for (const auto& n : r.newsrc) out += n;
    out += "store:";
    for (const auto& id : r.store) out += " " + id;
    out += "\nfolder:";
    for (const auto& id : r.folder) out += " " + id;
    out += "\nmail:";
    for (const auto& id : r.mail) out += " " + id;
    return out + "\n";
}

std::vector<std::string> Leftovers(const std::string& dir) {
    static const std::regex temp(R"(.*\.tmp[A-Za-z0-9]{6})");
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (std::regex_match(e.path().filename().string(), temp)) found.push_back(e.path());
    return found;
}

int RunCli(const std::string& dir, const std::string& out, const char* killAt = nullptr,
           const char* when = nullptr, const std::string& log = "") {
    if (killAt) setenv("QUELMAR_KILL_AT", killAt, 1);
    if (when) setenv("QUELMAR_KILL_WHEN", when, 1);
    if (!log.empty()) setenv("QUELMAR_WRITE_LOG", log.c_str(), 1);
    apptest::Agent agent({"-go", "-once", "-I" + dir + "/quelmar.ini"}, out, dir);
    int rc = agent.Wait(120);
    unsetenv("QUELMAR_KILL_AT");
    unsetenv("QUELMAR_KILL_WHEN");
    unsetenv("QUELMAR_WRITE_LOG");
    return rc;
}

TEST(QuelmarCliKills, AKillAtEachWritePointIsMadeGoodByTheNextRun) {
    qtest::FakeNntpServer fake;
    for (int i = 1; i <= 6; ++i) {
        qtest::FakeArticle a;
        a.subject = (i % 2 ? "wanted item " : "other item ") + std::to_string(i);
        fake.Post("alt.a", a);
        qtest::FakeArticle b;
        b.subject = "text " + std::to_string(i);
        b.lines = {"line one", i % 3 ? "a needle here" : "nothing", "end"};
        fake.Post("alt.b", b);
    }
    qtest::FakeArticle cross;
    cross.subject = "wanted cross";
    cross.lines = {"needle too"};
    fake.CrossPost({"alt.a", "alt.b"}, cross);
    ASSERT_EQ(fake.Start(), 0);

    apptest::TempDir root;
    // The run never killed, with its write points.
    const std::string reference = root.File("reference");
    Prepare(reference, fake.Port());
    const std::string log = root.File("writes.log");
    ASSERT_EQ(RunCli(reference, root.File("reference.out"), nullptr, nullptr, log), 0)
        << Read(root.File("reference.out"));
    const Results once = Snapshot(reference);
    // A killed run and the run after it end as one whole run never killed, or, when the kill
    // came after the run's last newsrc write, as two (a second run has its own small marks).
    ASSERT_EQ(RunCli(reference, root.File("reference2.out")), 0) << Read(root.File("reference2.out"));
    const Results twice = Snapshot(reference);
    std::vector<std::string> points;
    {
        std::ifstream in(log);
        std::string n, target;
        while (in >> n >> target) points.push_back(target);
    }
    ASSERT_GE(points.size(), 5u) << Read(log);
    std::vector<std::string> referenceIds;
    std::string why;
    ASSERT_TRUE(StoreIds(Read(reference + "/matched.txt"), &referenceIds, &why)) << why;
    ASSERT_GE(referenceIds.size(), 4u) << Read(reference + "/matched.txt");

    for (std::size_t n = 1; n <= points.size(); ++n) {
        for (const char* when : {"before", "after"}) {
            const std::string at = std::to_string(n);
            SCOPED_TRACE("kill " + std::string(when) + " write " + at + " (" + points[n - 1] + ")");
            const std::string dir = root.File("kill-" + at + "-" + when);
            Prepare(dir, fake.Port());
            // 128 + SIGKILL: the hook killed it where it was asked to.
            ASSERT_EQ(RunCli(dir, dir + ".out", at.c_str(), when), 128 + 9) << Read(dir + ".out");
            // Whole files, whatever the moment.
            for (const char* rc : {"news/search.rc", "news/found.rc", "news/read.rc"})
                EXPECT_TRUE(WholeNewsrc(Read(dir + "/" + rc), &why)) << rc << ": " << why;
            std::vector<std::string> ids;
            EXPECT_TRUE(StoreIds(Read(dir + "/matched.txt"), &ids, &why)) << why;

            ASSERT_EQ(RunCli(dir, dir + ".again.out"), 0) << Read(dir + ".again.out");
            ASSERT_TRUE(StoreIds(Read(dir + "/matched.txt"), &ids, &why)) << why;
            const Results got = Snapshot(dir);
            EXPECT_TRUE(got == once || got == twice)
                << "got:\n" << Show(got) << "one run:\n" << Show(once) << "two runs:\n" << Show(twice);
            EXPECT_EQ(Leftovers(dir), std::vector<std::string>());
        }
    }
}

}  // namespace
