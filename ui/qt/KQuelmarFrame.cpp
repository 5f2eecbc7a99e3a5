/*
 * Builds the main window around its central view: menus, two toolbars, status bar and tray icon,
 * with most commands forwarded to the view. Actions are recorded by name in actions_, and other
 * methods reach them through Action. A 50 ms timer drives the engine's timers, the run tools and
 * the lock indicators from Qt's event loop. Closing can take several rounds: closeEvent asks the
 * view's PrepareClose, a refusal keeps the window open, and the timer tries again once a close is
 * pending and nothing is at work.
 */
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QWhatsThis>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

#include "app/KQuelmApp.h"
#include "platform/KPump.h"
#include "ui/qt/KQtText.h"
#include "ui/qt/KQuelmarMainFV.h"

#ifndef QUELMAR_VERSION
// Stands in the About text when the build defines no version.
#define QUELMAR_VERSION "unknown"
#endif

KQuelmarFrame::KQuelmarFrame() {
    setObjectName("KQuelmarFrame");
    setWindowTitle("Quelmar");
    setWindowIcon(StateIcon(1));
    // The view must exist before BuildMenus, which copies the view_ pointer into the menu and
    // toolbar handlers.
    view_ = new KQuelmarMainFV(this);
    setCentralWidget(view_);
    BuildMenus();
    for (int i = 0; i < 3; ++i) {
        panes_[i] = new QLabel(this);
        panes_[i]->setObjectName(QString("Pane%1").arg(i));
        if (i < 2) {
            panes_[i]->setMinimumWidth(120);
            statusBar()->addWidget(panes_[i]);
        } else {
            statusBar()->addWidget(panes_[i], 1);  // the third pane fills the bar
        }
    }
    // Then the keyboard indicators, at the bar's right end.
    const char* const kIndicators[3] = {"CAP", "NUM", "SCRL"};
    for (int i = 0; i < 3; ++i) {
        indicators_[i] = new QLabel(this);
        indicators_[i]->setObjectName(QString("Pane") + kIndicators[i]);
        indicators_[i]->setAlignment(Qt::AlignCenter);
        // A label is blank while its lock is off. Each gets at least the width of the widest text,
        // so the bar does not shift when a lock changes.
        indicators_[i]->setMinimumWidth(indicators_[i]->fontMetrics().horizontalAdvance("SCRL") + 10);
        statusBar()->addPermanentWidget(indicators_[i]);
    }
    // Gives -1 when the state cannot be read: another platform than X11, no connection or no
    // reply. Otherwise Caps Lock and Scroll Lock together give 1 + 4 = 5.
    lockState = [] {
        // The X keyboard's lights: Caps Lock, Num Lock and Scroll Lock are lights 1 to 3.
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        xcb_connection_t* c = x11 ? x11->connection() : nullptr;
        if (!c) return -1;
        // This waits for a round trip to the X server on the calling thread. The reply is
        // allocated with malloc and belongs to the caller, hence std::free.
        xcb_get_keyboard_control_reply_t* r =
            xcb_get_keyboard_control_reply(c, xcb_get_keyboard_control(c), nullptr);
        if (!r) return -1;
        int bits = static_cast<int>(r->led_mask & 7u);
        std::free(r);
        return bits;
    };
    // Focus can move between fields without any action being triggered, so the edit tools follow
    // this signal.
    connect(qApp, &QApplication::focusChanged, this, [this] { UpdateEditTools(); });
    // The tray icon exists from the start, hidden; "To Tray" shows it.
    tray_ = new QSystemTrayIcon(StateIcon(1), this);
    tray_->setToolTip("Quelmar Tray");
    trayMenu_ = new QMenu(this);
    QAction* restore = trayMenu_->addAction("Restore", this, [this] { Restore(); });
    trayMenu_->setDefaultAction(restore);
    actions_.emplace_back("Restore", restore);
    tray_->setContextMenu(trayMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::DoubleClick || r == QSystemTrayIcon::Trigger) Restore();
    });
    // Must come after BuildMenus, because SetUseTray finds the menu entry by name and passes over
    // the check mark when there is none.
    SetUseTray(false);
    setAcceptDrops(true);
    resize(1000, 700);

    // The one-second timer of the controller (and any other engine timer) fires from here when
    // no run pumps; during a run the engine's own pump fires it.
    tick_ = new QTimer(this);
    tick_->setInterval(50);
    connect(tick_, &QTimer::timeout, this, [this] {
        // Engine timers run even while there is no controller; the rest of the tick needs one.
        platform::RunDueTimers();
        KQuelmApp* app = view_->App();
        if (!app) return;
        view_->UpdateRunTools();
        // Five ticks of 50 ms: the keyboard is asked about every 250 ms.
        if (++ticks_ % 5 == 0) UpdateIndicators();
        // A pending close waits until both the controller and the view are idle.
        if (view_->closePending_ && !app->IsBusy() && !view_->Working()) CloseWhenIdle();
    });
    tick_->start();
}

KQuelmarFrame::~KQuelmarFrame() {
    if (tray_) tray_->hide();
}

// text is what the menu shows, with the ampersand before its shortcut letter; name is the lookup
// key. Names share one list with the toolbars, so the menu's "Go" and the button's "GoTool" must
// differ.
QAction* KQuelmarFrame::Add(QMenu* menu, const char* name, const char* text,
                            std::function<void()> fn) {
    QAction* a = menu->addAction(text);
    a->setObjectName(name);
    connect(a, &QAction::triggered, this, [fn] { fn(); });
    actions_.emplace_back(name, a);
    return a;
}

// The match is exact and the first one wins. An unknown name gives null, which the caller has to
// handle.
QAction* KQuelmarFrame::Action(const char* name) const {
    for (const auto& [n, a] : actions_)
        if (n == name) return a;
    return nullptr;
}

void KQuelmarFrame::BuildMenus() {
    KQuelmarMainFV* v = view_;
    QMenu* q = menuBar()->addMenu("&Quelmar");
    Add(q, "Go", "&Go", [v] { v->CmdGo(); });
    Add(q, "Back", "&Back", [] {});
    Add(q, "Skip", "&Skip", [v] { v->CmdSkip(); });
    Add(q, "Skip All", "Skip &All", [v] { v->CmdSkipAll(); });
    Add(q, "Stop Soon", "Stop S&oon", [v] { v->CmdStopSoon(); });
    Add(q, "Stop Now", "Stop &Now", [v] { v->CmdStopNow(); })->setEnabled(false);
    q->addSeparator();
    Add(q, "To Tray", "To Tra&y", [this] { ToTray(); });
    // Qt flips a checkable action before it emits triggered. SetUseTray then sets the mark from
    // useTray_, so the menu and the flag agree.
    QAction* use = Add(q, "Use Tray", "&Use Tray", [this] { SetUseTray(!useTray_); });
    use->setCheckable(true);
    q->addSeparator();
    Add(q, "Exit", "E&xit", [this] { close(); });

    QMenu* view = menuBar()->addMenu("&View");
    Add(view, "All", "&All", [v] { v->CmdViewFilter(0, 0, 1); });
    Add(view, "Binaries", "&Binaries", [v] { v->CmdViewFilter(1, 1, 1); });
    Add(view, "Complete Binaries", "C&omplete Binaries", [v] { v->CmdViewFilter(1, 1, 0); });
    Add(view, "Non-Binaries", "&Non-Binaries", [v] { v->CmdViewFilter(1, 0, 1); });

    QMenu* action = menuBar()->addMenu("&Action");
    QMenu* sync = action->addMenu("&Sync");
    Add(sync, "Mailboxes", "Mail&boxes", [v] { v->CmdSyncMailboxes(); });
    Add(sync, "XNews Folders", "XNews Fol&ders (Queues)", [v] { v->CmdSyncFolders(); });
    Add(sync, "Read articles", "&Read articles", [v] { v->CmdSyncRead(); });
    Add(sync, "Servers", "&Servers", [v] { v->CmdSyncServers(); });
    QMenu* import = action->addMenu("&Import");
    Add(import, "NZB", "N&ZB", [v] { v->CmdImportNzb(); });
    QAction* bodies = Add(action, "Bodies", "&Bodies", [v] { v->CmdBodies(); });
    bodies->setCheckable(true);
    // setChecked does not emit triggered, so setting the starting state does not run CmdBodies.
    bodies->setChecked(true);
    Add(action, "XNews", "&XNews", [v] { v->CmdXNews(); });

    QMenu* help = menuBar()->addMenu("&Help");
    Add(help, "About", "&About Quelmar...", [this] { ShowAbout(); });

    BuildStandardBar();

    // The run toolbar.
    QToolBar* run = addToolBar("Run");
    run->setObjectName("RunToolbar");
    struct T {
        const char* name;
        const char* text;
        const char* tip;
        std::function<void()> fn;
    };
    const T tools[] = {
        {"GoTool", "Go", "Go or Stop: start a run, or stop the run in progress", [v] { v->CmdGo(); }},
        {"BackTool", "Back", "Back", [] {}},
        {"PauseTool", "Pause", "Pause the run, or resume it", [v] { v->CmdPause(); }},
        {"SkipTool", "Skip", "Skip: cut the fetch of the current group short", [v] { v->CmdSkip(); }},
        {"SkipAllTool", "Skip All", "Skip All: skip the rest of the current group",
         [v] { v->CmdSkipAll(); }},
        {nullptr, nullptr, nullptr, {}},
        {"StopSoonTool", "Stop Soon", "Stop Soon: finish the group being searched, then stop",
         [v] { v->CmdStopSoon(); }},
        {"StopNowTool", "Stop Now", "Stop Now: end the run at once", [v] { v->CmdStopNow(); }},
    };
    for (const T& t : tools) {
        // A null name marks a separator and has to be tested before the other fields are used.
        if (!t.name) {
            run->addSeparator();
            continue;
        }
        QAction* a = run->addAction(t.text);
        a->setObjectName(t.name);
        a->setToolTip(t.tip);
        // The table is gone when this method returns, so the handler takes its own copy of the
        // function. BuildStandardBar does the same.
        auto fn = t.fn;
        connect(a, &QAction::triggered, this, [fn] { fn(); });
        actions_.emplace_back(t.name, a);
    }
    // The result is used without a null test, so the table above must keep an entry with this
    // exact name.
    Action("StopNowTool")->setEnabled(false);
}

void KQuelmarFrame::BuildStandardBar() {
    // The frame's standard bar. A button acts where the program has that action (Open imports
    // NZB files, Save saves the matched articles, Cut/Copy/Paste work in the field that has the
    // focus) and is disabled where it has none (New, Print).
    KQuelmarMainFV* v = view_;
    QToolBar* bar = addToolBar("Standard");
    bar->setObjectName("StandardToolbar");
    // Asked at the click, not when the bar is built, so the command goes to the field focused at
    // that moment. With another kind of widget focused it gives null and the click does nothing.
    auto edit = [] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()); };
    struct T {
        const char* name;
        const char* text;
        const char* tip;
        std::function<void()> fn;  // empty: the program has no such action
    };
    const T tools[] = {
        {"NewTool", "New", "New: Quelmar has no documents to make", {}},
        {"OpenTool", "Open", "Open: import NZB files", [v] { v->CmdImportNzb(); }},
        {"SaveTool", "Save", "Save: the matched articles, hidden ones put back into the list",
         [v] { v->CmdSave(); }},
        {nullptr, nullptr, nullptr, {}},
        {"CutTool", "Cut", "Cut the selected text of the field",
         [edit] {
             if (QLineEdit* e = edit()) e->cut();
         }},
        {"CopyTool", "Copy", "Copy the selected text of the field",
         [edit] {
             if (QLineEdit* e = edit()) e->copy();
         }},
        {"PasteTool", "Paste", "Paste into the field",
         [edit] {
             if (QLineEdit* e = edit()) e->paste();
         }},
        {nullptr, nullptr, nullptr, {}},
        {"PrintTool", "Print", "Print: Quelmar has nothing to print", {}},
        {"AboutTool", "About", "About Quelmar", [this] { ShowAbout(); }},
        {"HelpTool", "Help", "Context help: click a part of the window to see what it is",
         [] { QWhatsThis::enterWhatsThisMode(); }},
    };
    for (const T& t : tools) {
        if (!t.name) {
            bar->addSeparator();
            continue;
        }
        QAction* a = bar->addAction(t.text);
        a->setObjectName(t.name);
        a->setToolTip(t.tip);
        // Calling an empty std::function would throw, so a tool without one gets no handler at
        // all.
        if (t.fn) {
            auto fn = t.fn;
            connect(a, &QAction::triggered, this, [fn] { fn(); });
        } else {
            a->setEnabled(false);
        }
        actions_.emplace_back(t.name, a);
    }
    // Has to follow the loop, since it looks up the Cut, Copy and Paste actions by name.
    UpdateEditTools();
}

// Cut and Paste need a field that can be changed, while Copy needs only a field: in a read-only
// one Copy stays enabled and the other two do not. Whether any text is selected plays no part.
void KQuelmarFrame::UpdateEditTools() {
    auto* e = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    bool writable = e && !e->isReadOnly() && e->isEnabled();
    if (QAction* a = Action("CutTool")) a->setEnabled(writable);
    if (QAction* a = Action("CopyTool")) a->setEnabled(e != nullptr);
    if (QAction* a = Action("PasteTool")) a->setEnabled(writable);
}

void KQuelmarFrame::UpdateIndicators() {
    int bits = lockState ? lockState() : -1;
    const char* const kNames[3] = {"CAP", "NUM", "SCRL"};
    for (int i = 0; i < 3; ++i) {
        // Bit i belongs to name i, so 5 shows CAP (1) and SCRL (4) but not NUM (2). The sign is
        // tested first because -1 has all its bits set and would show all three.
        bool on = bits >= 0 && (bits & (1 << i)) != 0;
        // Unknown (no X display) shows nothing rather than a guess.
        indicators_[i]->setText(on ? kNames[i] : "");
        indicators_[i]->setToolTip(bits < 0 ? "The keyboard's lock state is not known here" : "");
    }
}

QIcon KQuelmarFrame::StateIcon(int entry) {
    // 1 idle, 2 idle with newsreaders on the proxy, 3 opening, 4 opening with newsreaders,
    // 5 searching or waiting after a failed run.
    static const QColor colours[6] = {QColor(128, 128, 128), QColor(60, 140, 220),
                                      QColor(40, 90, 200),   QColor(240, 190, 40),
                                      QColor(220, 150, 30),  QColor(200, 60, 40)};
    // A QPixmap needs the GUI application object, so no icon can be made before that exists.
    QPixmap p(32, 32);
    p.fill(Qt::transparent);
    QPainter painter(&p);
    painter.setRenderHint(QPainter::Antialiasing);
    // Numbers outside the table take the nearest end: 9 draws entry 5, and -1 draws entry 0.
    painter.setBrush(colours[std::clamp(entry, 0, 5)]);
    painter.setPen(QPen(Qt::black, 2));
    painter.drawEllipse(3, 3, 26, 26);
    painter.setPen(Qt::white);
    QFont f = painter.font();
    f.setBold(true);
    f.setPixelSize(16);
    painter.setFont(f);
    painter.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, "Q");
    return QIcon(p);
}

// Only records the choice; the icon itself appears in ToTray. changeEvent reads useTray_ when the
// window is minimised.
void KQuelmarFrame::SetUseTray(bool on) {
    useTray_ = on;
    if (QAction* a = Action("Use Tray")) a->setChecked(on);
}

void KQuelmarFrame::ToTray() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // No tray host on this desktop: an ordinary minimised window instead.
        view_->AddStatusLine("No system tray on this desktop: minimised instead", -1);
        showMinimized();
        return;
    }
    // Title and icon are copied from the window at this moment, so the tray shows the state it had
    // when it was put away.
    tray_->setToolTip(windowTitle().left(63));
    tray_->setIcon(windowIcon());
    // The icon is shown and inTray_ set before the window hides: there is a way back by then, and
    // changeEvent does not start a second move.
    tray_->show();
    inTray_ = true;
    hide();
}

// showNormal brings back a hidden window as well as a minimised one. The tray icon goes only after
// that, and clearing inTray_ lets the next minimise use the tray again.
void KQuelmarFrame::Restore() {
    showNormal();
    raise();
    activateWindow();
    tray_->hide();
    inTray_ = false;
}

QString KQuelmarFrame::AboutText() {
    return QString("Quelmar - %1").arg(QUELMAR_VERSION);
}

void KQuelmarFrame::ShowAbout() {
    QMessageBox box(QMessageBox::Information, "About Quelmar", AboutText(), QMessageBox::Ok, this);
    box.setIconPixmap(windowIcon().pixmap(32, 32));
    if (view_->dialogHook) {
        // The hook replaces the modal exec. The box lives on this call's stack, so the hook must
        // not keep the pointer after it returns.
        view_->dialogHook(&box);
        return;
    }
    box.exec();
}

void KQuelmarFrame::CloseWhenIdle() {
    // Called from the timer's tick, so close() is put off until that handler has returned. The
    // conditions are tested again because a run may have begun or the window may have closed in
    // between.
    QTimer::singleShot(0, this, [this] {
        if (!view_->Closed() && !view_->Working() && !view_->App()->IsBusy()) close();
    });
}

void KQuelmarFrame::closeEvent(QCloseEvent* e) {
    // On a refusal the timer must keep running, as its tick is what retries a pending close.
    if (!view_->PrepareClose()) {
        e->ignore();
        return;
    }
    tick_->stop();
    tray_->hide();
    e->accept();
    // A window hidden in the tray is not the last visible one; the program still ends.
    if (quitOnClose) QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
}

void KQuelmarFrame::changeEvent(QEvent* e) {
    QMainWindow::changeEvent(e);
    // ToTray hides the window, so it waits until Qt has finished with this event. By then the
    // window may be restored or already in the tray, which is why both are checked again.
    if (e->type() == QEvent::WindowStateChange && isMinimized() && useTray_ && !inTray_)
        QTimer::singleShot(0, this, [this] {
            if (isMinimized() && !inTray_) ToTray();
        });
}

void KQuelmarFrame::dragEnterEvent(QDragEnterEvent* e) {
    // Any drag carrying URLs is let in, web links included; dropEvent picks out the local files.
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void KQuelmarFrame::dropEvent(QDropEvent* e) {
    std::vector<std::string> paths;
    for (const QUrl& u : e->mimeData()->urls())
        if (u.isLocalFile()) paths.push_back(FromQ(u.toLocalFile()));
    e->acceptProposedAction();
    // Called even when no local file was among the URLs, so the list may be empty. The paths are
    // UTF-8 and in the order of the drop.
    view_->ImportDropped(paths);
}
