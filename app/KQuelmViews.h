// What the controller asks of the front end's widgets. The widget getters of KQuelmAppIF answer
// opaque handles; for the lists and bars the controller works with, a front end answers objects
// of these interfaces (or none, and the controller then skips that display):
//   GetGroupList, GetMatchList, GetSearchList, GetServerList  ->  KListView*
//   GetGroupBar, GetArticleBar, GetSaveBar                    ->  KProgressBar*
//   GetSkipButton, GetReadButton                              ->  KButton*
//
// Rows carry an item data pointer (a thread, or the server position for the profiles list) that
// the view never owns or dereferences; column 0 is the row's own text, the other columns may be
// supplied on demand by the view through the thread's ColumnText.
#pragma once

#include <cstdint>
#include <vector>

class KListView {
  public:
    virtual ~KListView() = default;
    virtual std::int64_t RowCount() = 0;
    // Inserts at row (0 = top; -1 or past the end appends); answers the new row's index.
    virtual std::int64_t InsertRow(std::int64_t row, const char* text, void* data, int icon) = 0;
    virtual void DeleteRow(std::int64_t row) = 0;
    virtual void DeleteAllRows() = 0;
    virtual void SetRowText(std::int64_t row, int column, const char* text) = 0;
    // The row's text of column; "" when out of range. Valid until the row changes.
    virtual const char* RowText(std::int64_t row, int column) = 0;
    virtual void SetRowIcon(std::int64_t row, int icon) = 0;
    virtual void* RowData(std::int64_t row) = 0;
    virtual void SetRowData(std::int64_t row, void* data) = 0;
    // The first row whose item data is data, or -1.
    virtual std::int64_t FindRowByData(const void* data) = 0;
    virtual std::vector<std::int64_t> SelectedRows() = 0;
    virtual void SelectRow(std::int64_t row, bool select, bool focus) = 0;
    virtual void SetRowChecked(std::int64_t row, bool checked) = 0;
    virtual void EnsureVisible(std::int64_t row) = 0;
    // Re-sorts by the current sort column.
    virtual void Sort() = 0;
    // The on-demand columns of the row have changed.
    virtual void Redraw(std::int64_t row) = 0;
};

class KProgressBar {
  public:
    virtual ~KProgressBar() = default;
    virtual void SetRange(std::int64_t low, std::int64_t high) = 0;
    virtual void SetPos(std::int64_t pos) = 0;
    virtual void SetStep(std::int64_t step) = 0;
    virtual void GetRange(std::int64_t* low, std::int64_t* high) = 0;
    virtual std::int64_t GetPos() = 0;
    virtual std::int64_t GetStep() = 0;
};

class KButton {
  public:
    virtual ~KButton() = default;
    virtual void SetCaption(const char* text) = 0;
};
