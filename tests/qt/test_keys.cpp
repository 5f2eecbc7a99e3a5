/*
 * Presses keys in the window's two list tables and checks the result in rows, counters, status
 * lines, the store and the settings file. keyClick delivers the key synchronously, so its work,
 * including a dialog it opens, is over before the next line checks it. Dialogs are answered from
 * dialogHook, which must therefore be set before the key. The reentrance tests need keys to arrive
 * in the middle of that work, so they install an idle hook that posts them while a list is busy.
 * Table-driven tests open a new Window for each case, so its list state starts afresh.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>
#include <chrono>
#include <fstream>
#include <thread>

#include "QtTestUtil.h"
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "foundation/KIniFile.h"
#include "foundation/KTrace.h"
#include "search/KNewsSearch.h"
#include "ui/qt/KQtDialogs.h"
#include "search/KNewsThread.h"

using qttest::Window;

namespace {

// A file that cannot be opened counts as zero lines. For a saved store the result is one more than
// the number of articles, because of the header.
std::size_t StoreLines(const Window& w) {
    std::ifstream in(w.dir.File("matched.txt"));
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) ++n;
    return n;
}

void Key(QWidget* table, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(table, key, mods);
}

}  // namespace

// Each key of the Matched list reaches its operation: the table gives the key, what is done
// first, and what the controller shows afterwards.
TEST(MatchedKeys, EveryKeyReachesItsOperation) {
    // before may be null: the key then meets the freshly opened list. Z needs a first step because
    // the list already opens with its four rows; O narrows it to one, so that a Z without effect
    // would fail.
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        std::function<void(Window&)> before;
        std::function<void(Window&)> check;
    };
    // The mixed store: 4 threads, two plain (status 0), one complete post (3), one incomplete (2).
    const std::vector<Case> cases = {
        {"N shows the non-binaries", Qt::Key_N, Qt::NoModifier, nullptr,
         [](Window& w) { EXPECT_EQ(w.Matched()->RowCount(), 2); }},
        {"B shows the binaries", Qt::Key_B, Qt::NoModifier, nullptr,
         [](Window& w) { EXPECT_EQ(w.Matched()->RowCount(), 2); }},
        {"O shows the complete binaries", Qt::Key_O, Qt::NoModifier, nullptr,
         [](Window& w) {
             // ASSERT rather than EXPECT, because the next line reads row 0. It leaves only this
             // lambda, and the loop's own checks still run.
             ASSERT_EQ(w.Matched()->RowCount(), 1);
             EXPECT_EQ(w.Matched()->Text(0, 2), "(2/2) file.rar (2/2)");
         }},
        {"Z shows all", Qt::Key_Z, Qt::NoModifier,
         [](Window& w) { QTest::keyClick(w.View()->MatchTable(), Qt::Key_O); },
         [](Window& w) { EXPECT_EQ(w.Matched()->RowCount(), 4); }},
        {"H hides the selected thread", Qt::Key_H, Qt::NoModifier,
         [](Window& w) { w.Matched()->SelectRow(1, true, true); },
         [](Window& w) {
             EXPECT_EQ(w.Matched()->RowCount(), 3);
             // The row leaves the list but is kept in Hidden: four rows become three and one
             // hidden.
             EXPECT_EQ(w.App()->Hidden()->Count(), 1);
         }},
        {"Shift+Z unhides all and shows all", Qt::Key_Z, Qt::ShiftModifier,
         [](Window& w) {
             // One thread is hidden first, so that there is something to undo; otherwise the count
             // of 0 and the four rows would hold without the key doing anything.
             w.Matched()->SelectRow(0, true, true);
             QTest::keyClick(w.View()->MatchTable(), Qt::Key_H);
             ASSERT_EQ(w.App()->Hidden()->Count(), 1);
         },
         [](Window& w) {
             EXPECT_EQ(w.App()->Hidden()->Count(), 0);
             EXPECT_EQ(w.Matched()->RowCount(), 4);
         }},
        {"V unhides and saves the store", Qt::Key_V, Qt::NoModifier,
         [](Window& w) {
             w.Matched()->SelectRow(0, true, true);
             QTest::keyClick(w.View()->MatchTable(), Qt::Key_H);
             // The store is emptied after the hiding, so the six lines counted later can only come
             // from a save made by V itself.
             w.dir.Write("matched.txt", "");
         },
         [](Window& w) {
             EXPECT_TRUE(w.HasStatus("Saving Matches"));
             EXPECT_EQ(w.App()->Hidden()->Count(), 0);
             EXPECT_EQ(StoreLines(w), 6u);  // header and five articles
         }},
        {"S regroups without the post list", Qt::Key_S, Qt::NoModifier, nullptr,
         [](Window& w) { EXPECT_EQ(w.App()->UsePostList(), 0); }},
        {"apostrophe skips", Qt::Key_Apostrophe, Qt::NoModifier, nullptr,
         [](Window& w) {
             EXPECT_EQ(w.App()->SkipCount(), 1);
             EXPECT_TRUE(
                 w.HasStatus("Skip: the fetch of the current group's overview is cut short"));
         }},
        {"Enter asks to stop as soon as possible", Qt::Key_Return, Qt::NoModifier, nullptr,
         [](Window& w) {
             EXPECT_EQ(w.App()->Asap(), 1);
             EXPECT_TRUE(w.HasStatus("Stop Soon: no run is in progress"));
         }},
        {"digit sets the trace level", Qt::Key_3, Qt::NoModifier, [](Window&) { SetDebugLevel(0); },
         [](Window&) {
             // Key 3 gives level 4, one above the digit. The level belongs to no Window, so a new
             // one does not reset it; it is put back to 0 for the cases that follow.
             EXPECT_EQ(GetDebugLevel(), 4);
             SetDebugLevel(0);
         }},
        {"Ctrl+A selects all", Qt::Key_A, Qt::ControlModifier, nullptr,
         [](Window& w) { EXPECT_EQ(w.Matched()->SelectedRows().size(), 4u); }},
        {"P while idle holds nothing", Qt::Key_P, Qt::NoModifier, nullptr,
         [](Window& w) { EXPECT_EQ(w.App()->IsPaused(), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Window w;
        ASSERT_EQ(w.Matched()->RowCount(), 4);
        if (c.before) c.before(w);
        Key(w.View()->MatchTable(), c.key, c.mods);
        c.check(w);
        EXPECT_FALSE(w.View()->MatchKeyBusy());
        EXPECT_EQ(w.App()->GetInterrupt(), 0);  // cleared after every key's work
    }
}

// A letter or digit key is framed by "Processing %c ..." and "Processed %c".
TEST(MatchedKeys, ProcessingLines) {
    Window w;
    Key(w.View()->MatchTable(), Qt::Key_Z);
    auto t = w.View()->StatusTexts();
    // Gives the position of the first equal text, or the list's length if there is none. The two
    // ASSERTs come before the comparison so that both positions are real ones.
    auto at = [&](const std::string& s) { return std::find(t.begin(), t.end(), s) - t.begin(); };
    ASSERT_TRUE(w.HasStatus("Processing Z ..."));
    ASSERT_TRUE(w.HasStatus("Processed Z"));
    EXPECT_LT(at("Processed Z"), at("Processing Z ..."));  // newest first
}

// While one key's work runs (and processes events), another key only says "Busy"; Q sets the
// interrupt request the work polls; Shift+Ctrl+Space unlocks.
TEST(MatchedKeys, ReentranceGuard) {
    Window w;
    int interruptSeen = 0;
    bool posted = false;
    std::vector<QKeyEvent*> toPost;
    // The keys arrive while Z's work (Filter over the threads) processes events.
    // The pump looks at the window's events every few milliseconds; the hook waits that long
    // so that the work's next pump delivers what it posted.
    platform::SetIdleHook([&](long) {
        // Outside a key's work the hook does nothing; a key posted then would be handled as an
        // ordinary one and prove nothing about the guard.
        if (!w.View()->MatchKeyBusy()) return false;
        // The highest value is kept because the request is cleared when the key's work ends:
        // checked afterwards, it would be 0 again.
        interruptSeen = std::max(interruptSeen, w.App()->GetInterrupt());
        if (!posted) {
            posted = true;
            // postEvent only queues the event, so it is handled at a later pump and not inside the
            // hook. Qt then owns and deletes it, which is why these pointers must not be posted a
            // second time; the posted flag sees to that.
            for (QKeyEvent* e : toPost) QCoreApplication::postEvent(w.View()->MatchTable(), e);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(6));
        return false;
    });
    toPost = {new QKeyEvent(QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier, "q"),
              new QKeyEvent(QEvent::KeyPress, Qt::Key_N, Qt::NoModifier, "n")};
    Key(w.View()->MatchTable(), Qt::Key_Z);
    EXPECT_TRUE(posted);
    EXPECT_EQ(interruptSeen, 1);
    // "Busy N" without "Processing N" shows that the second key was answered but not started. Had
    // it run, the list would have shrunk to its two non-binaries.
    EXPECT_TRUE(w.HasStatus("Busy N ..."));
    EXPECT_FALSE(w.HasStatus("Processing N ..."));
    EXPECT_EQ(w.Matched()->RowCount(), 4);  // N never ran inside Z
    EXPECT_EQ(w.App()->GetInterrupt(), 0);

    // Unlock from inside a key's work.
    posted = false;
    // The hook captured posted and toPost by reference, so clearing the flag and filling in new
    // events arms it for a second round without installing it again.
    toPost = {new QKeyEvent(QEvent::KeyPress, Qt::Key_Space,
                            Qt::ShiftModifier | Qt::ControlModifier, " ")};
    Key(w.View()->MatchTable(), Qt::Key_Z);
    // The hook refers to locals of this test, so it has to be removed before they go out of scope.
    platform::SetIdleHook(nullptr);
    EXPECT_TRUE(posted);
    EXPECT_TRUE(w.HasStatus("Busy ... Unlocked"));
    EXPECT_FALSE(w.View()->MatchKeyBusy());
}

namespace {

// The names of a section's keys as the file holds them now.
std::vector<std::string> KeysOf(const Window& w, const char* section) {
    // Opens the file anew on each call and so sees what a key has just written. A missing section
    // gives an empty vector; an entry without a name gives an empty string, so that the size still
    // counts it.
    KIniFile f(w.dir.File("quelmar.ini").c_str());
    std::vector<std::string> out;
    if (KIniSection* s = f.GetSection(section))
        for (std::int64_t i = 0; i < s->EntryCount(); ++i)
            if (KIniEntry* e = s->GetEntryAt(i)) out.emplace_back(e->HasName() ? e->GetName() : "");
    return out;
}

// The row of the Matched list whose subject column shows text, or -1.
std::int64_t RowOf(Window& w, const std::string& subject) {
    // Compares the whole subject and returns the first match. Because the tests look the row up by
    // its subject, they do not depend on the sort order, and -1 afterwards means that the row is
    // gone.
    for (std::int64_t r = 0; r < w.Matched()->RowCount(); ++r)
        if (w.Matched()->Text(r, 2) == subject) return r;
    return -1;
}

}  // namespace

// The keys of the kills, article actions and synchronisations reach the controller's
// operations: the dialogs they ask, the entries they write, the rows they remove.
TEST(MatchedKeys, KillsActionsAndSyncs) {
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        std::function<void(Window&, std::vector<std::string>& asked)> check;
    };
    const std::vector<Case> cases = {
        {"K asks for the subject and writes a permanent kill", Qt::Key_K, Qt::NoModifier,
         [](Window& w, std::vector<std::string>& asked) {
             // Comparing the whole vector also proves that no second dialog was opened.
             EXPECT_EQ(asked, (std::vector<std::string>{"Kill Subject"}));
             auto keys = KeysOf(w, "SKill");
             ASSERT_EQ(keys.size(), 2u);  // the search's own entry and the kill
             // rfind with position 0 tests for a prefix. The new kill comes after the entry that
             // was in the section before, hence index 1.
             EXPECT_EQ(keys[1].rfind("PLocalKill-", 0), 0u);
             EXPECT_EQ(w.Matched()->RowCount(), 4);
         }},
        {"Shift+K writes a local kill and deletes the row", Qt::Key_K, Qt::ShiftModifier,
         [](Window& w, std::vector<std::string>&) {
             // Unlike plain K, which leaves the four rows alone, Shift+K writes to a section of
             // its own, adds a pattern to the controller's local kills and removes the row.
             EXPECT_EQ(KeysOf(w, "SKillLocal").size(), 1u);
             EXPECT_EQ(w.App()->LocalKills()->Patterns()->Count(), 1);
             EXPECT_EQ(RowOf(w, "plain talk"), -1);
         }},
        {"X marks the row read and takes it out", Qt::Key_X, Qt::NoModifier,
         [](Window& w, std::vector<std::string>&) {
             EXPECT_EQ(w.Matched()->RowCount(), 3);
             EXPECT_EQ(RowOf(w, "plain talk"), -1);
         }},
        {"period deletes the row's articles", Qt::Key_Period, Qt::NoModifier,
         [](Window& w, std::vector<std::string>&) { EXPECT_EQ(RowOf(w, "plain talk"), -1); }},
        {"R marks read and removes", Qt::Key_R, Qt::NoModifier,
         [](Window& w, std::vector<std::string>&) { EXPECT_EQ(RowOf(w, "plain talk"), -1); }},
        {"I asks for a subject of interest and records it", Qt::Key_I, Qt::NoModifier,
         [](Window& w, std::vector<std::string>& asked) {
             EXPECT_EQ(asked, (std::vector<std::string>{"Select Articles By Subject"}));
             auto keys = KeysOf(w, "SInterest-None");
             ASSERT_EQ(keys.size(), 2u);
             EXPECT_EQ(keys[0], "GNone");
             KIniFile f(w.dir.File("quelmar.ini").c_str());
             // The stored value is the proposed "plain talk" plus the " wanted" added by the hook.
             // It shows both that the selected row's subject was proposed and that the edited
             // text, not the proposal, was recorded.
             EXPECT_STREQ(f.GetValue(keys[1].c_str(), "", "SInterest-None"), "plain talk wanted");
         }},
        {"Y synchronises the servers", Qt::Key_Y, Qt::NoModifier,
         [](Window& w, std::vector<std::string>&) {
             EXPECT_TRUE(w.HasStatus("Syncing Servers"));
             EXPECT_TRUE(w.HasStatus("Syncing Servers ... done"));
         }},
        {"L synchronises mailboxes and folders", Qt::Key_L, Qt::NoModifier,
         [](Window& w, std::vector<std::string>&) {
             EXPECT_TRUE(w.HasStatus("Syncing Mailboxes"));
             EXPECT_TRUE(w.HasStatus("Syncing Mailboxes ... done"));
             EXPECT_TRUE(w.HasStatus("Syncing XNews Folders ... done"));
         }},
        {"Shift+L synchronises the folders only", Qt::Key_L, Qt::ShiftModifier,
         [](Window& w, std::vector<std::string>&) {
             // The missing mailbox line is what tells Shift+L from L; the folder line appears for
             // both.
             EXPECT_FALSE(w.HasStatus("Syncing Mailboxes"));
             EXPECT_TRUE(w.HasStatus("Syncing XNews Folders ... done"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Window w(qttest::MixedRecords(), "", false);
        // The settings are written before Start so that the window begins with them. The P1 entry
        // gives [SKill] a known first key, which makes an added kill the second one.
        w.dir.Write("quelmar.ini", qttest::Settings(w.dir) + "\r\n[SKill]\r\nP1=nothing at all\r\n");
        w.Start();
        std::vector<std::string> asked;
        // Answers both kinds of dialog: a selection is confirmed as it was preselected, while a
        // prompt's text is extended so that the answer differs from the proposal. The titles are
        // collected in the order of asking.
        w.View()->dialogHook = [&](QDialog* d) {
            asked.push_back(d->windowTitle().toStdString());
            if (auto* s = qobject_cast<KSelectDialog*>(d)) s->ButtonOf(KSelectDialog::kOk)->click();
            if (auto* p = qobject_cast<KPromptDialog*>(d)) {
                p->Edit()->setText(p->Edit()->text() + " wanted");
                p->OkButton()->click();
            }
        };
        // The cases act on this one row. If it is not found, the test stops at the ASSERT instead
        // of selecting row -1.
        std::int64_t row = RowOf(w, "plain talk");
        ASSERT_GE(row, 0);
        w.Matched()->SelectRow(row, true, true);
        Key(w.View()->MatchTable(), c.key, c.mods);
        c.check(w, asked);
        EXPECT_FALSE(w.View()->MatchKeyBusy());
        // A key whose operation is reported as not in this build fails here, even if the case's
        // own check passed.
        for (const std::string& line : w.View()->StatusTexts())
            EXPECT_EQ(line.find("is not in this build"), std::string::npos) << line;
    }
}

// Shift+K of the Matched list is the controller's one command (kills, then the delete), not two
// separate operations: a newsreader-facing front end and the console make the same call.
TEST(MatchedKeys, ShiftKIsOneCommand) {
    Window w(qttest::MixedRecords(), "", false);
    w.dir.Write("quelmar.ini", qttest::Settings(w.dir) + "\r\n[SKill]\r\nP1=nothing at all\r\n");
    w.Start();
    auto& ops = w.View()->Operations();
    int kills = 0, deletes = 0, both = 0;
    // These copies are taken before the operations are replaced. A wrapper that called through ops
    // instead would call itself without end.
    auto addKill = ops.addKill;
    auto deleteSelected = ops.deleteSelected;
    auto killAndDelete = ops.killAndDelete;
    ASSERT_TRUE(killAndDelete);
    // Each wrapper counts and then forwards to the copy, so the key still does its real work and
    // the results further down can be checked too.
    ops.addKill = [&](KListView* v, int local) { ++kills; return addKill(v, local); };
    ops.deleteSelected = [&](KListView* v, int all, int skipRead, int keepFoldered) {
        ++deletes;
        return deleteSelected(v, all, skipRead, keepFoldered);
    };
    ops.killAndDelete = [&](KListView* v) { ++both; return killAndDelete(v); };
    w.View()->dialogHook = [](QDialog* d) {
        if (auto* s = qobject_cast<KSelectDialog*>(d)) s->ButtonOf(KSelectDialog::kOk)->click();
    };
    std::int64_t row = RowOf(w, "plain talk");
    ASSERT_GE(row, 0);
    w.Matched()->SelectRow(row, true, true);
    Key(w.View()->MatchTable(), Qt::Key_K, Qt::ShiftModifier);
    // The counts are what tells one command from two operations: the pattern added and the row
    // removed would look the same either way.
    EXPECT_EQ(both, 1);
    EXPECT_EQ(kills, 0);
    EXPECT_EQ(deletes, 0);
    EXPECT_EQ(w.App()->LocalKills()->Patterns()->Count(), 1);
    EXPECT_EQ(RowOf(w, "plain talk"), -1);
    EXPECT_TRUE(w.HasStatus("Processed K"));
}

// The group list's keys: Read steps, Catch up, Skip, Enter, save, regroup.
TEST(GroupKeys, EveryKeyReachesItsOperation) {
    // There is no preparing step, so the keys act with no row selected by the test. Q and Esc are
    // expected to leave the interrupt request at 1 after the key has returned, whereas the keys in
    // the Matched list's table must end with it at 0.
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        std::function<void(Window&)> check;
    };
    const std::vector<Case> cases = {
        {"R queues a Read step", Qt::Key_R, Qt::NoModifier,
         [](Window& w) {
             EXPECT_EQ(w.App()->ReadCount(), 1);
             EXPECT_TRUE(w.HasStatus("Read: the selected threads are marked read"));
         }},
        {"Shift+R reads all", Qt::Key_R, Qt::ShiftModifier,
         [](Window& w) {
             EXPECT_TRUE(w.HasStatus("Read All: every thread of the current group is marked read"));
         }},
        {"Ctrl+R catches up", Qt::Key_R, Qt::ControlModifier,
         [](Window& w) { EXPECT_TRUE(w.HasStatus("Catch Up: no group is being searched")); }},
        {"apostrophe skips", Qt::Key_Apostrophe, Qt::NoModifier,
         [](Window& w) { EXPECT_EQ(w.App()->SkipCount(), 1); }},
        {"Enter asks to stop as soon as possible", Qt::Key_Enter, Qt::NoModifier,
         [](Window& w) { EXPECT_EQ(w.App()->Asap(), 1); }},
        {"Q sets the interrupt request", Qt::Key_Q, Qt::NoModifier,
         [](Window& w) { EXPECT_EQ(w.App()->GetInterrupt(), 1); }},
        {"Esc sets the interrupt request", Qt::Key_Escape, Qt::NoModifier,
         [](Window& w) { EXPECT_EQ(w.App()->GetInterrupt(), 1); }},
        {"V saves the store", Qt::Key_V, Qt::NoModifier,
         [](Window& w) {
             EXPECT_TRUE(w.HasStatus("Saving Matches"));
             EXPECT_EQ(StoreLines(w), 6u);
         }},
        {"S regroups", Qt::Key_S, Qt::NoModifier,
         [](Window& w) { EXPECT_EQ(w.App()->UsePostList(), 0); }},
        {"Shift+K kills (no row selected: nothing) and queues a Read step", Qt::Key_K,
         Qt::ShiftModifier,
         [](Window& w) {
             EXPECT_EQ(w.App()->ReadCount(), 1);
             EXPECT_EQ(w.App()->LocalKills()->Patterns()->Count(), 0);
         }},
        {"Y synchronises the servers", Qt::Key_Y, Qt::NoModifier,
         [](Window& w) { EXPECT_TRUE(w.HasStatus("Syncing Servers ... done")); }},
        {"L synchronises mailboxes and folders", Qt::Key_L, Qt::NoModifier,
         [](Window& w) {
             EXPECT_TRUE(w.HasStatus("Syncing Mailboxes ... done"));
             EXPECT_TRUE(w.HasStatus("Syncing XNews Folders ... done"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Window w;
        // With the store emptied, V's six lines have to be written by the key under test and
        // cannot be left from the setup.
        w.dir.Write("matched.txt", "");
        Key(w.View()->GroupTable(), c.key, c.mods);
        c.check(w);
        EXPECT_FALSE(w.View()->GroupKeyBusy());
    }
}

// While a key of the group list works, the list's further keys are dropped.
TEST(GroupKeys, FurtherKeysIgnoredWhileOneWorks) {
    Window w;
    bool posted = false;
    // V saves the store, processing events: an R that arrives meanwhile is dropped.
    platform::SetIdleHook([&](long) {
        if (w.View()->GroupKeyBusy() && !posted) {
            // Set so that only one R is posted, however often the hook is called during the save.
            posted = true;
            QCoreApplication::postEvent(
                w.View()->GroupTable(), new QKeyEvent(QEvent::KeyPress, Qt::Key_R, Qt::NoModifier, "r"));
        }
        // The wait gives a later pump of the same save the time to find the R. If it stayed queued
        // until V had finished, it would be handled as an ordinary key and count a Read step.
        if (w.View()->GroupKeyBusy()) std::this_thread::sleep_for(std::chrono::milliseconds(6));
        return false;
    });
    Key(w.View()->GroupTable(), Qt::Key_V);
    qttest::Settle();
    platform::SetIdleHook(nullptr);
    EXPECT_TRUE(posted);
    EXPECT_TRUE(w.HasStatus("Saving Matches"));
    EXPECT_FALSE(w.HasStatus("Read: the selected threads are marked read"));
    EXPECT_EQ(w.App()->ReadCount(), 0);
    // The same key pressed while the list is idle does count, so the 0 above comes from the busy
    // state and not from a key that does nothing.
    Key(w.View()->GroupTable(), Qt::Key_R);
    EXPECT_EQ(w.App()->ReadCount(), 1);
}

// I in the group list asks for a subject of interest (column 1 of the group list) and records
// the answer for the current group ("None" outside a run).
TEST(GroupKeys, SelectBySubjectRecordsTheAnswer) {
    Window w;
    // Starts with a text that is never proposed, so an empty string afterwards proves that the
    // hook ran and read an empty edit field.
    std::string proposal = "unset";
    w.View()->dialogHook = [&](QDialog* d) {
        auto* p = qobject_cast<KPromptDialog*>(d);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->windowTitle(), "Select Articles By Subject");
        EXPECT_EQ(p->Prompt()->text(), "Subject:");
        proposal = p->Edit()->text().toStdString();
        p->Edit()->setText("grouped");
        p->OkButton()->click();
    };
    Key(w.View()->GroupTable(), Qt::Key_I);
    EXPECT_EQ(proposal, "");  // no row and no current article: nothing to propose
    auto keys = KeysOf(w, "SInterest-None");
    // ASSERT because keys[1] is read next. As in the Matched list's test for I, the answer is the
    // second entry of the section.
    ASSERT_EQ(keys.size(), 2u);
    KIniFile f(w.dir.File("quelmar.ini").c_str());
    EXPECT_STREQ(f.GetValue(keys[1].c_str(), "", "SInterest-None"), "grouped");

    // Cancel writes nothing more.
    w.View()->dialogHook = [](QDialog* d) { d->reject(); };
    // The hook now rejects, so the two entries counted next are still those of the first answer.
    Key(w.View()->GroupTable(), Qt::Key_I);
    EXPECT_EQ(KeysOf(w, "SInterest-None").size(), 2u);
}
