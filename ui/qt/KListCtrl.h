// Column definitions of the desktop's list views and the rules by which their rows sort.
//
// A column is a header text, a width, the header field whose value it shows (empty: the
// column's own name), whether it sorts as a number or with case, whether its text is supplied
// when drawn (on demand) and its present sort direction. KListCtrlSorter compares two rows by
// the texts of the sort column; equal texts fall back to the "Subject" column unless that is the
// sort column. The sorter only decides the order; the list model applies it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct KListCtrlColumn {
    std::string name;
    int width = 60;  // dialog units
    std::string field;
    bool numeric = false;
    bool caseSensitive = false;
    bool onDemand = false;
    int direction = 1;  // 1 ascending, -1 descending

    const std::string& Field() const { return field.empty() ? name : field; }
};

class KListCtrlColumnList : public std::vector<KListCtrlColumn> {
  public:
    // "Name,width;Name,width": the panes' default columns.
    static KListCtrlColumnList FromText(const char* text);
    // The column of that name (case-insensitive), or -1.
    int Find(const char* name) const;
};

// One comparison key per row: the number read from the text for a numeric column, else the
// text itself (folded to lower case for a column without case).
struct KListSortKey {
    std::int64_t number = 0;
    std::string text;
};

class KListCtrlSorter {
  public:
    // text(row, column) gives a row's text of a column; the sorter calls it once per row and
    // column it needs, never per comparison.
    using TextFn = std::function<std::string(std::size_t row, int column)>;

    // The permutation that sorts rows 0..count-1 by column (in its direction), ties by Subject.
    // Stable: rows that compare equal keep their order. readOrder (a permutation of the rows,
    // or null) is the order in which the texts are read: the caller's rows in memory order
    // make the reading cheaper; it never changes the result.
    static std::vector<std::size_t> Order(const KListCtrlColumnList& columns, int column,
                                          std::size_t count, const TextFn& text,
                                          const std::vector<std::size_t>* readOrder = nullptr);
    // The key of one text for a column.
    static KListSortKey Key(const KListCtrlColumn& c, std::string text);
    // <0, 0, >0 by the column's rules and direction.
    static int Compare(const KListCtrlColumn& c, const KListSortKey& a, const KListSortKey& b);
};
