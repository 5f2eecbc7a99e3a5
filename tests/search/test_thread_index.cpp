// The thread list's name lookups against a plain model: whatever threads come and go (added,
// removed, deleted, taken out of the lookups, deleted in sets, cleared), FindByName answers the
// first thread in list order that is still looked up and has that name, in any case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/KString.h"
#include "search/KNewsThread.h"

namespace {

struct Model {
    struct Item {
        KNewsThread* thread;
        bool indexed;
    };
    std::vector<Item> items;  // list order

    KNewsThread* Find(const std::string& name) const {
        for (const Item& i : items)
            if (i.indexed && EqualsNoCase(i.thread->GetName(), name)) return i.thread;
        return nullptr;
    }
    void Erase(KNewsThread* t) {
        items.erase(std::find_if(items.begin(), items.end(),
                                 [t](const Item& i) { return i.thread == t; }));
    }
};

// Names that share the lookup's slots and its case folding: case variants of one name, names
// one byte apart, the empty name, names of every length around the eight-byte steps, and
// enough distinct names that the table grows several times.
std::vector<std::string> NamePool(std::size_t distinct) {
    std::vector<std::string> names = {"",       "a",         "A",        "ab",       "aB",
                                      "Re",     "re",        "RE",       "abcdefgh", "ABCDEFGH",
                                      "abcdefg", "abcdefghi", "ABCDEFGHI", "[@`{",     "[@`{x"};
    for (std::size_t i = 0; i < distinct; ++i) {
        std::string n = "Some.Post." + std::to_string(i) + " yEnc";
        names.push_back(n);
        if (i % 7 == 0) {
            for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            names.push_back(n);
        }
    }
    return names;
}

TEST(ThreadIndex, LookupsAnswerAsTheFirstListedThreadOfTheName) {
    struct Case {
        const char* what;
        std::size_t distinct;  // names besides the fixed ones
        int steps;
        unsigned seed;
        int addWeight;  // of 10: how often a step adds a thread
    };
    const std::vector<Case> cases = {
        {"few names, many threads of each", 4, 6000, 1, 6},
        {"many names, growing table", 3000, 12000, 2, 8},
        {"many names, mostly leaving", 400, 12000, 3, 4},
        {"one name in many cases", 0, 3000, 4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 rng(c.seed);
        const std::vector<std::string> names = NamePool(c.distinct);
        auto anyName = [&]() { return names[rng() % names.size()]; };
        KThreadList list("Index", 0);
        Model model;
        auto check = [&](const std::string& name) {
            ASSERT_EQ(list.FindByName(name), model.Find(name)) << "name \"" << name << "\"";
        };
        for (int step = 0; step < c.steps; ++step) {
            const int roll = static_cast<int>(rng() % 10);
            if (roll < c.addWeight || model.items.empty()) {
                auto* t = new KNewsThread(anyName().c_str());
                list.AddThread(t);
                model.items.push_back({t, true});
            } else {
                KNewsThread* t = model.items[rng() % model.items.size()].thread;
                switch (rng() % 6) {
                    case 0:  // handed back, then destroyed by its taker
                        ASSERT_EQ(list.RemoveThread(t), 0);
                        model.Erase(t);
                        delete t;
                        break;
                    case 1:  // handed back and listed again: now the last of its name
                        ASSERT_EQ(list.RemoveThread(t), 0);
                        model.Erase(t);
                        list.AddThread(t);
                        model.items.push_back({t, true});
                        break;
                    case 2:
                        ASSERT_EQ(list.DeleteThread(t), 0);
                        model.Erase(t);
                        break;
                    case 3:
                        list.Unindex(t);
                        for (Model::Item& i : model.items)
                            if (i.thread == t) i.indexed = false;
                        break;
                    case 4: {
                        if (rng() % 8 != 0) break;
                        list.DeleteUnindexed();
                        std::vector<Model::Item> keep;
                        for (const Model::Item& i : model.items)
                            if (i.indexed) keep.push_back(i);
                        model.items = keep;
                        break;
                    }
                    default: {
                        std::unordered_set<KNewsThread*> gone;
                        for (const Model::Item& i : model.items)
                            if (rng() % 16 == 0) gone.insert(i.thread);
                        list.DeleteThreads(gone);
                        std::vector<Model::Item> keep;
                        for (const Model::Item& i : model.items)
                            if (!gone.count(i.thread)) keep.push_back(i);
                        model.items = keep;
                        break;
                    }
                }
            }
            if (step % 4999 == 4998) {
                list.Clear();
                model.items.clear();
            }
            for (int k = 0; k < 4; ++k) check(anyName());
            if (step % 500 == 0)
                for (const std::string& n : names) check(n);
            if (testing::Test::HasFatalFailure()) return;
        }
        for (const std::string& n : names) check(n);
        ASSERT_EQ(list.Count(), static_cast<std::int64_t>(model.items.size()));
    }
}

}  // namespace
