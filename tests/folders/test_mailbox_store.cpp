// Mailbox files read and written back, read by an independent reader (Python's mailbox
// module); the article store's tree, index and purge, and the names that must not leave it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>

#include "../foundation/TraceCapture.h"
#include "FolderTestUtil.h"
#include "folders/KMailArticleList.h"
#include "folders/KNntpStorage.h"
#include "folders/KSafeName.h"
#include "newsrc/KNewsRC.h"
#include "platform/KFileStream.h"
#include "tests/support/MboxReaders.h"
#include "tests/support/MboxText.h"

namespace {

// Checks mailbox lists and the article store by putting known text or articles into a scratch
// directory, driving the class under test, and comparing the bytes, file names and index lines
// left on disk. Most writing objects end with an inner scope before the result is looked at, so
// the checks see what was saved rather than what was in memory. The store tests expect a tree of
// server, group and article file, with an index.txt in each group that has to agree with the files
// beside it. Each table row gets its own scratch directory; the time zone and the read fault are
// process-wide, so the tests that set them also put them back.
std::string Subject(KNntpArticle* a) {
    return a->HeaderValue("Subject");
}

TEST(MailArticleList, LoadSplitsAtFromLines) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> subjects;
    };
    // A separator counts with LF as well as CRLF, with text after the dash, and without an empty
    // line before it. An empty file gives no message, while text without a separator gives one.
    const Case cases[] = {
        {"no separator at all: one message", "Subject: one\r\n\r\nbody\r\n", {"one"}},
        {"separators",
         "From - \r\nSubject: a\r\n\r\nx\r\nFrom - \r\nSubject: b\r\n\r\ny\r\n",
         {"a", "b"}},
        {"a body line beginning From - ends the message",
         "Subject: a\n\nx\nFrom - here\nSubject: b\n\ny\n",
         {"a", "b"}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        WriteAll(dir.Path("m.mbx"), c.text);
        // The second argument of 1 makes the constructor load the file; with 0, as in the read
        // fault test below, the caller has to call Load itself.
        KMailArticleList list(dir.Path("m.mbx").c_str(), 1);
        ASSERT_EQ(list.ArticleCount(), static_cast<std::int64_t>(c.subjects.size())) << c.what;
        for (size_t i = 0; i < c.subjects.size(); ++i)
            EXPECT_EQ(Subject(list.GetArticle(static_cast<std::int64_t>(i))), c.subjects[i])
                << c.what;
        // A list that is already loaded answers 3 and must not append the messages a second time,
        // hence the same count again on the next line.
        EXPECT_EQ(list.Load(), 3);
        EXPECT_EQ(list.ArticleCount(), static_cast<std::int64_t>(c.subjects.size()));
    }
}

TEST(MailArticleList, OverLongLinesComeInPieces) {
    ScratchDir dir;
    WriteAll(dir.Path("m.mbx"), "From - \r\nSubject: big\r\n\r\n" + std::string(2500000, 'x') +
                                    "\r\nFrom - \r\nSubject: next\r\n\r\ny\r\n");
    KMailArticleList list(dir.Path("m.mbx").c_str(), 1);
    ASSERT_EQ(list.ArticleCount(), 2);
    KStringList* body = list.GetArticle(0)->GetBody();
    ASSERT_NE(body, nullptr);
    // Lines are cut at 1000000 characters, so 2500000 come as 1000000 + 1000000 + 500000, three
    // body lines. The separator after the long line must still be recognised, or the second
    // message would be lost in this body.
    EXPECT_EQ(body->Count(), 3);
    EXPECT_EQ(body->GetAt(0)->Length(), 1000000);
    EXPECT_EQ(Subject(list.GetArticle(1)), "next");
}

TEST(MailArticleList, RemoveAndWrite) {
    ScratchDir dir;
    WriteAll(dir.Path("m.mbx"),
             "From - \r\nSubject: a\r\n\r\nx\r\nFrom - \r\nSubject: b\r\n\r\ny\r\n");
    {
        KMailArticleList list(dir.Path("m.mbx").c_str(), 1);
        ASSERT_EQ(list.ArticleCount(), 2);
        KNntpArticle* first = list.GetArticle(0);
        EXPECT_EQ(list.RemoveArticle(first, 1), 0);
        // The list's own address is certain not to match an article held by the list. It does not
        // point to an article at all, so the lookup has to compare addresses and not read through
        // the pointer.
        EXPECT_EQ(list.RemoveArticle(reinterpret_cast<KNntpArticle*>(&list), 1), -1);
        EXPECT_EQ(list.Write(), 0);
    }
    // The separator read had no date; the one written has, for mbox readers.
    int dated = 0;
    // The date written depends on when the test runs. UndatedSeparators takes it out so the rest
    // can be compared byte for byte, and reports through its second argument how many dates it
    // removed.
    EXPECT_EQ(qtest::UndatedSeparators(ReadAll(dir.Path("m.mbx")), &dated),
              "From - \r\nSubject: b\r\n\r\ny\r\n");
    EXPECT_EQ(dated, 1);
    // The third argument of 1 opens the list read-only, and Write then answers 1 instead of 0.
    KMailArticleList readOnly(dir.Path("m.mbx").c_str(), 1, 1);
    EXPECT_EQ(readOnly.Write(), 1);
    // The mailbox is the single entry in the directory, so neither the rewrite nor the refused
    // write may leave a temporary or backup file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Dir()),
                            std::filesystem::directory_iterator()),
              1);
}

// What stays in a rewritten mailbox keeps its bytes: the article reader trims lines and splits
// folded headers, which must not reach the user's file.
TEST(MailArticleList, RewriteKeepsTheBytesOfWhatStays) {
    struct Case {
        const char* what;
        std::string text;
        int remove;  // index of the message taken out
        std::string after;
    };
    // Longer than the 1000000 character limit for one piece, so the message is held as several
    // body lines that must be joined again without line ends between them.
    const std::string big(2500000, 'z');
    const std::string kept =
        "Subject: b\r\nReferences: <r1@x>\r\n\t<r2@x>\r\n\r\n  indented\r\n-- \r\nsig\r\n";
    // X-Qlm-FromTerm is added as the last header of a message that was ended by a following
    // separator. In the first row the message that stays ran to the end of the file, so it gets
    // none. The last row shows the one byte change allowed in a body: a final line without a line
    // end gets CRLF.
    const Case cases[] = {
        {"indented lines, trailing blanks, a folded header; the last message stays",
         "From - \r\nSubject: a\r\n\r\nx\r\nFrom - \r\n" + kept, 0, "From - \r\n" + kept},
        {"a message ended by a separator gets it as a header",
         "From - \r\n" + kept + "From - \r\nSubject: c\r\n\r\ny\r\n", 1,
         "From - \r\nSubject: b\r\nReferences: <r1@x>\r\n\t<r2@x>\r\nX-Qlm-FromTerm: From -\r\n"
         "\r\n  indented\r\n-- \r\nsig\r\n"},
        {"the header is not written twice",
         "From - \r\nSubject: b\r\nX-Qlm-FromTerm: From -\r\n\r\n b\r\nFrom - \r\nSubject: c\r\n"
         "\r\ny\r\n",
         1, "From - \r\nSubject: b\r\nX-Qlm-FromTerm: From -\r\n\r\n b\r\n"},
        {"an over-long line, a last line without a line end",
         "From - \r\nSubject: a\r\n\r\nx\r\nFrom - \r\nSubject: b\r\n\r\n" + big + "\r\nend", 0,
         "From - \r\nSubject: b\r\n\r\n" + big + "\r\nend\r\n"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        WriteAll(dir.Path("m.mbx"), c.text);
        {
            KMailArticleList list(dir.Path("m.mbx").c_str(), 1);
            ASSERT_EQ(list.ArticleCount(), 2) << c.what;
            // Taking one message out gives the list a change to write; the one that stays must
            // come through the rewrite unaltered.
            ASSERT_EQ(list.RemoveArticle(list.GetArticle(c.remove), 1), 0) << c.what;
            ASSERT_EQ(list.Write(), 0) << c.what;
        }
        std::string got = qtest::UndatedSeparators(ReadAll(dir.Path("m.mbx")));
        // Sizes are compared first, and the texts inside EXPECT_TRUE with the output cut to 300
        // characters, because EXPECT_EQ on a mismatch would print megabytes for the last row.
        EXPECT_EQ(got.size(), c.after.size()) << c.what;
        EXPECT_TRUE(got == c.after) << c.what << "\n" << got.substr(0, 300);
    }
}

TEST(MailArticleList, PythonReadsTheRewrittenMailbox) {
    ScratchDir dir;
    std::string text;
    // The body line "--From here" has the word From but not at its start, so it must not be taken
    // for a separator; a reader that split there would report more than three messages. Each
    // message ends with an empty line, which mbox readers may want before the next separator.
    for (int i = 1; i <= 3; ++i)
        text += "From - \r\nMessage-ID: <m" + std::to_string(i) + "@x>\r\nSubject: s " +
                std::to_string(i) + "\r\nX-Qlm: Subject,cat s\r\n\r\nbody\r\n--From here\r\n\r\n";
    WriteAll(dir.Path("m.mbx"), text);
    {
        KMailArticleList list(dir.Path("m.mbx").c_str(), 1);
        ASSERT_EQ(list.ArticleCount(), 3);
        ASSERT_EQ(list.Write(), 0);
    }
    std::string script = dir.Path("read.py");
    WriteAll(script,
             "import mailbox, sys\n"
             "for m in mailbox.mbox(sys.argv[1]):\n"
             "    print(m['Message-ID'], '|', m['Subject'], '|', m['X-Qlm'])\n");
    std::string cmd = "python3 " + script + " " + dir.Path("m.mbx");
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // pclose waits for the interpreter and gives its exit status, so a missing python3 or an
    // exception in the script fails here and is not mistaken for a mailbox with different
    // contents.
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(out,
              "<m1@x> | s 1 | Subject,cat s\n<m2@x> | s 2 | Subject,cat s\n"
              "<m3@x> | s 3 | Subject,cat s\n");
    // The rewritten file splits the same way for mutt and formail: dated separators, each after
    // a truly empty line.
    EXPECT_EQ(qtest::FormailCount(dir.Path("m.mbx")), 3);
    EXPECT_EQ(qtest::MuttCount(dir.Path("m.mbx")), 3);
}

TEST(MailArticleList, SeparatorCarriesACtimeDate) {
    struct Case {
        std::time_t when;
        const char* line;
    };
    // The second row has a one-digit day, which ctime pads with a blank to two places: "Jan  5".
    // The third is the leap day of 2000, a century year that is a leap year because 400 divides
    // it.
    const Case cases[] = {
        {1798166396, "From - Fri Dec 25 02:39:56 2026\r\n"},
        {1799190009, "From - Tue Jan  5 23:00:09 2027\r\n"},  // a one-digit day, padded
        {951782400, "From - Tue Feb 29 00:00:00 2000\r\n"},
    };
    const char* old = std::getenv("TZ");
    // The value is copied before setenv, which may overwrite or free the text getenv pointed to.
    // Further down the old pointer is used just to tell whether TZ was set at all, since unset and
    // empty are different settings.
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed TZ; without it local times could still be worked out in
    // the previous zone.
    tzset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // EXPECT lets the loop go on after a mismatch. An ASSERT would return from the test before
        // TZ is restored and leave UTC in force for the tests that follow.
        EXPECT_EQ(KMailArticleList::SeparatorLine(c.when), c.line);
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // Without an argument the line carries the current time, so its form is checked and not its
    // value. The last two characters, CR and LF, are dropped before the check.
    std::string now = KMailArticleList::SeparatorLine();
    EXPECT_TRUE(qtest::IsDatedSeparator(now.substr(0, now.size() - 2))) << now;
}

namespace {
// Fails every read of a file named "broken.mbx" past its first block, as a bad disk would.
int BrokenAfterFirstBlock(const std::string& path, std::int64_t offset) {
    // The length is tested first because size() - 10 is unsigned and would wrap round for a
    // shorter path. A read at offset 0 succeeds, so a broken mailbox still yields its first
    // messages and looks partly loaded.
    return path.size() >= 10 && path.compare(path.size() - 10, 10, "broken.mbx") == 0 &&
                   offset > 0
               ? EIO
               : 0;
}
// Sets the process-wide read hook for as long as the object lives. The destructor clears it even
// when an ASSERT leaves the test early, so later tests read normally.
struct ReadFault {
    ReadFault() { platform::KFileStream::SetReadFaultForTest(&BrokenAfterFirstBlock); }
    ~ReadFault() { platform::KFileStream::SetReadFaultForTest(nullptr); }
};
}  // namespace

TEST(MailArticleList, AMailboxNotReadWholeIsNeverWritten) {
    struct Case {
        const char* what;
        const char* name;
        bool fault;
        int load;
        std::int64_t write;
    };
    const Case cases[] = {
        {"read whole", "whole.mbx", false, 0, 0},
        {"read error in the middle", "broken.mbx", true, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string text;
        for (int i = 0; i < 400; ++i)
            text += "From - \r\nSubject: s" + std::to_string(i) + "\r\n\r\n" +
                    std::string(500, 'b') + "\r\n";
        // The 400 messages take 526 to 528 bytes each, 211090 in all, against 196608 for three
        // blocks of 64 KiB. A reader taking such blocks therefore has to read at an offset above
        // 0, where the fault strikes.
        ASSERT_GT(text.size(), 3u * 65536u);
        const std::string path = dir.Path(c.name);
        WriteAll(path, text);
        std::unique_ptr<ReadFault> fault;
        if (c.fault) fault = std::make_unique<ReadFault>();
        KMailArticleList list(path.c_str(), 0);
        EXPECT_EQ(list.Load(), c.load);
        EXPECT_EQ(list.IsUnreadable(), c.fault);
        if (c.fault) {
            EXPECT_LT(list.ArticleCount(), 400);
        } else {
            EXPECT_EQ(list.ArticleCount(), 400);
        }
        // One message is removed next and at least one must remain, so the write below would have
        // something to lose in both rows.
        ASSERT_GT(list.ArticleCount(), 1);
        list.RemoveArticle(list.GetArticle(0), 1);
        // The fault ends before the write. If Write still answers 1, that comes from what the list
        // remembers about its failed load and not from a new read error.
        fault.reset();
        EXPECT_EQ(list.Write(), c.write);
        std::string after = ReadAll(path);
        if (c.fault) {
            // The list holds fewer messages than the file at this point, so any rewrite would have
            // dropped the unread rest for good.
            EXPECT_TRUE(after == text) << "the mailbox was changed";
        } else {
            // The line end is part of the search text so that the subject matches as a whole. The
            // last message, s399, shows that the rewrite reached the end.
            EXPECT_EQ(after.find("Subject: s0\r\n"), std::string::npos);
            EXPECT_NE(after.find("Subject: s399\r\n"), std::string::npos);
        }
    }
}

TEST(SafeFileName, NothingLeavesTheFolder) {
    struct Case {
        std::string in, out;
    };
    // Replacement is one for one: CR LF becomes two underscores, not one. Dots are replaced when
    // the whole name is "." or ".."; in "../etc" they stay, because once the slash is gone
    // ".._etc" is an ordinary name. An empty name becomes "_", so a path never loses a level. The
    // row with a NUL gives its length, as the string would otherwise end at "a".
    const Case cases[] = {
        {"alt.binaries", "alt.binaries"},
        {"..", "__"},
        {".", "_"},
        {"", "_"},
        {"../etc", ".._etc"},
        {"a/b\\c", "a_b_c"},
        {std::string("a\0b", 3), "a_b"},
        {"x\r\ny\x7f", "x__y_"},
    };
    for (const auto& c : cases) EXPECT_EQ(SafeFileName(c.in), c.out) << c.in;
    // A name over the limit is cut to exactly the limit, not refused.
    EXPECT_EQ(SafeFileName(std::string(500, 'a')).size(), kMaxSafeNameLength);
}

// Every path under root, relative.
std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> out;
    // Folders are listed along with files, so a stray empty folder would also change the number of
    // entries.
    for (auto& e : std::filesystem::recursive_directory_iterator(root))
        out.insert(std::filesystem::relative(e.path(), root).string());
    return out;
}

TEST(NntpStorage, AddWritesFileAndIndex) {
    ScratchDir dir;
    std::string root = dir.Path("store");
    auto a = MakeArticle("17",
                         {{"Message-ID", "<s1@x>"},
                          {"Date", "d"},
                          {"From", "f"},
                          {"Subject", "subj"},
                          {"Lines", "1"},
                          {"Xref", "h g:17"}},
                         {"body"}, "news.example", "alt.test");
    {
        KNntpStorage store(root.c_str());
        // Null for group and server files the article under its own alt.test and news.example. The
        // last argument of 1 allows missing folders to be created.
        ASSERT_NE(store.AddArticle(a.get(), nullptr, nullptr, 1), nullptr);
        // Stored twice: one file, one index line.
        ASSERT_NE(store.AddArticle(a.get(), nullptr, nullptr, 1), nullptr);
        // Eight columns: Message-ID, Date, From, Subject, Lines, one that is empty for this
        // article, the number and the file name. The second add of the same Message-ID must not
        // append another line.
        EXPECT_EQ(ReadAll(root + "/news.example/alt.test/index.txt"),
                  "<s1@x>\td\tf\tsubj\t1\t\t17\t17.txt\n");
        std::string file = ReadAll(root + "/news.example/alt.test/17.txt");
        // The given headers come first in their order, then Number, X-Server and X-Group, then the
        // empty line and the body.
        EXPECT_EQ(file,
                  "Message-ID: <s1@x>\r\nDate: d\r\nFrom: f\r\nSubject: subj\r\nLines: 1\r\n"
                  "Xref: h g:17\r\nNumber: 17\r\nX-Server: news.example\r\nX-Group: alt.test\r\n"
                  "\r\nbody\r\n");
        // With 0 as the last argument an unknown group or server is not created, and the add
        // answers null.
        EXPECT_EQ(store.AddArticle(a.get(), "other", nullptr, 0), nullptr);
        EXPECT_EQ(store.AddArticle(a.get(), nullptr, "nosuch", 0), nullptr);
    }
    // A fresh store finds it on disk.
    KNntpStorage again(root.c_str());
    // The 0 asks for a lookup without creating anything, so server and group are found here
    // because the folders are on disk.
    KNntpStorageGroup* g = again.GetServer("news.example", 0)->GetGroup("alt.test", 0);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->GetArticles()->Count(), 1);
    auto* stored = static_cast<KNntpStorageArticle*>(g->GetArticles()->GetAt(0));
    EXPECT_EQ(Subject(stored->GetArticle()), "subj");
    EXPECT_EQ(stored->GetArticle()->Number(), 17);
}

TEST(NntpStorage, NamesFromOutsideStayInTheStore) {
    struct Case {
        const char* server;
        const char* group;
        const char* number;
    };
    // Server, group and article number each become part of a path. The rows try parent steps,
    // absolute paths, control characters and names made of dots in all three places.
    const Case cases[] = {
        {"..", "../../escape", "../../../x"},
        {"/etc", "/tmp/abs", "/y"},
        {"a\nb", "g\x01h", "1\r2"},
        {".", "..", ".."},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        std::string root = dir.Path("store");
        auto before = Tree(dir.Dir());
        auto a = MakeArticle(c.number, {{"Message-ID", "<n@x>"}, {"Subject", "s"}}, {"b"});
        {
            KNntpStorage store(root.c_str());
            ASSERT_NE(store.AddArticle(a.get(), c.group, c.server, 1), nullptr) << c.group;
        }
        // The walk starts at the scratch directory, one level above the store, so that something
        // written beside the store is seen too.
        for (const auto& p : Tree(dir.Dir())) {
            // rfind with position 0 can match at the start alone, which makes this a test for the
            // prefix "store".
            EXPECT_EQ(p.rfind("store", 0), 0u) << p;
            // Iterating a path gives its components, so ".." is rejected as a whole component
            // while a name such as ".._x" may pass.
            for (const auto& part : std::filesystem::path(p)) EXPECT_NE(part, "..") << p;
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // would fail the comparison.
            for (char ch : p) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << p;
        }
        auto tree = Tree(root);
        // server, group, article file and index: four entries, three levels deep at most.
        EXPECT_EQ(tree.size(), 4u) << c.group;
        for (const auto& p : tree)
            EXPECT_EQ(std::filesystem::weakly_canonical(root + "/" + p).string().rfind(root, 0), 0u)
                << p;
    }
}

TEST(NntpStorage, PurgeReadRemovesWhatTheNewsrcMarksRead) {
    ScratchDir dir;
    std::string root = dir.Path("store");
    WriteAll(dir.Path("newsrc"), "alt.test: 1-10\nalt.other: 5\n");
    {
        KNntpStorage store(root.c_str());
        // Number 3 lies in the newsrc range 1-10 and counts as read; 12 lies outside and must
        // stay.
        for (const char* n : {"3", "12"}) {
            auto a = MakeArticle(n, {{"Message-ID", std::string("<") + n + "@x>"}}, {"b"}, "srv",
                                 "alt.test");
            ASSERT_NE(store.AddArticle(a.get(), nullptr, nullptr, 1), nullptr);
        }
    }
    KNewsRC rc(dir.Path("newsrc").c_str(), 1);
    ASSERT_EQ(rc.Open(), 0);
    {
        KNntpStorage store(root.c_str());
        // An unknown server is answered with -1, and the purge of the real one must still find
        // both articles afterwards.
        EXPECT_EQ(store.PurgeRead("nosuch", &rc), -1);
        EXPECT_EQ(store.PurgeRead("srv", &rc), 0);
        EXPECT_FALSE(FileExists(root + "/srv/alt.test/3.txt"));
        EXPECT_TRUE(FileExists(root + "/srv/alt.test/12.txt"));
        // The article has no Date, From, Subject or Lines, yet their columns stay as empty fields,
        // so the number is still the seventh.
        EXPECT_EQ(ReadAll(root + "/srv/alt.test/index.txt"), "<12@x>\t\t\t\t\t\t12\t12.txt\n");
    }
}

// Purging many articles at once: what the newsrc marks read goes (file, index line, object),
// the rest keeps its index lines in their order; an index that lost lines gets them back.
TEST(NntpStorage, PurgeReadOfManyArticles) {
    struct Case {
        const char* what;
        const char* read;
        bool dropIndex;  // index.txt deleted before the purge
        std::vector<int> kept;
    };
    // Of the articles 1 to 20, the first row takes out 1 to 10 and 15 and leaves nine. In the
    // second row 100 matches none of them, so all twenty stay.
    const Case cases[] = {
        {"a range and a single number",
         "alt.test: 1-10,15\n",
         false,
         {11, 12, 13, 14, 16, 17, 18, 19, 20}},
        {"nothing read", "alt.test: 100\n", false, {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                    11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        {"everything read", "alt.test: 1-20\n", false, {}},
        {"the index lost, rebuilt for what stays", "alt.test: 1-18\n", true, {19, 20}},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        std::string root = dir.Path("store");
        std::string index = root + "/srv/alt.test/index.txt";
        {
            KNntpStorage store(root.c_str());
            for (int n = 1; n <= 20; ++n) {
                std::string num = std::to_string(n);
                auto a = MakeArticle(num.c_str(), {{"Message-ID", "<" + num + "@x>"}}, {"b"}, "srv",
                                     "alt.test");
                ASSERT_NE(store.AddArticle(a.get(), nullptr, nullptr, 1), nullptr);
            }
        }
        // Done between the two stores, so the second one has to learn of the articles from their
        // files alone.
        if (c.dropIndex) std::remove(index.c_str());
        WriteAll(dir.Path("newsrc"), c.read);
        KNewsRC rc(dir.Path("newsrc").c_str(), 1);
        ASSERT_EQ(rc.Open(), 0);
        {
            KNntpStorage store(root.c_str());
            EXPECT_EQ(store.PurgeRead("srv", &rc), 0) << c.what;
            KNntpStorageGroup* g = store.GetServer("srv", 0)->GetGroup("alt.test", 0);
            EXPECT_EQ(g->GetArticles()->Count(), static_cast<std::int64_t>(c.kept.size()))
                << c.what;
            // A second purge finds nothing more to do.
            EXPECT_EQ(store.PurgeRead("srv", &rc), 0) << c.what;
            EXPECT_EQ(g->IndexEntries()->Count(), static_cast<std::int64_t>(c.kept.size()))
                << c.what;
        }
        // Multisets, because a line written twice would go unnoticed in a plain set.
        std::multiset<std::string> want, got;
        std::string ordered;
        for (int n : c.kept) {
            // The last field names the article's own file.
            std::string line = "<" + std::to_string(n) + "@x>\t\t\t\t\t\t" + std::to_string(n) +
                               "\t" + std::to_string(n) + ".txt";
            want.insert(line);
            ordered += line + "\n";
        }
        std::istringstream text(ReadAll(index));
        for (std::string line; std::getline(text, line);) got.insert(line);
        EXPECT_EQ(got, want) << c.what;
        // The order is compared where the old index survived. After a rebuild just the set of
        // lines is fixed, and an emptied group has no index file left, which the next check
        // covers.
        if (!c.dropIndex && !c.kept.empty()) {
            EXPECT_EQ(ReadAll(index), ordered) << c.what;
        }
        EXPECT_EQ(FileExists(index), !c.kept.empty()) << c.what;
        for (int n = 1; n <= 20; ++n) {
            bool keep = std::find(c.kept.begin(), c.kept.end(), n) != c.kept.end();
            EXPECT_EQ(FileExists(root + "/srv/alt.test/" + std::to_string(n) + ".txt"), keep)
                << c.what << " " << n;
        }
    }
}

}  // namespace

namespace {

// The index lines split at TAB, and the file each line names read back.
struct IndexLine {
    std::vector<std::string> fields;
};
// Empty columns are kept: "a", TAB, TAB, "b" gives three fields, the middle one empty, and a TAB
// at the end gives one more empty field. A line with seven TABs therefore has eight fields.
std::vector<IndexLine> ReadIndex(const std::string& path) {
    std::vector<IndexLine> out;
    std::istringstream text(ReadAll(path));
    for (std::string line; std::getline(text, line);) {
        IndexLine l;
        size_t p = 0;
        for (;;) {
            size_t tab = line.find('\t', p);
            l.fields.push_back(line.substr(p, tab == std::string::npos ? tab : tab - p));
            // The break comes after the push, so the text behind the last TAB is kept as a field.
            if (tab == std::string::npos) break;
            p = tab + 1;
        }
        out.push_back(l);
    }
    return out;
}

}  // namespace

// A group folder named after a search collects articles of several newsgroups (and servers)
// whose numbers repeat: each keeps its own file, and each index line names its own.
TEST(NntpStorage, EveryArticleKeepsItsOwnFile) {
    struct Stored {
        const char* number;
        const char* id;
        const char* group;
    };
    struct Case {
        const char* what;
        std::vector<Stored> stored;
        std::vector<std::string> before;  // files already in the folder, not articles
        std::vector<std::string> files;   // the article files afterwards
    };
    // A taken name gets a counter that starts at 2: the second article numbered 2 goes to 2-2.txt,
    // the third to 2-3.txt. In the second row the fourth add has a known Message-ID and makes no
    // file. The expected names are in sorted order, where "2-2.txt" precedes "2.txt" because '-'
    // sorts before '.'.
    const Case cases[] = {
        {"two groups' article 2", {{"2", "<a@x>", "alt.a"}, {"2", "<b@x>", "alt.b"}}, {},
         {"2-2.txt", "2.txt"}},
        {"three of number 2 and the first stored again",
         {{"2", "<a@x>", "alt.a"},
          {"2", "<b@x>", "alt.b"},
          {"2", "<c@x>", "alt.c"},
          {"2", "<a@x>", "alt.a"}},
         {},
         {"2-2.txt", "2-3.txt", "2.txt"}},
        {"a file that is no article is not replaced", {{"2", "<a@x>", "alt.a"}}, {"2.txt"},
         {"2-2.txt"}},
        {"same id, same file", {{"7", "<a@x>", "alt.a"}, {"7", "<a@x>", "alt.a"}}, {}, {"7.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string root = dir.Path("store");
        const std::string folder = root + "/srv/Cats";
        std::filesystem::create_directories(folder);
        for (const auto& b : c.before) {
            // Not readable as an article by the store: a folder of that name.
            std::filesystem::create_directories(folder + "/" + b);
        }
        {
            KNntpStorage store(root.c_str());
            for (const auto& s : c.stored) {
                auto a = MakeArticle(s.number, {{"Message-ID", s.id}, {"Subject", s.group}},
                                     {std::string("body of ") + s.id}, "srv", s.group);
                // The group given here overrides the article's own, so articles from different
                // newsgroups meet in one folder; the null server falls back to "srv".
                ASSERT_NE(store.AddArticle(a.get(), "Cats", nullptr, 1), nullptr);
            }
        }
        std::vector<std::string> files;
        // Just regular files are collected, so the folder named 2.txt that blocks the name in the
        // third row is not counted as an article.
        for (auto& e : std::filesystem::directory_iterator(folder))
            if (e.is_regular_file() && e.path().filename() != "index.txt")
                files.push_back(e.path().filename().string());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.files);
        for (const auto& b : c.before) EXPECT_TRUE(std::filesystem::is_directory(folder + "/" + b));
        // Each index line's last field names a file that holds that line's article.
        std::set<std::string> ids;
        // The set folds repeated ids, so four adds with three different ids must give three index
        // lines.
        for (const auto& s : c.stored) ids.insert(s.id);
        std::vector<IndexLine> index = ReadIndex(folder + "/index.txt");
        ASSERT_EQ(index.size(), ids.size());
        std::set<std::string> named;
        for (const auto& l : index) {
            ASSERT_EQ(l.fields.size(), 8u);
            // Reading the file named in the last column ties line and file together: it must hold
            // the Message-ID of the first column and the body stored with that id. A line pointing
            // at another article's file of the same number fails here.
            const std::string text = ReadAll(folder + "/" + l.fields[7]);
            EXPECT_NE(text.find("Message-ID: " + l.fields[0] + "\r\n"), std::string::npos)
                << l.fields[7];
            EXPECT_NE(text.find("body of " + l.fields[0]), std::string::npos) << l.fields[7];
            // insert reports false when the name is there already, which would mean two articles
            // sharing a file.
            EXPECT_TRUE(named.insert(l.fields[7]).second) << "two lines name " << l.fields[7];
        }
    }
}

// The index has no escaping: a TAB, CR or LF inside a value is written as a blank, so every line
// keeps its eight columns.
TEST(NntpStorage, IndexValuesAreCleaned) {
    struct Case {
        const char* subject;
        const char* from;
        const char* shown;
    };
    // Each character is replaced by itself, so CR LF becomes two blanks. The second row also has a
    // TAB in From; left as it is, it would make nine fields and push the number out of the
    // seventh.
    const Case cases[] = {
        {"a\tb", "f", "a b"},
        {"line\r\nbreak", "f\tg", "line  break"},
        {"plain", "f", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        ScratchDir dir;
        const std::string root = dir.Path("store");
        {
            KNntpStorage store(root.c_str());
            auto a = MakeArticle("5", {{"Message-ID", "<t@x>"}, {"Subject", c.subject},
                                       {"From", c.from}},
                                 {"b"}, "srv", "alt.t");
            ASSERT_NE(store.AddArticle(a.get(), nullptr, nullptr, 1), nullptr);
        }
        std::vector<IndexLine> index = ReadIndex(root + "/srv/alt.t/index.txt");
        ASSERT_EQ(index.size(), 1u);
        ASSERT_EQ(index[0].fields.size(), 8u);
        EXPECT_EQ(index[0].fields[3], c.shown);
        EXPECT_EQ(index[0].fields[6], "5");
        EXPECT_EQ(index[0].fields[7], "5.txt");
        // And read back by the store itself.
        KNntpStorage again(root.c_str());
        KNntpStorageGroup* g = again.GetServer("srv", 0)->GetGroup("alt.t", 0);
        ASSERT_NE(g, nullptr);
        // Parses index.txt into entries. An LF left inside a subject would have broken the one
        // article over two lines, so a count of 1 shows that the line held together.
        g->LoadIndex();
        EXPECT_EQ(g->IndexEntries()->Count(), 1);
    }
}
