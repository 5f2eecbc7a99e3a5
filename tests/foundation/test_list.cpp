/*
 * Checks the element lists with index tables and random edits: where Add puts an element, what a
 * negative index means, how names are looked up and who deletes the elements. Borrowed elements
 * live on the test's stack or in a vector declared before the list. Ownership shows through
 * elements that log their name as they are destroyed, so the order of the log is the order of
 * deletion. The longer tests repeat each edit on a plain vector and compare by index.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TraceCapture.h"
#include "foundation/KList.h"
#include "foundation/KString.h"

namespace {

struct Counted : KObject {
    explicit Counted(const char* n, std::vector<std::string>* log) : KObject(n), log_(log) {}
    // The KObject part is destroyed after this body, so the name can still be read here.
    ~Counted() override { log_->push_back(GetName()); }
    // Borrowed. The log has to be declared before whatever holds a Counted, so that it outlives
    // the last one.
    std::vector<std::string>* log_;
};

}  // namespace

TEST(List, GetAtIndexRules) {
    KObject a("a"), b("b"), c("c");
    KTmplList<KObject> list("L");
    EXPECT_EQ(list.GetAt(-1), nullptr);
    list.Add(&a);
    list.Add(&b);
    list.Add(&c);
    // A negative index counts from the end: with three elements -1 is 3 - 1 = 2 (c) and -3 is 0
    // (a). Both -4 and 3 fall just outside and give null.
    struct Case {
        std::int64_t index;
        KObject* expect;
    } cases[] = {{0, &a}, {2, &c}, {-1, &c}, {-2, &b}, {-3, &a}, {-4, nullptr}, {3, nullptr}};
    for (const auto& t : cases) EXPECT_EQ(list.GetAt(t.index), t.expect) << t.index;
}

TEST(List, AddInsertsOrAppends) {
    KObject a("a"), b("b"), c("c"), d("d");
    KTmplList<KObject> list("L");
    // Add answers the index at which the element ended up.
    EXPECT_EQ(list.Add(&a), 0);
    EXPECT_EQ(list.Add(&b, 10), 1) << "an index past the end appends";
    EXPECT_EQ(list.Add(&c, 0), 0);
    EXPECT_EQ(list.GetAt(0), &c);
    EXPECT_EQ(list.GetAt(1), &a);
    // For Add, -1 means append: d lands at 3, after the three elements, and not before the last
    // one, which would be 2.
    EXPECT_EQ(list.Add(&d, -1), 3);
}

TEST(List, UniqueFlagKeepsOneCopy) {
    KObject a("a"), b("b");
    KTmplList<KObject> list("L", "KList", 1);
    EXPECT_EQ(list.Add(&a), 0);
    EXPECT_EQ(list.Add(&b), 1);
    // With the third constructor argument at 1, adding a held element again changes nothing and
    // answers the index it already has, here 0.
    EXPECT_EQ(list.Add(&a), 0);
    EXPECT_EQ(list.Count(), 2);
}

TEST(List, RemoveAndReport) {
    TraceCapture cap;
    KObject a("a"), b("b"), c("c"), stranger("s");
    KTmplList<KObject> list("L");
    // The second argument asks for a trace when the removal fails. Failure answers 1 and success
    // 0.
    EXPECT_EQ(list.RemoveAt(-1, 1), 1);
    EXPECT_TRUE(cap.Text().empty()) << "RemoveAt(-1) on an empty list is silent";
    list.Add(&a);
    list.Add(&b);
    list.Add(&c);
    EXPECT_EQ(list.Remove(&stranger, 0), 1);
    EXPECT_TRUE(cap.Text().empty()) << "report 0 is silent";
    EXPECT_EQ(list.RemoveAt(3, 1), 1);
    EXPECT_EQ(list.Count(), 3);
    std::string text = cap.Text();
    EXPECT_NE(text.find("L KList KList,RemoveAt Error Element not found at index 3"),
              std::string::npos)
        << text;
    EXPECT_EQ(list.Remove(&b), 0);
    EXPECT_EQ(list.GetAt(1), &c);
    // The text searched for below has a space after Remove, so the earlier RemoveAt report cannot
    // satisfy it.
    list.Remove(&stranger, 1);
    EXPECT_NE(cap.Text().find("KList,Remove Error Element not found"), std::string::npos);
}

TEST(List, FindByNameIgnoresCaseAndUsesCurrentShortcut) {
    KObject r("ReadRC"), f("FoundRC"), s("SearchRC");
    KTmplList<KObject> list("L");
    list.Add(&r);
    list.Add(&f);
    list.Add(&s);
    EXPECT_EQ(list.FindByName("readrc"), &r);
    EXPECT_EQ(list.FindIndexByName("SEARCHRC"), 2);
    EXPECT_EQ(list.FindIndexByName("missing"), -1);
    EXPECT_EQ(list.FindIndexByName("readrc", 1), -1) << "start skips earlier elements";
    for (std::int64_t i = 0; i < list.Count(); ++i)
        EXPECT_EQ(list.IndexOf(list.GetAt(i)), i);
}

TEST(List, StringListsLookUpByText) {
    KStringList list("S", 1);
    list.AddText("alt.binaries.test");
    list.AddText("comp.lang.c");
    EXPECT_EQ(list.FindIndexByName("COMP.LANG.C"), 1);
}

TEST(OwningList, DeletesLastFirst) {
    std::vector<std::string> log;
    {
        KDTmplList<Counted> list("Owner");
        list.SetOwnsElements(1);
        list.Add(std::make_unique<Counted>("a", &log));
        list.Add(std::make_unique<Counted>("b", &log));
        list.Add(std::make_unique<Counted>("c", &log));
        // Release hands b to the caller without deleting it. The variable released is declared
        // after list and so is destroyed before it: b is logged first, then the list deletes c and
        // a.
        auto released = list.Release(1);
        EXPECT_STREQ(released->GetName(), "b");
    }
    EXPECT_EQ(log, (std::vector<std::string>{"b", "c", "a"}));
    log.clear();
    Counted x("x", &log);
    {
        // Without SetOwnsElements the list only borrows. x is still alive when the log is checked,
        // so an entry there could come only from the list.
        KDTmplList<Counted> borrowing("Borrow");
        borrowing.Add(&x);
    }
    EXPECT_TRUE(log.empty()) << "a list that does not own leaves its elements alone";
}

TEST(ParentChild, OwnsItsChildren) {
    std::vector<std::string> log;
    {
        KParentChildObject parent("p");
        EXPECT_EQ(parent.GetChildren(), nullptr);
        EXPECT_EQ(parent.RemoveChild(nullptr), 1);
        // The parent takes over the raw pointer and deletes it when it is destroyed; the answer is
        // the child's index.
        EXPECT_EQ(parent.AddChild(new Counted("one", &log)), 0);
        EXPECT_EQ(parent.AddChild(new Counted("two", &log)), 1);
        EXPECT_NE(parent.FindChild("TWO"), nullptr);
        EXPECT_EQ(parent.GetChild(0), parent.FindChild("one"));
    }
    EXPECT_EQ(log, (std::vector<std::string>{"two", "one"}));
}

// Random adds, inserts and removals anywhere (front-heavy, as the search run's walks are) agree
// with a plain model, through the cheap front removal and its compaction.
TEST(List, RandomEditsAgreeWithAModel) {
    std::vector<KObject> pool;
    pool.reserve(64);
    for (int i = 0; i < 64; ++i) pool.emplace_back(("o" + std::to_string(i)).c_str());
    KTmplList<KObject> list("L");
    std::vector<KObject*> model;
    std::uint32_t seed = 12345;
    // The low bits of such a generator repeat after a few draws, hence the shift by eight before a
    // remainder is taken.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
    for (int step = 0; step < 20000; ++step) {
        std::uint32_t r = next() % 10;
        KObject* e = &pool[next() % pool.size()];
        // Of ten rolls six add and four remove, so the list grows to some 4000 elements in 20000
        // steps. An empty model forces an append, which keeps the remainders by model.size() below
        // from dividing by zero.
        if (r < 4 || model.empty()) {
            list.Add(e);
            model.push_back(e);
        } else if (r == 4) {
            list.Add(e, 0);
            model.insert(model.begin(), e);
        } else if (r == 5) {
            std::int64_t at = next() % model.size();
            list.Add(e, at);
            model.insert(model.begin() + at, e);
        } else if (r < 9) {
            ASSERT_EQ(list.RemoveAt(0), 0);
            model.erase(model.begin());
        } else {
            std::int64_t at = next() % model.size();
            ASSERT_EQ(list.RemoveAt(at), 0);
            model.erase(model.begin() + at);
        }
        ASSERT_EQ(list.Count(), static_cast<std::int64_t>(model.size())) << "step " << step;
        // Comparing everything costs the whole length, so it is done at steps 0, 97, 194 and so
        // on, 207 times; the count is compared at each step.
        if (step % 97 == 0) {
            for (size_t i = 0; i < model.size(); ++i)
                ASSERT_EQ(list.GetAt(static_cast<std::int64_t>(i)), model[i]) << "step " << step;
        }
    }
}

// TakeAll hands over the elements in order, whatever was taken off the front before, and leaves
// a list that works as a new one (an owning list then deletes only what is added after).
TEST(List, TakeAllHandsOverTheElementsInOrderAndEmptiesTheList) {
    struct Case {
        const char* what;
        int added;
        int removedFromFront;  // RemoveAt(0) first: the list keeps a dead prefix
        int removedFromBack;
    };
    const Case cases[] = {
        {"empty", 0, 0, 0},
        {"a few", 5, 0, 0},
        {"front removed", 9, 3, 0},
        {"most of the front removed", 40, 30, 0},
        {"both ends removed", 12, 4, 3},
        {"everything removed", 6, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> log;
        // Keeps released and taken elements alive to the end of the case. A number in the log
        // would then mean that the list had deleted an element it had given away.
        std::vector<std::unique_ptr<Counted>> elements;
        KDTmplList<Counted> list("L");
        list.SetOwnsElements(1);
        std::vector<Counted*> expected;
        for (int i = 0; i < c.added; ++i) {
            auto e = std::make_unique<Counted>(std::to_string(i).c_str(), &log);
            expected.push_back(e.get());
            list.Add(std::move(e));
        }
        for (int i = 0; i < c.removedFromFront; ++i) elements.push_back(list.Release(0));
        for (int i = 0; i < c.removedFromBack; ++i) elements.push_back(list.Release(-1));
        // The row "both ends removed" starts with 0 to 11, loses 0 to 3 and then 9 to 11, and
        // expects 4 to 8.
        expected.erase(expected.begin(), expected.begin() + c.removedFromFront);
        expected.resize(expected.size() - static_cast<std::size_t>(c.removedFromBack));
        std::vector<void*> taken = list.TakeAll();
        ASSERT_EQ(taken.size(), expected.size());
        for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], expected[i]) << i;
        EXPECT_EQ(list.Count(), 0);
        EXPECT_EQ(list.GetAt(0), nullptr);
        // The taken ones are the caller's: the list deletes only what comes after.
        for (void* e : taken) elements.emplace_back(static_cast<Counted*>(e));
        list.Add(std::make_unique<Counted>("later", &log));
        EXPECT_EQ(list.Count(), 1);
        EXPECT_STREQ(list.GetAt(0)->GetName(), "later");
        list.DeleteAll();
        EXPECT_EQ(log, std::vector<std::string>{"later"});
    }
}

// Reserve makes room and changes nothing a reader sees, with or without a dead prefix.
TEST(List, ReserveKeepsTheElementsAndTheirOrder) {
    struct Case {
        const char* what;
        int before, removedFromFront;
        std::int64_t reserve;
        int after;
    };
    const Case cases[] = {
        {"empty, room for 20", 0, 0, 20, 20},
        {"room for fewer than there are", 10, 0, 3, 2},
        {"a dead prefix", 12, 5, 30, 9},
        {"nothing asked", 4, 0, 0, 1},
        {"a negative count", 4, 1, -7, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sized once, so the addresses stay valid. The largest row uses 12 + 9 = 21 of the 64
        // objects.
        std::vector<KObject> objects(64);
        KTmplList<KObject> list("L");
        std::vector<KObject*> model;
        int next = 0;
        for (int i = 0; i < c.before; ++i, ++next) {
            list.Add(&objects[next]);
            model.push_back(&objects[next]);
        }
        for (int i = 0; i < c.removedFromFront; ++i) {
            list.RemoveAt(0);
            model.erase(model.begin());
        }
        // In the dead prefix row 12 - 5 = 7 elements are left here, and 9 more make 16.
        list.Reserve(c.reserve);
        for (int i = 0; i < c.after; ++i, ++next) {
            list.Add(&objects[next]);
            model.push_back(&objects[next]);
        }
        ASSERT_EQ(list.Count(), static_cast<std::int64_t>(model.size()));
        for (std::size_t i = 0; i < model.size(); ++i)
            EXPECT_EQ(list.GetAt(static_cast<std::int64_t>(i)), model[i]) << i;
    }
}
