// Copies of articles (KNntpArticle::Copy into a fresh article, with or without room for more
// headers) against what the general path builds header by header (Copy into a given target,
// through AddHeader): the same headers in the same order, the same lookups, the same subjects
// and body, all in the copy's one allocation, and copy and source independent afterwards.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/KCB.h"
#include "nntp/KNntpArticle.h"
#include "nntp/KNntpGroup.h"
#include "tests/support/ArticleMemory.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs PairsOf(const KNntpHeaderList& list) {
    Pairs out;
    for (const KNntpHeader* h : list) out.emplace_back(h->Name(), h->Value());
    return out;
}

using qtest::HeadersInside;
using qtest::Inside;

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
}

// The names the sources are built from: the kept ones as the system spells them and in other
// cases, names of the same length and first letter that are not kept, a name with its colon,
// the empty name.
const std::vector<std::string> kNames = {
    "Subject", "subject", "From",     "FROM",      "Date",       "Message-ID", "message-id",
    "References", "Lines", "Xref",    "XRef",      "Bytes",      "X-Qlm-Num",  "X-Qlm-Of",
    "X-Group", "X-Server", "Number",  "number",    "Path",       "X-Qlm-Mark", "Dote",
    "Xrof",    "X-Extra:", "",        "Newsgroups", "X-Qlm-Profile"};
// Few values, so that equal headers (name and value) happen.
const std::vector<std::string> kValues = {
    "a", "b", "", "Re: a question (2/7)", "name.rar yEnc (3/20)", std::string(300, 'v')};

// Every lookup a reader of the copy makes, by every name in three spellings, from the start and
// past the first header.
void ExpectSameLookups(KNntpArticle* copy, KNntpArticle* ref) {
    for (const std::string& base : kNames) {
        for (const std::string& name : {base, Upper(base), Lower(base)}) {
            SCOPED_TRACE("name '" + name + "'");
            for (int priv = 0; priv < 2; ++priv) {
                KNntpHeaderList* a = priv ? copy->PrivateHeaders() : copy->Headers();
                KNntpHeaderList* b = priv ? ref->PrivateHeaders() : ref->Headers();
                for (std::int64_t start : {0, 1, 2}) {
                    EXPECT_EQ(a->FindIndexByName(name, start), b->FindIndexByName(name, start));
                }
                EXPECT_EQ(copy->HasHeader(name.c_str(), priv), ref->HasHeader(name.c_str(), priv));
                const char* va = copy->HeaderValue(name.c_str(), 0, priv);
                const char* vb = ref->HeaderValue(name.c_str(), 0, priv);
                ASSERT_EQ(va == nullptr, vb == nullptr);
                if (va) {
                    EXPECT_STREQ(va, vb);
                }
            }
            const char* va = copy->HeaderValue(name.c_str(), 0, 1, 1);
            const char* vb = ref->HeaderValue(name.c_str(), 0, 1, 1);
            ASSERT_EQ(va == nullptr, vb == nullptr);
            if (va) {
                EXPECT_STREQ(va, vb);
            }
        }
    }
}

void ExpectSameArticle(KNntpArticle* copy, KNntpArticle* ref) {
    EXPECT_EQ(PairsOf(*copy->Headers()), PairsOf(*ref->Headers()));
    EXPECT_EQ(PairsOf(*copy->PrivateHeaders()), PairsOf(*ref->PrivateHeaders()));
    EXPECT_STREQ(copy->GetName(), ref->GetName());
    EXPECT_EQ(copy->IsComplete(), ref->IsComplete());
    const char* altA = copy->GetAltThreadSubject();
    const char* altB = ref->GetAltThreadSubject();
    EXPECT_EQ(std::string(altA ? altA : "(none)"), std::string(altB ? altB : "(none)"));
    KStringList* bodyA = copy->GetBody();
    KStringList* bodyB = ref->GetBody();
    ASSERT_EQ(bodyA == nullptr, bodyB == nullptr);
    if (bodyA) {
        ASSERT_EQ(bodyA->Count(), bodyB->Count());
        for (std::int64_t i = 0; i < bodyA->Count(); ++i)
            EXPECT_STREQ(bodyA->GetAt(i)->Text(), bodyB->GetAt(i)->Text());
    }
    ExpectSameLookups(copy, ref);
}

// A source built as the system builds articles: made with room (the overview) or plainly, its
// headers added straight to the lists or through AddHeader, some shared, some values set again
// or removed, a thread subject kept, a recomputed one, a body.
std::unique_ptr<KNntpArticle> Source(std::mt19937& rng, int how, int steps) {
    auto pick = [&](const std::vector<std::string>& from) -> const std::string& {
        return from[rng() % from.size()];
    };
    const std::string number = std::to_string(1000 + rng() % 9000);
    std::unique_ptr<KNntpArticle> a;
    if (how == 0) {
        a = std::make_unique<KNntpArticle>(number.c_str());
    } else {
        KNntpArticle::Room room;
        room.publicSlots = rng() % 12;
        room.publicBytes = rng() % 400;
        room.privateSlots = rng() % 4;
        room.privateBytes = rng() % 100;
        a = KNntpArticle::Make(number.c_str(), nullptr, room);
    }
    if (how == 2) {
        // The overview's way: the fields first, straight into the list.
        a->Headers()->Add("Subject", pick(kValues));
        a->Headers()->Add("From", "poster@quelmar.test");
        a->Headers()->Add("Lines", "4");
    }
    auto parts = FromString("\\([0-9]+/[0-9]+\\)", ",");
    auto replies = FromString("Re:", ",");
    for (int i = 0; i < steps; ++i) {
        const int op = static_cast<int>(rng() % 100);
        const std::string& name = pick(kNames);
        const std::string& value = pick(kValues);
        if (op < 30) {
            a->AddHeader(name, value, 0, 0);
        } else if (op < 45) {
            a->AddHeader(name == "Number" ? std::string("X-Qlm-Mark") : name, value, 0, 1);
        } else if (op < 55) {
            a->Headers()->Add(name, value);  // repeats and any spelling, as a HEAD gives them
        } else if (op < 60) {
            a->PrivateHeaders()->Add(name, value);
        } else if (op < 65) {
            a->AddHeader(name, value, 1, static_cast<int>(rng() % 2));
        } else if (op < 70) {
            if (const KNntpHeader* shared = KNntpHeader::Shared(rng() % 2 ? "X-Group" : "X-Server",
                                                                rng() % 2 ? "alt.test" : "news"))
                a->PrivateHeaders()->AddShared(shared);
        } else if (op < 76) {
            KNntpHeaderList* list = rng() % 2 ? a->Headers() : a->PrivateHeaders();
            if (list->Count() > 1)
                list->SetValueAt(static_cast<std::int64_t>(rng() % list->Count()), value);
        } else if (op < 80) {
            KNntpHeaderList* list = rng() % 2 ? a->Headers() : a->PrivateHeaders();
            if (list->Count() > 1) list->RemoveAt(static_cast<std::int64_t>(rng() % list->Count()));
        } else if (op < 88) {
            // With and without each list, so that a subject kept for one key (its tail) may
            // later give a key that is no tail of it.
            a->ThreadSubject(nullptr, nullptr, rng() % 2 ? replies.get() : nullptr, nullptr,
                             rng() % 2 ? parts.get() : nullptr, static_cast<int>(rng() % 2));
        } else if (op < 90) {
            // A second, recomputed thread subject of another kind.
            a->ThreadSubject(nullptr, nullptr, nullptr, nullptr, nullptr, 1, 1);
        } else if (op < 95) {
            if (KStringList* body = a->Body(-1, 0)) body->Add(std::make_unique<KString>(value.c_str()));
        } else if (op < 97) {
            a->AddHeader("Number", std::to_string(1 + rng() % 50), 0, 0);  // renamed
        } else {
            a->SetComplete(rng() % 2 != 0);
        }
    }
    return a;
}

// A table row of random source articles: how they are made, how many random changes each gets
// and how many there are.
struct SourceCase {
    const char* what;
    unsigned seed;
    int how;  // 0 plain constructor, 1 made with room, 2 made as the overview makes them
    int steps;
    int count;
};

TEST(ArticleCopy, CopiesAreWhatTheHeaderByHeaderPathBuilds) {
    const SourceCase cases[] = {
        {"overview articles, few changes", 1, 2, 4, 120},
        {"overview articles, many changes", 2, 2, 25, 120},
        {"made with room", 3, 1, 12, 120},
        {"plain articles", 4, 0, 12, 120},
        {"long lists", 5, 1, 90, 40},
        {"untouched overview articles", 6, 2, 0, 10},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 rng(c.seed);
        for (int n = 0; n < c.count; ++n) {
            SCOPED_TRACE("article " + std::to_string(n));
            auto source = Source(rng, c.how, c.steps);
            for (int withBody = 0; withBody < 2; ++withBody) {
                for (int withRoom = 0; withRoom < 2; ++withRoom) {
                    SCOPED_TRACE("body " + std::to_string(withBody) + " room " +
                                 std::to_string(withRoom));
                    const Pairs sourcePublic = PairsOf(*source->Headers());
                    const Pairs sourcePrivate = PairsOf(*source->PrivateHeaders());
                    const std::string sourceKey = source->ThreadSubject();

                    auto ref = std::make_unique<KNntpArticle>(source->GetName());
                    source->Copy(withBody, ref.get());
                    // Room for the headers a matched copy takes on next.
                    const std::vector<std::pair<std::string, std::string>> more = {
                        {"X-Qlm-Search", "s1"}, {"X-Qlm-Mark", "m"}, {"X-Qlm-Line", "12"}};
                    KNntpArticle::Room room;
                    for (const auto& [name, value] : more) {
                        room.privateSlots += 1;
                        room.privateBytes += KNntpHeaderList::RecordBytes(name, value);
                    }
                    auto copy = withRoom ? source->Copy(withBody, room) : source->Copy(withBody);
                    ASSERT_TRUE(copy);
                    EXPECT_TRUE(HeadersInside(copy.get()));
                    ExpectSameArticle(copy.get(), ref.get());
                    EXPECT_EQ(std::string(copy->ThreadSubject()), std::string(ref->ThreadSubject()));
                    EXPECT_EQ(std::string(copy->ThreadSubject()), sourceKey);
                    EXPECT_NE(copy->Stamp(), source->Stamp());

                    // The headers counted in the room go to the copy's own allocation.
                    for (const auto& [name, value] : more) {
                        copy->AddHeader(name, value, 0, 1);
                        ref->AddHeader(name, value, 0, 1);
                    }
                    if (withRoom) {
                        EXPECT_TRUE(HeadersInside(copy.get()));
                    }
                    ExpectSameArticle(copy.get(), ref.get());

                    // Changing the copy leaves the source as it was, and its thread subject
                    // stays what it was whatever happens to the copy's Subject.
                    const char* copyKey = copy->ThreadSubject();
                    const std::string copyKeyText = copyKey;
                    // The copy's Subject is kept unchanged only when its thread subject lies in
                    // it; else a shorter value is written in place.
                    const std::int64_t subjectAt = copy->Headers()->FindIndexByName("Subject");
                    if (withRoom && subjectAt >= 0) {
                        const bool keyInCopy = Inside(copy.get(), copyKey);
                        copy->Headers()->SetValueAt(subjectAt, "");
                        ref->Headers()->SetValueAt(subjectAt, "");
                        EXPECT_EQ(HeadersInside(copy.get()), !keyInCopy);
                        EXPECT_EQ(std::string(copyKey), copyKeyText);
                    }
                    for (KNntpArticle* a : {copy.get(), ref.get()}) {
                        a->AddHeader("Subject", "changed", 1, 0);
                        a->AddHeader("Path", "added", 0, 0);
                        a->AddHeader("X-Qlm-Mark", "changed", 1, 1);
                        if (a->Headers()->Count() > 0) a->Headers()->SetValueAt(0, "set");
                        if (a->PrivateHeaders()->Count() > 1)
                            a->PrivateHeaders()->SetValueAt(-1, "");
                    }
                    EXPECT_EQ(std::string(copyKey), copyKeyText);
                    ExpectSameArticle(copy.get(), ref.get());
                    EXPECT_EQ(PairsOf(*source->Headers()), sourcePublic);
                    EXPECT_EQ(PairsOf(*source->PrivateHeaders()), sourcePrivate);
                    EXPECT_EQ(std::string(source->ThreadSubject()), sourceKey);

                    // And changing the source leaves the copy.
                    auto again = withRoom ? source->Copy(withBody, room) : source->Copy(withBody);
                    const Pairs againPublic = PairsOf(*again->Headers());
                    const Pairs againPrivate = PairsOf(*again->PrivateHeaders());
                    const std::string againKey = again->ThreadSubject();
                    const char* againKeyAt = again->ThreadSubject();
                    source->AddHeader("Subject", "source changed", 1, 0);
                    source->AddHeader("From", "other@quelmar.test", 0, 0);
                    source->AddHeader("X-Qlm-Mark", "source", 1, 1);
                    if (source->Headers()->Count() > 1) source->Headers()->SetValueAt(1, "");
                    source.reset(new KNntpArticle("1"));  // and freeing it
                    EXPECT_EQ(PairsOf(*again->Headers()), againPublic);
                    EXPECT_EQ(PairsOf(*again->PrivateHeaders()), againPrivate);
                    EXPECT_EQ(std::string(againKeyAt), againKey);
                    // The next round copies the copy: a copy is a source like any other.
                    source = std::move(again);
                }
            }
        }
    }
}

// The cases the records cannot simply be cloned for: the general path's rules still hold
// (a repeated header is kept once, a name's colon goes, "Number" renames and moves to the
// private list).
TEST(ArticleCopy, HeadersTheAddPathChangesAreCopiedAsItChangesThem) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> publicHeaders;
        std::vector<std::pair<std::string, std::string>> privateHeaders;
        Pairs wantPublic;
        Pairs wantPrivate;
    };
    const Case cases[] = {
        {"a repeated header",
         {{"Path", "a"}, {"PATH", "a"}, {"Path", "b"}},
         {},
         {{"Path", "a"}, {"Path", "b"}},
         {{"Number", "7"}}},
        {"a name with its colon", {{"Path:", "a"}}, {}, {{"Path", "a"}}, {{"Number", "7"}}},
        // The copy is renamed to it, then back by the source's own.
        {"a public Number", {{"Subject", "s"}, {"Number", "9"}}, {}, {{"Subject", "s"}},
         {{"Number", "7"}}},
        {"a repeated private header",
         {},
         {{"X-Qlm-Mark", "m"}, {"x-qlm-mark", "m"}},
         {},
         {{"Number", "7"}, {"X-Qlm-Mark", "m"}}},
        {"plain headers, cloned", {{"Subject", "s"}, {"subject", "t"}, {"", ""}}, {{"X-A", "1"}},
         {{"Subject", "s"}, {"subject", "t"}, {"", ""}}, {{"Number", "7"}, {"X-A", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = KNntpArticle::Make("7", nullptr, {});
        for (const auto& [n, v] : c.publicHeaders) source->Headers()->Add(n, v);
        for (const auto& [n, v] : c.privateHeaders) source->PrivateHeaders()->Add(n, v);
        for (int withRoom = 0; withRoom < 2; ++withRoom) {
            auto copy = withRoom ? source->Copy(0, KNntpArticle::Room{1, 20, 1, 20}) : source->Copy(0);
            EXPECT_EQ(PairsOf(*copy->Headers()), c.wantPublic);
            EXPECT_EQ(PairsOf(*copy->PrivateHeaders()), c.wantPrivate);
            EXPECT_STREQ(copy->GetName(), c.wantPrivate.front().second.c_str());
            EXPECT_TRUE(HeadersInside(copy.get()));
        }
    }
}

TEST(ArticleCopy, RepeatsAreFoundWhateverTheCaseAndLength) {
    struct Case {
        const char* what;
        int filler;  // distinct headers in front, to pass the short-list form
        std::vector<std::pair<std::string, std::string>> headers;
        bool repeat;
    };
    const Case cases[] = {
        {"none", 0, {{"Subject", "a"}, {"From", "a"}, {"Path", "a"}}, false},
        {"same name and value", 0, {{"Path", "a"}, {"From", "b"}, {"Path", "a"}}, true},
        {"a kept name in another case", 0, {{"Subject", "a"}, {"SUBJECT", "a"}}, true},
        {"same name, other value of the same length", 0, {{"Path", "a"}, {"Path", "b"}}, false},
        {"same value, other name of the same length", 0, {{"Path", "a"}, {"Date", "a"}}, false},
        {"empty name and value twice", 0, {{"", ""}, {"", ""}}, true},
        {"a long list without", 70, {{"Path", "a"}}, false},
        {"a long list with", 70, {{"Path", "a"}, {"path", "a"}}, true},
        {"a long list with, the first in front", 70, {{"X-Filler-3", "3"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KNntpHeaderList list;
        for (int i = 0; i < c.filler; ++i)
            list.Add("X-Filler-" + std::to_string(i), std::to_string(i));
        for (const auto& [n, v] : c.headers) list.Add(n, v);
        EXPECT_EQ(list.HasRepeat(), c.repeat);
    }
}

}  // namespace

// An article its owner is done with becomes what Copy(0) would make of it (the matched list
// takes the run's own article so): the same lists, lookups and subjects, complete, without body,
// group and callbacks. Where the copy would differ, nothing changes and the answer is false.
TEST(ArticleCopy, AnArticleBecomesWhatItsCopyWouldBe) {
    const SourceCase cases[] = {
        {"overview articles, few changes", 11, 2, 4, 120},
        {"overview articles, many changes", 12, 2, 25, 120},
        {"made with room", 13, 1, 12, 120},
        {"plain articles", 14, 0, 12, 120},
        {"untouched overview articles", 16, 2, 0, 10},
    };
    KNntpGroup group("alt.test", nullptr);
    KCB callback("test");
    int became = 0, refused = 0, differs = 0;
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 rng(c.seed);
        for (int n = 0; n < c.count; ++n) {
            SCOPED_TRACE("article " + std::to_string(n));
            auto source = Source(rng, c.how, c.steps);
            source->SetGroup(&group);
            source->SetBodyCallback(&callback);
            source->SetWriteCallback(&callback);
            const bool hadBody = source->GetBody() != nullptr;
            auto ref = source->Copy(0);
            const std::string refKey = ref->ThreadSubject();
            const Pairs beforePublic = PairsOf(*source->Headers());
            const Pairs beforePrivate = PairsOf(*source->PrivateHeaders());
            const bool wasComplete = source->IsComplete();
            if (source->BecomeCopy()) {
                ++became;
                ExpectSameArticle(source.get(), ref.get());
                EXPECT_EQ(std::string(source->ThreadSubject()), refKey);
                EXPECT_EQ(source->GetGroup(), nullptr);
                EXPECT_EQ(source->GetBody(), nullptr);
                EXPECT_EQ(source->SetBodyCallback(nullptr), nullptr);
                EXPECT_EQ(source->SetWriteCallback(nullptr), nullptr);
                EXPECT_TRUE(source->IsComplete());
            } else {
                ++refused;
                // Refused where the copy's lists would not be the article's own (and, erring on
                // the safe side, where AddHeader would merely have had something to decide).
                if (PairsOf(*ref->Headers()) != beforePublic ||
                    PairsOf(*ref->PrivateHeaders()) != beforePrivate)
                    ++differs;
                EXPECT_EQ(PairsOf(*source->Headers()), beforePublic);
                EXPECT_EQ(PairsOf(*source->PrivateHeaders()), beforePrivate);
                EXPECT_EQ(source->GetGroup(), &group);
                EXPECT_EQ(source->GetBody() != nullptr, hadBody);
                EXPECT_EQ(source->IsComplete(), wasComplete);
                EXPECT_EQ(source->SetBodyCallback(nullptr), &callback);
            }
        }
    }
    // Both answers were given, many times each, and articles whose copy differs were among
    // those refused (an article that became its copy is checked against it above).
    EXPECT_GT(became, 100);
    EXPECT_GT(differs, 20);
    EXPECT_GE(refused, differs);

    // What a copy never takes from its article keeps the article as it is.
    struct Extra {
        const char* what;
        std::function<void(KNntpArticle*)> set;
    } extras[] = {
        {"a status", [](KNntpArticle* a) { a->SetStatus(1, "Test", "Test"); }},
        {"user data", [](KNntpArticle* a) { a->SetUserData(a); }},
    };
    for (const Extra& e : extras) {
        SCOPED_TRACE(e.what);
        auto a = KNntpArticle::Make("5", &group, {});
        a->Headers()->Add("Subject", "s");
        e.set(a.get());
        EXPECT_FALSE(a->BecomeCopy());
        EXPECT_EQ(a->GetGroup(), &group);
    }
}

// A header added as a shared record gives the lists AddHeader gives, and the record is the
// pool's own (no record of the article's).
TEST(ArticleCopy, ASharedHeaderIsAddedAsAddHeaderAddsIt) {
    struct Case {
        const char* what;
        Pairs publicHeaders, privateHeaders;  // before
        std::string name, value;
        int replace, priv;
        bool shared;  // the record added is the pool's
    } cases[] = {
        {"a new private header", {}, {{"X-A", "1"}}, "X-RCFileName", "/n/found.rc", 1, 1, true},
        {"replacing every header of the name",
         {},
         {{"X-Qlm-MatchTime", "old"}, {"X-B", "b"}, {"x-qlm-matchtime", "older"}},
         "X-Qlm-MatchTime", "now", 1, 1, true},
        {"the same value again, not replacing", {{"X-Qlm-Profile", "p"}}, {}, "X-Qlm-Profile", "p",
         0, 0, false},
        {"another value, not replacing", {{"X-Qlm-Profile", "p"}}, {}, "X-Qlm-Profile", "q", 0, 0,
         true},
        {"a name with its colon", {}, {}, "X-Qlm-Profile:", "p", 0, 0, false},
        {"Number renames", {}, {}, "Number", "77", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto ref = KNntpArticle::Make("5", nullptr, {});
        auto a = KNntpArticle::Make("5", nullptr, {});
        for (KNntpArticle* x : {ref.get(), a.get()}) {
            for (const auto& [n, v] : c.publicHeaders) x->Headers()->Add(n, v);
            for (const auto& [n, v] : c.privateHeaders) x->PrivateHeaders()->Add(n, v);
        }
        ref->AddHeader(c.name, c.value, c.replace, c.priv);
        const KNntpHeader* shared = KNntpHeader::Shared(c.name, c.value);
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(a->AddSharedHeader(shared, c.replace, c.priv), 0);
        EXPECT_EQ(PairsOf(*a->Headers()), PairsOf(*ref->Headers()));
        EXPECT_EQ(PairsOf(*a->PrivateHeaders()), PairsOf(*ref->PrivateHeaders()));
        EXPECT_STREQ(a->GetName(), ref->GetName());
        bool found = false;
        for (KNntpHeaderList* list : {a->Headers(), a->PrivateHeaders()})
            for (const KNntpHeader* h : *list) found = found || h == shared;
        EXPECT_EQ(found, c.shared);
        // A copy holds the same, in records of its own.
        auto copy = a->Copy(0);
        EXPECT_EQ(PairsOf(*copy->PrivateHeaders()), PairsOf(*a->PrivateHeaders()));
        EXPECT_TRUE(HeadersInside(copy.get()));
    }
    EXPECT_EQ(KNntpArticle::Make("1", nullptr, {})->AddSharedHeader(nullptr), -1);
}
