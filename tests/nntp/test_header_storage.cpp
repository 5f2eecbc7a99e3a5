// Where an article keeps its headers: the kept index of the common names against a plain walk,
// lent space, and articles made in one allocation (Make, Copy) against articles built header by
// header.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "nntp/KNntpArticle.h"
#include "nntp/KNntpGroup.h"
#include "nntp/KNntpSession.h"
#include "tests/support/ArticleMemory.h"

namespace {

// The first index of a name at or after start, by walking: what FindIndexByName must answer.
std::int64_t Walk(const std::vector<std::pair<std::string, std::string>>& model,
                  std::string_view name, std::int64_t start) {
    for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(start, 0));
         i < model.size(); ++i)
        if (EqualsNoCase(model[i].first, name)) return static_cast<std::int64_t>(i);
    return -1;
}

// The list's headers as (name, value) pairs, in order.
std::vector<std::pair<std::string, std::string>> Pairs(const KNntpHeaderList& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const KNntpHeader* h : list) out.emplace_back(h->Name(), h->Value());
    return out;
}

using qtest::HeadersInside;
using qtest::Inside;

TEST(HeaderStorage, LookupsAnswerAsAWalkThroughEveryChange) {
    // The kept names in several spellings, names of the same lengths and first letters that are
    // not kept, and others.
    const std::vector<std::string> names = {
        "Subject", "SUBJECT", "subject", "From",     "from",       "Date",      "Xref",
        "XRef",    "Message-ID", "message-id", "References", "Lines",  "Number",    "X-Group",
        "X-Server", "X-Qlm-Num", "x-qlm-num", "X-Qlm-Of", "Bytes",    "Fr0m",      "Dote",
        "Xrof",    "Linez",      "Numbor",     "Subjekt",    "X-Grope", "X-Sxrver",  "X-Qlm-Off",
        "X-Qlm-Nun", "Message-Id", "Referencez", "Path",      "",         "S",         "Xx"};
    struct Case {
        const char* what;
        unsigned seed;
        int steps;
        int longList;  // headers added first, to pass the index the kept slots can hold
        // Lent space (as an article lends its lists), whose index tells its records by their
        // distance: records from elsewhere (shared, a set value, the heap) then move it.
        std::size_t lentSlots = 0;
        std::size_t lentBytes = 0;
        bool addAndRemoveOnly = false;  // what keeps every record in the lent space
    };
    const Case cases[] = {
        {"short lists", 1, 3000, 0},
        {"another mix", 2, 3000, 0},
        {"past the kept range", 3, 1500, 300},
        {"in lent space", 4, 3000, 0, 12, 400},
        {"in lent space, a small index", 5, 3000, 0, 2, 900},
        {"in lent space, no room for records", 6, 2000, 0, 16, 0},
        {"in lent space, records only added and removed", 7, 400, 0, 40, 1200, true},
        {"the same, another mix", 8, 400, 0, 40, 1200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 rng(c.seed);
        KNntpHeaderList list;
        std::uint64_t lent[200] = {};
        ASSERT_LE(KNntpHeaderList::SpaceFor(c.lentSlots, c.lentBytes), sizeof lent);
        if (c.lentSlots > 0)
            list.UseSpace(lent, KNntpHeaderList::SpaceFor(c.lentSlots, c.lentBytes), c.lentSlots);
        std::vector<std::pair<std::string, std::string>> model;
        const KNntpHeader* shared = KNntpHeader::Shared("X-Group", "alt.storage.test");
        ASSERT_NE(shared, nullptr);
        for (int i = 0; i < c.longList; ++i) {
            list.Add("Received", std::to_string(i));
            model.emplace_back("Received", std::to_string(i));
        }
        for (int step = 0; step < c.steps; ++step) {
            int op = static_cast<int>(rng() % 100);
            if (c.addAndRemoveOnly && op >= 55) op = 60 + op % 25;
            const std::string& name = names[rng() % names.size()];
            if (op < 55) {
                std::string value = "v" + std::to_string(step);
                list.Add(name, value);
                model.emplace_back(name, value);
            } else if (op < 60) {
                list.AddShared(shared);
                model.emplace_back("X-Group", "alt.storage.test");
            } else if (op < 85 && !model.empty()) {
                std::size_t at = rng() % model.size();
                list.RemoveAt(static_cast<std::int64_t>(at));
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
            } else if (op < 97 && !model.empty()) {
                std::size_t at = rng() % model.size();
                std::string value = "set" + std::to_string(step);
                list.SetValueAt(static_cast<std::int64_t>(at), value);
                model[at].second = value;
            } else if (op < 98) {
                list.DeleteAll();
                model.clear();
            }
            ASSERT_EQ(list.Count(), static_cast<std::int64_t>(model.size()));
            if (!model.empty()) {
                const std::size_t at = rng() % model.size();
                const KNntpHeader* h = list.GetAt(static_cast<std::int64_t>(at));
                ASSERT_NE(h, nullptr);
                ASSERT_EQ(std::make_pair(std::string(h->Name()), std::string(h->Value())),
                          model[at])
                    << "step " << step;
            }
            if (step % 64 == 0) {
                ASSERT_EQ(Pairs(list), model) << "step " << step;
            }
            for (const std::string& n : names) {
                for (std::int64_t start : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1},
                                           static_cast<std::int64_t>(model.size() / 2)}) {
                    const std::int64_t want = Walk(model, n, start);
                    ASSERT_EQ(list.FindIndexByName(n, start), want)
                        << "step " << step << " name " << n << " start " << start;
                    const KNntpHeader* h = list.FindByName(n, start);
                    ASSERT_EQ(h == nullptr, want < 0);
                    if (h) {
                        ASSERT_EQ(h->Value(), model[static_cast<std::size_t>(want)].second);
                    }
                }
            }
        }
        EXPECT_EQ(Pairs(list), model);
    }
}

TEST(HeaderStorage, LentSpaceHoldsWhatFitsAndTheHeapTheRest) {
    struct Case {
        const char* what;
        std::size_t slots;
        std::size_t recordBytes;
        int adds;
    };
    const Case cases[] = {
        {"all fit", 4, 4 * KNntpHeaderList::RecordBytes("Name", "value-12"), 4},
        {"index too small", 2, 4 * KNntpHeaderList::RecordBytes("Name", "value-12"), 4},
        {"records too big", 4, KNntpHeaderList::RecordBytes("Name", "value-12"), 4},
        {"no room at all", 0, 0, 3},
        {"far beyond", 2, 64, 200},
    };
    // The index tells the lent records by their distance from the list, so the space lies near
    // it, as an article's own allocation does: here both are on the stack. Space far from the
    // list (on the heap, here) is not used at all, and the list reads the same.
    for (const bool far : {false, true}) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (far ? ", far from the list" : ""));
        const std::size_t bytes = KNntpHeaderList::SpaceFor(c.slots, c.recordBytes);
        const std::size_t words = (bytes + 7) / 8;
        std::uint64_t nearSpace[64] = {};
        ASSERT_LT(words, 64u);
        std::vector<std::uint64_t> farSpace(words + 1, 0);
        std::uint64_t* space = far ? farSpace.data() : nearSpace;
        // A guard word behind the lent bytes: the list must never write past them.
        space[words] = 0x5A5A5A5A5A5A5A5Aull;
        std::vector<std::pair<std::string, std::string>> model;
        {
            KNntpHeaderList list;
            list.UseSpace(space, bytes, c.slots);
            const char* lo = reinterpret_cast<const char*>(space);
            const std::intptr_t distance =
                reinterpret_cast<std::intptr_t>(space) - reinterpret_cast<std::intptr_t>(&list);
            const bool used = !far || (distance > -(std::intptr_t{1} << 32) &&
                                       distance < (std::intptr_t{1} << 32));
            int inside = 0;
            for (int i = 0; i < c.adds; ++i) {
                std::string value = "value-" + std::to_string(10 + i % 90);
                const KNntpHeader* h = list.Add("Name", value);
                model.emplace_back("Name", value);
                const char* at = reinterpret_cast<const char*>(h);
                if (at >= lo && at < lo + bytes) ++inside;
            }
            EXPECT_EQ(Pairs(list), model);
            const int fit = static_cast<int>(
                std::min<std::size_t>(c.recordBytes / KNntpHeaderList::RecordBytes("Name", "value-12"),
                                      static_cast<std::size_t>(c.adds)));
            EXPECT_EQ(inside, used ? fit : 0);
            list.RemoveAt(0);
            model.erase(model.begin());
            EXPECT_EQ(Pairs(list), model);
            list.DeleteAll();
            EXPECT_EQ(list.Count(), 0);
            list.Add("After", "all");
            EXPECT_STREQ(list.FindByName("after")->Text(), "all");
        }
        EXPECT_EQ(space[words], 0x5A5A5A5A5A5A5A5Aull);
    }
    }
}

TEST(HeaderStorage, MadeArticlesMatchBuiltOnesInOneAllocation) {
    const std::vector<std::pair<std::string, std::string>> overview = {
        {"Subject", "Some.Post.Name.0001 - [01/05] - \"name.part01.rar\" yEnc (3/20)"},
        {"From", "poster1@quelmar.test (Poster 1)"},
        {"Date", "Thu, 01 Jan 2026 00:00:01 GMT"},
        {"Message-ID", "<1.alt.test@quelmar.test>"},
        {"References", ""},
        {"Bytes", "750"},
        {"Lines", "4"},
        {"Xref", "inn.quelmar.test alt.test:1"}};
    auto parts = FromString("\\([0-9]+/[0-9]+\\)", ",");
    struct Case {
        const char* what;
        bool roomForParts;
        const char* subject;  // replaces the overview's when not null
        bool keyInSubject;    // the thread subject is the tail of the article's own subject
    };
    const Case cases[] = {
        {"all room given", true, nullptr, false},
        {"no room for the part numbers", false, nullptr, false},
        {"a marker at the very start, kept", true, "(3/20) words", true},
        {"a subject without a marker", true, "Just words here", true},
        {"an empty subject", true, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto fields = overview;
        if (c.subject) fields[0].second = c.subject;
        KNntpArticle::Room room;
        room.publicSlots = fields.size() + 2;
        for (const auto& [n, v] : fields) room.publicBytes += KNntpHeaderList::RecordBytes(n, v);
        if (c.roomForParts)
            room.publicBytes += KNntpHeaderList::RecordBytes("X-Qlm-Num", "0000") +
                                KNntpHeaderList::RecordBytes("X-Qlm-Of", "0000");
        std::unique_ptr<KNntpArticle> made = KNntpArticle::Make("12345", nullptr, room);
        KNntpArticle built("12345");
        for (const auto& [n, v] : fields) {
            made->Headers()->Add(n, v);
            built.Headers()->Add(n, v);
        }
        EXPECT_TRUE(HeadersInside(made.get()));
        std::int64_t num1 = -1, of1 = -1, num2 = -1, of2 = -1;
        const std::string key1 =
            made->ThreadSubject(&num1, &of1, nullptr, nullptr, parts.get());
        const std::string key2 =
            built.ThreadSubject(&num2, &of2, nullptr, nullptr, parts.get());
        EXPECT_EQ(key1, key2);
        EXPECT_EQ(Inside(made.get(), made->ThreadSubject()), c.keyInSubject);
        EXPECT_FALSE(Inside(&built, built.ThreadSubject()));
        EXPECT_EQ(num1, num2);
        EXPECT_EQ(of1, of2);
        EXPECT_EQ(Pairs(*made->Headers()), Pairs(*built.Headers()));
        EXPECT_EQ(Pairs(*made->PrivateHeaders()), Pairs(*built.PrivateHeaders()));
        EXPECT_STREQ(made->GetName(), "12345");
        EXPECT_EQ(made->Number(), 12345);
        // The part numbers threading added went to the room when there was room for them.
        if (c.roomForParts || num1 < 0) {
            EXPECT_TRUE(HeadersInside(made.get()));
        } else {
            EXPECT_FALSE(HeadersInside(made.get()));
        }
        // The cached key is answered again, and a recomputed one leaves it for the next.
        EXPECT_EQ(std::string(made->ThreadSubject()), key1);
        EXPECT_EQ(std::string(made->ThreadSubject(nullptr, nullptr, nullptr, nullptr, nullptr, 1)),
                  fields[0].second);
        EXPECT_EQ(std::string(made->ThreadSubject(nullptr, nullptr, nullptr, nullptr, parts.get())),
                  key1);

        // A copy is one allocation too, with the same headers and subject key.
        made->AddHeader("X-Qlm-Mark", "kept", 0, 1);
        std::unique_ptr<KNntpArticle> copy = made->Copy(0);
        EXPECT_TRUE(HeadersInside(copy.get()));
        EXPECT_EQ(Pairs(*copy->Headers()), Pairs(*made->Headers()));
        EXPECT_EQ(Pairs(*copy->PrivateHeaders()), Pairs(*made->PrivateHeaders()));
        EXPECT_EQ(std::string(copy->ThreadSubject()), key1);
        EXPECT_EQ(Inside(copy.get(), copy->ThreadSubject()), c.keyInSubject);
        EXPECT_TRUE(copy->IsComplete());
        // Headers added past the room go to the heap and still answer.
        for (int i = 0; i < 20; ++i) copy->AddHeader("X-Extra", std::to_string(i), 0, 0);
        EXPECT_EQ(copy->Headers()->Count(), made->Headers()->Count() + 20);
        EXPECT_STREQ(copy->HeaderValue("Subject"), made->HeaderValue("Subject"));
        copy->AddHeader("Subject", "replaced", 1, 0);
        EXPECT_STREQ(copy->HeaderValue("Subject"), "replaced");
        EXPECT_STREQ(made->HeaderValue("Subject"), fields[0].second.c_str());
    }
}

// An overview article made with room for its headers, the subject first.
std::unique_ptr<KNntpArticle> Overview(const char* number, const std::string& subject) {
    const std::pair<std::string, std::string> fields[] = {
        {"Subject", subject}, {"From", "poster@quelmar.test"}, {"Lines", "4"}};
    KNntpArticle::Room room;
    room.publicSlots = 5;
    for (const auto& [n, v] : fields) room.publicBytes += KNntpHeaderList::RecordBytes(n, v);
    room.publicBytes += KNntpHeaderList::RecordBytes("X-Qlm-Num", "0000") +
                        KNntpHeaderList::RecordBytes("X-Qlm-Of", "0000");
    auto a = KNntpArticle::Make(number, nullptr, room);
    for (const auto& [n, v] : fields) a->Headers()->Add(n, v);
    return a;
}

TEST(HeaderStorage, ThreadSubjectsStayAsTheyWereWhateverHappensToTheSubject) {
    auto parts = FromString("\\([0-9]+/[0-9]+\\)", ",");
    auto replies = FromString("Re:", ",");
    struct Case {
        const char* what;
        const char* subject;
        const char* key;  // what ThreadSubject answers, before and after the change
        int change;       // 0 value set shorter, 1 value set longer, 2 replaced, 3 removed,
                          // 4 all headers read again from a file
    };
    const Case cases[] = {
        {"the whole subject, shortened", "Just words here", "Just words here", 0},
        {"the whole subject, lengthened", "Just words here", "Just words here", 1},
        {"a reply's tail, replaced", "Re: Re: a question", "a question", 2},
        {"a reply's tail, removed", "Re: a question", "a question", 3},
        {"a reply's tail, all read again", "Re: a question", "a question", 4},
        {"a part's head, shortened", "name.rar yEnc (3/20)", "name.rar yEnc", 0},
        {"a part's head, read again", "name.rar yEnc (3/20)", "name.rar yEnc", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = Overview("7", c.subject);
        const char* key = a->ThreadSubject(nullptr, nullptr, replies.get(), nullptr, parts.get());
        ASSERT_STREQ(key, c.key);
        KNntpHeaderList* list = a->Headers();
        const std::int64_t at = list->FindIndexByName("Subject");
        std::string after;
        switch (c.change) {
            case 0: list->SetValueAt(at, "x"); after = "x"; break;
            case 1: after = std::string(300, 'y'); list->SetValueAt(at, after); break;
            case 2: a->AddHeader("Subject", "other words", 1); after = "other words"; break;
            case 3: list->RemoveAt(at); break;
            default: {
                std::istringstream file("Subject: read again\nFrom: b@quelmar.test\n\nbody\n");
                ASSERT_EQ(a->ReadFromFile(&file, nullptr, 0), 0);
                after = "read again";
                break;
            }
        }
        EXPECT_STREQ(key, c.key);  // the very pointer: still valid, still the same text
        EXPECT_STREQ(a->ThreadSubject(), c.key);
        EXPECT_EQ(std::string(list->FindByName("Subject") ? list->FindByName("Subject")->Value()
                                                          : std::string_view()),
                  after);
        // A recomputed key follows the subject as it is now.
        const char* fresh = a->ThreadSubject(nullptr, nullptr, replies.get(), nullptr,
                                             parts.get(), 1);
        EXPECT_EQ(std::string(fresh), after);
    }
}

TEST(HeaderStorage, PartsOfOnePostShareOneThreadSubject) {
    auto parts = FromString("\\([0-9]+/[0-9]+\\)", ",");
    struct Case {
        const char* what;
        std::vector<std::string> subjects;
        std::vector<int> group;  // articles of equal numbers share their key
    };
    const Case cases[] = {
        {"three parts of one post",
         {"a.rar yEnc (1/3)", "a.rar yEnc (2/3)", "a.rar yEnc (3/3)"}, {0, 0, 0}},
        {"two posts, parts mixed",
         {"a.rar (1/2)", "b.rar (1/2)", "a.rar (2/2)", "b.rar (2/2)"}, {0, 1, 0, 1}},
        {"keys that differ in case only", {"A.rar (1/2)", "a.rar (2/2)"}, {0, 1}},
        {"one key the head of another", {"a.rar (1/2)", "a.ra (2/2)"}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<KNntpArticle>> articles;
        std::vector<const char*> keys;
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < c.subjects.size(); ++i) {
            articles.push_back(Overview(std::to_string(i + 1).c_str(), c.subjects[i]));
            keys.push_back(articles.back()->ThreadSubject(nullptr, nullptr, nullptr, nullptr,
                                                          parts.get()));
            const std::string& s = c.subjects[i];
            texts.push_back(s.substr(0, s.rfind(" (")));
            EXPECT_STREQ(keys.back(), texts.back().c_str());
        }
        for (std::size_t i = 0; i < keys.size(); ++i)
            for (std::size_t j = 0; j < keys.size(); ++j)
                EXPECT_EQ(keys[i] == keys[j], c.group[i] == c.group[j]) << i << " " << j;
        // Each article that goes leaves the others' keys as they were (ASan sees a freed one),
        // and a later article of the same key gets a live one.
        for (std::size_t i = 0; i + 1 < articles.size(); ++i) {
            articles[i].reset();
            for (std::size_t j = i + 1; j < articles.size(); ++j)
                EXPECT_STREQ(articles[j]->ThreadSubject(), texts[j].c_str());
        }
        articles.clear();
        auto again = Overview("9", c.subjects[0]);
        EXPECT_STREQ(again->ThreadSubject(nullptr, nullptr, nullptr, nullptr, parts.get()),
                     texts[0].c_str());
    }
}

TEST(HeaderStorage, NamesReadBackAsSpeltWhereverTheyAreKept) {
    struct Case {
        const char* name;
        bool keptWithoutCopy;  // one of the system's own names, spelt as the system spells it
    };
    const Case cases[] = {
        {"Subject", true},     {"SUBJECT", false},  {"subject", false},   {"From", true},
        {"Date", true},        {"Message-ID", true}, {"Message-Id", false}, {"References", true},
        {"Lines", true},       {"Xref", true},      {"XRef", false},      {"Number", true},
        {"X-Group", true},     {"X-Server", true},  {"X-Qlm-Num", true},  {"X-Qlm-Of", true},
        {"Bytes", true},       {"bytes", false},    {"Path", false},      {"", false},
        {"X-Qlm-Off", false},  {"Fromm", false},    {"Subjec", false},    {"X-Server2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::string value : {std::string(), std::string("v"), std::string(300, 'q')}) {
            // Alone, in a block, and shared.
            KNntpHeader::Ptr alone = KNntpHeader::Make(c.name, value);
            KNntpHeaderList list;
            list.Reserve(1, 400);
            const KNntpHeader* inBlock = list.Add(c.name, value);
            const KNntpHeader* shared = KNntpHeader::Shared(c.name, value);
            ASSERT_NE(shared, nullptr);
            for (const KNntpHeader* h : {static_cast<const KNntpHeader*>(alone.get()), inBlock,
                                         shared}) {
                EXPECT_EQ(h->Name(), c.name);
                EXPECT_STREQ(h->GetName(), c.name);
                EXPECT_STREQ(h->GetText(), c.name);
                EXPECT_EQ(h->Value(), value);
                EXPECT_STREQ(h->Text(), value.c_str());
            }
            EXPECT_EQ(list.FindByName(c.name), inBlock);
            // A record of a name of the system's own keeps no copy of it; any other name is
            // copied in (bare: a record with an empty name, which has no copy to keep).
            const std::size_t bare = KNntpHeaderList::RecordBytes("", value);
            const std::size_t bytes = KNntpHeaderList::RecordBytes(c.name, value);
            // The name's known index told by the caller (as the overview tells it once per
            // field) makes the same record of the same size, found the same way.
            const int known = KNntpHeader::KnownIndex(c.name, false);
            EXPECT_EQ(known >= 0, c.keptWithoutCopy);
            EXPECT_EQ(KNntpHeaderList::RecordBytes(c.name, value, known), bytes);
            KNntpHeaderList told;
            told.Reserve(2, 800);
            told.Add("Path", "x");
            const KNntpHeader* t = told.Add(c.name, value, known);
            EXPECT_EQ(t->Name(), c.name);
            EXPECT_STREQ(t->GetName(), c.name);
            EXPECT_EQ(t->Value(), value);
            EXPECT_EQ(told.FindByName(c.name), std::string_view(c.name) == "Path" ? told.GetAt(0) : t);
            EXPECT_EQ(told.FindIndexByName(c.name), std::string_view(c.name) == "Path" ? 0 : 1);
            if (c.keptWithoutCopy) {
                EXPECT_LE(bytes, bare);
            } else {
                EXPECT_GE(bytes + 3, bare + std::strlen(c.name));
            }
        }
    }
}

}  // namespace

namespace {

// Everything an article's private list answers, through each accessor, as text. `cheap` leaves
// out what needs the records of a deferred list (iterating, the "Number" record, writing,
// copying): reading the rest must not make them.
std::vector<std::string> PrivateReadings(KNntpArticle* a, bool cheap) {
    std::vector<std::string> out;
    KNntpHeaderList* list = a->PrivateHeaders();
    auto text = [](const KNntpHeader* h) {
        return h ? std::string(h->Name()) + "=" + std::string(h->Value()) : std::string("null");
    };
    out.push_back("count " + std::to_string(list->Count()));
    out.push_back("changes " + std::to_string(list->Changes()));
    out.push_back(std::string("repeat ") + (list->HasRepeat() ? "yes" : "no"));
    const char* names[] = {"Number", "number", "X-Group", "x-group", "X-Server", "X-SERVER",
                           "X-Qlm-Num", "X-Other", "", "Numbe"};
    for (const char* name : names) {
        const bool isNumber = EqualsNoCase(name, "Number");
        for (std::int64_t start = -1; start <= 4; ++start) {
            const std::int64_t at = list->FindIndexByName(name, start);
            out.push_back(std::string("find ") + name + " " + std::to_string(start) + ": " +
                          std::to_string(at));
            // A lookup that lands on "Number" needs its record.
            if (!cheap || (at != 0 && !isNumber))
                out.push_back(std::string("by name ") + name + " " + std::to_string(start) +
                              ": " + text(list->FindByName(name, start)));
        }
        out.push_back(std::string("has ") + name + ": " + (a->HasHeader(name, 1) ? "1" : "0"));
        if (!cheap || !isNumber) {
            const char* v = a->HeaderValue(name, 1, 1);
            out.push_back(std::string("value ") + name + ": " + (v ? v : "null"));
        }
    }
    for (std::int64_t i = -5; i <= 5; ++i) {
        const std::int64_t n = list->Count();
        const std::int64_t at = i < 0 ? i + n : i;
        if (cheap && at == 0) continue;
        out.push_back("at " + std::to_string(i) + ": " + text(list->GetAt(i)));
    }
    if (cheap) return out;
    std::string order;
    for (const KNntpHeader* h : *list) order += text(h) + ";";
    out.push_back("order " + order);
    std::ostringstream written;
    a->WriteText(&written, 1, 1);
    out.push_back("written " + written.str());
    auto copy = a->Copy(0);
    std::ostringstream copied;
    copy->WriteText(&copied, 1, 1);
    out.push_back("copy " + copied.str() + " repeat " +
                  (copy->PrivateHeaders()->HasRepeat() ? "yes" : "no"));
    return out;
}

}  // namespace

// An overview article's private list ("Number", the group's X-Group and X-Server) holds no
// records until something needs them. Against the same list built header by header, it must
// read the same through every accessor: before any change (without making its records, for the
// reads that do not need them), and after each change made while it is deferred or after it
// was read in full.
TEST(HeaderStorage, DeferredPrivateHeadersReadAsBuiltOnes) {
    KNntpSession session("news.example", "127.0.0.1", 1);
    KNntpGroup withServer("alt.deferred.test", &session);
    KNntpGroup alone("alt.deferred.alone", nullptr);
    struct Change {
        const char* what;
        std::function<void(KNntpArticle*, KNntpGroup*)> apply;
    };
    const Change changes[] = {
        {"none", [](KNntpArticle*, KNntpGroup*) {}},
        {"a private header added", [](KNntpArticle* a, KNntpGroup*) {
             a->AddHeader("X-Qlm-Extra", "v", 0, 1);
         }},
        {"renamed by a public Number", [](KNntpArticle* a, KNntpGroup*) {
             a->AddHeader("Number", "77", 0, 0);
         }},
        {"renamed to a long name", [](KNntpArticle* a, KNntpGroup*) {
             a->AddHeader("Number", "123456789012345678901234", 1, 1);
         }},
        {"X-Group replaced", [](KNntpArticle* a, KNntpGroup*) {
             a->AddHeader("X-Group", "other.group", 1, 1);
         }},
        {"X-Server of another spelling added", [](KNntpArticle* a, KNntpGroup*) {
             a->AddHeader("x-server", "srv", 0, 1);
         }},
        {"X-Group added again as it is", [](KNntpArticle* a, KNntpGroup*) {
             a->AddHeader("X-Group", a->HeaderValue("X-Group", 1, 1), 0, 1);
         }},
        {"first removed", [](KNntpArticle* a, KNntpGroup*) { a->PrivateHeaders()->RemoveAt(0); }},
        {"last removed", [](KNntpArticle* a, KNntpGroup*) { a->PrivateHeaders()->RemoveAt(-1); }},
        {"Number set", [](KNntpArticle* a, KNntpGroup*) {
             a->PrivateHeaders()->SetValueAt(0, "99999999999999999999");
         }},
        {"last set", [](KNntpArticle* a, KNntpGroup*) {
             a->PrivateHeaders()->SetValueAt(-1, "changed");
         }},
        {"emptied", [](KNntpArticle* a, KNntpGroup*) { a->PrivateHeaders()->DeleteAll(); }},
        {"emptied, then added to", [](KNntpArticle* a, KNntpGroup*) {
             a->PrivateHeaders()->DeleteAll();
             a->AddHeader("X-Later", "1", 0, 1);
         }},
        {"a shared header added twice", [](KNntpArticle* a, KNntpGroup* g) {
             a->PrivateHeaders()->AddShared(g->SharedHeader(0));
         }},
        {"read again from a file", [](KNntpArticle* a, KNntpGroup*) {
             std::istringstream in("Subject: s\nNumber: 5\nX-Group: g\n\nbody\n");
             a->ReadFromFile(&in, nullptr, 0);
         }},
        {"index grown", [](KNntpArticle* a, KNntpGroup*) {
             for (int i = 0; i < 12; ++i)
                 a->AddHeader(("X-More-" + std::to_string(i)).c_str(), "m", 0, 1);
         }},
    };
    const char* numbers[] = {"1", "4294967296", "123456789012345678"};
    for (KNntpGroup* group : {&withServer, &alone}) {
        for (const char* number : numbers) {
            for (const Change& c : changes) {
                for (bool readFirst : {false, true}) {
                    SCOPED_TRACE(std::string(group->GetName()) + " " + number + ": " + c.what +
                                 (readFirst ? ", read in full first" : ""));
                    KNntpArticle built(number, group);
                    built.AddHeader("Subject", "the same public header");
                    auto made = KNntpArticle::Make(number, group, KNntpArticle::Room{});
                    made->AddHeader("Subject", "the same public header");
                    ASSERT_TRUE(made->PrivateHeaders()->IsDeferred());
                    // A shared header read before the records are made is the one after.
                    const KNntpHeader* shared = made->PrivateHeaders()->GetAt(1);
                    EXPECT_EQ(PrivateReadings(made.get(), true),
                              PrivateReadings(&built, true));
                    EXPECT_TRUE(made->PrivateHeaders()->IsDeferred())
                        << "a read that needs no record made them";
                    if (readFirst) {
                        EXPECT_EQ(PrivateReadings(made.get(), false),
                                  PrivateReadings(&built, false));
                        EXPECT_FALSE(made->PrivateHeaders()->IsDeferred());
                        EXPECT_EQ(made->PrivateHeaders()->GetAt(1), shared);
                    }
                    c.apply(made.get(), group);
                    c.apply(&built, group);
                    EXPECT_EQ(PrivateReadings(made.get(), false), PrivateReadings(&built, false));
                    EXPECT_EQ(made->GetName(), std::string(built.GetName()));
                }
            }
        }
    }
}

// A record of a known name with a value under 8 MiB has a one-word head, any other two. Values
// on both sides of that length, for known and other names, in an article's own space, on the
// heap and copied, set to values that cross it, pinned: each must read back as given, and a
// record rewritten in place must leave its neighbour as it was.
TEST(HeaderStorage, RecordsOfBothFormsReadBackThroughEveryChange) {
    const std::size_t limit = std::size_t{1} << 23;
    struct Case {
        const char* what;
        const char* name;
        std::size_t length;    // of the first value
        std::size_t setTo;     // of the value SetValueAt gives it next
    };
    const Case cases[] = {
        {"known, empty, set longer", "Subject", 0, 40},
        {"known, short, set shorter", "Subject", 90, 3},
        {"known, the last short length, set to the first long one", "From", limit - 1, limit},
        {"known, the first long length, set short", "From", limit, 5},
        {"known, long, set a little shorter", "Xref", limit + 9, limit + 1},
        {"known, short, set to the last short length", "Lines", 2, limit - 1},
        {"other name, short value", "X-Custom", 12, 4},
        {"other name, long value", "X-Custom", limit + 3, 7},
        {"known name spelt otherwise", "SUBJECT", 20, limit + 2},
    };
    auto text = [](std::size_t n, char c) {
        std::string v(n, c);
        for (std::size_t i = 0; i < n; i += 4093) v[i] = static_cast<char>('0' + i % 10);
        return v;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string first = text(c.length, 'a'), second = text(c.setTo, 'b');
        KNntpArticle::Room room;
        room.publicSlots = 4;
        room.publicBytes = KNntpHeaderList::RecordBytes(c.name, first) +
                           KNntpHeaderList::RecordBytes("X-After", "neighbour") +
                           KNntpHeaderList::RecordBytes(c.name, second);
        auto a = KNntpArticle::Make("5", nullptr, room);
        KNntpHeaderList* list = a->Headers();
        const KNntpHeader* h = list->Add(c.name, first);
        list->Add("X-After", "neighbour");
        EXPECT_TRUE(Inside(a.get(), h->Text()));
        EXPECT_EQ(h->Name(), c.name);
        EXPECT_STREQ(h->GetName(), c.name);
        EXPECT_EQ(h->Value(), first);
        EXPECT_EQ(std::strlen(h->Text()), first.size());
        EXPECT_EQ(KNntpHeaderList::RecordBytes(*h), KNntpHeaderList::RecordBytes(c.name, first));
        // Copied: the copy's record is its own, in its own space, and reads the same.
        auto copy = a->Copy(0);
        EXPECT_TRUE(HeadersInside(copy.get()));
        EXPECT_EQ(Pairs(*copy->Headers()), Pairs(*list));
        // Set, in place where it fits: the neighbour stays as it was.
        const KNntpHeader* set = list->SetValueAt(0, second);
        EXPECT_EQ(set->Value(), second);
        EXPECT_EQ(set->Name(), c.name);
        EXPECT_EQ(list->GetAt(1)->Value(), "neighbour");
        // Set back to the first length, then both read again through a copy.
        set = list->SetValueAt(0, first);
        EXPECT_EQ(set->Value(), first);
        EXPECT_EQ(list->GetAt(1)->Value(), "neighbour");
        auto again = a->Copy(0);
        EXPECT_EQ(Pairs(*again->Headers()), Pairs(*list));
        // The same name and value once more, in whichever form: a repeat.
        EXPECT_FALSE(list->HasRepeat());
        list->Add(c.name, first);
        EXPECT_TRUE(list->HasRepeat());
        // On the heap, alone.
        KNntpHeader::Ptr alone = KNntpHeader::Make(c.name, second);
        EXPECT_EQ(alone->Value(), second);
        EXPECT_EQ(alone->Name(), c.name);
    }
    // A pinned subject of either form: the thread subject keeps its text when the value is set.
    for (const std::size_t length : {std::size_t{30}, limit + 4}) {
        SCOPED_TRACE("pinned subject of " + std::to_string(length) + " bytes");
        const std::string subject = text(length, 's');
        KNntpArticle::Room room;
        room.publicSlots = 2;
        room.publicBytes = KNntpHeaderList::RecordBytes("Subject", subject);
        auto a = KNntpArticle::Make("6", nullptr, room);
        a->Headers()->Add("Subject", subject);
        const char* key = a->ThreadSubject();
        ASSERT_EQ(std::string(key), subject);
        EXPECT_TRUE(Inside(a.get(), key));
        a->Headers()->SetValueAt(0, "x");
        EXPECT_EQ(std::string(key), subject);
        EXPECT_EQ(a->Headers()->GetAt(0)->Value(), "x");
        auto copy = a->Copy(0);
        EXPECT_EQ(copy->Headers()->GetAt(0)->Value(), "x");
    }
}
