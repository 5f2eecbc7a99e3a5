#include <gtest/gtest.h>

#include "QtTestUtil.h"
#include "ui/qt/KListCtrl.h"

using qttest::Record;
using qttest::Window;

namespace {

KListCtrlColumnList Columns() {
    KListCtrlColumnList c;
    KListCtrlColumn number;
    number.name = "Lines";
    number.numeric = true;
    KListCtrlColumn subject;
    subject.name = "Subject";
    KListCtrlColumn from;
    from.name = "From";
    KListCtrlColumn id;
    id.name = "Id";
    id.caseSensitive = true;
    c.push_back(number);
    c.push_back(subject);
    c.push_back(from);
    c.push_back(id);
    return c;
}

}  // namespace

// The comparison rules on their own: numbers as numbers, case folded unless the column keeps
// it, equal texts ordered by Subject unless Subject is the sort column, and the direction.
TEST(Sorter, NumericCaseAndTies) {
    struct Row {
        std::string lines, subject, from, id;
    };
    const std::vector<Row> rows = {
        {"10", "beta", "bob", "b"}, {"9", "Alpha", "Carol", "A"},
        {"100", "gamma", "alice", "a"}, {"9", "alpha2", "carol", "B"},
        {"-3", "delta", "Bob", "c"},
    };
    struct Case {
        const char* name;
        int column;
        int direction;
        std::vector<std::size_t> order;
    };
    const Case cases[] = {
        // 9 sorts before 10 and 100 (as text "10" < "9"); the two 9s by Subject.
        {"numeric ascending", 0, 1, {4, 1, 3, 0, 2}},
        {"numeric descending", 0, -1, {2, 0, 1, 3, 4}},
        // "Alpha" and "alpha2" without case: Alpha first; not "A..Z before a..z".
        {"subject without case", 1, 1, {1, 3, 0, 4, 2}},
        // bob and Bob are equal without case: their subjects decide (beta before delta).
        {"from ties by subject", 2, 1, {2, 0, 4, 1, 3}},
        // Case kept: upper case bytes sort before lower case ones.
        {"id with case", 3, 1, {1, 3, 2, 0, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KListCtrlColumnList cols = Columns();
        cols[static_cast<std::size_t>(c.column)].direction = c.direction;
        auto order = KListCtrlSorter::Order(cols, c.column, rows.size(), [&](std::size_t r, int col) {
            const Row& row = rows[r];
            return col == 0 ? row.lines : col == 1 ? row.subject : col == 2 ? row.from : row.id;
        });
        EXPECT_EQ(order, c.order);
    }
}

TEST(Sorter, ColumnsFromText) {
    KListCtrlColumnList c = KListCtrlColumnList::FromText("Profile,300;Threads,300;;Bad,x");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].name, "Profile");
    EXPECT_EQ(c[1].width, 300);
    EXPECT_EQ(c[2].name, "Bad");
    EXPECT_EQ(c[2].width, 60);  // a width that is no number keeps the default
    EXPECT_EQ(c.Find("threads"), 1);
    EXPECT_EQ(c.Find("Nope"), -1);
}

// Clicking the Matched list's headers in the real window sorts the rows by the threads' texts.
TEST(MatchedSort, HeaderClicksSortByEachRule) {
    std::vector<Record> records = {
        {"<1@x>", "d1", "zed@x", "Same subject b", "9", "5"},
        {"<2@x>", "d2", "Amy@x", "same subject a", "100", "40"},
        {"<3@x>", "d3", "amy@x", "Other", "20", "7"},
        {"<4@x>", "d4", "bob@x", "Same subject c", "9", "300"},
    };
    Window w(records);
    KQtListModel* m = w.Matched();
    ASSERT_EQ(m->RowCount(), 4);
    const int lines = m->Columns().Find("Lines"), from = m->Columns().Find("From"),
              number = m->Columns().Find("Number"), subject = m->Columns().Find("Subject");
    // Sorted by Subject at start-up, without case.
    EXPECT_EQ(w.Column(m, subject),
              (std::vector<std::string>{"Other", "same subject a", "Same subject b",
                                        "Same subject c"}));
    struct Case {
        const char* name;
        int column;
        std::vector<std::string> subjects;
    };
    const Case cases[] = {
        // First click: the direction flips from the column's initial ascending to descending.
        {"lines descending", lines, {"same subject a", "Other", "Same subject b", "Same subject c"}},
        // Second click: ascending; the two 9s tie and go by Subject.
        {"lines ascending", lines, {"Same subject b", "Same subject c", "Other", "same subject a"}},
        {"number descending", number, {"Same subject c", "same subject a", "Other", "Same subject b"}},
        {"number ascending", number, {"Same subject b", "Other", "same subject a", "Same subject c"}},
        // Ties go by Subject in its own direction, whatever the sort column's direction.
        {"from descending", from, {"Same subject b", "Same subject c", "Other", "same subject a"}},
        // Amy and amy tie without case: Subject decides (Other before same subject a).
        {"from ascending", from, {"Other", "same subject a", "Same subject c", "Same subject b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Window::ClickHeader(w.View()->MatchTable(), c.column);
        EXPECT_EQ(m->SortColumn(), c.column);
        EXPECT_EQ(w.Column(m, subject), c.subjects);
    }
    EXPECT_EQ(m->SortsRefused(), 0);
}

// The selection follows its rows through a sort, and a sort asked for inside a sort is
// refused rather than run inside the other.
TEST(MatchedSort, SelectionKeptAndSortsNeverOverlap) {
    Window w;
    KQtListModel* m = w.Matched();
    ASSERT_GE(m->RowCount(), 3);
    const int subject = m->Columns().Find("Subject");
    std::string chosen = m->Text(0, subject);
    m->SelectRow(0, true, true);
    Window::ClickHeader(w.View()->MatchTable(), subject);  // reverses: the row moves
    auto sel = m->SelectedRows();
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_EQ(m->Text(sel[0], subject), chosen);
    EXPECT_NE(sel[0], 0);

    // A text source that asks for another sort while the rows are being read.
    std::int64_t before = m->SortsRefused();
    bool asked = false;
    m->SetTextSource([&](void*, const KListCtrlColumn& c) {
        if (!asked) {
            asked = true;
            m->Sort();
            m->ClickColumn(0);
        }
        return c.name;
    });
    m->Sort();
    EXPECT_TRUE(asked);
    EXPECT_EQ(m->SortsRefused(), before + 2);
    EXPECT_FALSE(m->Sorting());
}

// A row inserted into a sorted list goes straight to its place, as a full sort would put it.
TEST(MatchedSort, NewRowGoesToItsPlace) {
    KQtListModel m("t", KListCtrlColumnList::FromText("Mtch,10;Subject,10"));
    m.Columns()[0].numeric = true;
    m.SetSortColumn(0, 1);
    m.DeleteAllRows();
    for (const char* n : {"5", "1", "9", "3", "7", "3"}) {
        m.InsertRow(0, n, nullptr, 0);
        m.Sort();
    }
    std::vector<std::string> got;
    for (std::int64_t r = 0; r < m.RowCount(); ++r) got.push_back(m.Text(r, 0));
    EXPECT_EQ(got, (std::vector<std::string>{"1", "3", "3", "5", "7", "9"}));
}
