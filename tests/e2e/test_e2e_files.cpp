// What a run against a real INN writes, read back by independent readers: bodies with lines that
// begin with a dot (the server stuffs them, we must not keep the stuffing), folded subjects that
// a pattern must see as a reader shows them, two articles of one number in one store folder, two
// Message-IDs that agree up to the "@" in one save directory, and a mailbox that Python's
// mailbox module, mutt and formail split into every saved message.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/AppTestUtil.h"
#include "tests/support/InnFixture.h"
#include "tests/support/MboxReaders.h"
#include "tests/support/MboxText.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kA = "quelmar.files.a";
constexpr const char* kB = "quelmar.files.b";

// The body of the first article, as its author wrote it: every line that begins with a dot is
// sent stuffed by the server.
const std::vector<std::string> kDotted = {
    "first line", ".", ".x", "..y", "From here on", "=ybegin line=128 size=4 name=a.bin",
    ".Kl*",       "=yend"};

class FilesInnTest : public qtest::InnTest {
  public:
    static void SetUpTestSuite() {
        qtest::InnServer::Options o;
        o.groups = {kA, kB};
        StartInn(o, {});
    }

  protected:
    apptest::TempDir dir;

    void PostOne(const std::string& name, const std::string& text) {
        std::string path = dir.File(name);
        std::ofstream(path, std::ios::binary) << text;
        ASSERT_EQ(Inn().Post({path}), 0) << Inn().Error();
    }

    std::string Ini() const {
        return "[Config]\nMaxLines=100\nMaxArticles=0\nMaxGroups=-1\nRealSave=1\n"
               "MatchedArticles=" +
               dir.File("matched.txt") + "\n\n[Host-inn]\nHost=127.0.0.1:" +
               std::to_string(Inn().Port()) + "\nNewsDir=" + dir.File("news") +
               "\nInRC=search.rc\nOutRC=found.rc\nReadRC=read.rc\nBadRC=bad.rc\n"
               "SaveDirBase=" +
               dir.File("save") + "\nMailBoxBase=" + dir.File("mail") +
               "\nStorage=1\nStorageBase=" + dir.File("store") +
               "\nConnectRetryAttempts=1\n"
               // "one", the folding white space, "two": matched only when unfolding keeps it.
               "\n[SFiles]\nG1=quelmar.files\nP1=fold one[ \\t]two\nSaveDir=saved\n"
               "MailBox=box.mbx\n";
    }

    // Every file of a folder (not index.txt) with the Message-ID its header part names.
    std::map<std::string, std::string> FilesById(const std::string& folder) const {
        std::map<std::string, std::string> out;
        if (!fs::exists(folder)) return out;
        for (auto& e : fs::directory_iterator(folder)) {
            if (e.path().filename() == "index.txt") continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            size_t at = text.find("Message-ID: ");
            std::string id = at == std::string::npos
                                 ? std::string()
                                 : text.substr(at + 12, text.find("\r\n", at) - at - 12);
            EXPECT_EQ(out.count(id), 0u) << "two files hold " << id;
            out[id] = text;
        }
        return out;
    }
};

// The body lines of a saved text (after the first empty line), CR LF split.
std::vector<std::string> BodyLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t p = text.find("\r\n\r\n");
    if (p == std::string::npos) return lines;
    p += 4;
    while (p < text.size()) {
        size_t nl = text.find("\r\n", p);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(p, nl - p));
        p = nl + 2;
    }
    return lines;
}

// What a saved body holds for kDotted: the lines as written, "From " lines quoted with "--".
std::vector<std::string> SavedDotted() {
    std::vector<std::string> want;
    for (const auto& l : kDotted) want.push_back(l.rfind("From ", 0) == 0 ? "--" + l : l);
    return want;
}

}  // namespace

TEST_F(FilesInnTest, WhatARunWritesReadsBackWhole) {
    // Articles 1 of both groups: the same number in one store folder (named after the search),
    // and Message-IDs that agree up to the "@".
    std::string dotted;
    for (const auto& l : kDotted) dotted += l + "\n";
    PostOne("a1.txt", std::string("Newsgroups: ") + kA +
                          "\nFrom: one@quelmar.test\nSubject: fold one\n\ttwo\n"
                          "Message-ID: <1234@a.example>\n\n" +
                          dotted);
    PostOne("b1.txt", std::string("Newsgroups: ") + kB +
                          "\nFrom: two@quelmar.test\nSubject: fold one\n two b\n"
                          "Message-ID: <1234@b.example>\n\nb body\n.only a dot in front\n");
    PostOne("a2.txt", std::string("Newsgroups: ") + kA +
                          "\nFrom: three@quelmar.test\nSubject: fold one\ttwo third\n"
                          "Message-ID: <other@a.example>\n\nthird\n");
    fs::create_directories(dir.File("news"));
    dir.Write("news/search.rc", std::string(kA) + ": \n" + kB + ": \n");
    dir.Write("quelmar.ini", Ini());

    apptest::Agent agent({"-go", "-once", "-I" + dir.File("quelmar.ini"), "inn"},
                         dir.File("out.txt"), dir.Path());
    ASSERT_EQ(agent.Wait(120), 0) << agent.Output();

    // Save files: three articles, three files, each its own (two of them "o1234").
    std::map<std::string, std::string> saved = FilesById(dir.File("save/saved/Files"));
    ASSERT_EQ(saved.size(), 3u) << agent.Output();
    EXPECT_TRUE(fs::exists(dir.File("save/saved/Files/o1234.txt")));
    EXPECT_TRUE(fs::exists(dir.File("save/saved/Files/o1234-2.txt")));
    {
        std::vector<std::string> body = BodyLines(saved["<1234@a.example>"]);
        std::vector<std::string> want = SavedDotted();
        // The body follows the report block; its last lines are the article's.
        ASSERT_GE(body.size(), want.size());
        EXPECT_EQ(std::vector<std::string>(body.end() - static_cast<long>(want.size()), body.end()),
                  want);
    }
    EXPECT_NE(saved["<1234@a.example>"].find("Subject: fold one\ttwo\r\n"), std::string::npos);
    EXPECT_NE(saved["<1234@b.example>"].find("Subject: fold one two b\r\n"), std::string::npos);
    EXPECT_NE(saved["<1234@b.example>"].find("\r\n.only a dot in front\r\n"), std::string::npos);

    // The store: one folder for the search, the two articles 1 in files of their own, and every
    // index line naming the file of its own article.
    const std::string folder = dir.File("store/inn/Files");
    std::map<std::string, std::string> stored = FilesById(folder);
    ASSERT_EQ(stored.size(), 3u);
    {
        // Whole (the body fetched for the store), unstuffed, "From " quoted as everywhere.
        std::vector<std::string> body = BodyLines(stored["<1234@a.example>"]);
        EXPECT_EQ(body, SavedDotted());
    }
    std::istringstream index(dir.Read("store/inn/Files/index.txt"));
    int lines = 0;
    for (std::string line; std::getline(index, line); ++lines) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        for (std::string v; std::getline(ls, v, '\t');) f.push_back(v);
        ASSERT_EQ(f.size(), 8u) << line;
        std::ifstream in(folder + "/" + f[7], std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(text.find("Message-ID: " + f[0] + "\r\n"), std::string::npos)
            << f[7] << " does not hold " << f[0];
    }
    EXPECT_EQ(lines, 3);

    // The mailbox, by three independent readers.
    const std::string box = dir.File("mail/box.mbx");
    int status = 0;
    std::vector<std::string> subjects = qtest::PythonMboxSubjects(box, &status);
    ASSERT_EQ(status, 0);
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects,
              (std::vector<std::string>{"fold one\ttwo", "fold one\ttwo third", "fold one two b"}));
    EXPECT_EQ(qtest::FormailCount(box), 3);
    EXPECT_EQ(qtest::MuttCount(box), 3);
    // Python's reading of the dotted body: every line as the author wrote it.
    std::string script = dir.File("body.py");
    dir.Write("body.py",
              "import mailbox, sys\n"
              "for m in mailbox.mbox(sys.argv[1]):\n"
              "    if m['Message-ID'] == '<1234@a.example>':\n"
              "        for l in m.get_payload().split('\\r\\n'): print(l)\n");
    std::string out = qtest::RunAndRead("python3 " + script + " " + box, &status);
    ASSERT_EQ(status, 0);
    std::string want;
    for (const auto& l : SavedDotted()) want += l + "\n";
    EXPECT_NE(out.find(want), std::string::npos) << out;
    int dated = 0;
    qtest::UndatedSeparators(dir.Read("mail/box.mbx"), &dated);
    EXPECT_EQ(dated, 3);
}
