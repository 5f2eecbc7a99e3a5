// The XNews folder list: XNews's own folder file read and merged into the search file's
// folders, changed folders written, and folders registered in or taken out of XNews's file.
#include <gtest/gtest.h>

#include "DeliveryTestUtil.h"
#include "folders/KXNewsFolder.h"
#include "foundation/KIniFile.h"
#include "search/KNewsSearchFile.h"
#include "search/KXNewsFolderList.h"
#include "tests/search/SearchTestUtil.h"

using delivery::FakeApp;
using delivery::ReadAll;
using delivery::Scratch;
using delivery::WriteAll;

namespace {

// Keeps the list's own order, so comparing the result checks the order of the folders as well as
// their names.
std::vector<std::string> Names(KXNewsFolderEntryList* list) {
    std::vector<std::string> out;
    for (KXNewsFolderEntry* e : *list) out.emplace_back(e->GetName());
    return out;
}

TEST(XNewsFolderList, ReadAndMergeXNewsList) {
    Scratch dir;
    // Each entry is a different case: Pics has a full path and a [Queues] entry, Misc has no
    // mailbox, and Mine also stands in the search file below with another path.
    WriteAll(dir.Path("xnfolders.ini"), "[Folders]\nCount=3\n1=Pics," + dir.Path("p/pics.mbx") +
                                            "\n2=Misc,\n3=Mine,whatever.mbx\n[Queues]\nPics=1\n");
    WriteAll(dir.Path("quelmar.ini"), "[Config]\nXNewsFoldersFile=" + dir.Path("xnfolders.ini") +
                                          "\nXNewsFoldersDir=" + dir.Path("D") +
                                          "\nNZBImportServer=news.example\n"
                                          "[XNewsFolders]\nMine=Mine;F;" +
                                          dir.Path("mine.mbx") + ";;;\n");
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
    ASSERT_EQ(file.Build(""), 0);
    KXNewsFolderEntryList* xnews = file.GetFolderList(2);
    ASSERT_EQ(Names(xnews), (std::vector<std::string>{"Pics", "Misc", "Mine"}));
    EXPECT_TRUE(xnews->GetAt(0)->IsQueue());
    EXPECT_EQ(xnews->GetAt(0)->MailBox(), dir.Path("p/pics.mbx"));
    EXPECT_FALSE(xnews->GetAt(1)->IsQueue());
    // Misc names no mailbox, so its path is built from XNewsFoldersDir, the folder name and
    // ".mbx".
    EXPECT_EQ(xnews->GetAt(1)->MailBox(), dir.Path("D/Misc.mbx"));
    EXPECT_TRUE(xnews->GetAt(1)->HasProperty("nodelete"));
    // The text of a folder known only from XNews's file is the NZBImportServer value.
    EXPECT_EQ(xnews->GetAt(1)->Text(), "news.example");
    KXNewsFolderEntryList* merged = file.GetFolderList(3);
    // Mine is in both files but appears once, and the merged order is not the 1, 2, 3 of XNews's
    // file.
    EXPECT_EQ(Names(merged), (std::vector<std::string>{"Misc", "Pics", "Mine"}));
    // For a folder in both files the search file's mailbox wins over the "whatever.mbx" of XNews's
    // file.
    EXPECT_EQ(file.FindFolder("Mine")->MailBox(), dir.Path("mine.mbx"));
    // Merging leaves the XNews list itself with its three entries.
    EXPECT_EQ(file.GetFolderList(2)->Count(), 3);
    EXPECT_EQ(file.GetFolderList(4), nullptr);
    // The queue's folder object uses the queue format.
    EXPECT_EQ(std::string(FolderOf(file.FindFolder("Pics"))->GetIndexPath()),
              dir.Path("p/pics.qdr"));
}

// Every entry has an empty mailbox and no XNewsFoldersDir is set, so the test rests on the
// numbered keys 1 to 300 alone.
TEST(XNewsFolderList, LargeCountIsReadWhole) {
    Scratch dir;
    std::string xn = "[Folders]\nCount=300\n";
    for (int i = 1; i <= 300; ++i) xn += std::to_string(i) + "=F" + std::to_string(i) + ",\n";
    WriteAll(dir.Path("xn.ini"), xn);
    WriteAll(dir.Path("quelmar.ini"), "[Config]\nXNewsFoldersFile=" + dir.Path("xn.ini") + "\n");
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
    ASSERT_EQ(file.Build(""), 0);
    EXPECT_EQ(file.GetFolderList(2)->Count(), 300);
}

// Four folders of the search file registered in XNews; folder B empty.
struct SyncFixture {
    // Members are destroyed in reverse order: the search file goes before the app whose pointer it
    // was given, and the scratch directory goes last. Keep this order.
    Scratch dir;
    FakeApp app;
    std::unique_ptr<KNewsSearchFile> file;
    // `props` becomes the fourth field of all four folder lines, as in
    // "A=A;Q;<dir>/A.mbx;nodelete;;", so a property cannot be given to one folder alone.
    explicit SyncFixture(const std::string& xnews, const std::string& props = "") {
        WriteAll(dir.Path("xn.ini"), xnews);
        std::string ini = "[Config]\nXNewsFoldersFile=" + dir.Path("xn.ini") + "\n[XNewsFolders]\n";
        for (const char* n : {"A", "B", "C", "D"})
            ini += std::string(n) + "=" + n + ";Q;" + dir.Path(std::string(n) + ".mbx") + ";" +
                   props + ";;\n";
        WriteAll(dir.Path("quelmar.ini"), ini);
        file = std::make_unique<KNewsSearchFile>(dir.Path("quelmar.ini").c_str(), &app);
        file->Build("");
    }
    // One article is enough to make a folder count as not empty. It also marks the folder as
    // changed, which is why the sync tests reset that flag at their end.
    void Fill(const char* name) {
        auto a = searchtest::MakeArticle(1, {{"Message-ID", "<x@y>"}, {"Lines", "1"}});
        FolderOf(file->FindFolder(name))->AddArticle(a.get(), 0, 0);
    }
};

// The empty folder B sits in the middle, so its removal must move C from 3 to 2 and D from 4 to 3.
// Removing the last entry would not show any renumbering.
TEST(XNewsFolderList, SyncRemovesEmptyFoldersAndRenumbers) {
    SyncFixture f("[Folders]\nCount=4\n1=A,a\n2=B,b\n3=C,c\n4=D,d\n[Queues]\nA=1\nB=1\n");
    for (const char* n : {"A", "C", "D"}) f.Fill(n);
    ASSERT_EQ(f.file->SyncFolders(0), 0);
    // Opened only after the sync, so the checks read what was written to disk.
    KIniFile xn(f.dir.Path("xn.ini").c_str());
    EXPECT_STREQ(xn.ReadString("Folders", "Count", ""), "3");
    EXPECT_STREQ(xn.ReadString("Folders", "1", ""), "A,a");
    EXPECT_STREQ(xn.ReadString("Folders", "2", ""), "C,c");
    EXPECT_STREQ(xn.ReadString("Folders", "3", ""), "D,d");
    // The old last key must be gone too, not just left beyond the new Count of 3.
    EXPECT_STREQ(xn.ReadString("Folders", "4", "none"), "none");
    EXPECT_STREQ(xn.ReadString("Queues", "B", "none"), "none");
    EXPECT_STREQ(xn.ReadString("Queues", "A", ""), "1");
    // The logged number is B's place before the renumbering.
    EXPECT_TRUE(f.app.HasLine("Removing XNewsFolder 2 B " + f.dir.Path("B.mbx")));
    for (const char* n : {"A", "C", "D"}) FolderOf(f.file->FindFolder(n))->SetDirty(false);
}

// Removal mode leaves alone what holds articles, what is not registered, and "nodelete" folders.
TEST(XNewsFolderList, SyncRemovesOnlyEmptyDeletableRegisteredFolders) {
    struct Case {
        const char* what;
        const char* props;
        int add;
        const char* count;
        // What key 2 holds afterwards: "B,b" means B was kept, "C,c" means B was removed and C
        // moved up.
        const char* entry2;
    };
    // B is the only empty folder in each row, so only its entry can go. All four are registered
    // already, so add mode has nothing to add either and Count stays 4.
    const Case cases[] = {
        {"nodelete keeps its entry", "nodelete", 0, "4", "B,b"},
        {"add mode removes nothing", "", 1, "4", "B,b"},
        {"deletable and empty goes", "", 0, "3", "C,c"},
    };
    for (const auto& c : cases) {
        SyncFixture f("[Folders]\nCount=4\n1=A,a\n2=B,b\n3=C,c\n4=D,d\n", c.props);
        for (const char* n : {"A", "C", "D"}) f.Fill(n);
        ASSERT_EQ(f.file->SyncFolders(c.add), 0) << c.what;
        KIniFile xn(f.dir.Path("xn.ini").c_str());
        EXPECT_STREQ(xn.ReadString("Folders", "Count", ""), c.count) << c.what;
        EXPECT_STREQ(xn.ReadString("Folders", "2", ""), c.entry2) << c.what;
        for (const char* n : {"A", "C", "D"}) FolderOf(f.file->FindFolder(n))->SetDirty(false);
    }
}

// Only A is registered at the start. C holds an article and is added as number 2, while B and D
// are empty and stay out, which leaves Count at 2.
TEST(XNewsFolderList, SyncAddsFoldersWithArticles) {
    SyncFixture f("[Folders]\nCount=1\n1=A,a\n", "syncremove");
    f.Fill("A");
    f.Fill("C");
    ASSERT_EQ(f.file->SyncFolders(1), 0);
    KIniFile xn(f.dir.Path("xn.ini").c_str());
    EXPECT_STREQ(xn.ReadString("Folders", "Count", ""), "2");
    // An added entry carries the full mailbox path from the search file, whereas A's existing "a"
    // is not rewritten.
    EXPECT_EQ(std::string(xn.ReadString("Folders", "2", "")), "C," + f.dir.Path("C.mbx"));
    EXPECT_STREQ(xn.ReadString("Queues", "C", ""), "1");
    EXPECT_TRUE(f.app.HasLine("Adding XNewsFolder 2 C " + f.dir.Path("C.mbx")));
    // syncremove: the registered folder's entry leaves the search file.
    KIniFile ini(f.dir.Path("quelmar.ini").c_str());
    // All folders have "syncremove", yet only C, registered by this very sync, loses its line. A
    // was registered before and keeps its own.
    EXPECT_STREQ(ini.ReadString("XNewsFolders", "C", "gone"), "gone");
    EXPECT_STRNE(ini.ReadString("XNewsFolders", "A", "gone"), "gone");
    // Empty folders and "nodelete" are not removed in add mode; nothing without folders.
    KNewsSearchFile empty(f.dir.Path("xn.ini").c_str());
    // Here the search file is opened on XNews's file, which has no [XNewsFolders] section, so
    // there is nothing to sync and the result is -1 instead of 0.
    EXPECT_EQ(empty.SyncFolders(1), -1);
    for (const char* n : {"A", "C"}) FolderOf(f.file->FindFolder(n))->SetDirty(false);
}

TEST(XNewsFolderList, WriteFoldersWritesOnlyChangedOnes) {
    SyncFixture f("[Folders]\nCount=0\n");
    f.Fill("B");
    ASSERT_EQ(f.file->WriteFolders(), 0);
    EXPECT_TRUE(std::filesystem::exists(f.dir.Path("B.qdr")));
    EXPECT_FALSE(std::filesystem::exists(f.dir.Path("A.qdr")));
    // The whole log is compared, so a line about any of the three unchanged folders would fail the
    // test.
    EXPECT_EQ(f.app.lines, (std::vector<std::string>{"Writing 1 articles to B ... done"}));
    // Writing clears the changed flag, so this test needs no SetDirty(false) at its end.
    EXPECT_FALSE(FolderOf(f.file->FindFolder("B"))->IsDirty());
}

}  // namespace
