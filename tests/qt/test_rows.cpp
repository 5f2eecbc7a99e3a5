// The list model's row store (KRowTree) and the texts its sorts keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/qt/KListCtrl.h"
#include "ui/qt/KQtListModel.h"
#include "ui/qt/KRowTree.h"

namespace {

struct Item : KRowTreeNode<Item> {
    explicit Item(int v) : value(v) {}
    int value;
};

std::vector<int> Values(const KRowTree<Item>& t) {
    std::vector<int> out;
    for (Item* i : t.InOrder()) out.push_back(i->value);
    return out;
}

// Every row's index found from the row matches its place, and At agrees with the order.
void ExpectConsistent(const KRowTree<Item>& t, const std::vector<int>& want) {
    ASSERT_EQ(t.Size(), want.size());
    EXPECT_EQ(Values(t), want);
    std::vector<Item*> rows = t.InOrder();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(t.At(i), rows[i]) << "at " << i;
        EXPECT_EQ(t.IndexOf(rows[i]), i) << "index of " << i;
    }
    EXPECT_EQ(t.At(want.size()), nullptr);
}

}  // namespace

// Insertions and removals at the front, the end, the middle and past the end, against a plain
// vector doing the same.
TEST(RowTree, InsertEraseMatchAVector) {
    struct Op {
        const char* what;
        bool insert;
        std::size_t at;
    };
    const Op ops[] = {
        {"insert into empty", true, 0},    {"insert at end", true, 1},
        {"insert at front", true, 0},      {"insert in middle", true, 1},
        {"insert past end", true, 99},     {"erase front", false, 0},
        {"erase middle", false, 1},        {"erase last", false, 2},
        {"erase past end", false, 7},      {"insert at front again", true, 0},
        {"erase all but one", false, 0},   {"erase the last", false, 0},
        {"erase from empty", false, 0},    {"insert after emptied", true, 0},
    };
    KRowTree<Item> tree;
    std::vector<int> ref;
    int next = 0;
    for (const Op& op : ops) {
        SCOPED_TRACE(op.what);
        if (op.insert) {
            tree.Insert(op.at, std::make_unique<Item>(next));
            ref.insert(ref.begin() + static_cast<std::ptrdiff_t>(std::min(op.at, ref.size())), next);
            ++next;
        } else {
            std::unique_ptr<Item> got = tree.Erase(op.at);
            if (op.at < ref.size()) {
                ASSERT_TRUE(got);
                EXPECT_EQ(got->value, ref[op.at]);
                EXPECT_EQ(got->parent, nullptr);
                ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(op.at));
            } else {
                EXPECT_FALSE(got);
            }
        }
        ExpectConsistent(tree, ref);
    }
}

// A long run of mixed operations keeps the order and every index, and the tree stays shallow
// (the depth of a row bounds what every operation costs).
TEST(RowTree, ManyOperationsStayOrderedAndShallow) {
    KRowTree<Item> tree;
    std::vector<int> ref;
    std::uint32_t seed = 42;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 20000; ++i) {
        std::uint32_t r = next();
        if (r % 4 == 0 && !ref.empty()) {
            std::size_t at = (r >> 8) % ref.size();
            auto got = tree.Erase(at);
            ASSERT_TRUE(got);
            ASSERT_EQ(got->value, ref[at]);
            ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            // Half the insertions at the top, as new matches arrive.
            std::size_t at = r % 2 ? 0 : (r >> 8) % (ref.size() + 1);
            tree.Insert(at, std::make_unique<Item>(i));
            ref.insert(ref.begin() + static_cast<std::ptrdiff_t>(at), i);
        }
    }
    ExpectConsistent(tree, ref);
    std::size_t deepest = 0;
    for (Item* row : tree.InOrder()) {
        std::size_t d = 0;
        for (Item* p = row->parent; p; p = p->parent) ++d;
        deepest = std::max(deepest, d);
    }
    // About 15,000 rows: a balanced tree is 14 deep; a random one rarely three times that. A
    // list (every insertion at the top in a chain) would be thousands deep.
    EXPECT_LT(deepest, 60u);

    // Taken out and put back in a new order.
    std::vector<std::unique_ptr<Item>> all = tree.TakeAll();
    EXPECT_EQ(tree.Size(), 0u);
    ASSERT_EQ(all.size(), ref.size());
    std::reverse(all.begin(), all.end());
    std::reverse(ref.begin(), ref.end());
    tree.Assign(std::move(all));
    ExpectConsistent(tree, ref);
}

namespace {

// A model whose column 1 is on demand: its text is the source's map entry for the row's data.
struct SourcedModel {
    std::map<const void*, std::string> texts;
    int items[6] = {};
    int spare = 0;
    int reads = 0;
    KQtListModel m{"t", KListCtrlColumnList::FromText("Mtch,10;Subject,10;Other,10")};

    SourcedModel() {
        m.Columns()[1].onDemand = true;
        m.Columns()[2].onDemand = true;
        m.SetTextSource([this](void* d, const KListCtrlColumn& c) {
            ++reads;
            return c.name == "Other" ? std::string("same") : texts[d];
        });
        m.SetSortTextCache(true);
        const char* subjects[] = {"delta", "alpha", "echo", "bravo", "foxtrot", "charlie"};
        for (int i = 0; i < 6; ++i) {
            texts[&items[i]] = subjects[i];
            m.InsertRow(-1, std::to_string(i).c_str(), &items[i], 0);
        }
    }
    std::vector<std::string> Column(int c) {
        std::vector<std::string> out;
        for (std::int64_t r = 0; r < m.RowCount(); ++r) out.push_back(m.Text(r, c));
        return out;
    }
};

}  // namespace

// Kept sort texts: a second sort reads nothing it read before; a redrawn row, a row given new
// data and ForgetTexts make the next sort read again, so the order follows the new texts.
TEST(SortTexts, KeptUntilTheRowChanges) {
    struct Case {
        const char* name;
        std::function<void(SourcedModel&)> change;
        std::int64_t readsExpected;  // source reads by the next sort
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"nothing changed: every text kept", [](SourcedModel&) {}, 0,
         {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"}},
        {"a redrawn row is read again",
         [](SourcedModel& s) {
             s.texts[&s.items[1]] = "zulu";  // alpha -> zulu
             s.m.Redraw(s.m.FindRowByData(&s.items[1]));
         },
         1, {"bravo", "charlie", "delta", "echo", "foxtrot", "zulu"}},
        {"a row's new data is read again",
         [](SourcedModel& s) {
             s.texts[&s.spare] = "aaa";
             s.m.SetRowData(s.m.FindRowByData(&s.items[2]), &s.spare);  // echo row -> aaa
         },
         1, {"aaa", "alpha", "bravo", "charlie", "delta", "foxtrot"}},
        {"ForgetTexts reads every row",
         [](SourcedModel& s) {
             s.texts[&s.items[0]] = "0-first";
             s.m.ForgetTexts();
         },
         6, {"0-first", "alpha", "bravo", "charlie", "echo", "foxtrot"}},
        // Without telling the model, a changed text is not seen by the sort: the list asked
        // to keep texts trusts the redraws.
        {"an unannounced change keeps the old order", [](SourcedModel& s) { s.texts[&s.items[3]] = "zz"; },
         0, {"alpha", "zz", "charlie", "delta", "echo", "foxtrot"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourcedModel s;
        s.m.SetSortColumn(1, 1);
        s.m.Sort();
        c.change(s);
        std::int64_t before = s.m.SortTextsRead();
        s.m.SetSortColumn(0, 1);  // sorting by an own-text column reads nothing
        s.m.Sort();
        s.m.SetSortColumn(1, 1);
        s.m.Sort();
        EXPECT_EQ(s.m.SortTextsRead() - before, c.readsExpected);
        EXPECT_EQ(s.Column(1), c.order);
    }
}

// Ties on the sort column go by Subject; the kept Subject texts serve every later sort.
TEST(SortTexts, TiesUseKeptSubjects) {
    SourcedModel s;
    s.m.SetSortColumn(1, 1);
    s.m.Sort();  // reads six subjects
    EXPECT_EQ(s.m.SortTextsRead(), 6);
    s.m.SetSortColumn(2, -1);  // all "same": Subject decides, in its own direction
    s.m.Sort();
    EXPECT_EQ(s.m.SortTextsRead(), 12);  // the six "Other" texts only
    EXPECT_EQ(s.m.SortTextsKept(), 6);
    EXPECT_EQ(s.Column(1),
              (std::vector<std::string>{"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"}));
}

// The order in which the sorter reads the texts never changes the result.
TEST(Sorter, ReadOrderDoesNotChangeTheResult) {
    KListCtrlColumnList cols = KListCtrlColumnList::FromText("Host,10;Subject,10;Lines,10");
    cols[2].numeric = true;
    const std::vector<std::vector<std::string>> rows = {
        {"b", "x", "3"}, {"a", "y", "1"}, {"b", "a", "3"}, {"A", "y", "2"},
        {"a", "y", "1"}, {"", "", "x"},   {"b", "X", "-1"},
    };
    auto text = [&](std::size_t r, int c) { return rows[r][static_cast<std::size_t>(c)]; };
    const std::vector<std::size_t> reversed = {6, 5, 4, 3, 2, 1, 0};
    for (int column = 0; column < 3; ++column)
        for (int dir : {1, -1}) {
            SCOPED_TRACE(std::to_string(column) + "/" + std::to_string(dir));
            cols[static_cast<std::size_t>(column)].direction = dir;
            auto plain = KListCtrlSorter::Order(cols, column, rows.size(), text);
            auto other = KListCtrlSorter::Order(cols, column, rows.size(), text, &reversed);
            EXPECT_EQ(plain, other);
            // And it is the stable order by (column, Subject).
            std::vector<std::size_t> want(rows.size());
            for (std::size_t i = 0; i < want.size(); ++i) want[i] = i;
            const KListCtrlColumn& c = cols[static_cast<std::size_t>(column)];
            const KListCtrlColumn& sc = cols[1];
            std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) {
                int r = KListCtrlSorter::Compare(c, KListCtrlSorter::Key(c, text(a, column)),
                                                 KListCtrlSorter::Key(c, text(b, column)));
                if (r == 0 && column != 1)
                    r = KListCtrlSorter::Compare(sc, KListCtrlSorter::Key(sc, text(a, 1)),
                                                 KListCtrlSorter::Key(sc, text(b, 1)));
                return r < 0;
            });
            EXPECT_EQ(plain, want);
            cols[static_cast<std::size_t>(column)].direction = 1;
        }
}
