// Saving matched articles: the save directory and its file names, the mailbox record, the
// report and marked body lines, announcements, RealSave 0; and a mailbox read back by Python's
// mailbox module after it was rewritten.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "DeliveryTestUtil.h"
#include "SearchTestUtil.h"
#include "folders/KMailArticleList.h"
#include "foundation/KCB.h"
#include "platform/KUiHooks.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchPattern.h"
#include "tests/support/MboxReaders.h"
#include "tests/support/MboxText.h"

using delivery::ReadAll;
using delivery::Scratch;

namespace {

// The prefix names the report line that saving adds for a match. Left empty, that line starts with
// "X-Qlm:"; given "X-Mine", it starts with "X-Mine:". The pattern looks for "cat" in the Subject,
// which the default subject of Article contains.
std::unique_ptr<KNewsSearch> CatSearch(const char* prefix = "") {
    auto s = std::make_unique<KNewsSearch>("Cats", 0, "", "", prefix);
    s->AddPattern(std::make_unique<KNewsSearchPattern>("cat", "Subject", "Subject", "", 1, 1));
    return s;
}

// The second body line starts with "From " on purpose: a mailbox reader could take it for the
// start of a message, so the saved text must show it as "--From here on". The number 17 comes back
// in the record as X-Qlm-Nntp-Artnum and as Number.
std::unique_ptr<KNntpArticle> Article(const char* id, const char* subject = "a cat picture") {
    auto a = searchtest::MakeArticle(
        17, {{"Message-ID", id}, {"Subject", subject}, {"From", "Jane <j@x>"}, {"Lines", "2"}},
        {"hello", "From here on"});
    a->AddHeader("X-Group", "alt.cats", 1, 1);
    a->SetComplete(true);
    return a;
}

// The record with the lines that change from run to run (the time) taken out.
std::string WithoutTime(std::string text) {
    size_t at = text.find("X-Qlm-Time: ");
    if (at == std::string::npos) return text;
    // The cut runs from the label through its own CRLF. end stands on the CR, so end + 2 - at
    // takes in both end bytes, and the next header moves up without leaving an empty line. Text
    // without the label is returned as it came.
    size_t end = text.find("\r\n", at);
    return text.erase(at, end + 2 - at);
}

TEST(SaveMatch, SaveDirectoryFileNameAndRecord) {
    Scratch dir;
    auto s = CatSearch();
    s->SetSaveDirBase(dir.Path("D").c_str());
    s->SetSaveDir("pics");
    auto a = Article("<a/b:c@dom>");
    ASSERT_NE(s->Match(a.get(), 10), nullptr);
    EXPECT_EQ(s->SaveMatch(a.get(), 10, 1, nullptr, 1), 1);
    // The name is the Message-ID up to the "@", with "<", "/" and ":" each turned into "o":
    // "<a/b:c" gives o, a, o, b, o, c. The folder is base, then SaveDir, then the search's name.
    std::string file = dir.Path("D/pics/Cats/oaoboc.txt");
    ASSERT_TRUE(std::filesystem::exists(file));
    // X-Qlm-Dir shows the folder below the base with a backslash, "pics\Cats", although the file
    // itself lies in pics/Cats. The whole record is compared, so a change in the order of the
    // added headers fails here too.
    EXPECT_EQ(WithoutTime(ReadAll(file)),
              "Message-ID: <a/b:c@dom>\r\nSubject: a cat picture\r\nFrom: Jane <j@x>\r\n"
              "Lines: 2\r\nX-Qlm-Nntp-Artnum: 17\r\nX-Qlm-NewsGroup: alt.cats\r\n"
              "Number: 17\r\nX-Group: alt.cats\r\n"
              "X-Qlm-Dir: pics\\Cats\r\n"
              "X-Qlm: Subject,cat a cat picture\r\n\r\n"
              "hello\r\n--From here on\r\n");
    // The tree lists folders as well as files, so a stray file or a second folder left by the save
    // would show up.
    EXPECT_EQ(dir.Tree(),
              (std::vector<std::string>{"D", "D/pics", "D/pics/Cats", "D/pics/Cats/oaoboc.txt"}));
}

TEST(SaveMatch, FileNamesFromMessageIdsStayInTheSaveDirectory) {
    struct Case {
        const char* id;
        const char* file;  // "" for none
    };
    // Dots in the middle of a name are kept, because without a slash they cannot climb:
    // "<../../etc" becomes "o..o..oetc". A name of dots alone would mean a folder, so its dots
    // become "_", as control characters do. With nothing before the "@" there is no name and no
    // file.
    const Case cases[] = {
        {"<../../etc/passwd@x>", "o..o..oetcopasswd"},
        {"..@x", "__"},
        {".@x", "_"},
        {"<\x01\x02\x7f@x>", "o___"},
        {"@x", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        Scratch dir;
        auto s = CatSearch();
        s->SetSaveDirBase(dir.Path("D").c_str());
        s->SetSaveDir("");
        auto a = Article(c.id);
        // The answer is 1 even for the two IDs that give no file, so 1 does not prove that
        // something was written.
        EXPECT_EQ(s->SaveMatch(a.get(), 10, 1, nullptr, 1), 1) << c.id;
        // An empty SaveDir adds no level: the search's folder sits directly under the base. It is
        // made even when no file follows.
        std::vector<std::string> want = {"D", "D/Cats"};
        if (*c.file) want.push_back(std::string("D/Cats/") + c.file + ".txt");
        EXPECT_EQ(dir.Tree(), want) << c.id;
    }
}

TEST(SaveMatch, MailboxAndRealSave) {
    struct Case {
        const char* what;
        bool base;
        int realSave;
        int answer;
        bool written;
    };
    // The answer and the file are checked apart because they differ: a missing base gives 0, while
    // RealSave 0 gives 1, and neither leaves a file.
    const Case cases[] = {
        {"mailbox without base: nothing", false, 1, 0, false},
        {"mailbox with base", true, 1, 1, true},
        {"RealSave 0 touches nothing, still answers 1", true, 0, 1, false},
    };
    for (const auto& c : cases) {
        Scratch dir;
        auto s = CatSearch();
        s->SetMailBox("cats.mbx");
        if (c.base) s->SetMailBoxBase(dir.Path("M").c_str());
        auto a = Article("<m1@x>");
        s->Match(a.get(), 10);
        EXPECT_EQ(s->SaveMatch(a.get(), 10, 1, nullptr, c.realSave), c.answer) << c.what;
        std::string path = dir.Path("M/cats.mbx");
        EXPECT_EQ(std::filesystem::exists(path), c.written) << c.what;
        if (c.written) {
            std::string text = WithoutTime(ReadAll(path));
            // "From - " and a ctime date, so that mbox readers split the file.
            std::string first = text.substr(0, text.find("\r\n"));
            EXPECT_TRUE(qtest::IsDatedSeparator(first)) << c.what << ": " << first;
            // For a mailbox, X-Qlm-Dir holds the name given to SetMailBox, without the base.
            EXPECT_NE(text.find("X-Qlm-Dir: cats.mbx\r\n"), std::string::npos) << c.what;
            // The record ends with a bare LF empty line, which formail needs before a "From ".
            const std::string tail = "--From here on\r\n\n";
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << c.what;
        }
        // This binds the RealSave 0 row: a save that writes nothing must not leave its time header
        // on the article. In the rows with RealSave 1 the condition is false whatever the article
        // holds.
        EXPECT_FALSE(a->HasHeader("X-Qlm-Time") && c.realSave != 1) << c.what;
    }
}

TEST(SaveMatch, LineLimitZeroAndHeaderPrefix) {
    struct Case {
        const char* prefix;
        std::int64_t limit;
        const char* mailbox;  // without a base: named in the record, not written
        std::string tail;
    };
    // With a limit of 0 the record stops after its headers: no report line, no empty line, no
    // body. A mailbox without a base still adds its own X-Qlm-Dir below the folder's. A prefix of
    // the search's own puts the report line after an empty line, outside the header block.
    const Case cases[] = {
        {"", 0, nullptr, "X-Qlm-Dir: x\\Cats\r\n"},
        {"", 0, "cats.mbx", "X-Qlm-Dir: x\\Cats\r\nX-Qlm-Dir: cats.mbx\r\n"},
        {"X-Mine", 10, nullptr,
         "X-Qlm-Dir: x\\Cats\r\n\r\nX-Mine: Subject,cat a cat picture\r\n\r\nhello\r\n"
         "--From here on\r\n"},
    };
    for (const auto& c : cases) {
        Scratch dir;
        auto s = CatSearch(c.prefix);
        s->SetSaveDirBase(dir.Path("D").c_str());
        s->SetSaveDir("x");
        if (c.mailbox) s->SetMailBox(c.mailbox);
        auto a = Article("<p@x>");
        s->Match(a.get(), 10);
        s->SaveMatch(a.get(), c.limit, 1, nullptr, 1);
        std::string text = ReadAll(dir.Path("D/x/Cats/op.txt"));
        // The sizes are unsigned, so a record shorter than the tail would make the subtraction
        // below wrap and substr throw. Stopping here gives a readable failure instead.
        ASSERT_GE(text.size(), c.tail.size());
        EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail) << c.prefix;
    }
}

// The body's progress: the line count, each line's index while it is written, the end.
class RecordingCB : public KCB {
  public:
    int Begin(std::int64_t total) override {
        calls += "B" + std::to_string(total) + " ";
        return 0;
    }
    int Step(std::int64_t n) override {
        calls += "S" + std::to_string(n) + " ";
        return 0;
    }
    int End() override {
        calls += "E";
        return 0;
    }
    // One string for all three calls, so that a comparison checks their order along with their
    // numbers.
    std::string calls;
};

TEST(SaveMatch, ProgressOfTheBody) {
    struct Case {
        std::int64_t limit;
        int realSave;
        const char* calls;
    };
    // Begin gets the number of body lines and Step an index from 0, so two lines give "B2 S0 S1
    // E". With no body, End comes without a Begin; a callback must not rely on the pair.
    const Case cases[] = {
        {10, 1, "B2 S0 S1 E"},
        {0, 1, "E"},  // no body: only the end
        {10, 0, ""},  // nothing written, nothing told
    };
    for (const auto& c : cases) {
        Scratch dir;
        auto s = CatSearch();
        s->SetSaveDirBase(dir.Path("D").c_str());
        s->SetSaveDir("x");
        auto a = Article("<p@x>");
        s->Match(a.get(), 10);
        RecordingCB cb;
        EXPECT_EQ(s->SaveMatch(a.get(), c.limit, 1, &cb, c.realSave), 1);
        EXPECT_EQ(cb.calls, c.calls) << c.limit << " " << c.realSave;
    }
}

TEST(SaveMatch, BeepsAndMessageBox) {
    struct Case {
        std::int32_t beeps;
        int wantBeeps, wantBoxes;
    };
    // A positive count beeps that many times, -1 shows one message box instead, and 0 does
    // neither.
    const Case cases[] = {{2, 2, 0}, {-1, 0, 1}, {0, 0, 0}};
    for (const auto& c : cases) {
        Scratch dir;
        int beeps = 0;
        std::vector<std::string> boxes;
        // The comparison adds 1 for an information beep and 0 for another kind, so a wrong kind
        // shows up as a missing beep.
        platform::SetBeepHook([&](unsigned kind) { beeps += kind == platform::kBeepInformation; });
        platform::SetMessageBoxHook(
            [&](const std::string& text, const std::string& caption, unsigned) {
                boxes.push_back(text + "|" + caption);
                return platform::kIdOk;
            });
        // This search has no pattern and Match is not called: the announcement depends on the save
        // alone.
        KNewsSearch s("Cats", c.beeps, "", "", "");
        s.SetSaveDirBase(dir.Path("D").c_str());
        s.SetSaveDir("x");
        auto a = Article("<b@x>");
        s.SaveMatch(a.get(), 10, 1, nullptr, 1);
        EXPECT_EQ(beeps, c.wantBeeps) << c.beeps;
        // An ASSERT, because boxes[0] is read next and would not exist if the box had not been
        // shown.
        ASSERT_EQ(static_cast<int>(boxes.size()), c.wantBoxes) << c.beeps;
        if (c.wantBoxes) {
            EXPECT_EQ(boxes[0], "Jane <j@x>|[Cats] a cat picture");
        }
        // Both hooks refer to beeps and boxes, which end with this round, so they are taken out
        // before the next one.
        platform::SetBeepHook(nullptr);
        platform::SetMessageBoxHook(nullptr);
    }
}

std::string RunCommand(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // A failure is added to the output, so comparing the text also catches it and shows why.
    // pclose gives a wait status, not the plain exit code: on Linux a script that exits with 1
    // shows up as "exit 256".
    int rc = pclose(p);
    return rc == 0 ? out : out + "exit " + std::to_string(rc);
}

// The mailbox that saving writes, rewritten by the mailbox class, read by an independent reader.
TEST(SaveMatch, PythonReadsTheSavedAndRewrittenMailbox) {
    Scratch dir;
    auto s = CatSearch();
    s->SetMailBox("cats.mbx");
    s->SetMailBoxBase(dir.Path("M").c_str());
    // The second subject has "From" inside the line, where it must not split the message.
    const char* subjects[] = {"first cat", "second cat, From me", "third cat"};
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        std::string id = "<m" + std::to_string(i) + "@x>";
        auto a = Article(id.c_str(), subjects[i]);
        ASSERT_NE(s->Match(a.get(), 10), nullptr);
        ASSERT_EQ(s->SaveMatch(a.get(), 10, 1, nullptr, 1), 1);
        // The first line expected is "<m0@x>|first cat|Subject,cat first cat": ID, subject and
        // report line, in the order the script prints them.
        expected += id + "|" + subjects[i] + "|Subject,cat " + subjects[i] + "\n";
    }
    std::string path = dir.Path("M/cats.mbx");
    std::string script = dir.Path("read.py");
    delivery::WriteAll(script,
                       "import mailbox, sys\n"
                       "for m in mailbox.mbox(sys.argv[1]):\n"
                       "    print(m['Message-ID'], m['Subject'], ';'.join(m.get_all('X-Qlm')), "
                       "sep='|')\n");
    std::string cmd = "python3 " + script + " " + path;
    // Read once before the rewrite, so that a failure of the second reading points at the rewrite
    // and not at the saving.
    EXPECT_EQ(RunCommand(cmd), expected);
    {
        // The inner block ends the list before Python opens the same file again.
        KMailArticleList list(path.c_str(), 1);
        ASSERT_EQ(list.ArticleCount(), 3);
        ASSERT_EQ(list.Write(), 0);
    }
    EXPECT_EQ(RunCommand(cmd), expected);
}

}  // namespace

// mutt, formail and Python's mailbox split the saved mailbox into exactly the saved records:
// the separator needs its date, and the line before it must be truly empty.
TEST(SaveMatch, MboxReadersCountEveryRecord) {
    struct Case {
        const char* what;
        std::string before;  // what the mailbox held already
        int count;           // records saved now
        int total;           // messages the readers must see
    };
    // The total is the one message already there plus the new ones: 1 + 3 = 4. The two old
    // mailboxes end in "old body" with and without a CRLF; without an empty line put in first, the
    // new separator would run into that body.
    const Case cases[] = {
        {"new mailbox, one record", "", 1, 1},
        {"new mailbox, five records", "", 5, 5},
        {"appended to a mailbox whose last line is not empty",
         "From - Thu Dec 24 10:00:00 2026\r\nSubject: old\r\n\r\nold body\r\n", 3, 4},
        {"appended to a mailbox without a final line end",
         "From - Thu Dec 24 10:00:00 2026\r\nSubject: old\r\n\r\nold body", 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch dir;
        auto s = CatSearch();
        s->SetMailBox("cats.mbx");
        s->SetMailBoxBase(dir.Path("M").c_str());
        const std::string path = dir.Path("M/cats.mbx");
        if (!c.before.empty()) {
            // Nothing has been saved yet, so the folder for the old mailbox must be made by hand.
            std::filesystem::create_directories(dir.Path("M"));
            std::ofstream(path, std::ios::binary) << c.before;
        }
        for (int i = 0; i < c.count; ++i) {
            std::string id = "<m" + std::to_string(i) + "@x>";
            auto a = Article(id.c_str(), ("cat " + std::to_string(i)).c_str());
            s->Match(a.get(), 10);
            ASSERT_EQ(s->SaveMatch(a.get(), 10, 1, nullptr, 1), 1);
        }
        int status = 0;
        // The status is kept apart from the list, so a reader that could not run is not mistaken
        // for an empty mailbox.
        std::vector<std::string> subjects = qtest::PythonMboxSubjects(path, &status);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(static_cast<int>(subjects.size()), c.total);
        // New records stand at the end. With 4 in total and 3 saved, subjects[1] to subjects[3]
        // are compared and the old message at 0 is passed over.
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(subjects[static_cast<size_t>(c.total - c.count + i)],
                      "cat " + std::to_string(i));
        EXPECT_EQ(qtest::FormailCount(path), c.total);
        EXPECT_EQ(qtest::MuttCount(path), c.total);
        // And our own reader still finds each record whole.
        KMailArticleList box(path.c_str(), 1, 1);
        EXPECT_EQ(box.ArticleCount(), c.total);
    }
}

// Message-IDs that agree up to the "@" name the same file ("<" becomes "o"): a different
// article never replaces it, the same article saved again does.
TEST(SaveMatch, DifferentArticlesNeverShareAFile) {
    struct Saved {
        const char* id;
        const char* subject;
    };
    struct Case {
        const char* what;
        std::vector<Saved> saved;
        std::string before;  // a file 1234.txt of someone else, or ""
        std::vector<std::pair<std::string, std::string>> files;  // file, the id it holds
    };
    // Both IDs give "o1234", so the second article moves on to "o1234-2.txt". Saving it again
    // finds its own ID there and rewrites that file instead of making a third. A file without a
    // Message-ID belongs to no article and also pushes the newcomer to "-2".
    const Case cases[] = {
        {"same local part, two domains",
         {{"<1234@a.example>", "cat a"}, {"<1234@b.example>", "cat b"}},
         "",
         {{"o1234-2.txt", "<1234@b.example>"}, {"o1234.txt", "<1234@a.example>"}}},
        {"the same article saved again keeps its file",
         {{"<1234@a.example>", "cat a"}, {"<1234@b.example>", "cat b"},
          {"<1234@b.example>", "cat b again"}},
         "",
         {{"o1234-2.txt", "<1234@b.example>"}, {"o1234.txt", "<1234@a.example>"}}},
        {"a file that is not ours is never replaced",
         {{"<1234@a.example>", "cat a"}},
         "my own notes\r\n",
         {{"o1234-2.txt", "<1234@a.example>"}, {"o1234.txt", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch dir;
        auto s = CatSearch();
        s->SetSaveDirBase(dir.Path("D").c_str());
        s->SetSaveDir("");
        const std::string folder = dir.Path("D/Cats");
        if (!c.before.empty()) {
            std::filesystem::create_directories(folder);
            std::ofstream(folder + "/o1234.txt", std::ios::binary) << c.before;
        }
        for (const auto& sv : c.saved) {
            auto a = Article(sv.id, sv.subject);
            s->Match(a.get(), 10);
            ASSERT_EQ(s->SaveMatch(a.get(), 10, 1, nullptr, 1), 1);
        }
        std::vector<std::pair<std::string, std::string>> files;
        for (auto& e : std::filesystem::directory_iterator(folder)) {
            std::string text = ReadAll(e.path().string());
            std::string id;
            size_t at = text.find("Message-ID: ");
            // The label "Message-ID: " is 12 characters long, so the ID starts at at + 12 and its
            // length is the line's end less at and 12. A file without the label keeps an empty id.
            if (at != std::string::npos) id = text.substr(at + 12, text.find("\r\n", at) - at - 12);
            files.emplace_back(e.path().filename().string(), id);
        }
        // A directory is listed in no fixed order. After sorting, "o1234-2.txt" comes before
        // "o1234.txt" because "-" sorts before ".", which is the order used in the table.
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.files);
        if (!c.before.empty()) {
            EXPECT_EQ(ReadAll(folder + "/o1234.txt"), c.before);
        }
        // The last save of an article is what its file holds.
        for (const auto& sv : c.saved)
            for (const auto& [name, id] : files)
                if (id == sv.id) {
                    std::string text = ReadAll(folder + "/" + name);
                    // Only the repeated save is checked: "Subject: cat b" is also the start of
                    // "Subject: cat b again", so finding the shorter text would prove nothing.
                    if (std::string(sv.subject).find("again") != std::string::npos) {
                        EXPECT_NE(text.find(std::string("Subject: ") + sv.subject),
                                  std::string::npos);
                    }
                }
    }
}
