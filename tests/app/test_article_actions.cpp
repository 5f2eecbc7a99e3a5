// The row operations of the Matched list on a store loaded from a file: delete (newsrc marking
// through Xref, folder removal, the selection modes), mark read, hide, interrupts; kills and
// select by subject; row numbers and the settings lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AppTestUtil.h"
#include "app/KMatchRows.h"
#include "app/KQuelmApp.h"
#include "folders/KXNewsFolder.h"
#include "foundation/KIniFile.h"
#include "newsrc/KNewsRC.h"
#include "nntp/KNntpArticle.h"
#include "search/KNewsSearch.h"
#include "search/KNewsThread.h"

namespace {

using apptest::RecordingView;
using apptest::TempDir;

// One stored match: the store's fields that the actions read.
struct Rec {
    // `number` is the article's number in `group`, as text. `xref` is the header's value with the
    // server name in front, or empty, and `folder` is empty for an article that is in no folder.
    std::string id, subject, group, number, xref, folder;
};

// A view that also answers the dialogs: SelectFromList from a script of answers (index, keep),
// counting the calls, and PromptText with a fixed answer.
class DialogView : public RecordingView {
  public:
    // An index of -1 is a cancel: with keep 0 it skips only the row asked about, with keep 1 it
    // cancels the remaining rows too. A text in `entered` takes the place of the proposed subject.
    struct Answer {
        std::int64_t index;
        int keep;
        std::string entered;
    };
    std::vector<Answer> answers;
    // One element per dialog, holding the entries it offered, so the size tells how many dialogs
    // were opened.
    std::vector<std::vector<std::string>> asked;
    std::vector<std::int64_t> preselected;
    std::string prompted;
    bool promptOk = true;
    std::int64_t SelectFromList(const char*, const char*, const std::vector<std::string>& entries,
                                std::int64_t selected, std::string* entered, int* keep) override {
        asked.push_back(entries);
        preselected.push_back(selected);
        // Once the script is used up the preselected entry is accepted, so a case without answers
        // behaves like a user who confirms each dialog.
        if (answers.empty()) return selected;
        Answer a = answers.front();
        answers.erase(answers.begin());
        if (keep) *keep = a.keep;
        if (entered) *entered = a.entered;
        return a.index;
    }
    // The proposed text is recorded and left unchanged, so an accepted prompt hands back the
    // proposal itself; promptOk false plays the cancel.
    int PromptText(const char*, const char*, std::string* text) override {
        prompted = *text;
        if (!promptOk) return 0;
        return 1;
    }
    bool Contains(const std::string& part) const {
        for (const std::string& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

// Tests that run a table of cases call TearDown and SetUp themselves for each case. That gives a
// new controller and an emptied view, but `dir` lives as long as the test and keeps its files, so
// a case has to write again each file it depends on.
class Actions : public ::testing::Test {
  protected:
    void SetUp() override {
        // Cleared before the new controller is built: it still points at the previous one, which
        // TearDown has destroyed, and the constructor is handed this view.
        view.app = nullptr;
        view.lines.clear();
        view.asked.clear();
        view.answers.clear();
        view.preselected.clear();
        view.promptOk = true;
        app = std::make_unique<KQuelmApp>(&view);
        view.app = app.get();
        app->SetSettingsPath(dir.File("quelmar.ini"));
    }
    void TearDown() override { app.reset(); }

    // `extra` is put after the last section, so it has to begin with a section header of its own.
    // Without it the file has no [SKill] section, which some kill cases rely on.
    void Settings(const std::string& extra = "") {
        dir.Write("quelmar.ini", "[Config]\nReList=re:\nUUList=\\[[0-9]+/[0-9]+\\]\nPostList=yenc\n"
                                 "MatchedArticles=" + dir.File("matched.txt") + "\n"
                                 "[XNewsFolders]\nMatches=;F;" + dir.File("matches.mbx") +
                                     ";;S;save\n" + extra);
    }
    // Writes the store and loads it, then one row per thread.
    void Load(const std::vector<Rec>& recs) {
        // The column names fix the order of the fields in each line below. Each record gets
        // profile S, ten lines and found.rc as its newsrc, so tests that need several newsrc files
        // build their own store.
        std::string text =
            "Message-ID,Date,From,Subject,Lines,XRef,Number,X-Group,X-Qlm-Profile,X-RCFileName,"
            "X-Qlm-MatchTime,X-Qlm-MatchPattern,X-XNewsFolder\r\n";
        for (const Rec& r : recs)
            text += r.id + "\tdate\tfrom\t" + r.subject + "\t10\t" + r.xref + "\t" + r.number +
                    "\t" + r.group + "\tS\t" + dir.File("found.rc") + "\t01:02:03\tpat\t" +
                    r.folder + "\r\n";
        dir.Write("matched.txt", text);
        app->LoadMatches(dir.File("matched.txt").c_str());
        rows.Fill(app->Matched());
    }
    // Puts the articles of recs into the folder Matches.
    void Foldered(const std::vector<Rec>& recs) {
        // A folder object of the test's own on the mailbox that Settings configures. It is gone
        // when this method returns, and the controller gets the articles from the file.
        KXNewsFolder f("Matches", dir.File("matches.mbx").c_str(), 1);
        for (const Rec& r : recs) {
            KNntpArticle a(r.number.c_str());
            a.AddHeader("Message-ID", r.id.c_str());
            a.AddHeader("Subject", r.subject.c_str());
            a.AddHeader("From", "from");
            f.AddArticle(&a, 0, 0);
        }
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(f.Write(), 0);
    }
    std::int64_t FolderCount() {
        // Opens the mailbox anew, so the count is what was written to disk and not what the
        // controller holds in memory.
        KXNewsFolder f("Matches", dir.File("matches.mbx").c_str(), 1);
        return f.ArticleCount();
    }
    // The file's line of the group as written, without its line end.
    std::string Line(const char* group) {
        std::ifstream in(dir.File("found.rc"));
        std::string g = group;
        for (std::string l; std::getline(in, l);)
            if (l.size() > g.size() && l.compare(0, g.size(), g) == 0 &&
                (l[g.size()] == ':' || l[g.size()] == '!'))
                return l;
        return "<none>";
    }
    void Select(std::initializer_list<int> which) {
        for (int r : which) rows.SelectRow(r, true, false);
    }
    // A fresh controller over found.rc (a.test: 1-4 and two empty lines unless rc says) with one
    // stored row, article 5 of a.test with this Xref, selected.
    void OneRowWithXref(const std::string& xref,
                        const std::string& rc = "a.test: 1-4\nb.test:\nc.test:\n") {
        TearDown();
        SetUp();
        Settings();
        dir.Write("found.rc", rc);
        Load({{"<m5@x>", "Subject five", "a.test", "5", xref, ""}});
        // This ASSERT returns only from the helper, which is why callers test HasFatalFailure
        // before they go on.
        ASSERT_EQ(rows.RowCount(), 1);
        Select({0});
    }
    // One text per thread in list order, so a post of several articles appears once.
    std::vector<std::string> Subjects() {
        std::vector<std::string> out;
        for (std::int64_t i = 0; i < app->Matched()->Count(); ++i)
            out.push_back(app->Matched()->GetAt(i)->LastSubject());
        return out;
    }

    // Declared first and therefore destroyed last: the directory is still there while the other
    // members go.
    TempDir dir;
    DialogView view;
    std::unique_ptr<KQuelmApp> app;
    KMatchRows rows;
};

// --- delete and mark read -------------------------------------------------------------------

TEST_F(Actions, DeleteMarksThroughXrefOwnGroupFirstAndOnlyListedGroups) {
    // Article 5 of a.test is deleted under different Xref headers. In its own group it joins the
    // numbers already read, so 1-4 becomes 1-5; in another group the number that Xref gives for
    // that group is marked. The own group comes from X-Group, so it is marked first even if Xref
    // names it last or not at all.
    struct Case {
        const char* name;
        std::string xref;
        std::string a, b, c;  // the lines afterwards
        std::vector<std::string> order;  // groups of the Marking lines in order
    };
    const std::vector<Case> cases = {
        {"three groups, own group last in Xref", "srv c.test:7 b.test:6 a.test:5",
         "a.test: 1-5", "b.test: 6", "c.test: 7", {"a.test", "c.test", "b.test"}},
        {"no Xref: only X-Group", "", "a.test: 1-5", "b.test:", "c.test:", {"a.test"}},
        {"Xref without the own group: put in front", "srv b.test:9", "a.test: 1-5",
         "b.test: 9", "c.test:", {"a.test", "b.test"}},
        {"a group the newsrc does not list is skipped", "srv zz.test:3 a.test:5", "a.test: 1-5",
         "b.test:", "c.test:", {"a.test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneRowWithXref(c.xref);
        if (HasFatalFailure()) return;
        // Drops the lines written while loading, so that only those of the delete are examined.
        view.lines.clear();
        EXPECT_EQ(app->DeleteSelectedArticles(&rows, 0, 0, 0), 1);
        EXPECT_EQ(rows.RowCount(), 0);
        EXPECT_EQ(app->Matched()->Count(), 0);
        EXPECT_EQ(Line("a.test"), c.a);
        EXPECT_EQ(Line("b.test"), c.b);
        EXPECT_EQ(Line("c.test"), c.c);
        // A group known only from Xref must not be added to the newsrc.
        EXPECT_EQ(Line("zz.test"), "<none>");
        std::vector<std::string> order;
        for (const std::string& l : view.lines) {
            if (l.rfind("Marking ", 0) != 0) continue;
            // The blanks and the second " in " pin the whole group name, and they fit both forms
            // of the line, the one for the own group and the one for an Xref item.
            for (const char* g : {"a.test", "b.test", "c.test"})
                if (l.find(std::string(" in ") + g + " in ") != std::string::npos) order.push_back(g);
        }
        // Only the first status line of each item is shown; the order is the marking order.
        EXPECT_EQ(order, c.order);
        EXPECT_TRUE(view.Has("(Delete) Saved " + dir.File("found.rc")));
    }
}

// A delete with nothing to ask the newsrc lines before its end marks each line's numbers in one
// merge after the last row, and looks each row's lines up in a cache; R (skipRead) asks every
// row's own line whether its number is read, so it marks at once and looks up every time. With
// no number read beforehand both must write the same files and show the same status lines:
// hundreds of rows over three newsrc files, Xref items in either case, unlisted and
// unsubscribed groups.
TEST_F(Actions, DeleteMarksTheSameWhetherTheLinesAreMarkedAtTheEndOrAtOnce) {
    constexpr int kFiles = 3, kGroups = 40, kRows = 700;
    auto group = [](int g) { return "alt.same.group" + std::to_string(g); };
    std::string rcText;
    // Groups 4, 13, 22 and 31 are unsubscribed. Each line starts with 1-10 and 50 read, well below
    // the numbers used in the store.
    for (int g = 0; g < kGroups; ++g)
        rcText += group(g) + (g % 9 == 4 ? "! " : ": ") + "1-10,50\n";
    // The fixed seed gives the same store on every run. The shift takes the high bits, since the
    // low bits of such a generator repeat in short cycles.
    std::uint64_t state = 77;
    auto next = [&state](std::uint64_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % n;
    };
    std::string store =
        "Message-ID,Date,From,Subject,Lines,XRef,Number,X-Group,X-Qlm-Profile,X-RCFileName,"
        "X-Qlm-MatchTime,X-Qlm-MatchPattern,X-XNewsFolder\r\n";
    for (int i = 0; i < kRows; ++i) {
        const int g = static_cast<int>(next(kGroups));
        const std::string own = group(g), number = std::to_string(100 + i);
        std::string xref = "srv";
        const int items = static_cast<int>(next(4));
        for (int k = 0; k < items; ++k) {
            // One item in five names the row's own group on purpose; the rest are drawn from 45
            // names, the last five of which are in no newsrc.
            std::string other = next(5) == 0 ? own : group(static_cast<int>(next(kGroups + 5)));
            if (next(4) == 0)
                std::transform(other.begin(), other.end(), other.begin(),
                               [](char c) { return static_cast<char>(std::toupper(c)); });
            // The rows' own numbers run from 100 to 799, and the others are 5000 + 4 * i + k with
            // k at most 2. So two rows never share a number, and none of the numbers is read
            // beforehand, which the comparison requires.
            xref += " " + other + ":" + (other == own ? number : std::to_string(5000 + 4 * i + k));
        }
        // Row i belongs to newsrc i % 3, so neighbouring rows go to different files and the marks
        // of the three have to be kept apart although their group names are the same.
        store += "<same." + std::to_string(i) + "@x>\tdate\tfrom\tSame subject " +
                 std::to_string(i) + "\t10\t" + xref + "\t" + number + "\t" + own + "\tS\t" +
                 dir.File("rc" + std::to_string(i % kFiles) + ".rc") + "\t01:02:03\tpat\t\r\n";
    }
    struct Case {
        const char* how;
        int skipRead;
        bool leave;  // leaveDeletedToExit, as quelmar-tool sets it
    };
    const std::vector<Case> cases = {{"marked at the end", 0, false},
                                     {"marked at once", 1, false},
                                     {"marked at the end, rows left to the process's end", 0, true}};
    // One slot per case: files[c] holds the three newsrc texts and lines[c] the status lines. A
    // further case needs larger arrays.
    std::vector<std::string> files[3], lines[3];
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].how);
        TearDown();
        SetUp();
        // Has to follow SetUp, which replaces the controller that this flag belongs to.
        app->leaveDeletedToExit = cases[c].leave;
        Settings();
        for (int f = 0; f < kFiles; ++f) dir.Write("rc" + std::to_string(f) + ".rc", rcText);
        // Load would name found.rc in each record, so its steps are done by hand for this store.
        dir.Write("matched.txt", store);
        app->LoadMatches(dir.File("matched.txt").c_str());
        rows.Fill(app->Matched());
        ASSERT_EQ(rows.RowCount(), kRows);
        for (std::int64_t r = 0; r < kRows; ++r) rows.SelectRow(r, true, false);
        view.lines.clear();
        EXPECT_EQ(app->DeleteSelectedArticles(&rows, 1, cases[c].skipRead, 0), kRows);
        EXPECT_EQ(rows.RowCount(), 0);
        for (int f = 0; f < kFiles; ++f) {
            std::ifstream in(dir.File("rc" + std::to_string(f) + ".rc"));
            files[c].emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // Without this check, three runs that all marked nothing would agree with each other
            // and pass.
            EXPECT_NE(files[c].back(), rcText) << f;
        }
        lines[c] = view.lines;
    }
    // The first case is the reference; the others must match it in the text of each newsrc and in
    // the status lines, order included.
    for (std::size_t c = 1; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].how);
        for (int f = 0; f < kFiles; ++f) EXPECT_EQ(files[0][f], files[c][f]) << "file " << f;
        EXPECT_EQ(lines[0], lines[c]);
    }
    // An unsubscribed group is never marked.
    EXPECT_NE(files[0][0].find(group(4) + "! 1-10,50\n"), std::string::npos) << files[0][0];
}

// The Xref header as servers write it and as they should not: fields apart by runs of blanks,
// the server's name first, each item "group:number" split at its last colon, a number
// from 1 that fits in 63 bits. An item that is not one is skipped, and the rest still count.
TEST_F(Actions, DeleteReadsEachXrefItemAndSkipsTheMalformedOnes) {
    struct Case {
        const char* name;
        std::string xref;
        std::string b, c;  // the lines afterwards
    };
    // A good c.test:7 follows most of the broken items, to show that reading goes on after them.
    // 9223372036854775807 is 2^63 - 1 and is accepted, while the twenty nines do not fit. Split at
    // its last colon, "x:b.test:6" names the group "x:b.test", which the newsrc does not list, so
    // nothing is marked for it.
    const std::vector<Case> cases = {
        // (The store separates its fields by tabs, so no tab reaches a stored Xref.)
        {"runs of blanks", "srv   b.test:6    c.test:7 ", "b.test: 6", "c.test: 7"},
        {"number 0", "srv b.test:0 c.test:7", "b.test:", "c.test: 7"},
        {"no group", "srv :6 c.test:7", "b.test:", "c.test: 7"},
        {"no number", "srv b.test: c.test:7", "b.test:", "c.test: 7"},
        {"not only digits", "srv b.test:6x c.test:7", "b.test:", "c.test: 7"},
        {"past 63 bits", "srv b.test:99999999999999999999 c.test:7", "b.test:", "c.test: 7"},
        {"the largest number", "srv b.test:9223372036854775807", "b.test: 9223372036854775807",
         "c.test:"},
        {"split at the last colon", "srv x:b.test:6 c.test:x:7", "b.test:", "c.test:"},
        {"no server name: the first item is taken for it", "b.test:6 c.test:7", "b.test:",
         "c.test: 7"},
        {"only the server", "srv", "b.test:", "c.test:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneRowWithXref(c.xref);
        if (HasFatalFailure()) return;
        EXPECT_EQ(app->DeleteSelectedArticles(&rows, 1, 0, 0), 1);
        // X-Group supplies the own group and number, so article 5 is marked however broken the
        // Xref is.
        EXPECT_EQ(Line("a.test"), "a.test: 1-5");
        EXPECT_EQ(Line("b.test"), c.b);
        EXPECT_EQ(Line("c.test"), c.c);
    }
}

TEST_F(Actions, DeleteStatusLinesNameEveryMarkedItem) {
    struct Case {
        const char* name;
        std::string rc;    // found.rc before
        std::string xref;
        std::vector<std::string> lines;  // the Marking and RemoveThreads lines, "F" the newsrc
        std::string a;                   // a.test afterwards
    };
    // The first pair of numbers counts rows and the second counts items. In the ten-item case Xref
    // has nine items without the own group, which is put in front and makes ten, hence (01/10). In
    // the last case A.TEST is taken as the own group, so the total stays 2; the status line keeps
    // the spelling of Xref and the newsrc its own.
    const std::vector<Case> cases = {
        {"own group last in Xref", "a.test: 1-4\nb.test:\nc.test:\n",
         "srv c.test:7 b.test:6 a.test:5",
         {"Marking 5 (1/1) (1/3) in a.test in F Subject five", "Marking XRef 7 (2/3) in c.test in F",
          "Marking XRef 6 (3/3) in b.test in F", "RemoveThreads 1 Subject five"},
         "a.test: 1-5"},
        {"ten items: the item numbers padded to two digits",
         "a.test: 1-4\ng1:\ng2:\ng3:\ng4:\ng5:\ng6:\ng7:\ng8:\ng9:\n",
         "srv g1:11 g2:12 g3:13 g4:14 g5:15 g6:16 g7:17 g8:18 g9:19",
         {"Marking 5 (1/1) (01/10) in a.test in F Subject five",
          "Marking XRef 11 (02/10) in g1 in F", "Marking XRef 12 (03/10) in g2 in F",
          "Marking XRef 13 (04/10) in g3 in F", "Marking XRef 14 (05/10) in g4 in F",
          "Marking XRef 15 (06/10) in g5 in F", "Marking XRef 16 (07/10) in g6 in F",
          "Marking XRef 17 (08/10) in g7 in F", "Marking XRef 18 (09/10) in g8 in F",
          "Marking XRef 19 (10/10) in g9 in F", "RemoveThreads 1 Subject five"},
         "a.test: 1-5"},
        {"an unlisted group counts as an item but gets no line", "a.test: 1-4\n",
         "srv zz.test:3 a.test:5",
         {"Marking 5 (1/1) (1/2) in a.test in F Subject five", "RemoveThreads 1 Subject five"},
         "a.test: 1-5"},
        {"own group spelt in capitals in Xref", "a.test: 1-4\nb.test:\n", "srv A.TEST:5 b.test:6",
         {"Marking 5 (1/1) (1/2) in A.TEST in F Subject five", "Marking XRef 6 (2/2) in b.test in F",
          "RemoveThreads 1 Subject five"},
         "a.test: 1-5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneRowWithXref(c.xref, c.rc);
        if (HasFatalFailure()) return;
        view.lines.clear();
        EXPECT_EQ(app->DeleteSelectedArticles(&rows, 0, 0, 0), 1);
        std::vector<std::string> got;
        const std::string path = dir.File("found.rc");
        for (std::string l : view.lines) {
            if (l.rfind("Marking ", 0) != 0 && l.rfind("RemoveThreads ", 0) != 0) continue;
            // The temporary path differs from run to run, so it is replaced before comparing. The
            // loop ends because the "F" put in cannot contain the path again.
            for (std::size_t at; (at = l.find(path)) != std::string::npos;) l.replace(at, path.size(), "F");
            got.push_back(l);
        }
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(Line("a.test"), c.a);
    }
}

TEST_F(Actions, SelectionModesOnAnIncompletePostWithReplies) {
    struct Case {
        const char* name;
        int all;
        // Counts articles and not rows: the single row holds four articles, of which '.' removes
        // the two replies.
        std::int64_t removed;
        std::int64_t rowsLeft;
        std::int64_t articlesLeft;
        bool leave;  // leaveDeletedToExit, as quelmar-tool sets it: the same outcome
    };
    // Two parts of three, and two replies to the post: one row (the replies join its thread).
    const std::vector<Case> cases = {
        {"'.': only the replies go, the incomplete post stays", 0, 2, 1, 2, false},
        {"Shift+'.': everything and the row", 1, 4, 0, 0, false},
        {"'.', the row left to the process's end", 0, 2, 1, 2, true},
        {"Shift+'.', the row left to the process's end", 1, 4, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        app->leaveDeletedToExit = c.leave;
        Settings();
        dir.Write("found.rc", "a.test:\n");
        Load({{"<p1@x>", "Big post yenc [1/5]", "a.test", "1", "", ""},
              {"<p2@x>", "Big post yenc [2/5]", "a.test", "2", "", ""},
              {"<r1@x>", "Re: Big post", "a.test", "3", "", ""},
              {"<r2@x>", "Re: Big post", "a.test", "4", "", ""}});
        ASSERT_EQ(rows.RowCount(), 1);
        // The counts below mean something only if parts and replies really joined one thread.
        ASSERT_EQ(app->Matched()->GetAt(0)->ArticleCount(), 4);
        Select({0});
        EXPECT_EQ(app->DeleteSelectedArticles(&rows, c.all, 0, 0), c.removed);
        EXPECT_EQ(rows.RowCount(), c.rowsLeft);
        // An empty list has no thread to ask, so it counts as no articles.
        std::int64_t left = app->Matched()->Count() ? app->Matched()->GetAt(0)->ArticleCount() : 0;
        EXPECT_EQ(left, c.articlesLeft);
        // The replies are read either way; the parts only when they went.
        EXPECT_EQ(Line("a.test"), c.all ? "a.test: 1-4" : "a.test: 3-4");
    }
}

// Rows of one article each under "." (mode 3) and X: an incomplete part alone is an incomplete
// multi-part post and stays; a complete one-part post, a plain article and a reply go.
TEST_F(Actions, PlainDeleteAndMarkReadOfOneArticleRows) {
    struct Case {
        const char* name;
        std::string subject;
        bool stays;
    };
    const std::vector<Case> cases = {
        {"one part of five alone stays", "Lone post yenc [1/5]", true},
        {"a complete one-part post goes", "Small post yenc [1/1]", false},
        {"a plain article goes", "Plain article", false},
        {"a reply goes", "Re: Plain article", false},
    };
    // Both commands must take the same rows; they differ in the newsrc, where '.' marks the
    // numbers and X leaves the file as it was.
    for (int markRead : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (markRead ? " (X)" : " (.)"));
            TearDown();
            SetUp();
            Settings();
            dir.Write("found.rc", "a.test:\n");
            // Rows of other threads around it, so that each row is handled with others.
            Load({{"<o1@x>", "First other", "a.test", "1", "", ""},
                  {"<x@x>", c.subject, "a.test", "5", "", ""},
                  {"<o2@x>", "Second other", "a.test", "2", "", ""}});
            ASSERT_EQ(rows.RowCount(), 3);
            Select({0, 1, 2});
            const std::int64_t removed = markRead ? app->MarkReadSelectedArticles(&rows, 0)
                                                  : app->DeleteSelectedArticles(&rows, 0, 0, 0);
            EXPECT_EQ(removed, c.stays ? 2 : 3);
            EXPECT_EQ(rows.RowCount(), c.stays ? 1 : 0);
            EXPECT_EQ(Subjects(), c.stays ? std::vector<std::string>{c.subject}
                                          : std::vector<std::string>{});
            if (markRead) {
                EXPECT_EQ(dir.Read("found.rc"), "a.test:\n");
            } else {
                // Articles 1 and 2 belong to the rows around the one under test. Its own number 5
                // is added only when it goes, and it stays apart from 1-2 because 3 and 4 are
                // unread.
                EXPECT_EQ(Line("a.test"), c.stays ? "a.test: 1-2" : "a.test: 1-2,5");
            }
        }
    }
}

TEST_F(Actions, DeleteRemovesFromTheFolderAndRKeepsWhatIsStillThere) {
    struct Case {
        const char* name;
        int all, skipRead, keepFoldered;
        std::int64_t folderLeft;
        const char* line;
        std::int64_t rowsLeft;
    };
    // R sets all three flags. Articles still in their folder then keep their place in it and get
    // no mark in the newsrc, and only their rows leave the list.
    const std::vector<Case> cases = {
        {"'.': marked and removed from the folder", 0, 0, 0, 0, "a.test: 1-2", 0},
        {"R with every article still in its folder: unmarked, yet the row goes", 1, 1, 1, 2,
         "a.test:", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Settings();
        dir.Write("found.rc", "a.test:\n");
        std::vector<Rec> recs = {{"<f1@x>", "Foldered one", "a.test", "1", "", "Matches"},
                                 {"<f2@x>", "Foldered two", "a.test", "2", "", "Matches"}};
        Foldered(recs);
        // The first case expects an empty folder at the end, so a folder that was never filled
        // would pass without this check.
        ASSERT_EQ(FolderCount(), 2);
        Load(recs);
        ASSERT_EQ(rows.RowCount(), 2);
        Select({0, 1});
        app->DeleteSelectedArticles(&rows, c.all, c.skipRead, c.keepFoldered);
        EXPECT_EQ(FolderCount(), c.folderLeft);
        EXPECT_EQ(Line("a.test"), c.line);
        EXPECT_EQ(rows.RowCount(), c.rowsLeft);
    }
}

TEST_F(Actions, InterruptStopsBeforeTheNextRowAndSavesWhatWasDone) {
    Settings();
    dir.Write("found.rc", "a.test:\n");
    Load({{"<1@x>", "One", "a.test", "1", "", ""},
          {"<2@x>", "Two", "a.test", "2", "", ""},
          {"<3@x>", "Three", "a.test", "3", "", ""}});
    ASSERT_EQ(rows.RowCount(), 3);
    Select({0, 1, 2});
    // Q arrives while the last row (handled first) is marked: the status line of its marking
    // is the moment the window thread would see the key.
    struct QView : DialogView {
        KQuelmApp* target = nullptr;
        std::int64_t AddStatusLine(const char* text, std::int64_t line) override {
            // The interrupt arrives while a row is being handled. That row is finished and the
            // next one is not begun, so one article is removed and the newsrc gets number 3 alone.
            if (target && std::string(text).rfind("RemoveThreads", 0) == 0) target->SetInterrupt(1);
            return DialogView::AddStatusLine(text, line);
        }
    } q;
    q.target = app.get();
    app->SetParent(&q);
    EXPECT_EQ(app->DeleteSelectedArticles(&rows, 0, 0, 0), 1);
    EXPECT_EQ(rows.RowCount(), 2);
    EXPECT_EQ(Line("a.test"), "a.test: 3");
    EXPECT_EQ(app->GetInterrupt(), 0);  // cleared at the end of the action
    // q ends with this test body, but the controller lives until TearDown and must not keep a
    // pointer to it.
    app->SetParent(&view);
}

TEST_F(Actions, UnreadableNewsrcLeavesTheArticleUnmarkedAndTheFileAbsent) {
    // No found.rc is written in this test, so there is no newsrc to read. The row goes all the
    // same, and the delete must not create a newsrc that would hold nothing but this one mark.
    Settings();
    Load({{"<1@x>", "One", "a.test", "1", "", ""}});
    Select({0});
    EXPECT_EQ(app->DeleteSelectedArticles(&rows, 0, 0, 0), 1);
    EXPECT_EQ(rows.RowCount(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.File("found.rc")));
}

TEST_F(Actions, MarkReadChangesNoFileAndTakesTheSelectedParts) {
    struct Case {
        const char* name;
        std::vector<int> select;
        std::int64_t removed;
        std::int64_t rowsLeft;
    };
    // Three articles make two rows, because the two parts of the post join. Taking row 0 therefore
    // counts 2 removed and leaves the row of the other article.
    const std::vector<Case> cases = {
        {"nothing selected changes nothing", {}, 0, 2},
        {"a complete post: the row goes", {0}, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Settings();
        dir.Write("found.rc", "a.test:\n");
        Load({{"<p1@x>", "Post [1/2]", "a.test", "1", "", ""},
              {"<p2@x>", "Post [2/2]", "a.test", "2", "", ""},
              {"<o@x>", "Other", "a.test", "3", "", ""}});
        ASSERT_EQ(rows.RowCount(), 2);
        for (int r : c.select) rows.SelectRow(r, true, false);
        EXPECT_EQ(app->MarkReadSelectedArticles(&rows, 0), c.removed);
        EXPECT_EQ(rows.RowCount(), c.rowsLeft);
        EXPECT_EQ(dir.Read("found.rc"), "a.test:\n");
    }
}

TEST_F(Actions, HideTakesTheRowsOutAndUnhideBringsThemBack) {
    Settings();
    Load({{"<1@x>", "One", "a.test", "1", "", ""}, {"<2@x>", "Two", "a.test", "2", "", ""}});
    Select({1});
    // With 1 as the last argument the threads of the selected rows go from the first list to the
    // second. The later call with 0 and no view brings the hidden threads back, with no selection
    // involved.
    app->MoveThreads(&rows, app->Matched(), app->Hidden(), 1);
    EXPECT_EQ(Subjects(), std::vector<std::string>{"One"});
    EXPECT_EQ(app->Hidden()->Count(), 1);
    app->MoveThreads(nullptr, app->Matched(), app->Hidden(), 0);
    EXPECT_EQ(app->Matched()->Count(), 2);
    EXPECT_EQ(app->Hidden()->Count(), 0);
}

// --- kills ----------------------------------------------------------------------------------

std::vector<std::string> SectionValues(const std::string& path, const char* section) {
    // Reads the file and not the controller, so it shows what was really saved. A missing section
    // and one without entries both give an empty list.
    KIniFile ini(path.c_str());
    std::vector<std::string> out;
    if (KIniSection* s = ini.GetSection(section))
        for (std::int64_t i = 0; i < s->EntryCount(); ++i)
            if (KIniEntry* e = s->GetEntryAt(i)) out.push_back(e->Value());
    return out;
}

TEST_F(Actions, KillsWriteEscapedSubjectsOnlyWhereTheRulesAllow) {
    struct Case {
        const char* name;
        std::string extra;  // settings sections
        std::vector<std::string> subjects;
        std::vector<int> select;
        int local;
        std::vector<DialogView::Answer> answers;
        // The expected values are patterns: the subject is meant literally, so characters with a
        // meaning in a pattern, such as ( ) . and +, carry a backslash, in typed text as well.
        std::vector<std::string> skill;       // values of SKill afterwards
        std::vector<std::string> skillLocal;  // values of SKillLocal afterwards
        std::size_t dialogs;
    };
    // Rows are taken from the last selected to the first, so both the answers and the written
    // entries run upwards. With "Short a" and "Short b" selected, the first answer belongs to
    // "Short b"; cancelling that one alone leaves a kill for "Short a".
    const std::vector<Case> cases = {
        {"'(' and '.' are escaped", "[SKill]\n", {"Pics (set).jpg"}, {0}, 0, {},
         {"Pics \\(set\\)\\.jpg"}, {}, 1},
        {"three long subjects: no dialog, three entries", "[SKill]\n",
         {"A long subject number one", "A long subject number two", "A long subject number 3"},
         {0, 1, 2}, 0, {},
         {"A long subject number 3", "A long subject number two", "A long subject number one"},
         {}, 0},
        {"Cancel All on the first row kills nothing", "[SKill]\n", {"Short a", "Short b"},
         {0, 1}, 0, {{-1, 1, ""}}, {}, {}, 1},
        {"Cancel skips only that row", "[SKill]\n", {"Short a", "Short b"}, {0, 1}, 0,
         {{-1, 0, ""}, {0, 0, ""}}, {"Short a"}, {}, 2},
        {"a typed subject replaces the candidate", "[SKill]\n", {"Short a"}, {0}, 0,
         {{0, 0, "typed+text"}}, {"typed\\+text"}, {}, 1},
        {"no SKill section: nothing written", "", {"Pics"}, {0}, 0, {}, {}, {}, 1},
        {"local kill into SKillLocal", "", {"Pics"}, {0}, 1, {}, {}, {"Pics"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Settings(c.extra);
        std::vector<Rec> recs;
        for (std::size_t i = 0; i < c.subjects.size(); ++i)
            recs.push_back({"<k" + std::to_string(i) + "@x>", c.subjects[i], "a.test",
                            std::to_string(i + 1), "", ""});
        Load(recs);
        ASSERT_EQ(rows.RowCount(), static_cast<std::int64_t>(c.subjects.size()));
        for (int r : c.select) rows.SelectRow(r, true, false);
        // Set after SetUp, which empties the script.
        view.answers = c.answers;
        app->AddKillFromArticle(&rows, c.local);
        EXPECT_EQ(SectionValues(dir.File("quelmar.ini"), "SKill"), c.skill);
        EXPECT_EQ(SectionValues(dir.File("quelmar.ini"), "SKillLocal"), c.skillLocal);
        EXPECT_EQ(view.asked.size(), c.dialogs);
    }
}

TEST_F(Actions, KillOfTheSameRowTwiceInOneSecondKeepsBoth) {
    Settings("[SKill]\n");
    Load({{"<1@x>", "Pics", "a.test", "1", "", ""}});
    rows.SelectRow(0, true, false);
    // Neither typed text occurs in "Pics", so the second call is not turned away because a kill
    // already covers the subject.
    view.answers = {{0, 0, "first"}, {0, 0, "second"}};
    app->AddKillFromArticle(&rows, 0);
    app->AddKillFromArticle(&rows, 0);
    // Had the second kill been stored under the key of the first, only one value would be left
    // here.
    EXPECT_EQ(SectionValues(dir.File("quelmar.ini"), "SKill"),
              (std::vector<std::string>{"first", "second"}));
}

TEST_F(Actions, ASubjectCoveredByALocalKillIsNotKilledAgain) {
    Settings("[SKill]\n");
    Load({{"<1@x>", "Pics of the day", "a.test", "1", "", ""}});
    rows.SelectRow(0, true, false);
    // "Pics" occurs in the row's subject, so from this kill on the row counts as covered.
    view.answers = {{0, 0, "Pics"}};
    app->AddKillFromArticle(&rows, 1);
    ASSERT_EQ(SectionValues(dir.File("quelmar.ini"), "SKillLocal"),
              std::vector<std::string>{"Pics"});
    // The first kill opened a dialog; it is forgotten here, so that an empty list below means the
    // refused kills opened none.
    view.asked.clear();
    // The local kill stops both kinds, permanent (0) and local (1): each returns 0 before any
    // dialog opens.
    for (int local : {0, 1}) {
        SCOPED_TRACE(local);
        EXPECT_EQ(app->AddKillFromArticle(&rows, local), 0);
        EXPECT_TRUE(view.asked.empty());
    }
    EXPECT_TRUE(SectionValues(dir.File("quelmar.ini"), "SKill").empty());
}

// Shift+K as one command: local kills of the selected rows, then the delete with every article
// of the same rows. The delete follows the kills whatever the dialog answered (the key's two
// steps), and a Q during the kills stops it before its first row.
TEST_F(Actions, KillAndDeleteKillsLocallyThenDeletesTheSameRows) {
    struct Case {
        const char* name;
        std::vector<int> select;
        std::vector<DialogView::Answer> answers;
        bool interruptDuringKill;
        int kills;
        std::vector<std::string> skillLocal;
        std::int64_t removed;
        std::string line;  // the newsrc line afterwards
        std::vector<std::string> left;  // subjects still in the list
    };
    // Two selected long subjects are killed without a dialog, while a single selected row gets one
    // even if its subject is long. Article numbers are one more than the rows, so deleting rows 0
    // and 2 marks 1,3. The kills run from the last row to the first, which puts number 3 ahead of
    // number 1 in the section.
    const std::vector<Case> cases = {
        {"two long subjects: no dialog, two kills, both rows deleted", {0, 2}, {}, false, 2,
         {"A long subject number 3", "A long subject number 1"}, 2, "a.test: 1,3",
         {"A long subject number 2"}},
        {"one row: the dialog's subject is killed and the row deleted", {1},
         {{0, 0, "typed"}}, false, 1, {"typed"}, 1, "a.test: 2",
         {"A long subject number 1", "A long subject number 3"}},
        {"Cancel on the dialog: no kill, the row is still deleted", {1}, {{-1, 0, ""}}, false,
         0, {}, 1, "a.test: 2", {"A long subject number 1", "A long subject number 3"}},
        {"Q during the kills: kills kept, nothing deleted", {0, 2}, {}, true, 2,
         {"A long subject number 3", "A long subject number 1"}, 0, "a.test:",
         {"A long subject number 1", "A long subject number 2", "A long subject number 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Settings("[SKill]\n");
        dir.Write("found.rc", "a.test:\n");
        Load({{"<1@x>", "A long subject number 1", "a.test", "1", "", ""},
              {"<2@x>", "A long subject number 2", "a.test", "2", "", ""},
              {"<3@x>", "A long subject number 3", "a.test", "3", "", ""}});
        ASSERT_EQ(rows.RowCount(), 3);
        for (int r : c.select) rows.SelectRow(r, true, false);
        struct QView : DialogView {
            KQuelmApp* target = nullptr;
            std::int64_t AddStatusLine(const char* text, std::int64_t line) override {
                // The interrupt is set at the first kill's status line. Both kills are still made
                // and kept, and the interrupt takes effect before the delete's first row, hence 2
                // kills and 0 removed.
                if (target && std::string(text).rfind("Adding Local Kill", 0) == 0)
                    target->SetInterrupt(1);
                return DialogView::AddStatusLine(text, line);
            }
        } q;
        // The answers go to q and not to `view`, because q is the controller's parent during the
        // command.
        q.answers = c.answers;
        q.target = c.interruptDuringKill ? app.get() : nullptr;
        app->SetParent(&q);
        // Starts at -1, so that a command which leaves it unset is not taken for one that made no
        // kills.
        int kills = -1;
        EXPECT_EQ(app->KillAndDeleteSelected(&rows, &kills), c.removed);
        // q is destroyed at the end of each pass, before the controller is.
        app->SetParent(&view);
        EXPECT_EQ(kills, c.kills);
        EXPECT_EQ(SectionValues(dir.File("quelmar.ini"), "SKillLocal"), c.skillLocal);
        // Local kills only: the permanent section stays empty.
        EXPECT_TRUE(SectionValues(dir.File("quelmar.ini"), "SKill").empty());
        // Patterns() can be null, which counts as no kills. The number in memory must agree with
        // the entries found in the file.
        EXPECT_EQ(app->LocalKills()->Patterns() ? app->LocalKills()->Patterns()->Count() : 0,
                  static_cast<std::int64_t>(c.kills));
        if (c.removed > 0) {
            EXPECT_EQ(Line("a.test"), c.line);
        } else {
            // With nothing deleted the whole file must be as it was written above, not just its
            // one group line.
            EXPECT_EQ(dir.Read("found.rc"), "a.test:\n");
        }
        EXPECT_EQ(Subjects(), c.left);
        // The command ends with the interrupt cleared, also when it was set during the kills, so
        // it cannot stop the next command.
        EXPECT_EQ(app->GetInterrupt(), 0);
    }
}

TEST_F(Actions, SelectBySubjectWithoutAGroupWritesTheNoneSection) {
    struct Case {
        const char* name;
        bool ok;
        std::size_t entries;
    };
    // An accepted prompt writes two entries, the group under GNone and the pattern under a key
    // that starts with PNone-. A cancelled one writes none, and the call returns 1.
    const std::vector<Case> cases = {{"answered", true, 2}, {"cancelled", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Settings();
        Load({{"<1@x>", "Wanted subject", "a.test", "1", "", ""}});
        rows.SelectRow(0, true, false);
        view.promptOk = c.ok;
        EXPECT_EQ(app->SelectBySubject(&rows, 2), c.ok ? 0 : 1);
        // The prompt must propose the subject of the selected row, also when it is then cancelled.
        EXPECT_EQ(view.prompted, "Wanted subject");
        KIniFile ini(dir.File("quelmar.ini").c_str());
        KIniSection* s = ini.GetSection("SInterest-None");
        EXPECT_EQ(s ? static_cast<std::size_t>(s->EntryCount()) : 0u, c.entries);
        if (c.ok && s) {
            EXPECT_STREQ(s->GetValue("GNone", ""), "None");
            bool pattern = false;
            for (std::int64_t i = 0; i < s->EntryCount(); ++i) {
                std::string key = s->GetEntryAt(i)->GetName();
                // Only the start of the key is known here, so the entries are searched by prefix
                // and value.
                if (key.rfind("PNone-", 0) == 0 && std::string(s->GetEntryAt(i)->Value()) == "Wanted subject")
                    pattern = true;
            }
            EXPECT_TRUE(pattern);
        }
    }
}

// --- rows and the lock ----------------------------------------------------------------------

// The rows after any mix of inserts, deletes (from the last selected row to the first, as the
// actions delete, and anywhere), selections and texts are those of a plain vector that did the
// same; deleting the first half of a long list works as deleting the second half does.
TEST(MatchRows, RowsAgreeWithAPlainListWhateverIsInsertedOrDeleted) {
    // What a row must show, kept in a vector under the same row number; each change below is made
    // to both.
    struct Model {
        void* data;
        bool selected;
        std::string text;
    };
    struct Case {
        const char* name;
        unsigned seed;
        int rows;
        int steps;
    };
    const std::vector<Case> cases = {
        {"short list", 1, 5, 200}, {"long list", 7, 300, 3000}, {"starts empty", 3, 0, 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KMatchRows rows;
        std::vector<Model> model;
        unsigned state = c.seed;
        // The seed of each case is fixed, so a failing sequence can be repeated. An n of 0 gives 0
        // and avoids a division by zero.
        auto next = [&state](unsigned n) {
            state = state * 1103515245u + 12345u;
            return n ? (state >> 8) % n : 0u;
        };
        // Only the addresses matter. There is one char for each row that can ever be made, the
        // first c.rows plus at most one per step, so no two rows share a data pointer. The vector
        // must not grow later, because the rows hold pointers into it.
        std::vector<char> things(static_cast<std::size_t>(c.rows + c.steps + 1));
        int made = 0;
        for (; made < c.rows; ++made) {
            rows.InsertRow(-1, std::to_string(made).c_str(), &things[made], 0);
            model.push_back({&things[made], false, std::to_string(made)});
        }
        for (int step = 0; step < c.steps; ++step) {
            // Of ten values, three insert, three delete, two change a selection, one deletes all
            // selected rows and one sets a text. An empty list always gets an insert, since the
            // other steps need a row.
            const unsigned what = next(10);
            const std::int64_t count = static_cast<std::int64_t>(model.size());
            if (what < 3 || count == 0) {
                // There are count + 1 places, because a row may also be inserted after the last
                // one.
                std::int64_t at = static_cast<std::int64_t>(next(static_cast<unsigned>(count + 1)));
                if (next(4) == 0) at = 0;  // new matches go to the top
                rows.InsertRow(at, std::to_string(made).c_str(), &things[made], 0);
                model.insert(model.begin() + at, {&things[made], false, std::to_string(made)});
                ++made;
            } else if (what < 6) {
                const std::int64_t at = static_cast<std::int64_t>(next(static_cast<unsigned>(count)));
                rows.DeleteRow(at);
                model.erase(model.begin() + at);
            } else if (what < 8) {
                const std::int64_t at = static_cast<std::int64_t>(next(static_cast<unsigned>(count)));
                const bool on = next(2) == 0;
                rows.SelectRow(at, on, false);
                model[static_cast<std::size_t>(at)].selected = on;
            } else if (what < 9) {
                // The selected rows deleted from the last to the first, as an action does.
                std::vector<std::int64_t> chosen = rows.SelectedRows();
                // Going backwards keeps the remaining numbers right: deleting row 2 first would
                // turn row 6 into row 5, and deleting 5 would then take the wrong one.
                for (std::size_t k = chosen.size(); k-- > 0;) {
                    rows.DeleteRow(chosen[k]);
                    model.erase(model.begin() + chosen[k]);
                }
            } else {
                const std::int64_t at = static_cast<std::int64_t>(next(static_cast<unsigned>(count)));
                const std::string text = "t" + std::to_string(step);
                rows.SetRowText(at, 0, text.c_str());
                model[static_cast<std::size_t>(at)].text = text;
            }
            // Checked after each step, so a wrong count is reported with the step that caused it.
            // The contents are compared once at the end.
            ASSERT_EQ(rows.RowCount(), static_cast<std::int64_t>(model.size())) << step;
        }
        std::vector<std::int64_t> selected;
        for (std::size_t i = 0; i < model.size(); ++i) {
            const std::int64_t r = static_cast<std::int64_t>(i);
            EXPECT_EQ(rows.RowData(r), model[i].data) << i;
            EXPECT_EQ(rows.RowText(r, 0), model[i].text) << i;
            // The way back from the data pointer must give the row's present number, after all the
            // shifts by inserts and deletes.
            EXPECT_EQ(rows.FindRowByData(model[i].data), r) << i;
            if (model[i].selected) selected.push_back(r);
        }
        EXPECT_EQ(rows.SelectedRows(), selected);
        // The number just past the last row is out of range and has no data.
        EXPECT_EQ(rows.RowData(static_cast<std::int64_t>(model.size())), nullptr);
    }
}

TEST(MatchRows, RowNumbersAsTheUserGivesThem) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::vector<std::int64_t> rows;
    };
    // The list has five rows, counted from 1 by the user and from 0 in the result. Numbers come
    // back sorted and without repeats, so 3 1 3 gives 0 and 2, and a range includes both ends, so
    // 2-4 gives 1, 2, 3. Both 0 and 6 lie outside the list, and a range that runs backwards is
    // refused.
    const std::vector<Case> cases = {
        {{"1"}, true, {0}},
        {{"3", "1", "3"}, true, {0, 2}},
        {{"2-4"}, true, {1, 2, 3}},
        {{"0"}, false, {}},
        {{"6"}, false, {}},
        {{"4-2"}, false, {}},
        {{"x"}, false, {}},
        {{""}, false, {}},
        {{"1-"}, false, {}},
        {{"99999999999999999999"}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        std::vector<std::int64_t> rows;
        std::string why;
        EXPECT_EQ(ParseRowNumbers(c.args, 5, &rows, &why), c.ok);
        // For refused input only the explanation is checked; what `rows` then holds is left open.
        if (c.ok) EXPECT_EQ(rows, c.rows);
        else EXPECT_FALSE(why.empty());
    }
}

TEST(SettingsLock, ASecondHolderIsRefusedWithTheHoldersProcess) {
    TempDir dir;
    std::string path = dir.File("quelmar.ini");
    std::string why;
    std::unique_ptr<KSettingsLock> first = KSettingsLock::Acquire(path, &why);
    ASSERT_TRUE(first);
    // flock locks belong to the open file: a second open in the same process is refused too.
    std::unique_ptr<KSettingsLock> second = KSettingsLock::Acquire(path, &why);
    EXPECT_FALSE(second);
    // The message names the process that holds the lock, which here is the test itself.
    EXPECT_NE(why.find("process " + std::to_string(getpid())), std::string::npos) << why;
    // Destroying the holder gives the lock back, so the next Acquire on the same path succeeds.
    first.reset();
    EXPECT_TRUE(KSettingsLock::Acquire(path, &why));
}

}  // namespace
