// Writing an XNews folder again after adding records appends to its two files: the result is
// the same bytes a whole rewrite writes. A folder changed on disk by someone else, or one that
// lost records, is rewritten whole; an append that fails (a full disk) leaves the old folder; an
// append cut off by a crash reads back as the old records or with the new ones that are whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../foundation/TraceCapture.h"
#include "FolderTestUtil.h"
#include "folders/KXNewsFolder.h"

namespace {

// Article n; bodyLines 0 gives it no body. Article numbers start at 100 so queues take them.
std::unique_ptr<KNntpArticle> Article(int n, int bodyLines = 3) {
    const std::string id = "<" + std::to_string(n) + "@append.test>";
    std::vector<std::string> body;
    for (int l = 0; l < bodyLines; ++l)
        body.push_back("line " + std::to_string(l) + " of article " + std::to_string(n));
    return MakeArticle(std::to_string(100 + n).c_str(),
                       {{"Message-ID", id},
                        {"Subject", "subject " + std::to_string(n)},
                        {"From", "Poster <p" + std::to_string(n) + "@x.org>"},
                        {"Date", "Sun, 2 Jan 2005 03:04:" + std::to_string(10 + n % 50) + " GMT"},
                        {"Lines", std::to_string(bodyLines)}},
                       body, "news.test", "alt.test");
}

std::string Id(int n) {
    return "<" + std::to_string(n) + "@append.test>";
}

std::string IndexOf(const std::string& box, std::int32_t version) {
    return box.substr(0, box.size() - 4) + (version == KXNewsArticle::kVersionQueue ? ".qdr" : ".hdr");
}

std::string ReadIfThere(const std::string& path) {
    return FileExists(path) ? ReadAll(path) : std::string("<none>");
}

// Writes articles [0, count) into a fresh folder with one Write: the whole rewrite.
void WriteWhole(const std::string& box, std::int32_t version, int storeMode, int count,
                int bodyLines = 3) {
    std::filesystem::remove(box);
    std::filesystem::remove(IndexOf(box, version));
    KXNewsFolder f("F", box.c_str(), 0, version, "srv");
    for (int n = 0; n < count; ++n)
        ASSERT_EQ(f.AddArticle(Article(n, bodyLines).get(), storeMode, 0), 0);
    ASSERT_EQ(f.Write(), 0);
    ASSERT_FALSE(f.LastWriteAppended());
}

// The Ids a fresh read of the folder holds, and whether each has its text.
// bodies: the articles were added with body lines; each text must end with its last one.
std::set<std::string> IdsOf(const std::string& box, std::int32_t version, int* withText = nullptr,
                            bool bodies = true) {
    KXNewsFolder f("F", box.c_str(), 1, version, "srv");
    std::set<std::string> ids;
    int texts = 0;
    for (KXNewsArticle* r : *f.Articles()) {
        EXPECT_TRUE(ids.insert(r->Text("Id")).second) << "record twice: " << r->Text("Id");
        if (KXNMailArticle* e = r->GetMailArticle()) {
            ++texts;
            // The text is the one of the record's article, whole.
            const std::string n = std::string(r->Text("Id")).substr(1);
            const std::string number = n.substr(0, n.find('@'));
            const std::string* raw = e->RawText();
            EXPECT_NE(raw, nullptr);
            if (raw) {
                EXPECT_NE(raw->find("Message-ID: " + std::string(r->Text("Id"))), std::string::npos);
                if (bodies) {
                    const std::string end = " of article " + number + "\r\n";
                    EXPECT_TRUE(raw->size() > end.size() &&
                                raw->compare(raw->size() - end.size(), end.size(), end) == 0)
                        << *raw;
                }
            }
        }
    }
    if (withText) *withText = texts;
    f.SetDirty(false);
    return ids;
}

std::set<std::string> IdRange(int from, int to) {
    std::set<std::string> out;
    for (int n = from; n < to; ++n) out.insert(Id(n));
    return out;
}

TEST(XNewsFolderAppend, AppendsGiveTheBytesOfAWholeRewrite) {
    struct Case {
        const char* what;
        std::int32_t version;
        int storeMode;
        int bodyLines;
        int initial;
        std::vector<int> rounds;  // articles added before each further write
        bool reopen;              // a new folder object (a new run) reads the files first
    };
    const Case cases[] = {
        {"texts stored, same folder object", KXNewsArticle::kVersion2, 1, 3, 3, {2, 1, 4}, false},
        {"texts stored, read again each time", KXNewsArticle::kVersion2, 1, 3, 2, {3, 3}, true},
        {"queue", KXNewsArticle::kVersionQueue, 1, 3, 1, {1, 5}, false},
        {"version 2092005", KXNewsArticle::kVersion5, 1, 3, 4, {2}, true},
        {"no texts kept", KXNewsArticle::kVersion2, 0, 3, 3, {2, 2}, false},
        {"articles without bodies", KXNewsArticle::kVersion2, 1, 0, 2, {2}, true},
        {"a write that adds nothing", KXNewsArticle::kVersion2, 1, 3, 2, {0, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string box = dir.Path("a.mbx"), whole = dir.Path("w.mbx");
        int count = c.initial;
        {
            std::unique_ptr<KXNewsFolder> f =
                std::make_unique<KXNewsFolder>("F", box.c_str(), 0, c.version, "srv");
            for (int n = 0; n < count; ++n)
                ASSERT_EQ(f->AddArticle(Article(n, c.bodyLines).get(), c.storeMode, 0), 0);
            ASSERT_EQ(f->Write(), 0);
            EXPECT_FALSE(f->LastWriteAppended()) << "the first write makes the files";
            for (int added : c.rounds) {
                if (c.reopen) f = std::make_unique<KXNewsFolder>("F", box.c_str(), 1, c.version, "srv");
                for (int n = count; n < count + added; ++n)
                    ASSERT_EQ(f->AddArticle(Article(n, c.bodyLines).get(), c.storeMode, 0), 0);
                count += added;
                ASSERT_EQ(f->Write(), 0);
                EXPECT_TRUE(f->LastWriteAppended()) << "after " << count << " articles";
                WriteWhole(whole, c.version, c.storeMode, count, c.bodyLines);
                EXPECT_EQ(ReadIfThere(IndexOf(box, c.version)), ReadIfThere(IndexOf(whole, c.version)))
                    << "index after " << count << " articles";
                EXPECT_EQ(ReadIfThere(box), ReadIfThere(whole)) << "mailbox after " << count;
            }
        }
        int texts = 0;
        EXPECT_EQ(IdsOf(box, c.version, &texts, c.bodyLines >= 3), IdRange(0, count));
        EXPECT_EQ(texts, c.storeMode == 1 ? count : 0);
    }
}

TEST(XNewsFolderAppend, AFolderChangedOnDiskIsRewrittenWhole) {
    struct Case {
        const char* what;
        void (*change)(const std::string& index, const std::string& box);
    };
    const Case cases[] = {
        {"index rewritten in place by another writer, same size",
         [](const std::string& index, const std::string&) {
             std::string bytes = ReadAll(index);
             bytes.back() = 'Z';  // the last record's Host
             WriteAll(index, bytes);
         }},
        {"mailbox rewritten in place by another writer, same size",
         [](const std::string&, const std::string& box) {
             std::string bytes = ReadAll(box);
             bytes[bytes.size() - 3] = 'Z';  // the last text's last line
             WriteAll(box, bytes);
         }},
        {"index replaced by a new file",
         [](const std::string& index, const std::string&) {
             std::string bytes = ReadAll(index);
             bytes[100] = 'Z';
             std::filesystem::rename(index, index + ".old");
             WriteAll(index, bytes);
         }},
        {"mailbox grown by another writer",
         [](const std::string&, const std::string& box) {
             WriteAll(box, ReadAll(box) + "From ???@0x00000000 Sun Jan 02 03:04:05 2005\r\n"
                                          "Message-ID: <other@writer>\r\n\r\nforeign\r\n");
         }},
        {"index touched",
         [](const std::string& index, const std::string&) {
             timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), times, 0), 0);
         }},
        {"mailbox gone", [](const std::string&, const std::string& box) {
             std::filesystem::remove(box);
         }},
        {"index cut to its header",
         [](const std::string& index, const std::string&) {
             WriteAll(index, ReadAll(index).substr(0, 80));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string box = dir.Path("a.mbx"), index = dir.Path("a.hdr"), whole = dir.Path("w.mbx");
        KXNewsFolder f("F", box.c_str(), 0, KXNewsArticle::kVersion2, "srv");
        for (int n = 0; n < 3; ++n) ASSERT_EQ(f.AddArticle(Article(n).get(), 1, 0), 0);
        ASSERT_EQ(f.Write(), 0);
        c.change(index, box);
        for (int n = 3; n < 5; ++n) ASSERT_EQ(f.AddArticle(Article(n).get(), 1, 0), 0);
        ASSERT_EQ(f.Write(), 0);
        EXPECT_FALSE(f.LastWriteAppended());
        // What the folder holds, whole: the other writer's change is replaced, not extended.
        WriteWhole(whole, KXNewsArticle::kVersion2, 1, 5);
        EXPECT_EQ(ReadAll(index), ReadAll(dir.Path("w.hdr")));
        EXPECT_EQ(ReadAll(box), ReadAll(whole));
        // And the next write appends again.
        ASSERT_EQ(f.AddArticle(Article(5).get(), 1, 0), 0);
        ASSERT_EQ(f.Write(), 0);
        EXPECT_TRUE(f.LastWriteAppended());
        EXPECT_EQ(IdsOf(box, KXNewsArticle::kVersion2), IdRange(0, 6));
    }
}

TEST(XNewsFolderAppend, RemovalsRewriteWhole) {
    struct Case {
        const char* what;
        std::vector<int> removed;
        int added;
        int duplicateOf;  // -1, or an article added again with duplicate mode 2 (which removes it)
    };
    const Case cases[] = {
        {"one removed", {1}, 0, -1},
        {"removed and added", {0, 3}, 2, -1},
        {"the last one removed, then added again", {4}, 1, -1},
        {"a duplicate replaced", {}, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string box = dir.Path("a.mbx"), whole = dir.Path("w.mbx");
        std::set<std::string> expect = IdRange(0, 5);
        {
            KXNewsFolder f("F", box.c_str(), 0, KXNewsArticle::kVersion2, "srv");
            for (int n = 0; n < 5; ++n) ASSERT_EQ(f.AddArticle(Article(n).get(), 1, 0), 0);
            ASSERT_EQ(f.Write(), 0);
        }
        KXNewsFolder f("F", box.c_str(), 1, KXNewsArticle::kVersion2, "srv");
        for (int n : c.removed) {
            ASSERT_EQ(f.RemoveArticleFor(Article(n).get(), 1), 0);
            expect.erase(Id(n));
        }
        if (c.duplicateOf >= 0) {
            EXPECT_EQ(f.AddArticle(Article(c.duplicateOf).get(), 1, 2), 3);
            expect.erase(Id(c.duplicateOf));
        }
        // Re-adding the last removed article puts a new record where the old one was: the
        // lists then hold as many records as the files, and only a rewrite is right.
        int next = c.removed.size() == 1 && c.removed[0] == 4 ? 4 : 5;
        for (int n = next; n < next + c.added; ++n) {
            ASSERT_EQ(f.AddArticle(Article(n).get(), 1, 0), 0);
            expect.insert(Id(n));
        }
        ASSERT_EQ(f.Write(), 0);
        EXPECT_FALSE(f.LastWriteAppended());
        EXPECT_EQ(IdsOf(box, KXNewsArticle::kVersion2), expect);
        // The files are what a fresh folder of the remaining records writes.
        KXNewsFolder fresh("F", whole.c_str(), 0, KXNewsArticle::kVersion2, "srv");
        for (KXNewsArticle* r : *f.Articles()) {
            std::string id = r->Text("Id");
            ASSERT_EQ(fresh.AddArticle(Article(std::stoi(id.substr(1))).get(), 1, 0), 0);
        }
        ASSERT_EQ(fresh.Write(), 0);
        EXPECT_EQ(ReadAll(dir.Path("a.hdr")), ReadAll(dir.Path("w.hdr")));
        EXPECT_EQ(ReadAll(box), ReadAll(whole));
    }
}

// In a child process whose files may not grow past `limit` bytes (the way a full disk fails a
// write), the folder is read, `added` articles are added, and the folder is written. The exit
// code is Write's result (99: the child could not be set up). With retry, the limit is lifted
// after that write and the folder written again by the same object: the exit code is then 10
// times the first result, plus 2 when the second write failed, 3 when it rewrote the files.
int WriteUnderLimit(const std::string& box, rlim_t limit, int from, int added, int storeMode,
                    int bodyLines, bool retry = false) {
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        KXNewsFolder f("F", box.c_str(), 1, KXNewsArticle::kVersion2, "srv");
        f.ArticleCount();
        rlimit lim{};
        if (::getrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(99);
        const rlim_t hard = lim.rlim_max;
        lim.rlim_cur = limit;
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(99);
        for (int n = from; n < from + added; ++n)
            if (f.AddArticle(Article(n, bodyLines).get(), storeMode, 0) != 0) ::_exit(98);
        const int rc = f.Write();
        if (retry) {
            lim.rlim_cur = hard;
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(99);
            const int again = f.Write();
            TraceToFile(nullptr);
            ::_exit(10 * rc + (again != 0 ? 2 : !f.LastWriteAppended() ? 3 : 0));
        }
        if (rc == 0 && !f.LastWriteAppended()) ::_exit(97);
        f.SetDirty(false);
        TraceToFile(nullptr);
        ::_exit(rc);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

TEST(XNewsFolderAppend, AFailedAppendLeavesTheOldFolder) {
    struct Case {
        const char* what;
        int storeMode;  // of the added articles
        int bodyLines;
        int added;
        bool mailboxLimit;  // the limit is just above the old mailbox, else just above the index
    };
    const Case cases[] = {
        {"mailbox full in the middle of the texts", 1, 40, 3, true},
        {"index full after the texts were written", 1, 1, 40, false},
        {"index full, no texts", 0, 1, 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        TraceCapture trace;
        const std::string box = dir.Path("a.mbx"), index = dir.Path("a.hdr");
        WriteWhole(box, KXNewsArticle::kVersion2, 1, 6, 40);
        const std::string oldIndex = ReadAll(index), oldBox = ReadAll(box);
        ASSERT_GT(oldBox.size(), oldIndex.size() + 2000) << "the limits below need this";
        const rlim_t limit = c.mailboxLimit ? oldBox.size() + 100 : oldIndex.size() + 100;
        EXPECT_EQ(WriteUnderLimit(box, limit, 6, c.added, c.storeMode, c.bodyLines), 1);
        EXPECT_EQ(ReadAll(index), oldIndex) << "index not cut back";
        EXPECT_EQ(ReadAll(box), oldBox) << "mailbox not cut back";
        int texts = 0;
        EXPECT_EQ(IdsOf(box, KXNewsArticle::kVersion2, &texts), IdRange(0, 6));
        EXPECT_EQ(texts, 6);
        EXPECT_NE(trace.Text().find("Not written"), std::string::npos) << trace.Text();
        // With room again the same write appends, in a new run.
        EXPECT_EQ(WriteUnderLimit(box, RLIM_INFINITY, 6, c.added, c.storeMode, c.bodyLines), 0);
        EXPECT_EQ(IdsOf(box, KXNewsArticle::kVersion2), IdRange(0, 6 + c.added));
        // And in the same run: the folder that failed appends once there is room.
        WriteAll(index, oldIndex);
        WriteAll(box, oldBox);
        EXPECT_EQ(WriteUnderLimit(box, limit, 6, c.added, c.storeMode, c.bodyLines, true), 10);
        EXPECT_EQ(IdsOf(box, KXNewsArticle::kVersion2), IdRange(0, 6 + c.added));
    }
}

TEST(XNewsFolderAppend, AnAppendCutByACrashReadsBackWhole) {
    // The old pair holds articles 0..2, the appended pair 0..5 (all with texts). A crash leaves
    // some mix: the mailbox is written first, then the records, then the header's count.
    ScratchDir dir;
    const std::string box = dir.Path("a.mbx"), index = dir.Path("a.hdr");
    WriteWhole(box, KXNewsArticle::kVersion2, 1, 3);
    const std::string oldIndex = ReadAll(index), oldBox = ReadAll(box);
    {
        KXNewsFolder f("F", box.c_str(), 1, KXNewsArticle::kVersion2, "srv");
        for (int n = 3; n < 6; ++n) ASSERT_EQ(f.AddArticle(Article(n).get(), 1, 0), 0);
        ASSERT_EQ(f.Write(), 0);
        ASSERT_TRUE(f.LastWriteAppended());
    }
    const std::string newIndex = ReadAll(index), newBox = ReadAll(box);
    ASSERT_EQ(newBox.compare(0, oldBox.size(), oldBox), 0);
    ASSERT_EQ(newIndex.compare(80, oldIndex.size() - 80, oldIndex, 80), 0);
    // Where the entry of article 4 starts in the new mailbox.
    const size_t fifth = newBox.rfind("From ???@0x", newBox.find(Id(4)));
    ASSERT_NE(fifth, std::string::npos);
    const std::string oldHeaderWords = oldIndex.substr(0, 80);
    // The index as the crash left it: the old header words over the first `bytes` of the new one.
    auto cutIndex = [&](size_t bytes) {
        return newIndex.substr(0, bytes).replace(0, 80, oldHeaderWords);
    };
    struct Case {
        const char* what;
        std::string index, box;
        std::set<std::string> ids;
        bool badCopy;                 // the index as it was is kept beside it
        std::set<std::string> exact;  // new records read from the index (the rest come from
                                      // the texts' headers, which lack the server and group)
    };
    const Case cases[] = {
        {"cut inside the texts", oldIndex, newBox.substr(0, fifth + 120), IdRange(0, 4), false, {}},
        {"cut inside a separator line", oldIndex, newBox.substr(0, fifth + 15), IdRange(0, 4), false,
         {}},
        {"texts whole, no records yet", oldIndex, newBox, IdRange(0, 6), false, {}},
        {"texts whole, first record cut", cutIndex(oldIndex.size() + 30), newBox, IdRange(0, 6),
         true, {}},
        {"texts whole, two records whole, the third cut", cutIndex(newIndex.find(Id(5))), newBox,
         IdRange(0, 6), true, IdRange(3, 5)},
        {"records whole, header not updated", cutIndex(newIndex.size()), newBox, IdRange(0, 6),
         true, IdRange(3, 6)},
        {"records whole, then zeros", cutIndex(newIndex.size()) + std::string(200, '\0'), newBox,
         IdRange(0, 6), true, IdRange(3, 6)},
        {"everything written", newIndex, newBox, IdRange(0, 6), false, IdRange(3, 6)},
    };
    auto exactHosts = [](const std::string& b, const std::set<std::string>& ids) {
        KXNewsFolder f("F", b.c_str(), 1, KXNewsArticle::kVersion2, "srv");
        for (const std::string& id : ids) {
            KXNewsArticle* r = f.FindArticle(id.c_str());
            ASSERT_NE(r, nullptr) << id;
            EXPECT_STREQ(r->Text("Host"), "news.test:alt.test") << id;
        }
        f.SetDirty(false);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir here;
        const std::string b = here.Path("a.mbx"), i = here.Path("a.hdr");
        WriteAll(i, c.index);
        WriteAll(b, c.box);
        int texts = 0;
        EXPECT_EQ(IdsOf(b, KXNewsArticle::kVersion2, &texts), c.ids);
        EXPECT_EQ(texts, static_cast<int>(c.ids.size()));
        exactHosts(b, c.exact);
        // Written again, the folder keeps the same records and reads back clean.
        {
            KXNewsFolder f("F", b.c_str(), 1, KXNewsArticle::kVersion2, "srv");
            ASSERT_EQ(f.Write(), 0);
        }
        EXPECT_EQ(FileExists(i + ".bad"), c.badCopy);
        if (c.badCopy) {
            EXPECT_EQ(ReadAll(i + ".bad"), c.index);
        }
        TraceCapture trace;
        EXPECT_EQ(IdsOf(b, KXNewsArticle::kVersion2), c.ids);
        exactHosts(b, c.exact);
        EXPECT_EQ(trace.Text().find("Error"), std::string::npos) << trace.Text();
    }
}

TEST(XNewsArticle, AnnouncedLength) {
    struct Case {
        std::string line;
        std::int64_t length;
    };
    const Case cases[] = {
        {KXNewsArticle::SeparatorLine(500, 0), 500},
        {KXNewsArticle::SeparatorLine(8, 0), 8},
        {KXNewsArticle::SeparatorLine(70000, 38000.5), 70000},
        {KXNewsArticle::SeparatorLine(3, 0), 3},
        {"From ???@0xzz Sun Jan 02 03:04:05 2005", -1},
        {"From someone else", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(KXNewsArticle::AnnouncedLength(c.line), c.length);
    }
}

}  // namespace
