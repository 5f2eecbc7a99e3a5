/*
 * Builds the main view with its five lists, progress bars and input fields, and is the interface
 * through which the controller reaches them. The controller calls back through hooks for window
 * settings, icons, pauses and the end of a run. Row texts are fetched on demand, after a check
 * that the row's thread still belongs to a live list. Dialogs belong to the window thread; other
 * threads queue their question and wait. Status lines and state changes pump messages, so keys and
 * close requests can arrive in the middle of work, and closing is put off until that work has
 * ended.
 */
#include "ui/qt/KQuelmarMainFV.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QElapsedTimer>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QSplitter>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "app/KAppText.h"
#include "app/KQuelmApp.h"
#include "foundation/KDate.h"
#include "foundation/KIniFile.h"
#include "foundation/KNumber.h"
#include "foundation/KTrace.h"
#include "newsrc/KNewsRCLine.h"
#include "nntp/KNntpArticle.h"
#include "platform/KPump.h"
#include "search/KNewsGroup.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"
#include "search/KNewsThread.h"
#include "ui/qt/KQtDialogs.h"
#include "ui/qt/KQtListModel.h"
#include "ui/qt/KQtText.h"

namespace {

// SaveWindowSettings writes to this section and Value reads from it; the two must agree or a saved
// layout is not found again.
constexpr const char* kWindows = "Quelmar-Windows";

// "top,left,right,bottom" of a rectangle.
std::string RectText(const QRect& r) {
    // Right and bottom are computed as edge plus size because QRect::right() and bottom() are one
    // less. A rectangle at x 10, y 20, 100 wide and 50 high becomes "20,10,110,70", and ParseRect
    // gets the size back by plain subtraction.
    return std::to_string(r.top()) + "," + std::to_string(r.left()) + "," +
           std::to_string(r.left() + r.width()) + "," + std::to_string(r.top() + r.height());
}

// The rectangle of such a text; false unless it holds four numbers.
bool ParseRect(const char* text, QRect* out) {
    // Null text counts as empty and fails, as does a blank field; fields after the fourth are
    // ignored. "20,10,110,70" gives x 10, y 20, width 100 and height 50. The output may have been
    // written even when the result is false, so callers must use it only on true.
    std::vector<std::string> parts = apptext::Split(text ? text : "", ',');
    if (parts.size() < 4) return false;
    std::int64_t v[4];
    for (int i = 0; i < 4; ++i) {
        if (parts[static_cast<std::size_t>(i)].empty()) return false;
        v[i] = ParseInt64(parts[static_cast<std::size_t>(i)].c_str());
        // Half the int range on either side keeps the subtractions below within int: the largest
        // difference, 1073741823 minus -1073741824, is exactly INT_MAX.
        if (v[i] < INT_MIN / 2 || v[i] > INT_MAX / 2) return false;
    }
    // top, left, right, bottom
    *out = QRect(QPoint(static_cast<int>(v[1]), static_cast<int>(v[0])),
                 QSize(static_cast<int>(v[2] - v[1]), static_cast<int>(v[3] - v[0])));
    // An empty or inverted rectangle is refused, so a damaged entry cannot shrink the window to
    // nothing.
    return out->width() > 0 && out->height() > 0;
}

// Null stands for a missing file, section or entry alike. ParseRect and the list restoring code
// take null as "nothing saved" and keep what is there.
const char* Value(KIniFile* f, const char* key) {
    KIniSection* s = f ? f->GetSection(kWindows) : nullptr;
    KIniEntry* e = s ? s->GetEntry(key) : nullptr;
    return e ? e->Value() : nullptr;
}

QIcon RowIcon(int status) {
    static const QColor colours[4] = {QColor(120, 120, 120), QColor(230, 180, 40),
                                      QColor(230, 120, 40), QColor(40, 160, 60)};
    QPixmap p(14, 14);
    p.fill(Qt::transparent);
    QPainter painter(&p);
    painter.setRenderHint(QPainter::Antialiasing);
    // The mask keeps the index inside the four colours for any status. Status 0 is a grey disc,
    // while the others are coloured squares.
    painter.setBrush(colours[status & 3]);
    painter.setPen(Qt::NoPen);
    if (status == 0)
        painter.drawEllipse(3, 3, 8, 8);
    else
        painter.drawRect(2, 2, 10, 10);
    return QIcon(p);
}

}  // namespace

// A progress bar of the progress pane as the controller sees it. Qt's bars hold int ranges:
// larger counts are scaled down so that the bar still moves in proportion.
class KQuelmarMainFV::ProgressAdapter : public KProgressBar {
  public:
    explicit ProgressAdapter(QProgressBar* w) : w_(w) {}
    // The scale doubles until the range fits into half of INT_MAX. For 0 to 10,000,000,000 it ends
    // at 16, and the Qt bar runs from 0 to 625,000,000. A high below low is raised to low, since
    // std::clamp in Show needs ordered bounds.
    void SetRange(std::int64_t low, std::int64_t high) override {
        low_ = low;
        high_ = std::max(low, high);
        scale_ = 1;
        while ((high_ - low_) / scale_ > INT_MAX / 2) scale_ *= 2;
        w_->setRange(0, static_cast<int>((high_ - low_) / scale_));
        Show();
    }
    // The position is kept as given, even outside the range, and GetPos returns it unchanged. Only
    // the display is clamped, so a range set afterwards still shows the right place.
    void SetPos(std::int64_t pos) override {
        pos_ = pos;
        Show();
    }
    // The step is only kept for GetStep; it does not move the bar.
    void SetStep(std::int64_t step) override { step_ = step; }
    void GetRange(std::int64_t* low, std::int64_t* high) override {
        if (low) *low = low_;
        if (high) *high = high_;
    }
    std::int64_t GetPos() override { return pos_; }
    std::int64_t GetStep() override { return step_; }

  private:
    // The Qt bar starts at 0, so the low end is subtracted before scaling: with a range from 100
    // to 300 and position 150 it shows 50 of 200.
    void Show() {
        std::int64_t p = std::clamp(pos_, low_, high_);
        w_->setValue(static_cast<int>((p - low_) / scale_));
    }
    QProgressBar* w_;
    std::int64_t low_ = 0, high_ = 100, pos_ = 0, step_ = 1, scale_ = 1;
};

// Keeps the thread pointers of one list in a hash set, because a text is asked for cell by cell
// and walking the whole list each time would be slow. The set is rebuilt when the list is another
// object, its count differs or the dirty flag is set. The flag is needed because one removal
// followed by one insertion leaves the count as it was.
struct KQuelmarMainFV::Members {
    std::unordered_set<const void*> set;
    const void* list = nullptr;
    std::int64_t count = -1;
    bool dirty = true;
    // Compares addresses only and does not look inside t, so it can be asked about a thread that
    // has already been deleted. A null list holds nothing.
    bool Holds(KThreadList* l, const void* t) {
        if (!l) return false;
        if (dirty || l != list || l->Count() != count) {
            set.clear();
            set.reserve(static_cast<std::size_t>(l->Count()));
            for (std::int64_t i = 0; i < l->Count(); ++i) set.insert(l->GetAt(i));
            list = l;
            count = l->Count();
            dirty = false;
        }
        return set.count(t) != 0;
    }
};

// What a thread waiting for the window shares with it; it outlives the view while a thread
// still waits on it.
struct KQuelmarMainFV::WindowCalls {
    std::mutex mutex;
    std::condition_variable done;
    // Read and written under the mutex. Once true it stays true, so a call that finds it set can
    // give up for good.
    bool closed = false;
};

// Gives the view access to moveSplitter, which is protected in QSplitter. Bars are counted from 1
// because Qt's handle 0 lies before the first pane and is hidden: bar 1 stands between the first
// and the second pane.
class KSplitterBar : public QSplitter {
  public:
    using QSplitter::QSplitter;
    // Puts bar `handle` (1-based) where the rectangle's top (vertical) or left edge says.
    void MoveBar(int handle, const QRect& r) {
        moveSplitter(orientation() == Qt::Vertical ? r.top() : r.left(), handle);
    }
    QRect BarRect(int handle) const { return this->handle(handle)->geometry(); }
};

// The hook sees the key first, and only a key it declines reaches the table. That is what keeps
// the arrows and paging working beside the command keys.
void KQtTableView::keyPressEvent(QKeyEvent* e) {
    if (onKey && onKey(e)) {
        e->accept();
        return;
    }
    QTableView::keyPressEvent(e);
}

// ---------------------------------------------------------------------------------------------
// Construction and panes

KQuelmarMainFV::KQuelmarMainFV(KQuelmarFrame* frame)
    : QWidget(frame), KQuelmAppIF(nullptr, "KQuelmarMainFV"), frame_(frame) {
    // The order matters. The member sets come before BuildPanes, which hands their raw pointers to
    // the model signals. The panes come before the controller, which receives this object and
    // reaches the lists through its getters. InstallOps comes last because it copies the
    // controller's pointer.
    windowCalls_ = std::make_shared<WindowCalls>();
    matchedMembers_ = std::make_unique<Members>();
    readingMembers_ = std::make_unique<Members>();
    groupMembers_ = std::make_unique<Members>();
    BuildPanes();
    app_ = std::make_unique<KQuelmApp>(this);
    app_->saveWindowSettings = [this](KNewsSearchFile* f) { SaveWindowSettings(f); };
    app_->restoreWindowSettings = [this](KNewsSearchFile* f) { RestoreWindowSettings(f); };
    app_->loadListIcons = [this](KNewsSearchFile* f) { LoadListIcons(f); };
    app_->waitHook = [this](int ms) {
        // Pause waits here: events keep flowing and the one-second timer keeps ticking; the
        // wait ends early once the pause is lifted.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms && app_->IsPaused()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                            20);
            platform::RunDueTimers();
            // processEvents can return at once when nothing is pending, so the short sleep keeps
            // the loop from occupying a processor for the whole pause.
            if (app_->IsPaused()) QThread::msleep(5);
        }
    };
    app_->onRunEnd = [this](int) {
        // Completes a close that PrepareClose put off because the run was still going.
        if (closePending_) frame_->CloseWhenIdle();
    };
    BuildColumns();
    InstallOps();
}

KQuelmarMainFV::~KQuelmarMainFV() {
    // Threads waiting in RunOnWindowThread are released first. Their queued calls will not run
    // once this object is gone, and they would otherwise wait forever.
    CloseWindowCalls();
    // The controller goes first: its destructor may still talk to the lists.
    app_.reset();
}

void KQuelmarMainFV::CloseWindowCalls() {
    {
        // The flag is set under the mutex so that a waiter cannot test it, miss the change and
        // then fall asleep after the notification has gone out.
        std::lock_guard<std::mutex> lock(windowCalls_->mutex);
        windowCalls_->closed = true;
    }
    windowCalls_->done.notify_all();
}

// Queues fn to the window thread and blocks the caller until it has run or the window closes; true
// means that fn ran to its end. It must not be called on the window thread itself, which would
// then wait for an event it is keeping from being delivered. The callers compare threads first.
bool KQuelmarMainFV::RunOnWindowThread(std::function<void()> fn) {
    // This copy keeps the mutex and the condition alive for the waiting thread after the view has
    // been destroyed, so nothing after the wait may touch a member.
    std::shared_ptr<WindowCalls> calls = windowCalls_;
    auto finished = std::make_shared<bool>(false);  // under calls->mutex
    {
        std::lock_guard<std::mutex> lock(calls->mutex);
        if (calls->closed) return false;
    }
    QMetaObject::invokeMethod(
        this,
        [calls, finished, fn = std::move(fn)] {
            {
                // Tested again because the window can close between the queueing and the moment
                // the event is delivered.
                std::lock_guard<std::mutex> lock(calls->mutex);
                if (calls->closed) return;
            }
            // Runs without the lock: fn may hold a dialog open for as long as the user likes, and
            // CloseWindowCalls needs the mutex meanwhile.
            fn();
            {
                std::lock_guard<std::mutex> lock(calls->mutex);
                *finished = true;
            }
            calls->done.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(calls->mutex);
    calls->done.wait(lock, [&] { return *finished || calls->closed; });
    return *finished;
}

void KQuelmarMainFV::BuildPanes() {
    auto makeTable = [this](KQtListModel*& model, KQtTableView*& view, const char* name,
                            const char* defaults, bool multi) {
        // Model and view get this widget as their parent, so Qt deletes them and the members are
        // plain pointers. The column text given here is provisional; BuildColumns later sets the
        // columns of all five lists.
        model = new KQtListModel(name, KListCtrlColumnList::FromText(defaults), this);
        view = new KQtTableView(this);
        view->setObjectName(name);
        model->Attach(view);
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        view->setSelectionMode(multi ? QAbstractItemView::ExtendedSelection
                                     : QAbstractItemView::SingleSelection);
        view->verticalHeader()->hide();
        view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 4);
        view->horizontalHeader()->setSectionsMovable(true);
        view->horizontalHeader()->setHighlightSections(false);
        view->setShowGrid(false);
        view->setWordWrap(false);
        // Qt's own sorting stays off because a click on a header goes to the model's ClickColumn
        // through the connection below.
        view->setSortingEnabled(false);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        connect(view->horizontalHeader(), &QHeaderView::sectionClicked, this,
                [model](int c) { model->ClickColumn(c); });
    };
    makeTable(profiles_, profilesView_, "ListProfile", "Profile,300;Threads,300", false);
    makeTable(matched_, matchedView_, "ListMatch", "", true);
    makeTable(groups_, groupsView_, "ListGroup", "", true);
    makeTable(status_, statusView_, "ListStatus", "Status,100;Date,100", false);
    makeTable(activity_, activityView_, "ListActivity", "Group,300;Stuff,300", false);
    profiles_->SetCheckable(true);
    profiles_->onCheck = [this](std::int64_t row, bool on) { ServerChecked(row, on); };
    connect(profilesView_, &QAbstractItemView::doubleClicked, this,
            &KQuelmarMainFV::ServerActivated);
    std::vector<QIcon> icons;
    for (int i = 0; i < 4; ++i) icons.push_back(RowIcon(i));
    matched_->SetIcons(icons);
    groups_->SetIcons(icons);
    matched_->SetTextSource([this](void* d, const KListCtrlColumn& c) { return MatchedText(d, c); });
    // A matched row's texts change only with its thread, and the controller redraws the row
    // then: its sort texts may be kept from one sort to the next.
    matched_->SetSortTextCache(true);
    groups_->SetTextSource([this](void* d, const KListCtrlColumn& c) { return GroupText(d, c); });
    // Makes a slot that marks one member set as out of date. Insertions need no such signal, as
    // Holds notices them by the changed count; a removal or reset could be followed by additions
    // that bring the count back.
    auto dirty = [](Members* m) { return [m] { m->dirty = true; }; };
    connect(matched_, &QAbstractItemModel::rowsRemoved, this, dirty(matchedMembers_.get()));
    connect(matched_, &QAbstractItemModel::modelReset, this, dirty(matchedMembers_.get()));
    // A row of the group list may come from the reading list or from the current group, so both
    // sets have to be marked.
    for (Members* m : {readingMembers_.get(), groupMembers_.get()}) {
        connect(groups_, &QAbstractItemModel::rowsRemoved, this, dirty(m));
        connect(groups_, &QAbstractItemModel::modelReset, this, dirty(m));
    }
    matchedView_->onKey = [this](QKeyEvent* e) { return MatchKey(e); };
    groupsView_->onKey = [this](QKeyEvent* e) { return GroupKey(e); };

    // The progress pane: G:, A: and the saving bar, L:, the article limit and the group filter.
    auto* progress = new QWidget(this);
    auto* grid = new QVBoxLayout(progress);
    grid->setContentsMargins(4, 4, 4, 4);
    const char* labels[3] = {"G:", "A:", ""};
    for (int i = 0; i < 3; ++i) {
        auto* row = new QHBoxLayout;
        auto* label = new QLabel(labels[i], progress);
        label->setMinimumWidth(18);
        barWidgets_[i] = new QProgressBar(progress);
        barWidgets_[i]->setObjectName(i == 0 ? "GroupBar" : i == 1 ? "ArticleBar" : "SaveBar");
        barWidgets_[i]->setTextVisible(false);
        barWidgets_[i]->setMaximumHeight(12);
        // The adapter is owned by bars_ and only borrows the widget, which belongs to the pane.
        // The controller is given the adapter, not the Qt bar.
        bars_[i] = std::make_unique<ProgressAdapter>(barWidgets_[i]);
        row->addWidget(label);
        row->addWidget(barWidgets_[i]);
        grid->addLayout(row);
    }
    auto* controls = new QHBoxLayout;
    limitCheck_ = new QCheckBox("L:", progress);
    // Checked before the signal is connected, so setting the initial state does not reach for a
    // controller that has not been made yet.
    limitCheck_->setChecked(true);
    limitField_ = new QLineEdit(progress);
    limitField_->setObjectName("LimitField");
    limitField_->setMinimumWidth(60);
    limitField_->setMaximumWidth(90);
    spinUp_ = new QToolButton(progress);
    spinUp_->setArrowType(Qt::UpArrow);
    spinDown_ = new QToolButton(progress);
    spinDown_->setArrowType(Qt::DownArrow);
    filterBox_ = new QLineEdit(progress);
    filterBox_->setObjectName("FilterBox");
    filterBox_->setPlaceholderText("group filter");
    controls->addWidget(limitCheck_);
    controls->addWidget(limitField_);
    controls->addWidget(spinUp_);
    controls->addWidget(spinDown_);
    controls->addWidget(filterBox_, 1);
    grid->addLayout(controls);
    grid->addStretch();
    connect(limitCheck_, &QCheckBox::toggled, this, [this](bool on) {
        if (app_) app_->SetLimitCheck(on ? 1 : 0);
    });
    connect(limitField_, &QLineEdit::editingFinished, this, &KQuelmarMainFV::LimitEdited);
    connect(spinUp_, &QToolButton::clicked, this, [this] { Spin(1); });
    connect(spinDown_, &QToolButton::clicked, this, [this] { Spin(-1); });
    // textEdited fires for the user's typing only, so a text the program puts into the box does
    // not change the settings. textChanged would react to both.
    connect(filterBox_, &QLineEdit::textEdited, this, &KQuelmarMainFV::FilterEdited);

    // Layout: the profiles and progress column on the left; Matched, groups and the status and
    // activity lists on the right.
    left_ = new KSplitterBar(Qt::Vertical, this);
    left_->addWidget(profilesView_);
    left_->addWidget(progress);
    leftFrame_ = left_;
    auto* bottom = new QSplitter(Qt::Horizontal, this);
    bottom->addWidget(statusView_);
    bottom->addWidget(activityView_);
    bottom->setStretchFactor(0, 3);
    bottom->setStretchFactor(1, 1);
    right_ = new KSplitterBar(Qt::Vertical, this);
    right_->addWidget(matchedView_);
    right_->addWidget(groupsView_);
    right_->addWidget(bottom);
    right_->setStretchFactor(0, 3);
    right_->setStretchFactor(1, 2);
    right_->setStretchFactor(2, 2);
    outer_ = new KSplitterBar(Qt::Horizontal, this);
    outer_->addWidget(left_);
    outer_->addWidget(right_);
    outer_->setStretchFactor(0, 1);
    outer_->setStretchFactor(1, 4);
    // Without this a pane could be dragged down to nothing and would seem to have vanished.
    for (QSplitter* s : {static_cast<QSplitter*>(left_), static_cast<QSplitter*>(right_),
                         static_cast<QSplitter*>(outer_), bottom})
        s->setChildrenCollapsible(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(outer_);
}

// Numbers the splitters: 0 is the outer one between the columns, 1 the left one, and any other
// value gives the right one.
QSplitter* KQuelmarMainFV::Splitter(int i) const {
    return i == 0 ? static_cast<QSplitter*>(outer_)
                  : i == 1 ? static_cast<QSplitter*>(left_) : static_cast<QSplitter*>(right_);
}

void KQuelmarMainFV::BuildColumns() {
    // A null field name is stored as an empty string. Columns marked onDemand get their text from
    // the list's text source; the others hold text set in the row.
    auto col = [](const char* name, int width, const char* field, bool numeric, bool onDemand) {
        KListCtrlColumn c;
        c.name = name;
        c.width = width;
        c.field = field ? field : "";
        c.numeric = numeric;
        c.onDemand = onDemand;
        return c;
    };
    // The Matched list: Mtch and Pattern are the row's own texts, the rest come from the thread.
    KListCtrlColumnList m;
    m.push_back(col("Mtch", 60, nullptr, true, false));
    m.push_back(col("Time", 60, "X-Qlm-MatchTime", false, true));
    m.push_back(col("Subject", 310, nullptr, false, true));
    m.push_back(col("From", 60, nullptr, false, true));
    m.push_back(col("Pattern", 60, nullptr, false, false));
    m.push_back(col("Lines", 40, nullptr, true, true));
    m.push_back(col("Group", 50, "X-Group", false, true));
    m.push_back(col("Number", 65, nullptr, true, true));
    m.push_back(col("Date", 80, nullptr, false, true));
    m.push_back(col("Host", 80, "X-Qlm-Profile", false, true));
    matched_->SetColumns(m);
    // Sorts by Subject, column 2, upwards at first. A negative direction means downwards, as
    // ApplyColumns reads it, and saved settings may replace both values later.
    matched_->SetSortColumn(2, 1);

    KListCtrlColumnList g;
    g.push_back(col("Srch", 60, nullptr, false, false));
    g.push_back(col("Subject", 410, nullptr, false, true));
    g.push_back(col("From", 60, nullptr, false, true));
    g.push_back(col("Lines", 40, nullptr, true, true));
    g.push_back(col("Group", 50, "X-Group", false, true));
    g.push_back(col("Number", 60, nullptr, true, true));
    g.push_back(col("Date", 80, nullptr, false, true));
    groups_->SetColumns(g);

    KListCtrlColumnList p;
    p.push_back(col("Profile", 260, nullptr, false, false));
    p.push_back(col("Threads", 160, nullptr, false, false));
    profiles_->SetColumns(p);
    profiles_->SetSortColumn(0, 1);

    KListCtrlColumnList a;
    for (const char* n : {"Group", "Articles", "Total", "Remaining"})
        a.push_back(col(n, 160, nullptr, false, false));
    activity_->SetColumns(a);

    KListCtrlColumnList s;
    // The texts must stay in column 1, because AddStatusLine writes and StatusTexts reads them by
    // that number.
    s.push_back(col("Date", 100, nullptr, false, false));
    s.push_back(col("Status", 260, nullptr, false, false));
    status_->SetColumns(s);

    // These columns have no list in this view. They are kept here so that their widths can be
    // saved and restored with the others.
    searchColumns_.clear();
    searchColumns_.push_back(col("Usd", 70, nullptr, true, false));
    searchColumns_.push_back(col("Subject", 400, nullptr, false, true));
    searchColumns_.push_back(col("From", 60, nullptr, false, true));
    searchColumns_.push_back(col("Lines", 40, nullptr, true, true));
    searchColumns_.push_back(col("Group", 160, "X-Group", false, true));
    searchColumns_.push_back(col("Number", 60, nullptr, true, true));
    searchColumns_.push_back(col("Date", 80, nullptr, false, true));
    // Widths are dialog units: a quarter of the average character width each.
    int unit = std::max(1, fontMetrics().averageCharWidth());
    // Multiplying before dividing keeps the fraction: with an average width of 7, a width of 60
    // becomes 105 pixels, while 7 / 4 first would leave it at 60. This must happen once only, as a
    // second pass would scale pixels again. Restored widths are already pixels and are not scaled.
    for (KListCtrlColumn& c : searchColumns_) c.width = c.width * unit / 4;
    for (auto [model, view] : {std::pair{matched_, matchedView_}, std::pair{groups_, groupsView_},
                               std::pair{profiles_, profilesView_}, std::pair{status_, statusView_},
                               std::pair{activity_, activityView_}}) {
        for (KListCtrlColumn& c : model->Columns()) c.width = c.width * unit / 4;
        ApplyColumns(model, view);
    }
}

void KQuelmarMainFV::ApplyColumns(KQtListModel* model, KQtTableView* view) {
    const KListCtrlColumnList& cols = model->Columns();
    for (std::size_t i = 0; i < cols.size(); ++i)
        view->horizontalHeader()->resizeSection(static_cast<int>(i), cols[i].width);
    // Only the status list lets its last column fill the remaining width, which gives long
    // messages the room.
    view->horizontalHeader()->setStretchLastSection(model == status_);
    // A negative sort column means unsorted, and then no arrow is set; the index into cols relies
    // on that test.
    if (model->SortColumn() >= 0) {
        view->horizontalHeader()->setSortIndicatorShown(true);
        view->horizontalHeader()->setSortIndicator(
            model->SortColumn(),
            cols[static_cast<std::size_t>(model->SortColumn())].direction < 0 ? Qt::DescendingOrder
                                                                              : Qt::AscendingOrder);
    }
}

// ---------------------------------------------------------------------------------------------
// On-demand texts

bool KQuelmarMainFV::InMatched(const void* t) {
    // The controller is tested first because a row can be drawn before it has been made or while
    // it is being destroyed.
    return app_ && matchedMembers_->Holds(app_->Matched(), t);
}

bool KQuelmarMainFV::InReading(const void* t) {
    return app_ && readingMembers_->Holds(app_->Reading(), t);
}

std::string KQuelmarMainFV::MatchedText(void* data, const KListCtrlColumn& c) {
    // The membership test has to come before the cast pointer is used: a row can outlive its
    // thread for a moment, and its address may then point to freed memory. Such a row shows "-",
    // while a thread without a value shows an empty text.
    if (!data || !InMatched(data)) return "-";
    const char* t = static_cast<KNewsThread*>(data)->ColumnText(c.Field().c_str());
    return t ? t : "";
}

std::string KQuelmarMainFV::GroupText(void* data, const KListCtrlColumn& c) {
    if (!data || !app_) return "-";
    auto* thread = static_cast<KNewsThread*>(data);
    KNewsGroup* group = app_->CurrentGroup();
    // A thread may be used if it is in the reading list or among the current group's threads. "?"
    // means there is no current group to look in, "-" that the group does not hold it either. In
    // both cases the pointer is left untouched.
    bool known = InReading(data);
    if (!known) {
        if (!group) return "?";
        if (!groupMembers_->Holds(group->Threads(), data)) return "-";
    }
    const char* t = thread->ColumnText(c.Field().c_str());
    std::string text = t ? t : "";
    // The number gets a "+" when the session's letters contain one and the thread's last article
    // is not yet marked read, so 1234 shows as "1234+". If the session, the article or the read
    // line is missing, the plain number stays.
    if (c.name == "Number" && group && app_->CurrentSession()) {
        const char* letters = app_->CurrentSession()->GetLetters();
        KNntpArticle* last = thread->GetArticle(-1);
        KNewsRCLine* read = group->ReadLine();
        if (letters && std::strchr(letters, '+') && last && read && !read->IsRead(last->Number()))
            text += "+";
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Start-up and the window settings

int KQuelmarMainFV::StartUp(const std::vector<std::string>& args, const std::string& workingDir) {
    KQuelmApp::StartAction a;
    {
        // The guard covers this block only, so a close request that comes in during start-up is
        // put off until the settings are read.
        Work work(this);
        startedUp_ = true;
        app_->Init(args, workingDir);
        // Relative paths in the settings are the settings file's, as for quelmar-cli: the
        // program works in the file's folder (the command line's paths were made absolute).
        std::string folder = app_->SettingsPath();
        auto slash = folder.rfind('/');
        // Only an absolute path is followed. "/home/a/q.ini" leads to "/home/a", and "/q.ini",
        // whose slash is at 0, to "/" instead of an empty name.
        if (slash != std::string::npos && !folder.empty() && folder[0] == '/') {
            folder = folder.substr(0, slash ? slash : 1);
            if (::chdir(folder.c_str()) != 0) {
                // A folder that cannot be entered holds no readable settings file either: the
                // start-up says "Cannot open Ini File".
            }
        }
        // Comes after the change of folder so that relative paths in the settings are resolved
        // there.
        a = app_->StartUp();
    }
    ShowLimitField();
    // The action is brought in line only now, because the setting is known once StartUp has read
    // it.
    if (QAction* bodies = frame_->Action("Bodies")) bodies->setChecked(app_->ReadBodies() != 0);
    switch (a) {
        case KQuelmApp::StartAction::NzbDone:
            startResult_ = 1;  // the import succeeded: the process ends at once
            break;
        case KQuelmApp::StartAction::NzbFailed:
        case KQuelmApp::StartAction::CannotOpen:
            startResult_ = 2;
            break;
        default:
            startResult_ = 0;
    }
    return startResult_;
}

// Writes the layout into the file object; a file whose status is not 0 is left alone. Geometry and
// bars are saved only while the window is really shown, whereas column widths, sorting and the
// Config entry are written each time.
void KQuelmarMainFV::SaveWindowSettings(KIniFile* f) {
    if (!f || f->GetStatus() != 0) return;
    // A minimised or hidden window has no geometry worth keeping. Skipping the entries leaves the
    // values of an earlier save in place.
    bool away = frame_->isMinimized() || frame_->InTray() || !frame_->isVisible();
    if (!away) {
        f->WriteString(kWindows, "WinMain", RectText(frame_->geometry()).c_str());
        f->WriteString(kWindows, "SplitProfilesMatchedSB", RectText(outer_->BarRect(1)).c_str());
        f->WriteString(kWindows, "SplitProfilesSB", RectText(left_->BarRect(1)).c_str());
        f->WriteString(kWindows, "SplitMatchedSB", RectText(right_->BarRect(1)).c_str());
        f->WriteString(kWindows, "SplitGroupsSB", RectText(right_->BarRect(2)).c_str());
        f->WriteString(kWindows, "FrameProfiles", RectText(leftFrame_->geometry()).c_str());
    }
    auto widths = [](const KListCtrlColumnList& cols, QTableView* view) {
        std::string s;
        for (std::size_t i = 0; i < cols.size(); ++i) {
            if (i) s += ",";
            // With a view the width comes from its header, which knows what the user has dragged;
            // the search columns have no view and use the stored width. The index is the logical
            // one, so a moved column still saves under its own place.
            int w = view ? view->horizontalHeader()->sectionSize(static_cast<int>(i)) : cols[i].width;
            s += std::to_string(w);
        }
        return s;
    };
    // Gives "column,direction": "2,1" is column 2 upwards. A column outside the list, such as -1
    // for unsorted, gets direction 1, and on restoring "-1,1" is passed over.
    auto sortText = [](const KListCtrlColumnList& cols, int col) {
        int dir = col >= 0 && col < static_cast<int>(cols.size())
                      ? cols[static_cast<std::size_t>(col)].direction
                      : 1;
        return std::to_string(col) + "," + std::to_string(dir);
    };
    struct L {
        const char* key;
        KQtListModel* model;
        QTableView* view;
    };
    for (const L& l : {L{"ListMatch", matched_, matchedView_}, L{"ListProfile", profiles_, profilesView_},
                       L{"ListGroup", groups_, groupsView_}, L{"ListStatus", status_, statusView_}}) {
        f->WriteString(kWindows, l.key, widths(l.model->Columns(), l.view).c_str());
        f->WriteString(kWindows, (std::string(l.key) + "SortCol").c_str(),
                       sortText(l.model->Columns(), l.model->SortColumn()).c_str());
    }
    f->WriteString(kWindows, "ListSearch", widths(searchColumns_, nullptr).c_str());
    f->WriteString(kWindows, "ListSearchSortCol", sortText(searchColumns_, -1).c_str());
    f->WriteString("Config", "ReadBodies", app_ && app_->ReadBodies() ? "1" : "0");
    // The last-used values can only go into a search file; for any other settings file the cast
    // gives null and they are skipped.
    if (auto* sf = dynamic_cast<KNewsSearchFile*>(f)) app_->SaveLastUsed(sf, KQuelmApp::kPrefix);
}

// Starts from the four drawn icons and replaces those the settings name, matched by position. With
// "a.png, ,c.png" icons 0 and 2 come from files while 1 and 3 stay drawn. Names after the fourth
// are ignored.
void KQuelmarMainFV::LoadListIcons(KIniFile* f) {
    std::vector<QIcon> icons;
    for (int i = 0; i < 4; ++i) icons.push_back(RowIcon(i));
    const char* dir = f ? f->GetValue("IconsDir", "", "Config") : nullptr;
    const char* names = f ? f->GetValue("Icons", "", "Config") : nullptr;
    if (dir && *dir && names && *names) {
        std::vector<std::string> fields = apptext::Split(names, ',');
        for (std::size_t i = 0; i < fields.size() && i < icons.size(); ++i) {
            std::string name = fields[i];
            while (!name.empty() && name.front() == ' ') name.erase(0, 1);
            while (!name.empty() && name.back() == ' ') name.pop_back();
            if (name.empty()) continue;
            std::string path = dir;
            if (path.back() != '/') path += '/';
            path += name;
            QPixmap p;
            const char* why = nullptr;
            // Tested apart from loading so that the status line can tell a missing file from one
            // that is not a usable image.
            if (!QFileInfo(ToQ(path)).isFile())
                why = "no such file";
            else if (!p.load(ToQ(path)) || p.isNull())
                why = "not an image this program reads";
            if (why) {
                AddStatusLine(apptext::Format("List icon %s: %s; the drawn icon is used",
                                              path.c_str(), why).c_str(), -1);
                continue;
            }
            icons[i] = QIcon(p.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        }
    }
    matched_->SetIcons(icons);
    groups_->SetIcons(icons);
}

// Counterpart of SaveWindowSettings. Each entry is applied on its own, so a missing or unusable
// one leaves its part of the window as it is.
void KQuelmarMainFV::RestoreWindowSettings(KIniFile* f) {
    if (!f) return;
    QRect r;
    if (ParseRect(Value(f, "WinMain"), &r)) {
        // A window left on a monitor that is gone comes back onto the screen that is there.
        bool onScreen = false;
        for (QScreen* s : QGuiApplication::screens())
            if (s->availableGeometry().intersects(r)) onScreen = true;
        if (!onScreen) {
            if (QScreen* s = QGuiApplication::primaryScreen()) {
                QRect avail = s->availableGeometry();
                // The size is cut down to the screen before the move, or a window from a larger
                // monitor would reach past the edge of this one.
                r.setSize(r.size().boundedTo(avail.size()));
                r.moveTopLeft(avail.topLeft());
            }
        }
        frame_->setGeometry(r);
        if (!frame_->isVisible()) frame_->resize(r.size());
    }
    // Used after the window has its size, because a bar's position is measured inside its splitter
    // and Qt limits it to what fits there.
    auto bar = [](const char* value, KSplitterBar* splitter, int handle) {
        QRect b;
        if (ParseRect(value, &b)) splitter->MoveBar(handle, b);
    };
    // The profiles frame is the left column: its right edge is where the first bar stands. It
    // goes first, so that a bar saved with it (the same place) or alone still decides.
    QRect frameRect;
    if (ParseRect(Value(f, "FrameProfiles"), &frameRect))
        outer_->MoveBar(1, QRect(QPoint(frameRect.left() + frameRect.width(), frameRect.top()),
                                 QSize(1, frameRect.height())));
    bar(Value(f, "SplitProfilesMatchedSB"), outer_, 1);
    bar(Value(f, "SplitProfilesSB"), left_, 1);
    bar(Value(f, "SplitMatchedSB"), right_, 1);
    bar(Value(f, "SplitGroupsSB"), right_, 2);
    auto list = [](const char* widths, const char* sort, KListCtrlColumnList* cols,
                   KQtListModel* model, QTableView* view) {
        if (widths) {
            std::vector<std::string> parts = apptext::Split(widths, ',');
            // Stops at the shorter of the two lists: surplus numbers are ignored, and columns
            // without a number keep their width.
            for (std::size_t i = 0; i < parts.size() && i < cols->size(); ++i) {
                std::int64_t w = ParseInt64(parts[i].c_str());
                if (w <= 0 || w > 10000) continue;  // 0 keeps the column's width
                (*cols)[i].width = static_cast<int>(w);
                if (view)
                    view->horizontalHeader()->resizeSection(static_cast<int>(i), static_cast<int>(w));
            }
        }
        if (sort && model) {
            std::vector<std::string> parts = apptext::Split(sort, ',');
            std::int64_t c = parts.empty() ? -1 : ParseInt64(parts[0].c_str());
            // Only a negative second number means downwards; a missing one counts as upwards.
            // "2,-1" thus sorts by column 2 in descending order.
            int dir = parts.size() > 1 && ParseInt64(parts[1].c_str()) < 0 ? -1 : 1;
            // The test for a blank field keeps an empty entry from being taken for a column
            // number. When the saved column is refused, the order set in BuildColumns stays.
            if (!parts.empty() && !parts[0].empty() && c >= 0 &&
                c < static_cast<std::int64_t>(cols->size())) {
                // The column is set first because Sort takes no arguments and goes by what the
                // model holds.
                model->SetSortColumn(static_cast<int>(c), dir);
                model->Sort();
            }
        }
    };
    list(Value(f, "ListMatch"), Value(f, "ListMatchSortCol"), &matched_->Columns(), matched_,
         matchedView_);
    list(Value(f, "ListSearch"), Value(f, "ListSearchSortCol"), &searchColumns_, nullptr, nullptr);
    list(Value(f, "ListProfile"), Value(f, "ListProfileSortCol"), &profiles_->Columns(), profiles_,
         profilesView_);
    list(Value(f, "ListGroup"), Value(f, "ListGroupSortCol"), &groups_->Columns(), groups_,
         groupsView_);
    list(Value(f, "ListStatus"), Value(f, "ListStatusSortCol"), &status_->Columns(), status_,
         statusView_);
}

// ---------------------------------------------------------------------------------------------
// Closing

bool KQuelmarMainFV::PrepareClose() {
    // True lets the window close now, and a second request after the shutdown is simply confirmed.
    // False means the close was put off and closePending_ remembers it.
    if (closed_) return true;
    if (app_->IsBusy()) {
        // The run is further down this very call stack: ask it to stop and close once Go has
        // returned.
        closePending_ = true;
        // The wait hook loops for as long as the run is paused, so the pause is lifted before the
        // stop is asked for.
        if (app_->IsPaused()) app_->PauseRun(0);
        app_->StopNow();
        return false;
    }
    if (Working()) {
        // Start-up, a key or a command is working through the lists: the shutdown would empty
        // them under it. The close follows once it is done.
        closePending_ = true;
        // The interrupt asks the current work to end early, which brings the postponed close
        // forward.
        app_->SetInterrupt(1);
        return false;
    }
    closePending_ = false;
    // closed_ is set only afterwards, so status lines written during the shutdown are still pumped
    // to the screen; from then on AddStatusLine and SetState no longer pump.
    app_->Shutdown();
    closed_ = true;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The application interface

void* KQuelmarMainFV::GetServerList() {
    // The cast to the base comes before the conversion to void*, because the base part of an
    // object with several bases may lie at another address. Whoever receives the pointer has to
    // cast it back to KListView and nothing else.
    return static_cast<KListView*>(profiles_);
}
void* KQuelmarMainFV::GetGroupList() {
    return static_cast<KListView*>(groups_);
}
void* KQuelmarMainFV::GetMatchList() {
    return static_cast<KListView*>(matched_);
}
void* KQuelmarMainFV::GetGroupBar() {
    // As with the lists, the receiver must turn this back into a KProgressBar. It points to the
    // adapter, not to the Qt widget.
    return static_cast<KProgressBar*>(bars_[0].get());
}
void* KQuelmarMainFV::GetArticleBar() {
    return static_cast<KProgressBar*>(bars_[1].get());
}
void* KQuelmarMainFV::GetSaveBar() {
    return static_cast<KProgressBar*>(bars_[2].get());
}
void* KQuelmarMainFV::GetStatusBar() {
    return frame_;
}
void* KQuelmarMainFV::GetFilterBox() {
    return filterBox_;
}
void* KQuelmarMainFV::GetLimitField() {
    return limitField_;
}
void* KQuelmarMainFV::GetMatchSorter() {
    // Returned as a KQtListModel pointer, unlike GetMatchList, so the address is to be cast back
    // to that type.
    return matched_;
}
void* KQuelmarMainFV::GetThreadSorter() {
    return groups_;
}
void* KQuelmarMainFV::GetServerSorter() {
    return profiles_;
}

int KQuelmarMainFV::SetPane0(const char* text) {
    frame_->panes_[0]->setText(ToQ(text));
    return -1;
}
int KQuelmarMainFV::SetPane1(const char* text) {
    frame_->panes_[1]->setText(ToQ(text));
    return -1;
}
int KQuelmarMainFV::SetPane2(const char* text) {
    frame_->panes_[2]->setText(ToQ(text));
    return -1;
}

// Passing the number of an earlier call as line rewrites that row; otherwise a new one is inserted
// on top. Each call hands out a fresh number and the rewritten row takes it: if a call returned 7,
// rewriting 7 returns 8, and the next change has to pass 8. A row that has dropped off the list is
// inserted anew.
std::int64_t KQuelmarMainFV::AddStatusLine(const char* text, std::int64_t line) {
    if (!status_) return 0;
    std::int64_t number = nextLine_++;
    // The row's data pointer carries the number itself as a search key; it is not an address and
    // must not be followed.
    void* key = reinterpret_cast<void*>(static_cast<std::uintptr_t>(number));
    std::int64_t row =
        line > 0 ? status_->FindRowByData(reinterpret_cast<void*>(static_cast<std::uintptr_t>(line)))
                 : -1;
    if (row >= 0) {
        status_->SetRowText(row, 1, text);
        status_->SetRowData(row, key);
        status_->EnsureVisible(row);
    } else {
        while (status_->RowCount() > 100) status_->DeleteRow(100);
        // New lines go in at the top, so the oldest are at the end. As the trimming comes before
        // the insertion, the list holds at most 101 rows.
        row = status_->InsertRow(0, NowText(1, 0, 0, 0, 0), key, 0);
        status_->SetRowText(row, 1, text);
    }
    // Lets the line appear while long work is running, but also lets keys, timers and close
    // requests in. Callers have to expect that the view's state has changed when this returns.
    if (!closed_) platform::PumpMessages();
    return number;
}

std::vector<std::string> KQuelmarMainFV::StatusTexts() const {
    std::vector<std::string> out;
    for (std::int64_t r = 0; r < status_->RowCount(); ++r) out.push_back(status_->Text(r, 1));
    return out;
}

int KQuelmarMainFV::SetState(int state) {
    app_->StoreState(state);
    // The badge moves the icon up by one: state 2 uses icon 2, or 3 with the badge. The clamp
    // covers the ends, where state 0 without a badge gives 1 and state 5 with one stays at 5.
    int entry = state + (app_->TitleBadge() ? 1 : 0);
    entry = std::clamp(entry, 1, 5);
    QIcon icon = KQuelmarFrame::StateIcon(entry);
    frame_->setWindowIcon(icon);
    if (frame_->tray_ && frame_->tray_->isVisible()) frame_->tray_->setIcon(icon);
    frame_->setProperty("stateEntry", entry);
    if (!closed_) platform::PumpMessages();
    return 0;
}

int KQuelmarMainFV::GetState() {
    return app_ ? app_->GetState() : 0;
}

int KQuelmarMainFV::Flash(int state) {
    // 255 stands for the current state. The icon one further on is shown first, and SetState then
    // puts the regular one back: state 2 without a badge shows icon 3 and then 2.
    int s = state == 255 ? app_->GetState() : state;
    int entry = std::clamp(s + 1 + (app_->TitleBadge() ? 1 : 0), 1, 5);
    frame_->setWindowIcon(KQuelmarFrame::StateIcon(entry));
    SetState(s);
    return 0;
}

// Called with each new title, so the two stop actions follow the run without a signal of their
// own. It also copes with the time before the controller exists.
void KQuelmarMainFV::UpdateRunTools() {
    bool busy = app_ && app_->IsBusy();
    if (QAction* a = frame_->Action("Stop Now")) a->setEnabled(busy);
    if (QAction* a = frame_->Action("StopNowTool")) a->setEnabled(busy);
}

int KQuelmarMainFV::SetTitle(const char* text) {
    UpdateRunTools();
    // Until the controller exists the text is used as it stands, with null read as empty.
    std::string t = app_ ? app_->TitleText(text) : std::string(text ? text : "");
    while (!t.empty() && t.back() == ' ') t.pop_back();
    frame_->setWindowTitle(ToQ(t));
    if (frame_->tray_ && frame_->tray_->isVisible()) frame_->tray_->setToolTip(ToQ(t.substr(0, 63)));
    ShowLimitField();
    return 0;
}

int KQuelmarMainFV::SetCallbacks(int) {
    return app_->SetCallbacks(1);
}
int KQuelmarMainFV::UnsetCallbacks(int) {
    return app_->UnsetCallbacks(1);
}
int KQuelmarMainFV::SetInterrupt(int value) {
    return app_->SetInterrupt(value);
}
int KQuelmarMainFV::GetInterrupt() {
    return app_->GetInterrupt();
}

int KQuelmarMainFV::DialogExec(QDialog* d) {
    // A hook takes the place of the modal loop and is expected to set the dialog's result, which
    // callers read just as they would after exec.
    if (dialogHook) {
        dialogHook(d);
        return d->result();
    }
    return d->exec();
}

// Returns the index of the chosen entry, or -1 when nothing was chosen or the window closed before
// an answer. After a new name was typed, entered holds it and the index only says which entry
// stands for it.
std::int64_t KQuelmarMainFV::SelectFromList(const char* title, const char* text,
                                            const std::vector<std::string>& entries,
                                            std::int64_t selected, std::string* entered,
                                            int* keep) {
    if (QThread::currentThread() != thread()) {
        // A client thread of the proxy asks: the dialog is the window thread's, and the
        // asking thread waits for its answer. The call works on its own copies, which stay
        // alive should the window close while it waits.
        struct Ask {
            std::string title, text, entered;
            std::vector<std::string> entries;
            std::int64_t selected = -1, answer = -1;
            int keep = 0;
        };
        auto ask = std::make_shared<Ask>();
        ask->title = title ? title : "";
        ask->text = text ? text : "";
        ask->entered = entered ? *entered : "";
        ask->entries = entries;
        ask->selected = selected;
        // The queued call enters this same function again, now on the window thread, and so takes
        // the path below that opens the dialog.
        if (!RunOnWindowThread([this, ask] {
                ask->answer = SelectFromList(ask->title.c_str(), ask->text.c_str(), ask->entries,
                                             ask->selected, &ask->entered, &ask->keep);
            }))
            return -1;
        // The caller's variables are filled only after a complete answer, so a question given up
        // half-way leaves them as they were.
        if (entered) *entered = ask->entered;
        if (keep) *keep = ask->keep;
        return ask->answer;
    }
    KSelectDialog d(this);
    if (title && *title) d.setWindowTitle(ToQ(title));
    d.SetPrompt(ToQ(text));
    d.SetNames(entries, static_cast<int>(selected));
    DialogExec(&d);
    if (keep) *keep = d.AllFlag() ? 1 : 0;
    std::vector<int> rows = d.AnsweredRows();
    if (rows.empty()) return -1;
    // A negative row marks a typed name instead of a listed one. With the entries "Inbox" and
    // "NewFolder" the result is then 1; without a "NewFolder" entry the preselected index is
    // returned, or -1 if there was none.
    if (rows.front() >= 0) return rows.front();
    // A new name: it names the entry that makes new things ("NewFolder") when there is one.
    if (entered) *entered = d.NewName();
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (EqualsNoCase(entries[i], "NewFolder")) return static_cast<std::int64_t>(i);
    return selected >= 0 ? selected : -1;
}

// Returns 1 when the dialog was accepted and 0 when it was cancelled, and changes the text only on
// acceptance. Calls from other threads take the same detour as in SelectFromList.
int KQuelmarMainFV::PromptText(const char* title, const char* prompt, std::string* text) {
    if (QThread::currentThread() != thread()) {
        // Asked from a client thread of the proxy (the XPAT edit): the dialog is the window
        // thread's, and the asking thread waits for its answer, on copies of its own.
        struct Ask {
            std::string title, prompt, text;
            int answer = 1;
        };
        auto ask = std::make_shared<Ask>();
        ask->title = title ? title : "";
        ask->prompt = prompt ? prompt : "";
        ask->text = text ? *text : "";
        if (!RunOnWindowThread([this, ask] {
                ask->answer = PromptText(ask->title.c_str(), ask->prompt.c_str(), &ask->text);
            }))
            return 1;  // nobody left to ask: the text stays as it was
        if (text && ask->answer) *text = ask->text;
        return ask->answer;
    }
    KPromptDialog d(this);
    d.setWindowTitle(ToQ(title));
    d.SetPrompt(ToQ(prompt));
    d.SetText(ToQ(text ? *text : std::string()));
    DialogExec(&d);
    if (d.result() != QDialog::Accepted) return 0;
    if (text) *text = d.Result();
    return 1;
}

void KQuelmarMainFV::contextMenuEvent(QContextMenuEvent* e) {
    // The edit popup; the program has no handlers of its own for these commands.
    QMenu menu(this);
    menu.addAction("Cu&t");
    menu.addAction("&Copy");
    menu.addAction("&Paste");
    // A menu opened by key has no useful mouse position, so it appears near the view's top left
    // corner.
    QPoint at = e->reason() == QContextMenuEvent::Keyboard ? mapToGlobal(QPoint(5, 5)) : e->globalPos();
    if (dialogHook) return;  // tests do not open popups
    menu.exec(at);
}

// ---------------------------------------------------------------------------------------------
// The progress pane

void KQuelmarMainFV::ShowLimitField() {
    if (!app_ || !limitField_) return;
    const std::string& t = app_->LimitFieldText();
    // Compares with the text last shown rather than with the field's content. SetTitle calls this
    // often, and a value the user is just typing must not be overwritten while the controller's
    // text stays the same.
    if (t != shownLimit_) {
        shownLimit_ = t;
        limitField_->setText(ToQ(t));
    }
}

void KQuelmarMainFV::LimitEdited() {
    std::int64_t n = ParseInt64(FromQ(limitField_->text()).c_str());
    if (n == 0) {
        limitField_->setText(QString::number(app_->ArticleLimitOverride()));
        n = 1;
    }
    // The limit goes to the file of the current run; without one there is nothing to store it in.
    if (KNewsSearchFile* f = app_->RunFile()) f->SetMaxArticles(static_cast<std::int32_t>(n));
}

// Steps by a tenth from 11 on and by 1 below that: 250 goes up to 275, and 275 down to 248. Since
// 0 means that no override is set, the field's number is the start in that case, and a result of 0
// becomes 1.
void KQuelmarMainFV::Spin(int direction) {
    std::int64_t o = app_->ArticleLimitOverride();
    if (o == 0) o = ParseInt64(FromQ(limitField_->text()).c_str());
    std::int64_t step = o >= 11 ? o / 10 : 1;
    o += direction > 0 ? step : -step;
    if (o == 0) o = 1;
    // The sum is made in 64 bits and cut to the 32-bit range before the cast, so stepping at
    // either end stays there instead of wrapping.
    o = std::clamp<std::int64_t>(o, INT32_MIN, INT32_MAX);
    app_->SetArticleLimitOverride(static_cast<std::int32_t>(o));
    limitField_->setText(QString::number(o));
    // setText does not emit editingFinished, so the new value has to be passed on by hand.
    LimitEdited();
}

void KQuelmarMainFV::FilterEdited() {
    KNewsSearchFile* f = app_->RunFile();
    if (!f) return;
    // In memory only: the running session reads it; the file is not written.
    std::string section = "Host-" + app_->ServerName();
    // The section already in use for the host is looked up first; only when there is none is one
    // asked for under the composed name. Going straight to the name could put the filter where the
    // session does not read it.
    KIniSection* s = f->GetHostSection(app_->ServerName().c_str());
    if (!s) s = f->GetSection(section.c_str(), 1);
    if (KIniEntry* e = s ? s->GetEntry("GroupFilter", 1) : nullptr)
        e->Set(FromQ(filterBox_->text()).c_str(), 0);
}

// ---------------------------------------------------------------------------------------------
// The profiles list

void KQuelmarMainFV::ServerChecked(std::int64_t row, bool checked) {
    // The displayed name may start with "* ", which is not part of the server's name: "* news" is
    // passed on as "news". Searching backwards from position 0 makes rfind a plain test for that
    // prefix.
    std::string name = profiles_->Text(row, 0);
    if (name.rfind("* ", 0) == 0) name = name.substr(2);
    app_->SetServerListed(name.c_str(), checked ? 1 : 0);
}

// A double click selects the server of the row, whichever column was hit, since the name is read
// from column 0. The mark is removed as in ServerChecked, because the controller knows the server
// by its bare name.
void KQuelmarMainFV::ServerActivated(const QModelIndex& index) {
    std::string name = profiles_->Text(index.row(), 0);
    if (name.rfind("* ", 0) == 0) name = name.substr(2);
    app_->SelectServer(name.c_str());
}
