// KMatchRows: a list view without widgets, for front ends that have no Matched list of their
// own (the console tool, scripts, tests). Its rows are the threads of a thread list in the
// list's order (row 0 = the list's first thread); selection is a mark on each row. The row
// operations of the controller (app/KQuelmApp.h) work on it exactly as on a real view.
//
// KSettingsLock: the one writer of a settings file's data. The agent (quelmar-cli) holds it for
// its whole life, an offline command (quelmar-tool) for the length of the command: the settings
// file, the matched-articles store and the newsrc files it names are then never written by two
// processes at once, and a command that cannot have the lock is refused with the reason instead
// of silently losing the other writer's changes.
//
// Ownership: KMatchRows never owns or dereferences the threads it lists; a thread deleted by an
// action disappears from the rows through DeleteRow. Texts answered by RowText live until the
// next call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/KQuelmViews.h"

class KThreadList;

class KMatchRows : public KListView {
  public:
    KMatchRows() = default;
    // One row per thread of list, in its order, none selected.
    void Fill(KThreadList* list);

    std::int64_t RowCount() override { return static_cast<std::int64_t>(rows_.size() - gapLength_); }
    std::int64_t InsertRow(std::int64_t row, const char* text, void* data, int icon) override;
    void DeleteRow(std::int64_t row) override;
    void DeleteAllRows() override;
    void SetRowText(std::int64_t row, int column, const char* text) override;
    // Column 0 is the row's text; other columns come from the thread's ColumnText by the
    // Matched list's column names ("Mtch", "Time", "Subject", "From", "Pattern", "Lines",
    // "Group", "Number", "Date", "Host").
    const char* RowText(std::int64_t row, int column) override;
    void SetRowIcon(std::int64_t row, int icon) override;
    int RowIcon(std::int64_t row) const;
    void* RowData(std::int64_t row) override;
    void SetRowData(std::int64_t row, void* data) override;
    std::int64_t FindRowByData(const void* data) override;
    std::vector<std::int64_t> SelectedRows() override;
    void SelectRow(std::int64_t row, bool select, bool focus) override;
    void SetRowChecked(std::int64_t, bool) override {}
    void EnsureVisible(std::int64_t) override {}
    void Sort() override {}
    void Redraw(std::int64_t) override {}
    void ClearSelection();

  private:
    struct Row {
        std::string text;
        void* data = nullptr;
        int icon = 0;
        bool selected = false;
        std::vector<std::string> columns;
    };
    // Row `row` (0 <= row < RowCount()).
    Row& At(std::int64_t row) {
        const auto i = static_cast<std::size_t>(row);
        return rows_[i < gapAt_ ? i : i + gapLength_];
    }
    const Row& At(std::int64_t row) const { return const_cast<KMatchRows*>(this)->At(row); }
    // Moves the gap so that it starts before row `row`, moving the rows between.
    void MoveGap(std::size_t row);

    // Selection lives in the rows, so deleting a row costs no walk over the selection.
    // The rows are a gap buffer: rows_[gapAt_, gapAt_ + gapLength_) holds no row. A delete
    // leaves its place to the gap, and the next delete further up moves only the rows between
    // the two: an action deletes its rows from the last to the first, and deleting the first
    // half of a list moved the whole second half once per row.
    std::vector<Row> rows_;
    std::size_t gapAt_ = 0;
    std::size_t gapLength_ = 0;
    std::int64_t selectedCount_ = 0;
    std::string text_;
};

// Parses row numbers as a user gives them: 1-based decimal numbers and ranges "3-7", each from
// 1 to count. Answers the 0-based indexes, sorted and without repeats; false with *why set for
// anything else (a number out of range, a word, an empty argument).
bool ParseRowNumbers(const std::vector<std::string>& args, std::int64_t count,
                     std::vector<std::int64_t>* rows, std::string* why);

class KSettingsLock {
  public:
    // The lock file of a settings path: the path followed by ".lock".
    static std::string LockPath(const std::string& settingsPath);
    // Takes the lock without waiting. Null with *why set ("... is in use by process N" or the
    // system's reason) when another process holds it or it cannot be made.
    static std::unique_ptr<KSettingsLock> Acquire(const std::string& settingsPath,
                                                  std::string* why);
    ~KSettingsLock();
    KSettingsLock(const KSettingsLock&) = delete;
    KSettingsLock& operator=(const KSettingsLock&) = delete;

  private:
    explicit KSettingsLock(int fd) : fd_(fd) {}
    int fd_;
};
