// NZB import: NZB 1.1 files read into the records of the import table, bad files refused with a
// status line and no folder changed, the target by configuration, by asking and as a new queue,
// and the renaming of files named by digits (whose new names never leave the NZB's folder).
#include <gtest/gtest.h>

#include "DeliveryTestUtil.h"
#include "folders/KXNewsFolder.h"
#include "foundation/KCB.h"
#include "search/KNZBFile.h"
#include "search/KNewsSearchFile.h"
#include "search/KXNewsFolderList.h"

using delivery::FakeApp;
using delivery::ReadAll;
using delivery::Scratch;
using delivery::WriteAll;

namespace {

// Three file elements for three situations: one with three segments and two groups, one with no
// segments, one with no groups. The byte sizes are picked for the Lines value, which is bytes
// divided by 80 and rounded down: 8000 gives 100, 79 gives 0, 160 gives 2.
const char* kNzb11 =
    "<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\n"
    "<!DOCTYPE nzb PUBLIC \"-//newzBin//DTD NZB 1.1//EN\" "
    "\"http://www.newzbin.com/DTD/nzb/nzb-1.1.dtd\">\n"
    "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n"
    " <head>\n  <meta type=\"title\">Holiday &amp; more</meta>\n </head>\n"
    " <file poster=\"Joe &lt;joe@example.com&gt;\" date=\"1000000000\"\n"
    "       subject=\"&quot;Pics&quot; &amp; more - holiday.rar (1/3)\">\n"
    "  <groups>\n   <group>alt.binaries.pictures</group>\n   <group>alt.test</group>\n"
    "  </groups>\n"
    "  <segments>\n"
    "   <segment bytes=\"8000\" number=\"1\">part1of3.abc@news.example.com</segment>\n"
    "   <segment bytes=\"79\" number=\"2\">part2of3.abc@news.example.com</segment>\n"
    "   <segment bytes=\"160\" number=\"3\">part3of3.abc@news.example.com</segment>\n"
    "  </segments>\n"
    " </file>\n"
    " <file poster=\"p\" date=\"1000003600\" subject=\"empty\">\n"
    "  <groups><group>alt.test</group></groups>\n"
    " </file>\n"
    " <file poster=\"q\" date=\"1000050000\" subject=\"no groups\">\n"
    "  <segments><segment bytes=\"800\" number=\"7\">x@y</segment></segments>\n"
    " </file>\n"
    "</nzb>\n";

// hasGroups is kept apart from groups because Value returns "" both for a missing header and for
// an empty one.
struct Record {
    std::string id, subject, from, date, group, lines, num, groups;
    bool hasGroups;
};

// Turns a null header value into "", so that results compare as strings. X-Group is read with priv
// set to 1, the other headers with 0.
std::string Value(KNntpArticle* a, const char* name, int priv = 0) {
    const char* v = a->HeaderValue(name, 1, priv, priv);
    return v ? v : "";
}

TEST(NZBFile, ReadsTheRecordsOfAnNzb11File) {
    Scratch dir;
    WriteAll(dir.Path("a.nzb"), kNzb11);
    KNZBFile nzb(dir.Path("a.nzb").c_str());
    ASSERT_EQ(nzb.Load(), 0) << nzb.GetErrorText();
    // A file element without segments still makes a thread, so there are three threads but only 1
    // + 3 articles, the three coming from the first file.
    ASSERT_EQ(nzb.Threads()->Count(), 3);
    EXPECT_EQ(nzb.ArticleCount(), 4);
    const std::string subject = "\"Pics\" & more - holiday.rar (1/3)";
    // Message-IDs gain their angle brackets on loading. The date moves on by one second for every
    // two segments: the first two share 01:46:40 and the third has 01:46:41. The last record has
    // no group, so both its X-Group and its group list are empty.
    const Record want[] = {
        {"<part1of3.abc@news.example.com>", subject, "Joe <joe@example.com>",
         "Sun Sep 09 2001 01:46:40", "alt.binaries.pictures", "100", "1",
         "alt.binaries.pictures,alt.test", true},
        {"<part2of3.abc@news.example.com>", subject, "Joe <joe@example.com>",
         "Sun Sep 09 2001 01:46:40", "alt.binaries.pictures", "0", "2",
         "alt.binaries.pictures,alt.test", true},
        {"<part3of3.abc@news.example.com>", subject, "Joe <joe@example.com>",
         "Sun Sep 09 2001 01:46:41", "alt.binaries.pictures", "2", "3",
         "alt.binaries.pictures,alt.test", true},
        {"<x@y>", "no groups", "q", "Sun Sep 09 2001 15:40:00", "", "10", "7", "", false},
    };
    std::vector<KNntpArticle*> got;
    for (std::int64_t t = 0; t < nzb.Threads()->Count(); ++t)
        for (std::int64_t i = 0; i < nzb.Threads()->GetAt(t)->ArticleCount(); ++i)
            got.push_back(nzb.Threads()->GetAt(t)->GetArticle(i));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(nzb.Threads()->GetAt(1)->ArticleCount(), 0);  // the file without segments
    EXPECT_STREQ(nzb.Threads()->GetAt(1)->GetName(), "empty");
    for (size_t i = 0; i < got.size(); ++i) {
        KNntpArticle* a = got[i];
        const Record& r = want[i];
        // Numbers run on through all threads from 1 and have nothing to do with the segment's own
        // number: x@y is article 4 although its X-NZB-Num is 7.
        EXPECT_EQ(a->Number(), static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(Value(a, "Message-ID"), r.id);
        EXPECT_EQ(Value(a, "Subject"), r.subject);
        EXPECT_EQ(Value(a, "From"), r.from);
        EXPECT_EQ(Value(a, "Date"), r.date) << i;
        EXPECT_EQ(Value(a, "X-Group", 1), r.group);
        EXPECT_EQ(Value(a, "Lines"), r.lines);
        // References has to be there even though it is empty; the comparison on the next line
        // alone would also pass if the header were missing.
        EXPECT_TRUE(a->HasHeader("References"));
        EXPECT_EQ(Value(a, "References"), "");
        EXPECT_EQ(Value(a, "X-NZB-Num"), r.num);
        EXPECT_EQ(a->HasHeader("X-NZB-Groups"), r.hasGroups);
        EXPECT_EQ(Value(a, "X-NZB-Groups"), r.groups);
    }
}

TEST(NZBFile, DatesBeyondTheCalendarAreHeldAtItsEnds) {
    struct Case {
        const char* date;
        const char* first;
        const char* third;
    };
    // Values past year 9999 or before year 1 are held at that end, also when the number itself
    // doesn't fit 64 bits. The one-second step is held too: at the top the third segment keeps
    // 23:59:59, while at the bottom it can still move to 00:00:01. Text that is no number counts
    // as 0.
    const Case cases[] = {
        {"1000000000", "Sun Sep 09 2001 01:46:40", "Sun Sep 09 2001 01:46:41"},
        {"0", "Thu Jan 01 1970 00:00:00", "Thu Jan 01 1970 00:00:01"},
        {"-1", "Wed Dec 31 1969 23:59:59", "Thu Jan 01 1970 00:00:00"},
        {"9223372036854775807", "Fri Dec 31 9999 23:59:59", "Fri Dec 31 9999 23:59:59"},
        {"-9223372036854775808", "Mon Jan 01 0001 00:00:00", "Mon Jan 01 0001 00:00:01"},
        {"99999999999999999999", "Fri Dec 31 9999 23:59:59", "Fri Dec 31 9999 23:59:59"},
        {"soon", "Thu Jan 01 1970 00:00:00", "Thu Jan 01 1970 00:00:01"},
    };
    for (const auto& c : cases) {
        Scratch dir;
        // Three segments are the fewest that show the step in time, as the first two share a date.
        // They carry neither bytes nor number, which must not stop the load.
        WriteAll(dir.Path("d.nzb"), std::string("<nzb><file subject=\"s\" date=\"") + c.date +
                                        "\"><segments><segment>a@x</segment><segment>b@x"
                                        "</segment><segment>c@x</segment></segments></file></nzb>");
        KNZBFile nzb(dir.Path("d.nzb").c_str());
        ASSERT_EQ(nzb.Load(), 0) << c.date;
        KNewsThread* t = nzb.Threads()->GetAt(0);
        ASSERT_EQ(t->ArticleCount(), 3) << c.date;
        EXPECT_EQ(Value(t->GetArticle(0), "Date"), c.first) << c.date;
        EXPECT_EQ(Value(t->GetArticle(1), "Date"), c.first) << c.date;
        EXPECT_EQ(Value(t->GetArticle(2), "Date"), c.third) << c.date;
    }
}

TEST(NZBFile, BadFilesFailWithAReason) {
    struct Case {
        const char* what;
        std::string text;
        // An empty string is found in any text, so for those cases only the check that some reason
        // was given has any force.
        const char* why;  // part of the reason
        // Tells the missing file from the empty one, as both have "" for their text.
        bool absent = false;  // no file at all
    };
    std::string many = "<nzb><file subject=\"big\" date=\"1\"><segments>";
    const Case cases[] = {
        {"not XML", "this is not xml", ""},
        {"empty", "", ""},
        {"no nzb root", "<?xml version=\"1.0\"?><notnzb><file/></notnzb>", "no nzb element"},
        {"cut short", "<nzb><file subject=\"x\"><segments><segment>a@b</segment>", ""},
        {"missing", "", "cannot read the file: No such file", true},
    };
    for (const auto& c : cases) {
        Scratch dir;
        if (!c.absent) WriteAll(dir.Path("bad.nzb"), c.text);
        KNZBFile nzb(dir.Path("bad.nzb").c_str());
        EXPECT_EQ(nzb.Load(), 1) << c.what;
        // The file cut short has a complete segment before the break; even that one must not be
        // left behind after a failed load.
        EXPECT_EQ(nzb.Threads()->Count(), 0) << c.what;
        EXPECT_FALSE(nzb.GetErrorText().empty()) << c.what;
        EXPECT_NE(nzb.GetErrorText().find(c.why), std::string::npos) << c.what;
    }
}

// A search file with a queue Q1 in dir, the given Config lines added.
std::string Settings(const Scratch& dir, const std::string& config) {
    // The config lines go into [Config], and the text ends inside [XNewsFolders], so a caller can
    // append more folder entries directly, as TargetBySearch does with Q2. Keep that section last.
    return "[Config]\nXNewsFoldersDir=" + dir.Path("xn") + "\n" + config +
           "\n[XNewsFolders]\nQ1=Q1;Q;" + dir.Path("xn/Q1.mbx") + ";;;\n";
}

TEST(ImportNZB, IntoTheConfiguredQueue) {
    Scratch dir;
    std::filesystem::create_directories(dir.Path("xn"));
    WriteAll(dir.Path("quelmar.ini"), Settings(dir, "NZBImport=Q1"));
    WriteAll(dir.Path("holiday.nzb"), kNzb11);
    FakeApp app;
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str(), &app);
    ASSERT_EQ(file.Build(""), 0);
    EXPECT_EQ(file.ImportNZB(dir.Path("holiday.nzb").c_str(), 0), 0);
    KXNewsFolder* q = FolderOf(file.FindFolder("Q1"));
    ASSERT_EQ(q->ArticleCount(), 4);
    std::vector<std::string> subjects;
    for (KXNewsArticle* r : *q->Articles()) subjects.push_back(r->Text("Subject"));
    // Each subject gets the segment's number and the count of segments in its file appended, even
    // when the subject already ends in "(1/3)". The number isn't checked against the count: a
    // single segment numbered 7 becomes "(7/1)".
    EXPECT_EQ(subjects, (std::vector<std::string>{"\"Pics\" & more - holiday.rar (1/3) (1/3)",
                                                  "\"Pics\" & more - holiday.rar (1/3) (2/3)",
                                                  "\"Pics\" & more - holiday.rar (1/3) (3/3)",
                                                  "no groups (7/1)"}));
    // An NZB names no server, so the host part is "unknown", followed by the first of the file's
    // groups.
    EXPECT_STREQ(q->Articles()->GetAt(0)->Text("Host"), "unknown:alt.binaries.pictures");
    // The thread count includes the file without segments, and the subject shown is that of the
    // first file.
    EXPECT_TRUE(
        app.HasLine("Importing 3 threads, 4 articles - \"Pics\" & more - holiday.rar "
                    "(1/3) to Q1 (0) complete."))
        << app.AllLines();
    EXPECT_TRUE(app.dialogs.empty());  // holiday.nzb is no candidate for renaming
    EXPECT_EQ(file.WriteFolders(), 0);
    EXPECT_TRUE(app.HasLine("Writing 4 articles to Q1 ... done")) << app.AllLines();
    // A second folder object reads the queue back from disk, which shows that WriteFolders saved
    // the records and that a line count of 0 survives the round trip.
    KXNewsFolder again("Q1", dir.Path("xn/Q1.mbx").c_str(), 1, 2092006);
    EXPECT_EQ(again.ArticleCount(), 4);
    EXPECT_EQ(again.FindArticle("<part2of3.abc@news.example.com>")->LineCount(), 0);
}

TEST(ImportNZB, PartNumbersFromTheMessageIds) {
    Scratch dir;
    std::filesystem::create_directories(dir.Path("xn"));
    // With this pattern the number is looked for in the Message-ID after "part": part2of3.abc
    // gives 2. The ID x@y has no such text, and its article must still be imported.
    WriteAll(dir.Path("quelmar.ini"),
             Settings(dir, "NZBImport=Q1\nNZBImportArticleNumberPattern=part"));
    WriteAll(dir.Path("h.nzb"), kNzb11);
    FakeApp app;
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str(), &app);
    ASSERT_EQ(file.Build(""), 0);
    ASSERT_EQ(file.ImportNZB(dir.Path("h.nzb").c_str(), 0), 0);
    KXNewsFolder* q = FolderOf(file.FindFolder("Q1"));
    ASSERT_EQ(q->ArticleCount(), 4);
    EXPECT_STREQ(q->Articles()->GetAt(1)->Text("Subject"),
                 "\"Pics\" & more - holiday.rar (1/3) (2/3)");
    // The test ends without WriteFolders, so the folder is marked as unchanged first. The other
    // tests that skip writing after an import do the same.
    q->SetDirty(false);
}

TEST(ImportNZB, TargetBySearch) {
    Scratch dir;
    std::filesystem::create_directories(dir.Path("xn"));
    // Both searches have the same pattern and differ only in group and folder. SOther stands
    // first, so a choice made by pattern alone would end in Q1; the first article's group,
    // alt.binaries.pictures, leads to SHoliday and Q2.
    WriteAll(dir.Path("quelmar.ini"),
             Settings(dir, "NZBImportBySearch=1") + "Q2=Q2;Q;" + dir.Path("xn/Q2.mbx") +
                 ";;;\n[SOther]\nG1=alt.other\nP1=holiday\nXNewsFolder=Q1\n"
                 "[SHoliday]\nG1=alt.binaries.pictures\nP1=holiday\nXNewsFolder=Q2\n");
    WriteAll(dir.Path("h.nzb"), kNzb11);
    FakeApp app;
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str(), &app);
    ASSERT_EQ(file.Build(""), 0);
    ASSERT_EQ(file.ImportNZB(dir.Path("h.nzb").c_str(), 0), 0);
    // The first article picks Q2 through the search of its group; the rest follow it.
    EXPECT_EQ(FolderOf(file.FindFolder("Q1"))->ArticleCount(), 0);
    // All four are here, including "no groups", which matches neither search by itself and goes
    // where the first article went.
    EXPECT_EQ(FolderOf(file.FindFolder("Q2"))->ArticleCount(), 4);
    EXPECT_NE(app.AllLines().find(" to Q2 (0) complete."), std::string::npos) << app.AllLines();
    FolderOf(file.FindFolder("Q2"))->SetDirty(false);
}

TEST(ImportNZB, PartNumberPaddedToTheThreadTotal) {
    Scratch dir;
    std::filesystem::create_directories(dir.Path("xn"));
    WriteAll(dir.Path("quelmar.ini"), Settings(dir, "NZBImport=Q1"));
    std::string text = "<nzb><file subject=\"twelve\" date=\"0\"><segments>";
    // Segment 7 keeps the number 7 and the others get 20 + i, so s1 is numbered 21. That gives one
    // number shorter than the total of 12 and others greater than it.
    for (int i = 1; i <= 12; ++i)
        text += "<segment bytes=\"1\" number=\"" + std::to_string(i == 7 ? 7 : 20 + i) + "\">s" +
                std::to_string(i) + "@x</segment>";
    text += "</segments></file></nzb>";
    WriteAll(dir.Path("t.nzb"), text);
    FakeApp app;
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str(), &app);
    ASSERT_EQ(file.Build(""), 0);
    ASSERT_EQ(file.ImportNZB(dir.Path("t.nzb").c_str(), 0), 0);
    KXNewsFolder* q = FolderOf(file.FindFolder("Q1"));
    ASSERT_EQ(q->ArticleCount(), 12);
    // The number is padded to as many digits as the total has: 12 has two, so 7 becomes 07.
    EXPECT_STREQ(q->FindArticle("<s7@x>")->Text("Subject"), "twelve (07/12)");
    // A number above the total stays as it is.
    EXPECT_STREQ(q->FindArticle("<s1@x>")->Text("Subject"), "twelve (21/12)");
    EXPECT_STREQ(q->FindArticle("<s1@x>")->Text("Id"), "<s1@x>");
    q->SetDirty(false);
}

// Stops after the second article it is shown.
class StopAfterTwo : public KCB {
  public:
    // Begin is given the number of articles in the whole import, so it receives 4 for the sample
    // file even though the run stops at 2.
    int Begin(std::int64_t total) override {
        begun = total;
        return 0;
    }
    int Step(std::int64_t n) override {
        last = n;
        return 0;
    }
    int End() override {
        ended = true;
        return 0;
    }
    // Turns true once Step has been called with 2. As last starts at 0, a check made before the
    // first step doesn't stop the import.
    int IsStopped() override { return last >= 2; }
    // The -1 shows that Begin was never called, which a total of 0 could not.
    std::int64_t begun = -1, last = 0;
    bool ended = false;
};

TEST(ImportNZB, ProgressAndStop) {
    Scratch dir;
    std::filesystem::create_directories(dir.Path("xn"));
    WriteAll(dir.Path("quelmar.ini"), Settings(dir, "NZBImport=Q1"));
    WriteAll(dir.Path("h.nzb"), kNzb11);
    FakeApp app;
    StopAfterTwo progress;
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str(), &app);
    ASSERT_EQ(file.Build(""), 0);
    file.SetProgress(&progress);
    // Stopping isn't a failure: the call returns 0, and only the status line says "cancelled".
    ASSERT_EQ(file.ImportNZB(dir.Path("h.nzb").c_str(), 0), 0);
    EXPECT_EQ(progress.begun, 4);
    EXPECT_EQ(progress.last, 2);
    // End is called after a stop as well, so a progress display gets closed either way.
    EXPECT_TRUE(progress.ended);
    // What was added before the stop stays in the queue; nothing is rolled back.
    EXPECT_EQ(FolderOf(file.FindFolder("Q1"))->ArticleCount(), 2);
    EXPECT_NE(app.AllLines().find(" cancelled."), std::string::npos);
    file.SetProgress(nullptr);
    FolderOf(file.FindFolder("Q1"))->SetDirty(false);
}

TEST(ImportNZB, BadFilesChangeNoFolder) {
    const char* bodies[] = {"not xml at all", "", "<?xml version=\"1.0\"?><other/>"};
    for (const char* body : bodies) {
        Scratch dir;
        std::filesystem::create_directories(dir.Path("xn"));
        WriteAll(dir.Path("quelmar.ini"), Settings(dir, "NZBImport=Q1"));
        // The name consists of digits, so a good file called this would bring up the rename
        // dialog. With a bad file no dialog may appear, as the load fails first.
        WriteAll(dir.Path("1234.nzb"), body);
        std::string before = ReadAll(dir.Path("quelmar.ini"));
        FakeApp app;
        {
            // The inner block destroys the search file before the checks on disk, so anything
            // written on destruction would be noticed too.
            KNewsSearchFile file(dir.Path("quelmar.ini").c_str(), &app);
            ASSERT_EQ(file.Build(""), 0);
            EXPECT_EQ(file.ImportNZB(dir.Path("1234.nzb").c_str(), 1), 1) << body;
            EXPECT_EQ(file.WriteFolders(), 0);
        }
        EXPECT_TRUE(app.HasLine("Importing NZB " + dir.Path("1234.nzb") + " failed.")) << body;
        EXPECT_TRUE(app.dialogs.empty()) << body;
        EXPECT_EQ(ReadAll(dir.Path("quelmar.ini")), before);
        // WriteFolders reports success but makes no file, because a queue that didn't change isn't
        // written.
        EXPECT_FALSE(std::filesystem::exists(dir.Path("xn/Q1.qdr"))) << body;
        EXPECT_TRUE(std::filesystem::exists(dir.Path("1234.nzb"))) << body;
    }
}

TEST(ImportNZB, HundredThousandSegments) {
    Scratch dir;
    std::filesystem::create_directories(dir.Path("xn"));
    WriteAll(dir.Path("quelmar.ini"), Settings(dir, "NZBImport=Q1"));
    std::string text =
        "<nzb><file subject=\"big (1/100000)\" poster=\"p\" date=\"5\"><groups>"
        "<group>a.b</group></groups><segments>\n";
    // Each segment has its own ID, so none can be dropped as a duplicate, and the queue must hold
    // exactly 100000 at the end. The import is then written out as well, so that saving is covered
    // at this size.
    for (int i = 1; i <= 100000; ++i)
        text += "<segment bytes=\"400000\" number=\"" + std::to_string(i) + "\">s" +
                std::to_string(i) + "@x</segment>\n";
    text += "</segments></file></nzb>\n";
    WriteAll(dir.Path("big.nzb"), text);
    FakeApp app;
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str(), &app);
    ASSERT_EQ(file.Build(""), 0);
    ASSERT_EQ(file.ImportNZB(dir.Path("big.nzb").c_str(), 0), 0);
    EXPECT_EQ(FolderOf(file.FindFolder("Q1"))->ArticleCount(), 100000);
    EXPECT_NE(app.AllLines().find("100000 articles"), std::string::npos);
    EXPECT_NE(app.AllLines().find(" complete."), std::string::npos);
    EXPECT_EQ(file.WriteFolders(), 0);
}

TEST(ImportNZB, AskForANewQueueWhoseNameStaysInItsFolder) {
    Scratch dir;
    std::filesystem::create_directories(dir.Path("xn"));
    // No target is configured, neither NZBImport nor NZBImportBySearch, so the import has to ask.
    // The 1 passed to ImportNZB below allows that.
    WriteAll(dir.Path("quelmar.ini"), Settings(dir, ""));
    WriteAll(dir.Path("h.nzb"), kNzb11);
    FakeApp app;
    // The dialog's answer is an index into its entries. With Q1 and "NewFolder" listed, size - 1
    // is 1, the entry that makes a new queue.
    app.answer = [](const std::vector<std::string>& e) {
        return static_cast<std::int64_t>(e.size()) - 1;  // "NewFolder"
    };
    app.answerName = "../../evil/queue";
    app.answerKeep = 1;
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str(), &app);
    ASSERT_EQ(file.Build(""), 0);
    KXNewsFolderEntry* selection = nullptr;
    ASSERT_EQ(file.ImportNZB(dir.Path("h.nzb").c_str(), 1, 0, &selection), 0);
    ASSERT_EQ(app.dialogs.size(), 1u);
    EXPECT_EQ(app.dialogs[0].title, "Select XNews Folder or Queue");
    EXPECT_EQ(app.dialogs[0].entries, (std::vector<std::string>{"Q1", "NewFolder"}));
    // The dialog shows the first article's subject with its part number already appended, which is
    // why "(1/3)" appears twice.
    EXPECT_EQ(app.dialogs[0].text, dir.Path("h.nzb") +
                                       "\n(\"Pics\" & more - holiday.rar (1/3) (1/3))\n"
                                       "Select one folder from the list:");
    ASSERT_NE(selection, nullptr);
    // The queue keeps the name as it was typed; only the file name made from it is changed.
    EXPECT_STREQ(selection->GetName(), "../../evil/queue");
    // Each slash becomes an underscore while the dots stay: "../../evil/queue" turns into
    // ".._.._evil_queue". Without a slash the dots can't lead out of the xn folder.
    EXPECT_EQ(selection->MailBox(), dir.Path("xn/.._.._evil_queue.mbx"));
    EXPECT_EQ(FolderOf(selection)->ArticleCount(), 4);
    EXPECT_EQ(file.WriteFolders(), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.Path("xn/.._.._evil_queue.qdr")));
    EXPECT_FALSE(std::filesystem::exists(dir.Path("evil")));
    KIniFile ini(dir.Path("quelmar.ini").c_str());
    // The entry is stored under the typed name, with the altered path as its mailbox, so name and
    // file differ in the settings as well.
    EXPECT_EQ(std::string(ini.ReadString("XNewsFolders", "../../evil/queue", "")),
              "../../evil/queue;Q;" + dir.Path("xn/.._.._evil_queue.mbx") +
                  ";syncremove,nodelete;;notbin");
}

TEST(ImportNZB, CancelledDialogImportsNothing) {
    Scratch dir;
    std::filesystem::create_directories(dir.Path("xn"));
    WriteAll(dir.Path("quelmar.ini"), Settings(dir, ""));
    WriteAll(dir.Path("h.nzb"), kNzb11);
    FakeApp app;
    // An answer of -1 stands for a closed dialog. The import then returns 0, as it does after a
    // stop, and leaves Q1 empty and unwritten.
    app.answer = [](const std::vector<std::string>&) { return std::int64_t{-1}; };
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str(), &app);
    ASSERT_EQ(file.Build(""), 0);
    EXPECT_EQ(file.ImportNZB(dir.Path("h.nzb").c_str(), 1), 0);
    EXPECT_NE(app.AllLines().find(" cancelled."), std::string::npos) << app.AllLines();
    EXPECT_EQ(FolderOf(file.FindFolder("Q1"))->ArticleCount(), 0);
    EXPECT_EQ(file.WriteFolders(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("xn/Q1.qdr")));
}

TEST(ImportNZB, RenamingFilesNamedByDigits) {
    struct Case {
        const char* file;
        // The index the dialog answers with; -1 cancels it and the file keeps its name.
        std::int64_t choice;
        const char* entered;
        const char* renamed;  // null: not offered or not renamed
        bool offered;
    };
    // Choice 0 takes the name made from the first article's subject, with slashes turned into
    // underscores. The typed names show that ".nzb" is added only where no such ending is present
    // in any case: "My.NZB" stays, "../../escape" gets it. The last file isn't named by digits, so
    // nothing is offered.
    const Case cases[] = {
        {"1234_5678.nzb", 0, "", "\"Pics\" & more - holiday.rar (1_3) (1_3).nzb", true},
        {"1234_5678.nzb", 2, "My.NZB", "My.NZB", true},
        {"1234_5678.nzb", 1, "../../escape", ".._.._escape.nzb", true},
        {"1234_5678.nzb", -1, "", nullptr, true},
        {"holiday.nzb", 0, "", nullptr, false},
    };
    for (const auto& c : cases) {
        Scratch dir;
        std::filesystem::create_directories(dir.Path("xn"));
        std::filesystem::create_directories(dir.Path("in"));
        WriteAll(dir.Path("quelmar.ini"), Settings(dir, "NZBImport=Q1"));
        WriteAll(dir.Path(std::string("in/") + c.file), kNzb11);
        FakeApp app;
        app.answer = [&](const std::vector<std::string>&) { return c.choice; };
        app.answerName = c.entered;
        KNewsSearchFile file(dir.Path("quelmar.ini").c_str(), &app);
        ASSERT_EQ(file.Build(""), 0);
        // The 0 that keeps the import from asking for a target does not hold back the rename
        // dialog.
        ASSERT_EQ(file.ImportNZB(dir.Path(std::string("in/") + c.file).c_str(), 0), 0);
        ASSERT_EQ(app.dialogs.size(), c.offered ? 1u : 0u) << c.file;
        if (c.offered) {
            EXPECT_EQ(app.dialogs[0].title, "Rename NZB File");
            EXPECT_EQ(app.dialogs[0].text, "Select new Filename");
            EXPECT_EQ(app.dialogs[0].entries.size(), 3u);
        }
        std::vector<std::string> want = {"in/" + std::string(c.renamed ? c.renamed : c.file)};
        std::vector<std::string> got;
        // The whole folder is listed and must hold exactly one file. This shows that the old name
        // is gone, that no copy was left, and that the new name did not land elsewhere.
        for (const auto& p : std::filesystem::directory_iterator(dir.Path("in")))
            got.push_back("in/" + p.path().filename().string());
        EXPECT_EQ(got, want) << c.entered;
        FolderOf(file.FindFolder("Q1"))->SetDirty(false);
    }
}

}  // namespace

namespace {

// Builds one file element for each inner list, with one segment per ID. Part numbers start again
// at 1 in each file, and subjects count up as "file 1", "file 2", so a repeated ID comes with a
// different subject.
std::string DupNzb(const std::vector<std::vector<std::string>>& files) {
    std::string x = "<?xml version=\"1.0\"?>\n<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n";
    int f = 0;
    for (const auto& ids : files) {
        x += " <file poster=\"p\" date=\"1000000000\" subject=\"file " + std::to_string(++f) +
             "\">\n  <groups><group>alt.test</group></groups>\n  <segments>\n";
        int n = 0;
        for (const auto& id : ids)
            x += "   <segment bytes=\"800\" number=\"" + std::to_string(++n) + "\">" + id +
                 "</segment>\n";
        x += "  </segments>\n </file>\n";
    }
    return x + "</nzb>\n";
}

}  // namespace

// Segments whose Message-ID the queue has already (a second file of the same NZB, or an earlier
// import) are not added twice, and the status says how many were skipped.
TEST(ImportNZB, DuplicateMessageIdsAreCountedAsSkipped) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> files;
        std::int64_t added;
        const char* skipped;  // the status line, or "" for none
    };
    // In the first case three segments hold two different IDs, so two are added and one is
    // skipped; in the second, four segments give two and two. The wording differs between one and
    // several, so both forms are checked.
    const Case cases[] = {
        {"two files share one message id", {{"a@x", "b@x"}, {"b@x"}}, 2,
         "1 article skipped as a duplicate: the Message-ID is in the queue already"},
        {"a whole file repeated", {{"a@x", "b@x"}, {"a@x", "b@x"}}, 2,
         "2 articles skipped as duplicates: the Message-ID is in the queue already"},
        {"no duplicates", {{"a@x"}, {"b@x"}}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch dir;
        std::filesystem::create_directories(dir.Path("xn"));
        WriteAll(dir.Path("quelmar.ini"), Settings(dir, "NZBImport=Q1"));
        WriteAll(dir.Path("dup.nzb"), DupNzb(c.files));
        FakeApp app;
        KNewsSearchFile file(dir.Path("quelmar.ini").c_str(), &app);
        ASSERT_EQ(file.Build(""), 0);
        EXPECT_EQ(file.ImportNZB(dir.Path("dup.nzb").c_str(), 0), 0);
        EXPECT_EQ(FolderOf(file.FindFolder("Q1"))->ArticleCount(), c.added);
        if (*c.skipped) {
            EXPECT_TRUE(app.HasLine(c.skipped)) << app.AllLines();
        } else {
            // With no duplicates the status must not mention skipping at all, not even with a
            // count of 0.
            EXPECT_EQ(app.AllLines().find("skipped"), std::string::npos) << app.AllLines();
        }
    }
}
