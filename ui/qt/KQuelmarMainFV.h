// The desktop's main view and frame.
//
// KQuelmarFrame is the one top-level window: menus, the run toolbar, the status bar with its
// three text panes, the tray icon, dropped NZB files, the About box and closing through the
// controller's shutdown. Its client area is KQuelmarMainFV, which holds the controller and is
// its parent interface: the panes (profiles with check boxes, Matched list, group list, status
// list, group activity, the progress pane), the column sets, the window settings of the
// "Quelmar-Windows" section, the list keys and the commands the frame routes to it.
//
// Everything runs on the window thread. A run is a deep call inside Go; the engine's message
// pump processes Qt's events (the pump hook), so clicks, keys and timer ticks reach the
// controller re-entrantly while a group is fetched. Closing during a run asks the run to stop
// and closes once it has ended: the controller is never destroyed under its own run.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTableView>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/KQuelmViews.h"
#include "foundation/KQuelmAppIF.h"
#include "ui/qt/KListCtrl.h"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QSplitter;
class QTimer;
class QToolButton;
class KIniFile;
class KQtListModel;
class KQuelmApp;
class KQuelmarFrame;

// A table whose keys go to the view first.
class KQtTableView : public QTableView {
    Q_OBJECT
  public:
    explicit KQtTableView(QWidget* parent = nullptr) : QTableView(parent) {}
    std::function<bool(QKeyEvent*)> onKey;

  protected:
    void keyPressEvent(QKeyEvent* e) override;
};

// A splitter whose bar can be put back where the settings say.
class KSplitterBar;

class KQuelmarMainFV : public QWidget, public KQuelmAppIF {
    Q_OBJECT
  public:
    explicit KQuelmarMainFV(KQuelmarFrame* frame);
    ~KQuelmarMainFV() override;

    KQuelmApp* App() const { return app_.get(); }
    KQtListModel* MatchList() const { return matched_; }
    KQtListModel* GroupList() const { return groups_; }
    KQtListModel* StatusList() const { return status_; }
    KQtListModel* ProfileList() const { return profiles_; }
    KQtListModel* ActivityList() const { return activity_; }
    KQtTableView* MatchTable() const { return matchedView_; }
    KQtTableView* GroupTable() const { return groupsView_; }
    QProgressBar* Bar(int i) const { return barWidgets_[i]; }
    QCheckBox* LimitCheck() const { return limitCheck_; }
    QLineEdit* LimitField() const { return limitField_; }
    QLineEdit* FilterBox() const { return filterBox_; }
    QToolButton* SpinUp() const { return spinUp_; }
    QToolButton* SpinDown() const { return spinDown_; }
    QSplitter* Splitter(int i) const;  // 0 profiles|rest, 1 profiles/progress, 2 right column
    KListCtrlColumnList& SearchColumns() { return searchColumns_; }

    // The start-up sequence of the view's initial update (after the frame is shown).
    int StartUp(const std::vector<std::string>& args, const std::string& workingDir);
    int StartResult() const { return startResult_; }

    // Window settings in the "Quelmar-Windows" section.
    void SaveWindowSettings(KIniFile* file);
    void RestoreWindowSettings(KIniFile* file);

    // Closing: true when the window may close now (the shutdown has run); false while a run
    // is being stopped first (the frame closes again once it has ended).
    bool PrepareClose();
    bool Closed() const { return closed_; }
    // Work of the view that processes events (start-up, a key, a command) is in progress: a
    // close waits for it, as it waits for a run.
    bool Working() const { return work_ > 0 || !startedUp_; }
    bool ClosePending() const { return closePending_; }
    // Follows the run: Stop Now is offered only while a run is busy.
    void UpdateRunTools();

    // Keys of the two lists (the tests send real key events; these are what they reach).
    bool MatchKey(QKeyEvent* e);
    bool GroupKey(QKeyEvent* e);
    bool MatchKeyBusy() const { return matchKeyBusy_; }
    bool GroupKeyBusy() const { return groupKeyBusy_; }

    // Commands routed from the frame.
    void CmdGo();
    void CmdPause();
    void CmdSkip();
    void CmdSkipAll();
    void CmdStopSoon();
    void CmdStopNow();
    void CmdViewFilter(int filter, int binaries, int incomplete);
    void CmdImportNzb();
    void CmdBodies();
    void CmdSyncMailboxes();
    void CmdSyncFolders();
    void CmdSyncRead();
    void CmdSyncServers();
    void CmdXNews();
    // The standard toolbar's Save: what the Matched list's V does (hidden rows back into the
    // list, the store saved), with the same guard against work in progress.
    void CmdSave();
    void ImportDropped(const std::vector<std::string>& paths);

    // The operations of the actions and sync issue, wired where they exist; each answers
    // false when this build has no such operation (a status line then says so).
    struct Ops {
        std::function<bool(KListView*, int local)> addKill;
        std::function<bool(KListView*, int column)> selectBySubject;
        std::function<bool(KListView*, int all, int skipRead, int keepFoldered)> deleteSelected;
        std::function<bool(KListView*, int all)> markRead;
        // Shift+K: the local kills of the selected rows, then their delete with every article.
        std::function<bool(KListView*)> killAndDelete;
        std::function<bool()> syncServers;
        std::function<bool()> syncMailboxes;
        std::function<bool()> syncFolders;
    };
    Ops& Operations() { return ops_; }

    // The dialogs the controller and the engine ask through; tests answer them with this hook
    // (the dialog is shown modally otherwise).
    std::function<void(QDialog*)> dialogHook;
    // Dialogs asked for from another thread (the proxy's client threads) are shown on the
    // window thread while the asking thread waits. Once the window stops taking such calls
    // (closing), a waiting thread returns at once: a prompt keeps its text and answers 1, a
    // selection answers -1. Called by the program before it stops the proxy, and by the
    // destructor.
    void CloseWindowCalls();
    // The rows' four icons: from "Icons" (up to four comma-separated file names, in the order
    // of the row states) in "IconsDir" of "Config"; an empty field, or no "IconsDir", keeps the
    // drawn icon, and so does a file that is missing or no image, with a status line naming it.
    void LoadListIcons(KIniFile* file);
    // The last status-line texts, newest first (what the status list shows).
    std::vector<std::string> StatusTexts() const;

    // --- KQuelmAppIF, the user-interface side ---
    void* GetServerList() override;
    void* GetGroupList() override;
    void* GetMatchList() override;
    void* GetSaveBar() override;
    void* GetArticleBar() override;
    void* GetGroupBar() override;
    void* GetStatusBar() override;
    void* GetFilterBox() override;
    void* GetLimitField() override;
    void* GetMatchSorter() override;
    void* GetThreadSorter() override;
    void* GetServerSorter() override;
    int SetPane0(const char* text) override;
    int SetPane1(const char* text) override;
    int SetPane2(const char* text) override;
    KQuelmApp* GetApp() override { return app_.get(); }
    std::int64_t AddStatusLine(const char* text, std::int64_t line) override;
    int SetState(int state) override;
    int GetState() override;
    int Flash(int state) override;
    int SetTitle(const char* text) override;
    int SetCallbacks(int flag) override;
    int UnsetCallbacks(int flag) override;
    int SetInterrupt(int value) override;
    int GetInterrupt() override;
    std::int64_t SelectFromList(const char* title, const char* text,
                                const std::vector<std::string>& entries, std::int64_t selected,
                                std::string* entered, int* keep) override;
    int PromptText(const char* title, const char* prompt, std::string* text) override;

  protected:
    void contextMenuEvent(QContextMenuEvent* e) override;

  private:
    class ProgressAdapter;
    void BuildPanes();
    void BuildColumns();
    void ApplyColumns(KQtListModel* model, KQtTableView* view);
    int DialogExec(QDialog* d);
    void ShowLimitField();
    void LimitEdited();
    void Spin(int direction);
    void FilterEdited();
    void ServerChecked(std::int64_t row, bool checked);
    void ServerActivated(const QModelIndex& index);
    void NotBuilt(const char* what);
    bool ListKey(char c, bool shift);
    void InstallOps();
    std::string MatchedText(void* data, const KListCtrlColumn& c);
    std::string GroupText(void* data, const KListCtrlColumn& c);
    bool InMatched(const void* thread);
    bool InReading(const void* thread);
    void RunKey(char shown, const std::function<void()>& work);

    KQuelmarFrame* frame_;
    std::unique_ptr<KQuelmApp> app_;
    KQtListModel* matched_ = nullptr;
    KQtListModel* groups_ = nullptr;
    KQtListModel* status_ = nullptr;
    KQtListModel* profiles_ = nullptr;
    KQtListModel* activity_ = nullptr;
    KListCtrlColumnList searchColumns_;
    KQtTableView* matchedView_ = nullptr;
    KQtTableView* groupsView_ = nullptr;
    KQtTableView* statusView_ = nullptr;
    KQtTableView* profilesView_ = nullptr;
    KQtTableView* activityView_ = nullptr;
    QProgressBar* barWidgets_[3] = {};
    std::unique_ptr<ProgressAdapter> bars_[3];
    QCheckBox* limitCheck_ = nullptr;
    QLineEdit* limitField_ = nullptr;
    QToolButton* spinUp_ = nullptr;
    QToolButton* spinDown_ = nullptr;
    QLineEdit* filterBox_ = nullptr;
    KSplitterBar* outer_ = nullptr;
    KSplitterBar* left_ = nullptr;
    KSplitterBar* right_ = nullptr;
    QWidget* leftFrame_ = nullptr;
    Ops ops_;
    bool matchKeyBusy_ = false;
    bool groupKeyBusy_ = false;
    bool closed_ = false;
    bool closePending_ = false;
    int startResult_ = 0;
    int work_ = 0;
    bool startedUp_ = false;
    struct Work {
        explicit Work(KQuelmarMainFV* v) : v_(v) { ++v_->work_; }
        ~Work() { --v_->work_; }
        KQuelmarMainFV* v_;
    };
    std::int64_t nextLine_ = 1;
    std::string shownLimit_;
    // Membership of the matched and reading lists, rebuilt when a row went away or the list's
    // size changed, so drawing a row never walks the list.
    struct Members;
    std::unique_ptr<Members> matchedMembers_, readingMembers_, groupMembers_;

    // Runs fn on the window thread and waits for it; false when the window took no more calls
    // (fn may then still run, later: it must own what it touches).
    bool RunOnWindowThread(std::function<void()> fn);
    struct WindowCalls;
    std::shared_ptr<WindowCalls> windowCalls_;

    friend class KQuelmarFrame;
};

class KQuelmarFrame : public QMainWindow {
    Q_OBJECT
  public:
    KQuelmarFrame();
    ~KQuelmarFrame() override;

    KQuelmarMainFV* View() const { return view_; }
    QSystemTrayIcon* Tray() const { return tray_; }
    bool UseTray() const { return useTray_; }
    void SetUseTray(bool on);
    bool InTray() const { return inTray_; }
    // "To Tray": hides into the tray, or minimises with a status line when the desktop has none.
    void ToTray();
    void Restore();
    void ShowAbout();
    static QString AboutText();
    QAction* Action(const char* name) const;
    QLabel* Pane(int i) const { return panes_[i]; }
    // The status bar's keyboard indicators: 0 CAP, 1 NUM, 2 SCRL, each showing its name while
    // that lock is on.
    QLabel* Indicator(int i) const { return indicators_[i]; }
    void UpdateIndicators();
    // The lock states as bits (1 Caps, 2 Num, 4 Scroll), or -1 when they cannot be known; by
    // default the X server's keyboard lights, -1 without an X display. Tests replace it.
    std::function<int()> lockState;
    // The standard toolbar's edit buttons follow the focus: enabled on an editable field.
    void UpdateEditTools();
    // The window icon of a state (1..5).
    static QIcon StateIcon(int entry);
    // A close that the view asked to repeat once the run has ended.
    void CloseWhenIdle();
    // Closing ends the program (the desktop's main); tests keep their application running.
    bool quitOnClose = true;

  protected:
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

  private:
    void BuildMenus();
    void BuildStandardBar();
    QAction* Add(QMenu* menu, const char* name, const char* text, std::function<void()> fn);

    KQuelmarMainFV* view_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    bool useTray_ = false;
    bool inTray_ = false;
    QLabel* panes_[3] = {};
    QLabel* indicators_[3] = {};
    int ticks_ = 0;
    QTimer* tick_ = nullptr;
    std::vector<std::pair<std::string, QAction*>> actions_;

    friend class KQuelmarMainFV;
};
