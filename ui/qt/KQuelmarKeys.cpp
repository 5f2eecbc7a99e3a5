// The keys of the Matched and group lists and the commands the frame routes to the main view.
#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QProcess>

#include "app/KAppText.h"
#include "app/KQuelmApp.h"
#include "foundation/KIniFile.h"
#include "foundation/KTrace.h"
#include "search/KNewsSearchFile.h"
#include "ui/qt/KQtListModel.h"
#include "ui/qt/KQtText.h"
#include "ui/qt/KQuelmarMainFV.h"

namespace {

// The key as the tables name it: an upper-case letter, a digit, ' . Enter (\r), Esc (27) or
// space; 0 for keys the lists leave to the table (arrows, paging, ...).
char KeyChar(QKeyEvent* e) {
    // Qt gives letters and digits consecutive key codes, so the offset from the first one picks
    // the character: Key_C is two past Key_A and becomes 'C'. Shift and Ctrl leave the result
    // alone, so callers read the modifiers themselves.
    int k = e->key();
    if (k >= Qt::Key_A && k <= Qt::Key_Z) return static_cast<char>('A' + (k - Qt::Key_A));
    if (k >= Qt::Key_0 && k <= Qt::Key_9) return static_cast<char>('0' + (k - Qt::Key_0));
    switch (k) {
        case Qt::Key_Apostrophe:
            return '\'';
        case Qt::Key_Period:
            return '.';
        // The main Return key and the keypad's Enter are different codes in Qt; both have to end
        // up as '\r' or one of them would do nothing.
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return '\r';
        case Qt::Key_Escape:
            return 27;
        case Qt::Key_Space:
            return ' ';
        default:
            return 0;
    }
}

// Tells which keys can be named in a status line. Apostrophe, period, Enter, Esc and space fail
// the test. Lower case is not considered because KeyChar yields capitals.
bool IsLetterOrDigit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Digits 0..9 to the trace levels SetDebugLevel knows (0..5; higher digits the highest).
unsigned DigitLevel(char c) {
    // The argument must be a digit character, which the caller checks first; anything below '0'
    // would wrap round to a huge unsigned level.
    return static_cast<unsigned>(c - '0');
}

}  // namespace

// Runs at the end of the constructor, since each operation captures the raw controller pointer and
// app_ must exist by then. The operations return true whatever they did, so the callers' test
// "empty or returned false" reports an operation as absent only when its slot is empty.
void KQuelmarMainFV::InstallOps() {
    // The kills, article actions and synchronisations of the controller; an operation left
    // empty answers with a status line saying so.
    KQuelmApp* a = app_.get();
    ops_.addKill = [a](KListView* v, int local) {
        a->AddKillFromArticle(v, local);
        return true;
    };
    ops_.selectBySubject = [a](KListView* v, int column) {
        a->SelectBySubject(v, column);
        return true;
    };
    ops_.deleteSelected = [a](KListView* v, int all, int skipRead, int keepFoldered) {
        a->DeleteSelectedArticles(v, all, skipRead, keepFoldered);
        return true;
    };
    ops_.markRead = [a](KListView* v, int all) {
        a->MarkReadSelectedArticles(v, all);
        return true;
    };
    ops_.killAndDelete = [a](KListView* v) {
        a->KillAndDeleteSelected(v, nullptr);
        return true;
    };
    ops_.syncServers = [a] {
        a->SyncServersCommand();
        return true;
    };
    ops_.syncMailboxes = [a] {
        a->SyncMailboxesCommand();
        return true;
    };
    ops_.syncFolders = [a] {
        a->SyncFoldersCommand();
        return true;
    };
}

// The shared fallback of the key and menu commands when an operation is empty or returns false.
// The -1 makes AddStatusLine insert a new row instead of rewriting an earlier one.
void KQuelmarMainFV::NotBuilt(const char* what) {
    AddStatusLine(apptext::Format("%s is not in this build", what).c_str(), -1);
}

// Runs one command of the Matched list from start to end on the caller's stack. The busy flag is
// set before the first status line because AddStatusLine pumps messages: a key that arrives there
// re-enters MatchKey and must already find the list taken.
void KQuelmarMainFV::RunKey(char shown, const std::function<void()>& work) {
    Work guard(this);
    matchKeyBusy_ = true;
    bool named = IsLetterOrDigit(shown);
    if (named) AddStatusLine(apptext::Format("Processing %s ...", std::string(1, shown)).c_str(), -1);
    work();
    // A Shift+Ctrl+Space during the work may have ended the blocking already.
    if (named) AddStatusLine(apptext::Format("Processed %s", std::string(1, shown)).c_str(), -1);
    // Q or Esc pressed during the work left the interrupt set. It is cleared here, or the next
    // command would start out interrupted.
    app_->SetInterrupt(0);
    matchKeyBusy_ = false;
}

// The keys both lists share: run steering, the Sync commands, saving the store, the post list.
// False for any other key.
bool KQuelmarMainFV::ListKey(char c, bool shift) {
    switch (c) {
        case '\'':
            app_->OnSkipgroup();
            return true;
        case '\r':
            app_->OnAsap();
            return true;
        case 'Y':
            // Written before the work starts, as AddStatusLine lets the window repaint and the
            // user sees the line while the synchronisation runs.
            AddStatusLine("Syncing Servers", -1);
            if (!ops_.syncServers || !ops_.syncServers()) NotBuilt("Sync Servers");
            return true;
        case 'L':
            // Plain L does the mailboxes and then the folders; Shift+L does the folders alone.
            if (!shift) {
                AddStatusLine("Syncing Mailboxes", -1);
                if (!ops_.syncMailboxes || !ops_.syncMailboxes()) NotBuilt("Sync Mailboxes");
            }
            if (!ops_.syncFolders || !ops_.syncFolders()) NotBuilt("Sync XNews Folders");
            return true;
        case 'V':
            // Every hidden row goes back to the list and is saved with it.
            AddStatusLine("Saving Matches", -1);
            // The move has to come before the save, as rows still among the hidden ones would not
            // be part of the list being written.
            app_->MoveThreads(nullptr, app_->Matched(), app_->Hidden(), 0);
            app_->SaveMatches(nullptr, nullptr);
            return true;
        case 'S':
            app_->TogglePostList();
            return true;
        default:
            return false;
    }
}

// True means the key is used up, false hands it to the table's own handling. While a command
// works, only the steering keys and the unlock act and the rest are swallowed. Otherwise the key
// goes through RunKey, and even a letter without a command counts as used.
bool KQuelmarMainFV::MatchKey(QKeyEvent* e) {
    char c = KeyChar(e);
    if (!c) return false;
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    KListView* view = matched_;

    // These act even while another key's work runs: they are how that work is steered.
    auto steering = [&]() -> bool {
        if (c == 'Q' || c == 27) {
            app_->SetInterrupt(1);
            return true;
        }
        if (c == 'A' && ctrl) {
            matchedView_->selectAll();
            return true;
        }
        if (c == 'P') {
            // P reaches the controller only when there is a run to pause or resume; with nothing
            // running the key is accepted and has no effect.
            if (app_->IsBusy() || app_->IsPaused()) app_->Pause();
            return true;
        }
        if (c >= '0' && c <= '9') {
            SetDebugLevel(DigitLevel(c));
            return true;
        }
        return false;
    };
    // We get here while an earlier RunKey is still further up the stack, its work having pumped
    // messages. Starting a second command now would change the lists under the first one.
    if (matchKeyBusy_) {
        if (steering()) return true;
        // Shift+Ctrl+Space drops the lock by hand while the earlier work goes on, so the next key
        // is accepted again. RunKey clears the flag once more at its end, which changes nothing.
        if (c == ' ' && shift && ctrl) {
            AddStatusLine("Busy ... Unlocked", -1);
            matchKeyBusy_ = false;
            app_->CloseIni();
            return true;
        }
        if (IsLetterOrDigit(c))
            AddStatusLine(apptext::Format("Busy %s ...", std::string(1, c)).c_str(), -1);
        else
            AddStatusLine("Busy ...", -1);
        return true;
    }
    // Space has a meaning here only as part of the unlock above, and A only with Ctrl. Both
    // otherwise go back to the table.
    if (c == ' ') return false;
    if (c == 'A' && !ctrl) return false;

    KThreadList* m = app_->Matched();
    // The work captures local variables by reference, which holds only because RunKey calls it
    // before returning. It must not be stored or queued for later.
    RunKey(c, [&] {
        switch (c) {
            case 'Q':
            case 27:
            case 'A':
            case 'P':
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                // A can only be Ctrl+A at this point, since plain A has already been returned to
                // the table.
                steering();
                break;
            case 'X':
                if (!ops_.markRead || !ops_.markRead(view, shift ? 1 : 0)) NotBuilt("Mark Read");
                break;
            case 'N':
                // The three numbers are filter, binaries and incomplete, in the order
                // CmdViewFilter takes them: N passes 1,0,1, O passes 1,1,0, B passes 1,1,1 and Z
                // passes 0,0,1.
                app_->Filter(view, m, 1, 0, 1);
                break;
            case 'O':
                app_->Filter(view, m, 1, 1, 0);
                break;
            case 'B':
                app_->Filter(view, m, 1, 1, 1);
                break;
            case 'Z':
                // With Shift the move comes first, so that the filter works on the list as it
                // stands after the move.
                if (shift) app_->MoveThreads(view, m, app_->Hidden(), 0);
                app_->Filter(view, m, 0, 0, 1);
                break;
            case 'H':
                app_->MoveThreads(view, m, app_->Hidden(), 1);
                break;
            case '.':
                // The condition groups as (shift || ctrl) ? 1 : 0, so either modifier extends the
                // deletion from the selection to all rows.
                if (!ops_.deleteSelected || !ops_.deleteSelected(view, shift || ctrl ? 1 : 0, 0, 0))
                    NotBuilt("Delete Articles");
                break;
            case 'R':
                // R passes 1 for all, skipRead and keepFoldered, where the period key leaves the
                // last two at 0.
                if (!ops_.deleteSelected || !ops_.deleteSelected(view, 1, 1, 1))
                    NotBuilt("Mark Read and Remove");
                break;
            case 'K':
                // Shift+K is one command of the controller: local kills, then the delete.
                if (shift) {
                    if (!ops_.killAndDelete || !ops_.killAndDelete(view))
                        NotBuilt("Kill Subject and Delete");
                } else if (!ops_.addKill || !ops_.addKill(view, 0)) {
                    NotBuilt("Kill Subject");
                }
                break;
            case 'I':
                // Column 2 is Subject in this list, after Mtch and Time. The number has to follow
                // the column order set in BuildColumns.
                if (!ops_.selectBySubject || !ops_.selectBySubject(view, 2))
                    NotBuilt("Select Articles By Subject");
                break;
            default:
                ListKey(c, shift);
                break;
        }
    });
    return true;
}

// Works like MatchKey but without the Processing lines and without steering during work: while one
// key is busy, even Q and P are dropped. A key that neither this switch nor ListKey knows is
// returned to the table.
bool KQuelmarMainFV::GroupKey(QKeyEvent* e) {
    char c = KeyChar(e);
    if (!c || c == ' ') return false;
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    if (c == 'A' && !ctrl) return false;
    // One key of this list at a time; the others are dropped while it works.
    if (groupKeyBusy_) return true;
    Work guard(this);
    groupKeyBusy_ = true;
    // Qt keeps override cursors on a stack, so each one set needs its restore. There is no return
    // between here and restoreOverrideCursor, and a new case must not add one.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    KListView* view = groups_;
    bool handled = true;
    switch (c) {
        case 'P':
            if (app_->IsBusy() || app_->IsPaused()) app_->Pause();
            break;
        case 'Q':
        case 27:
            app_->SetInterrupt(1);
            break;
        // Shift passes 1 as the local flag, and once the kill has been added it goes on to mark
        // the group through OnRead.
        case 'K':
            if (!ops_.addKill || !ops_.addKill(view, shift ? 1 : 0))
                NotBuilt("Kill Subject");
            else if (shift)
                app_->OnRead();
            break;
        case 'I':
            // Subject is column 1 here, after Srch, and not 2 as in the Matched list.
            if (!ops_.selectBySubject || !ops_.selectBySubject(view, 1))
                NotBuilt("Select Articles By Subject");
            break;
        case 'R':
            // Ctrl is tested first, so Ctrl+Shift+R is a catch-up and not a read-all.
            if (ctrl)
                app_->OnCatchup();
            else if (shift)
                app_->OnReadall();
            else
                app_->OnRead();
            break;
        case 'A':
            groupsView_->selectAll();
            break;
        default:
            handled = ListKey(c, shift);
    }
    QApplication::restoreOverrideCursor();
    groupKeyBusy_ = false;
    return handled;
}

// ---------------------------------------------------------------------------------------------
// Commands

void KQuelmarMainFV::CmdGo() {
    app_->Go();
}

void KQuelmarMainFV::CmdPause() {
    if (app_->IsBusy() || app_->IsPaused()) app_->Pause();
}

void KQuelmarMainFV::CmdSkip() {
    app_->OnSkipgroup();
}

void KQuelmarMainFV::CmdSkipAll() {
    app_->OnSkipall();
}

void KQuelmarMainFV::CmdStopSoon() {
    app_->StopSoon();
}

void KQuelmarMainFV::CmdStopNow() {
    // A paused run sits in the wait hook until the pause is lifted, so it has to be resumed before
    // it can get as far as noticing the stop.
    if (app_->IsPaused()) app_->PauseRun(0);
    app_->StopNow();
}

void KQuelmarMainFV::CmdViewFilter(int filter, int binaries, int incomplete) {
    Work guard(this);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    app_->Filter(matched_, app_->Matched(), filter, binaries, incomplete);
    QApplication::restoreOverrideCursor();
}

void KQuelmarMainFV::CmdImportNzb() {
    QStringList files = QFileDialog::getOpenFileNames(
        this, "Import NZB", QString(), "NZB (*nzb*);;XML (*.xml);;All (*.*)");
    std::vector<std::string> paths;
    for (const QString& f : files) paths.push_back(FromQ(f));
    // A cancelled dialog yields no files; ImportDropped then finds nothing to join and returns.
    ImportDropped(paths);
}

// Empty paths are skipped and the others joined with commas: "a.nzb", "" and "b.nzb" become
// "a.nzb,b.nzb". With nothing left it returns before the wait cursor is set, which keeps set and
// restore in pairs.
void KQuelmarMainFV::ImportDropped(const std::vector<std::string>& paths) {
    Work guard(this);
    std::string joined;
    for (const std::string& p : paths) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += ",";
        joined += p;
    }
    if (joined.empty()) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    app_->ImportNZBFiles(joined.c_str());
    QApplication::restoreOverrideCursor();
}

void KQuelmarMainFV::CmdSave() {
    // Saving from the menu is sent as the V key so that it takes the same lock as the keys. If
    // another command is working, the save is refused with a "Busy V ..." line.
    QKeyEvent v(QEvent::KeyPress, Qt::Key_V, Qt::NoModifier, "v");
    MatchKey(&v);
}

void KQuelmarMainFV::CmdBodies() {
    int now = app_->ReadBodies() ? 0 : 1;
    app_->SetReadBodies(now);
    if (QAction* a = frame_->Action("Bodies")) a->setChecked(now != 0);
}

// Does the mailboxes only, unlike the L key, which continues with the folders.
void KQuelmarMainFV::CmdSyncMailboxes() {
    Work guard(this);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (!ops_.syncMailboxes || !ops_.syncMailboxes()) NotBuilt("Sync Mailboxes");
    QApplication::restoreOverrideCursor();
}

void KQuelmarMainFV::CmdSyncFolders() {
    Work guard(this);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (!ops_.syncFolders || !ops_.syncFolders()) NotBuilt("Sync XNews Folders");
    QApplication::restoreOverrideCursor();
}

void KQuelmarMainFV::CmdSyncRead() {
    Work guard(this);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    app_->SyncReadArticles(matched_);
    QApplication::restoreOverrideCursor();
}

void KQuelmarMainFV::CmdSyncServers() {
    Work guard(this);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (!ops_.syncServers || !ops_.syncServers()) NotBuilt("Sync Servers");
    QApplication::restoreOverrideCursor();
}

void KQuelmarMainFV::CmdXNews() {
    Work guard(this);
    app_->StartNewsreader();
}
