/*
 * Stores the rows of a list in a tree and serves the same Row objects to a Qt view and to the
 * controller. Insertions, deletions and text changes record in sorted_, inserted_ and
 * changesSinceSort_ how far the list has moved from its last order, and Sort reads these to choose
 * between PlaceOne and FullSort. Shown text comes from TextOf, while a full sort asks SortText,
 * which may answer from texts kept in the row. byData_ mirrors the rows' non-null item data, so
 * Map and Unmap go with each change of a row's pointer.
 */
#include "ui/qt/KQtListModel.h"

#include "ui/qt/KQtText.h"

#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <algorithm>

KQtListModel::KQtListModel(const char* name, KListCtrlColumnList columns, QObject* parent)
    : QAbstractTableModel(parent), name_(name ? name : ""), columns_(std::move(columns)) {}

KQtListModel::~KQtListModel() = default;

// setModel also gives the view a new selection model, the one SelectedRows and SelectRow work
// through. view_ is a QPointer, so it turns null when the view is destroyed.
void KQtListModel::Attach(QTableView* view) {
    view_ = view;
    view->setModel(this);
}

// The rows and their own texts stay. A sort column that still fits is kept; with sort column 4 and
// three new columns it becomes -1, and Sort does nothing until another is set. Clearing sorted_
// makes the next sort a full one.
void KQtListModel::SetColumns(KListCtrlColumnList columns) {
    beginResetModel();
    columns_ = std::move(columns);
    if (sortColumn_ >= static_cast<int>(columns_.size())) sortColumn_ = -1;
    sorted_ = false;
    ForgetTexts();
    endResetModel();
}

// Rows with null data are left out, so looking up null finds no row.
void KQtListModel::Map(Row* r) {
    if (r->data) byData_.emplace(r->data, r);
}

// Several rows may share a pointer, so the entry is matched by row too. The lookup uses the row's
// present data: call this before the pointer changes or the row is freed.
void KQtListModel::Unmap(Row* r) {
    if (!r->data) return;
    auto range = byData_.equal_range(r->data);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == r) {
            byData_.erase(it);
            return;
        }
    }
}

std::string KQtListModel::Text(std::int64_t row, int column) const {
    if (!Valid(row) || column < 0 || column >= static_cast<int>(columns_.size())) return {};
    return TextOf(*At(row), column);
}

// The column must already be checked against columns_. An on-demand column without a source falls
// back to the row's own text, and r.text reaches only as far as the highest column set, so a later
// one reads as empty.
std::string KQtListModel::TextOf(const Row& r, int column) const {
    const KListCtrlColumn& c = columns_[static_cast<std::size_t>(column)];
    if (c.onDemand && source_) return source_(r.data, c);
    return static_cast<std::size_t>(column) < r.text.size() ? r.text[column] : std::string();
}

// Slot 1 belongs to Subject, even when it is the sort column, and slot 0 to whichever other column
// is sorted. After a sort by Subject, a sort by another on-demand column overwrites slot 0 only.
std::string KQtListModel::SortText(Row& r, int column, int subject) {
    const KListCtrlColumn& c = columns_[static_cast<std::size_t>(column)];
    if (!cacheTexts_ || !c.onDemand || !source_) return TextOf(r, column);
    KeptText& k = r.kept[column == subject ? 1 : 0];
    // ForgetTexts just raises textStamp_: a text kept at stamp 3 fails this test once the counter
    // is 4, with no walk over the rows.
    if (k.column == column && k.stamp == textStamp_) {
        ++sortTextsKept_;
        return k.text;
    }
    ++sortTextsRead_;
    k.text = source_(r.data, c);
    k.column = column;
    k.stamp = textStamp_;
    return k.text;
}

bool KQtListModel::RowChecked(std::int64_t row) const {
    return Valid(row) && At(row)->checked;
}

std::int64_t KQtListModel::InsertRow(std::int64_t row, const char* text, void* data, int icon) {
    // A number out of range appends: -1 in a list of five rows gives row 5, which is also the
    // return value.
    if (row < 0 || row > RowCount()) row = RowCount();
    auto r = std::make_unique<Row>();
    r->text.assign(1, text ? text : "");
    r->data = data;
    r->icon = icon;
    Row* raw = r.get();
    beginInsertRows(QModelIndex(), static_cast<int>(row), static_cast<int>(row));
    rows_.Insert(static_cast<std::size_t>(row), std::move(r));
    // Mapped before endInsertRows, whose slots may already look the row up by its data.
    Map(raw);
    endInsertRows();
    // Only the first insertion after a sort is remembered; a second clears the pointer and makes
    // the count 2, which means a full sort.
    inserted_ = changesSinceSort_ == 0 ? raw : nullptr;
    ++changesSinceSort_;
    return row;
}

void KQtListModel::DeleteRow(std::int64_t row) {
    if (!Valid(row)) return;
    beginRemoveRows(QModelIndex(), static_cast<int>(row), static_cast<int>(row));
    Row* r = At(row);
    // A removal leaves the other rows in order, so the count is not raised. If the remembered row
    // goes, the count stays 1 with nothing to place, and the next sort is full.
    if (r == inserted_) inserted_ = nullptr;
    Unmap(r);
    rows_.Erase(static_cast<std::size_t>(row));
    endRemoveRows();
}

void KQtListModel::DeleteAllRows() {
    beginResetModel();
    rows_.Clear();
    byData_.clear();
    // inserted_ and the hash point at rows freed above, so they must be emptied with them.
    inserted_ = nullptr;
    changesSinceSort_ = 0;
    sorted_ = true;  // an empty list is in order
    endResetModel();
}

void KQtListModel::SetRowText(std::int64_t row, int column, const char* text) {
    if (!Valid(row) || column < 0) return;
    Row& r = *At(row);
    if (static_cast<std::size_t>(column) >= r.text.size())
        r.text.resize(static_cast<std::size_t>(column) + 1);
    r.text[static_cast<std::size_t>(column)] = text ? text : "";
    // A new text in the sort column may put the row out of place; the next sort sorts all.
    if (column == sortColumn_ && &r != inserted_) changesSinceSort_ += 2;
    r.Forget();
    QModelIndex i = index(static_cast<int>(row), column);
    emit dataChanged(i, i);
}

// The pointer leads into scratch_ and holds until the next RowText call on this model; copy the
// text before asking for another.
const char* KQtListModel::RowText(std::int64_t row, int column) {
    scratch_ = Text(row, column);
    return scratch_.c_str();
}

void KQtListModel::SetRowIcon(std::int64_t row, int icon) {
    if (!Valid(row)) return;
    At(row)->icon = icon;
    QModelIndex i = index(static_cast<int>(row), 0);
    emit dataChanged(i, i, {Qt::DecorationRole});
}

void* KQtListModel::RowData(std::int64_t row) {
    return Valid(row) ? At(row)->data : nullptr;
}

void KQtListModel::SetRowData(std::int64_t row, void* data) {
    if (!Valid(row)) return;
    Row* r = At(row);
    Unmap(r);
    r->Forget();
    r->data = data;
    Map(r);
    Redraw(row);
}

// The hash knows no row order, so the lowest index wins: matches at rows 7 and 3 give 3.
std::int64_t KQtListModel::FindRowByData(const void* data) {
    auto range = byData_.equal_range(data);
    std::int64_t best = -1;
    for (auto it = range.first; it != range.second; ++it) {
        std::int64_t i = IndexOf(it->second);
        if (best < 0 || i < best) best = i;
    }
    return best;
}

std::vector<std::int64_t> KQtListModel::SelectedRows() {
    std::vector<std::int64_t> out;
    if (!view_ || !view_->selectionModel()) return out;
    for (const QModelIndex& i : view_->selectionModel()->selectedRows()) out.push_back(i.row());
    // The selection model promises no order. With ascending numbers a caller can delete from the
    // end without shifting the rows still to come.
    std::sort(out.begin(), out.end());
    return out;
}

void KQtListModel::SelectRow(std::int64_t row, bool select, bool focus) {
    if (!view_ || !view_->selectionModel() || !Valid(row)) return;
    QModelIndex i = index(static_cast<int>(row), 0);
    // Whole rows are selected because selectedRows(), used by SelectedRows, reports only rows
    // selected in all columns.
    view_->selectionModel()->select(
        i, (select ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
               QItemSelectionModel::Rows);
    // NoUpdate moves the current row without changing the selection.
    if (focus) view_->selectionModel()->setCurrentIndex(i, QItemSelectionModel::NoUpdate);
}

// onCheck is not called here, so a box set by the program is not reported back as a user's tick.
void KQtListModel::SetRowChecked(std::int64_t row, bool checked) {
    if (!Valid(row)) return;
    At(row)->checked = checked;
    QModelIndex i = index(static_cast<int>(row), 0);
    emit dataChanged(i, i, {Qt::CheckStateRole});
}

void KQtListModel::EnsureVisible(std::int64_t row) {
    if (view_ && Valid(row)) view_->scrollTo(index(static_cast<int>(row), 0));
}

void KQtListModel::Redraw(std::int64_t row) {
    if (!Valid(row) || columns_.empty()) return;
    At(row)->Forget();  // its texts may have changed
    emit dataChanged(index(static_cast<int>(row), 0),
                     index(static_cast<int>(row), static_cast<int>(columns_.size()) - 1));
}

void KQtListModel::SetSortColumn(int column, int direction) {
    if (column < 0 || column >= static_cast<int>(columns_.size())) return;
    sortColumn_ = column;
    // Zero counts as ascending. Storing just -1 or 1 lets ClickColumn reverse the direction by
    // negating it.
    columns_[static_cast<std::size_t>(column)].direction = direction < 0 ? -1 : 1;
    sorted_ = false;
    if (view_)
        view_->horizontalHeader()->setSortIndicator(
            column, direction < 0 ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void KQtListModel::ClickColumn(int column) {
    // A click during a sort is turned away before the direction flips, so the header arrow keeps
    // matching the rows.
    if (column < 0 || column >= static_cast<int>(columns_.size()) || sorting_) {
        if (sorting_) ++sortsRefused_;
        return;
    }
    SetSortColumn(column, -columns_[static_cast<std::size_t>(column)].direction);
    Sort();
}

void KQtListModel::Sort() {
    if (sortColumn_ < 0) return;
    if (sorting_) {
        // The sort in progress decides the order; a second one inside it would reorder the rows
        // under its feet.
        ++sortsRefused_;
        return;
    }
    sorting_ = true;
    // PlaceOne relies on all other rows being in order. SetRowText adds two to the count for a
    // changed old row, so 0 becomes 2 and 1 becomes 3, and neither passes for a lone insertion.
    bool placed = sorted_ && changesSinceSort_ == 1 && inserted_ && PlaceOne(inserted_);
    if (!placed) FullSort();
    sorted_ = true;
    inserted_ = nullptr;
    changesSinceSort_ = 0;
    ++sortsDone_;
    sorting_ = false;
}

bool KQtListModel::PlaceOne(Row* r) {
    const KListCtrlColumn& c = columns_[static_cast<std::size_t>(sortColumn_)];
    int subject = columns_.Find("Subject");
    // Subject breaks ties between equal rows; when it is the sort column there is nothing left to
    // break them with.
    if (subject == sortColumn_) subject = -1;
    const std::size_t from = static_cast<std::size_t>(IndexOf(r));
    KListSortKey key = KListCtrlSorter::Key(c, TextOf(*r, sortColumn_));
    KListSortKey tie;
    if (subject >= 0)
        tie = KListCtrlSorter::Key(columns_[static_cast<std::size_t>(subject)], TextOf(*r, subject));
    // The other rows are in order; the new row goes after every row that does not sort after
    // it, so among equal rows it comes last.
    auto notAfter = [&](const Row& other) {
        int cmp = KListCtrlSorter::Compare(c, KListCtrlSorter::Key(c, TextOf(other, sortColumn_)), key);
        if (cmp == 0 && subject >= 0) {
            const KListCtrlColumn& sc = columns_[static_cast<std::size_t>(subject)];
            cmp = KListCtrlSorter::Compare(sc, KListCtrlSorter::Key(sc, TextOf(other, subject)), tie);
        }
        return cmp <= 0;
    };
    // Its place among the others: taken out, one walk down the tree, put back. Each step costs
    // O(log n), whatever the list's length.
    std::unique_ptr<Row> self = rows_.Erase(from);
    // The walk needs all rows that pass notAfter to stand before those that fail, which holds only
    // with the new row taken out. Ascending, a new 20 among 10, 20, 20, 30 gets place 3.
    const std::size_t to = rows_.PartitionPoint(notAfter);
    rows_.Insert(from, std::move(self));
    if (to == from) return true;
    // Qt counts the destination with the moved row still in its old place. Row 1 going to index 3
    // must land before row 4, so dest is 4; row 3 going up to 1 needs no correction.
    int dest = static_cast<int>(to > from ? to + 1 : to);
    if (!beginMoveRows(QModelIndex(), static_cast<int>(from), static_cast<int>(from), QModelIndex(),
                       dest))
        return false;
    rows_.Insert(to, rows_.Erase(from));
    endMoveRows();
    return true;
}

void KQtListModel::FullSort() {
    // An override cursor needs a GUI application, which the model does not require.
    bool cursor = qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr &&
                  rows_.Size() > 1000;
    if (cursor) QApplication::setOverrideCursor(Qt::WaitCursor);
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Persistent indexes, the selection's among them, are remembered by Row pointer. Only the
    // owning pointers move in the sort, not the Row objects, so IndexOf later tells where each one
    // went.
    QModelIndexList before = persistentIndexList();
    std::vector<Row*> beforeRows;
    beforeRows.reserve(static_cast<std::size_t>(before.size()));
    for (const QModelIndex& i : before)
        beforeRows.push_back(i.isValid() && Valid(i.row()) ? At(i.row()) : nullptr);
    // The rows stay in the list while their texts are read (a text source may look at it).
    std::vector<Row*> rows = rows_.InOrder();
    // The texts are read in the order of the rows' item data in memory (threads and their
    // articles were made one after the other): after an earlier sort the list's order is
    // random against memory, and reading in it costs a cache miss at every step.
    std::vector<std::pair<std::uintptr_t, std::size_t>> byAddress(rows.size());
    // A row without item data goes by its own address. The second member carries the row number
    // along: addresses 30, 10, 20 for rows 0, 1, 2 give the read order 1, 2, 0.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const void* p = rows[i]->data ? rows[i]->data : static_cast<const void*>(rows[i]);
        byAddress[i] = {reinterpret_cast<std::uintptr_t>(p), i};
    }
    std::sort(byAddress.begin(), byAddress.end());
    std::vector<std::size_t> readOrder(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) readOrder[i] = byAddress[i].second;
    const int subject = columns_.Find("Subject");
    std::vector<std::size_t> order = KListCtrlSorter::Order(
        columns_, sortColumn_, rows.size(),
        [&](std::size_t row, int column) { return SortText(*rows[row], column, subject); },
        &readOrder);
    std::vector<std::unique_ptr<Row>> owned = rows_.TakeAll();
    if (owned.size() == order.size()) {
        std::vector<std::unique_ptr<Row>> sorted;
        sorted.reserve(owned.size());
        // order lists old row numbers by new place, so 2, 0, 1 brings old row 2 to the front.
        for (std::size_t i : order) sorted.push_back(std::move(owned[i]));
        owned = std::move(sorted);
    }  // else the source changed the list under the sort: the rows keep their order
    rows_.Assign(std::move(owned));
    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype k = 0; k < before.size(); ++k) {
        Row* r = beforeRows[static_cast<std::size_t>(k)];
        after.push_back(r ? index(static_cast<int>(IndexOf(r)), before[k].column()) : QModelIndex());
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    if (cursor) QApplication::restoreOverrideCursor();
}

int KQtListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.Size());
}

int KQtListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant KQtListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || !Valid(index.row())) return {};
    const Row& r = *At(index.row());
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            if (index.column() >= static_cast<int>(columns_.size())) return {};
            return ToQ(TextOf(r, index.column()));
        case Qt::DecorationRole:
            if (index.column() == 0 && r.icon >= 0 && static_cast<std::size_t>(r.icon) < icons_.size())
                return icons_[static_cast<std::size_t>(r.icon)];
            return {};
        case Qt::CheckStateRole:
            if (checkable_ && index.column() == 0) return r.checked ? Qt::Checked : Qt::Unchecked;
            return {};
        default:
            return {};
    }
}

bool KQtListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole || !checkable_ || !index.isValid() || !Valid(index.row()))
        return false;
    // This is how a user's tick arrives from the view. Only Qt::Checked counts as ticked; a
    // partial check is stored as cleared.
    bool checked = value.toInt() == Qt::Checked;
    At(index.row())->checked = checked;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    if (onCheck) onCheck(index.row(), checked);
    return true;
}

QVariant KQtListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= static_cast<int>(columns_.size()))
        return {};
    return ToQ(columns_[static_cast<std::size_t>(section)].name);
}

Qt::ItemFlags KQtListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (checkable_ && index.column() == 0) f |= Qt::ItemIsUserCheckable;
    return f;
}
