// KQtListModel: one list of the desktop (Matched, group, status, profiles, group activity) as a
// Qt table model and as the controller's KListView.
//
// Rows live here, not in widget items: a row is its own texts (column 0 and any column the
// controller sets), an item data pointer (a thread, a line number, a server position; never
// owned or dereferenced here), an icon number and a check state. Columns marked on demand get
// their text from the text source when drawn or sorted, so 100,000 matched rows cost their
// pointers and a few short texts. Rows are found by item data through a hash and are held in a
// KRowTree, so the row at an index, a row's index, an insertion and a removal cost O(log n):
// FindRowByData and the row operations never walk or renumber the list.
//
// Sorting (KListCtrlSorter's rules) reorders the rows in place and keeps the selection. A sort
// asked for while one runs is refused. After a single inserted row a sort only moves that row
// to its place (the list was sorted before), which keeps a run's new matches cheap.
//
// A list whose on-demand texts change only with the row (SetSortTextCache) keeps each row's
// text of the last sort column and of Subject from one full sort to the next, so that sorting
// by another column reads the source only for what it has not read before. A row's kept texts
// go when the row is redrawn, its text or data set, and all of them with ForgetTexts, a new
// text source or new columns.
//
// The model must be attached to its QTableView (Attach) for the selection operations; without
// a view they answer nothing selected.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QPointer>
#include <QTableView>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/KQuelmViews.h"
#include "ui/qt/KListCtrl.h"
#include "ui/qt/KRowTree.h"

class KQtListModel : public QAbstractTableModel, public KListView {
    Q_OBJECT
  public:
    // The text of an on-demand column for a row's item data.
    using TextSource = std::function<std::string(void* data, const KListCtrlColumn& column)>;

    KQtListModel(const char* name, KListCtrlColumnList columns, QObject* parent = nullptr);
    ~KQtListModel() override;

    const std::string& Name() const { return name_; }
    void Attach(QTableView* view);
    QTableView* View() const { return view_; }
    KListCtrlColumnList& Columns() { return columns_; }
    void SetColumns(KListCtrlColumnList columns);
    void SetTextSource(TextSource source) {
        source_ = std::move(source);
        ForgetTexts();
    }
    void SetCheckable(bool on) { checkable_ = on; }
    void SetIcons(std::vector<QIcon> icons) {
        icons_ = std::move(icons);
        if (!rows_.Size()) return;
        emit dataChanged(index(0, 0), index(static_cast<int>(rows_.Size()) - 1, 0),
                         {Qt::DecorationRole});
    }
    const std::vector<QIcon>& Icons() const { return icons_; }
    // Keep sort texts between sorts (see above); off by default.
    void SetSortTextCache(bool on) {
        cacheTexts_ = on;
        ForgetTexts();
    }
    // Every kept sort text is read again at the next sort (the source's answers changed).
    void ForgetTexts() { ++textStamp_; }
    // Texts the sorts took from the source, and from the kept ones (for the tests).
    std::int64_t SortTextsRead() const { return sortTextsRead_; }
    std::int64_t SortTextsKept() const { return sortTextsKept_; }
    // Called when the user ticks or clears a row's box.
    std::function<void(std::int64_t row, bool checked)> onCheck;

    // --- sorting ---
    int SortColumn() const { return sortColumn_; }
    // Makes column the sort column with that direction (no sort yet).
    void SetSortColumn(int column, int direction);
    // The header click: column becomes the sort column, its direction reverses, then it sorts.
    void ClickColumn(int column);
    bool Sorting() const { return sorting_; }
    // Sorts made and sorts refused because one was running (for the tests).
    std::int64_t SortsDone() const { return sortsDone_; }
    std::int64_t SortsRefused() const { return sortsRefused_; }
    // The row's text of a column as shown (own text, or the source's for on-demand columns).
    std::string Text(std::int64_t row, int column) const;
    bool RowChecked(std::int64_t row) const;

    // --- KListView ---
    std::int64_t RowCount() override { return static_cast<std::int64_t>(rows_.Size()); }
    std::int64_t InsertRow(std::int64_t row, const char* text, void* data, int icon) override;
    void DeleteRow(std::int64_t row) override;
    void DeleteAllRows() override;
    void SetRowText(std::int64_t row, int column, const char* text) override;
    const char* RowText(std::int64_t row, int column) override;
    void SetRowIcon(std::int64_t row, int icon) override;
    void* RowData(std::int64_t row) override;
    void SetRowData(std::int64_t row, void* data) override;
    std::int64_t FindRowByData(const void* data) override;
    std::vector<std::int64_t> SelectedRows() override;
    void SelectRow(std::int64_t row, bool select, bool focus) override;
    void SetRowChecked(std::int64_t row, bool checked) override;
    void EnsureVisible(std::int64_t row) override;
    void Sort() override;
    void Redraw(std::int64_t row) override;

    // --- QAbstractTableModel ---
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    // A text a full sort read from the source, valid while column and stamp match.
    struct KeptText {
        int column = -1;
        std::uint64_t stamp = 0;
        std::string text;
    };
    struct Row : KRowTreeNode<Row> {
        std::vector<std::string> text;
        void* data = nullptr;
        int icon = 0;
        bool checked = false;
        KeptText kept[2];  // [0] the last sort column, [1] Subject
        void Forget() { kept[0].column = kept[1].column = -1; }
    };
    bool Valid(std::int64_t row) const {
        return row >= 0 && row < static_cast<std::int64_t>(rows_.Size());
    }
    Row* At(std::int64_t row) const { return rows_.At(static_cast<std::size_t>(row)); }
    std::int64_t IndexOf(const Row* r) const { return static_cast<std::int64_t>(rows_.IndexOf(r)); }
    std::string TextOf(const Row& r, int column) const;
    std::string SortText(Row& r, int column, int subject);
    void Unmap(Row* r);
    void Map(Row* r);
    void FullSort();
    bool PlaceOne(Row* r);

    std::string name_;
    KListCtrlColumnList columns_;
    TextSource source_;
    bool checkable_ = false;
    std::vector<QIcon> icons_;
    QPointer<QTableView> view_;
    KRowTree<Row> rows_;
    std::unordered_multimap<const void*, Row*> byData_;
    std::string scratch_;
    int sortColumn_ = -1;
    bool sorting_ = false;
    bool sorted_ = false;
    Row* inserted_ = nullptr;
    int changesSinceSort_ = 0;
    std::int64_t sortsDone_ = 0;
    std::int64_t sortsRefused_ = 0;
    bool cacheTexts_ = false;
    std::uint64_t textStamp_ = 1;
    std::int64_t sortTextsRead_ = 0;
    std::int64_t sortTextsKept_ = 0;
};
