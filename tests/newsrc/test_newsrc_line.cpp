// The range algebra of one newsrc line, one row per case: the line before, the operation, the
// line after, the result code and whether the line is dirty afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "newsrc/KNewsRCLine.h"

namespace {

// The top of the signed 64-bit range, used where adding one to an end would overflow.
constexpr KArticleNumber kMax = std::numeric_limits<std::int64_t>::max();
const std::string kMaxText = std::to_string(kMax);

enum class Op {
    Parse,
    Read,
    ReadRange,
    Unread,
    UnreadRange,
    Catchup,
    Correct,
    CheckOnly,
    Reset,
    Subscribe,
    Unsubscribe
};

struct Case {
    std::string before;  // the value part of the line (": 1-10")
    Op op;
    // Their meaning depends on the operation: a is the number to mark or unmark, the low end for
    // ReadRange, the high for Catchup and the flag for Subscribe. b is used by ReadRange alone.
    KArticleNumber a = 0, b = 0;
    std::string after;
    int rc = 0;
    // Stated apart from rc, because the two do not go together: marking a marked number gives 1
    // and still leaves the line dirty.
    bool dirty = false;
};

int Apply(KNewsRCLine& line, const Case& c) {
    switch (c.op) {
        case Op::Parse:
            // Nothing to call: the constructor has parsed the text already, so these rows test its
            // result.
            return 0;
        case Op::Read:
            return line.Read(c.a, 0, 0);
        case Op::ReadRange:
            return line.Read(c.a, c.b, 0);
        case Op::Unread:
            return line.Unread(c.a, 0);
        case Op::UnreadRange:
            // Passes 1 as the second argument where Unread passes 0. The UnreadRange row for
            // number 5 expects the same single number to go.
            return line.Unread(c.a, 1);
        case Op::Catchup:
            return line.Catchup(c.a);
        case Op::Correct:
            return line.Correct(0);
        case Op::CheckOnly:
            return line.Correct(1);
        case Op::Reset:
            return line.Reset();
        case Op::Subscribe:
            return line.Subscribe(static_cast<int>(c.a));
        case Op::Unsubscribe:
            return line.Unsubscribe();
    }
    // Reached just for a value outside the enum. No row expects -1, so an operation missing from
    // the switch fails its test.
    return -1;
}

void RunCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE("line \"" + c.before + "\" op " + std::to_string(static_cast<int>(c.op)) +
                     " a=" + std::to_string(c.a) + " b=" + std::to_string(c.b));
        // A new line for each row, so no row depends on the ranges, dirty state or lookup hints
        // left by another.
        KNewsRCLine line("alt.test", c.before, nullptr, 1, "test.rc", true);
        EXPECT_EQ(Apply(line, c), c.rc);
        EXPECT_EQ(std::string(line.LineText()), c.after);
        EXPECT_EQ(line.IsDirty(), c.dirty);
        // The invariant every operation keeps: sorted, disjoint, never touching, low >= 1.
        for (std::int64_t i = 0; i < line.RangeCount(); ++i) {
            const KNewsNumberRange* r = line.RangeAt(i);
            EXPECT_GE(r->low, 1);
            EXPECT_LE(r->low, r->high);
            if (i > 0) {
                // A difference of 1 would mean touching ranges that should have been joined: 1-10
                // and 12 give 2 and may stay apart, 1-10 and 11 give 1 and may not.
                EXPECT_GT(r->low - line.RangeAt(i - 1)->high, 1);
            }
        }
        // Clears the flag before the line is destroyed, since the rows deliberately leave changes
        // that nobody saves.
        line.SetDirty(0, "test");
    }
}

TEST(NewsRCLine, ParsesLineValues) {
    // Touching ranges join, so 1-10 and 11-20 become 1-20. A range from 0 starts at 1 and makes
    // the line dirty, but a lone 0 just disappears. Too large a number is cut to the maximum as a
    // high end and dropped when alone. "5-" and the descending "7-3" are dropped too, and after
    // "1-5 junk" reading goes on at the next comma.
    RunCases({
        {": 1-10,12,15-20", Op::Parse, 0, 0, ": 1-10,12,15-20"},
        {"! 1-10", Op::Parse, 0, 0, "! 1-10"},
        {": ", Op::Parse, 0, 0, ": "},
        {":1-5", Op::Parse, 0, 0, ": 1-5"},
        {":   1-5", Op::Parse, 0, 0, ": 1-5"},
        {": 1-10,11-20", Op::Parse, 0, 0, ": 1-20"},
        {": 0,5", Op::Parse, 0, 0, ": 5"},
        {": 0-5", Op::Parse, 0, 0, ": 1-5", 0, true},  // low 0 is taken as 1, and noted
        {": 1-5,3-4", Op::Parse, 0, 0, ": 1-5"},
        {": 1-5,5-9", Op::Parse, 0, 0, ": 1-9"},
        // Out of order: the union, sorted (never a descending range, nothing lost).
        {": 10-20,5-8", Op::Parse, 0, 0, ": 5-8,10-20"},
        {": 10-20,5-9", Op::Parse, 0, 0, ": 5-20"},
        {": 1-20,25-30,15-18,17-19", Op::Parse, 0, 0, ": 1-20,25-30"},
        {": 30,20,10", Op::Parse, 0, 0, ": 10,20,30"},
        // A range ending at its nines ceiling reads as written, followed by more or not.
        {": 1-5,10-99999,100010", Op::Parse, 0, 0, ": 1-5,10-99999,100010"},
        {": 1-99999,100005", Op::Parse, 0, 0, ": 1-99999,100005"},
        {": 1-50,60-99,101", Op::Parse, 0, 0, ": 1-50,60-99,101"},
        {": 1-5,10-19999999,20000010", Op::Parse, 0, 0, ": 1-5,10-19999999,20000010"},
        // Beyond 32 bits, up to the largest number.
        {": 3000000000-3000000005,4294967296", Op::Parse, 0, 0,
         ": 3000000000-3000000005,4294967296"},
        {": 1-" + kMaxText, Op::Parse, 0, 0, ": 1-" + kMaxText},
        // Bad input: kept as well as it can be.
        {": 1-99999999999999999999", Op::Parse, 0, 0, ": 1-" + kMaxText},
        {": 99999999999999999999,5", Op::Parse, 0, 0, ": 5"},
        {": 9223372036854775808", Op::Parse, 0, 0, ": "},
        {": -5", Op::Parse, 0, 0, ": 1-5", 0, true},
        {": --,,7", Op::Parse, 0, 0, ": 7"},
        {": ,,", Op::Parse, 0, 0, ": "},
        {": 5-", Op::Parse, 0, 0, ": "},
        {": 7-3,9", Op::Parse, 0, 0, ": 9"},
        {": 1-5 junk,x7,8", Op::Parse, 0, 0, ": 1-5,8"},
        {": 1-5,\t8", Op::Parse, 0, 0, ": 1-5,8"},
    });
}

TEST(NewsRCLine, MarksSingleNumbers) {
    // Result 1 means that nothing was added, because the number was marked already or lies below
    // 1; the line turns dirty even so. 11 closes the gap between 1-10 and 12-20, while 12 next to
    // 1-10 leaves 11 open and stays a range of its own.
    RunCases({
        {": 1-10,12-20", Op::Read, 11, 0, ": 1-20", 0, true},
        {": 1-10", Op::Read, 5, 0, ": 1-10", 1, true},  // marked already
        {": 1-10", Op::Read, 0, 0, ": 1-10", 1, true},
        {": 1-10", Op::Read, -3, 0, ": 1-10", 1, true},
        {": 1-10", Op::Read, 12, 0, ": 1-10,12", 0, true},
        {": 1-10", Op::Read, 11, 0, ": 1-11", 0, true},
        {": 5-10", Op::Read, 4, 0, ": 4-10", 0, true},
        {": 5-10", Op::Read, 2, 0, ": 2,5-10", 0, true},
        {": ", Op::Read, 1, 0, ": 1", 0, true},
        {": 1-10,20", Op::Read, 15, 0, ": 1-10,15,20", 0, true},
        {": 1-10,20", Op::Read, 19, 0, ": 1-10,19-20", 0, true},
        {": 1-" + std::to_string(kMax - 1), Op::Read, kMax, 0, ": 1-" + kMaxText, 0, true},
        {": " + kMaxText, Op::Read, kMax - 1, 0, ": " + std::to_string(kMax - 1) + "-" + kMaxText,
         0, true},
        {": 4294967295", Op::Read, 4294967296, 0, ": 4294967295-4294967296", 0, true},
    });
}

TEST(NewsRCLine, MarksRanges) {
    // Into 1-3,20-30 the range 4-19 touches both neighbours and gives 1-30, while 5-15 leaves gaps
    // on both sides and stays apart. A range already covered returns 0 and keeps the line clean,
    // unlike a single marked number. Descending ranges and ranges wholly below 1 are refused with
    // 1, and a low of 0 is raised to 1.
    RunCases({
        {": 1-10", Op::ReadRange, 5, 15, ": 1-15", 0, true},
        {": 1-3,20-30", Op::ReadRange, 5, 15, ": 1-3,5-15,20-30", 0, true},
        {": 1-3,20-30", Op::ReadRange, 4, 19, ": 1-30", 0, true},
        {": 1-100,150-300", Op::ReadRange, 1, 199, ": 1-300", 0, true},
        {": 1-10", Op::ReadRange, 7, 3, ": 1-10", 1, false},  // descending, refused
        {": ", Op::ReadRange, 0, 5, ": 1-5", 0, true},
        {": 1-10", Op::ReadRange, 3, 8, ": 1-10", 0, false},  // covered: no change at all
        {": 1-5,8-9,12-13,20", Op::ReadRange, 2, 14, ": 1-14,20", 0, true},
        {": 1-5,8-9,12-13,20", Op::ReadRange, 7, 18, ": 1-5,7-18,20", 0, true},
        {": 1-5,8-9,12-13,20", Op::ReadRange, 7, 19, ": 1-5,7-20", 0, true},
        {": 5", Op::ReadRange, -10, -1, ": 5", 1, false},
        {": 10-20", Op::ReadRange, 1, 5, ": 1-5,10-20", 0, true},
        {": 10-20", Op::ReadRange, 1, 9, ": 1-20", 0, true},
        {": 1-10,4000000000-4000000010", Op::ReadRange, 11, 3999999999, ": 1-4000000010", 0, true},
        {": 1", Op::ReadRange, 2, kMax, ": 1-" + kMaxText, 0, true},
        {": 1-" + kMaxText, Op::ReadRange, 5, kMax, ": 1-" + kMaxText, 0, false},
    });
}

TEST(NewsRCLine, UnmarksNumbers) {
    // Taking 5 out of 1-10 splits it into 1-4 and 6-10, taking an end shortens it, and taking the
    // last number leaves no range. Unmarking 11, which was not marked, still returns 0 and makes
    // the line dirty.
    RunCases({
        {": 1-10", Op::Unread, 5, 0, ": 1-4,6-10", 0, true},
        {": 1", Op::Unread, 1, 0, ": ", 0, true},
        {": 1-10", Op::Unread, 1, 0, ": 2-10", 0, true},
        {": 1-10", Op::Unread, 10, 0, ": 1-9", 0, true},
        {": 1-10", Op::Unread, 11, 0, ": 1-10", 0, true},
        {": 1-10,12", Op::Unread, 12, 0, ": 1-10", 0, true},
        {": 1-10", Op::UnreadRange, 5, 0, ": 1-4,6-10", 0, true},  // only the one number
        {": 1-" + kMaxText, Op::Unread, kMax, 0, ": 1-" + std::to_string(kMax - 1), 0, true},
        {": " + kMaxText, Op::Unread, kMax, 0, ": ", 0, true},
        {": 1-" + kMaxText, Op::Unread, 3000000000, 0, ": 1-2999999999,3000000001-" + kMaxText, 0,
         true},
    });
}

TEST(NewsRCLine, CatchesUpResetsCorrectsSubscribes) {
    // Catchup with 0 fills up to the last end, so 1-5,9-20 becomes 1-20. When that end is a row of
    // nines it stops at the low of the range, so 5-99999 gives 1-5. Correct returns 0 when it
    // changed the line and 1 when it did not; with check-only the text stays and the result here
    // is 1. Near the top of the range it settles on the largest number instead of overflowing.
    RunCases({
        {": 1-5,9-20", Op::Catchup, 0, 0, ": 1-20", 0, true},
        {": 1-99999", Op::Catchup, 0, 0, ": 1-99999", 0, false},
        {": 5-99999", Op::Catchup, 0, 0, ": 1-5", 0, true},
        {": 1-5", Op::Catchup, 100, 0, ": 1-100", 0, true},
        {": ", Op::Catchup, 0, 0, ": ", 0, false},
        {": 1-5", Op::Catchup, -4, 0, ": 1-5", 0, false},
        {": 1-12345", Op::Correct, 0, 0, ": 1-99999", 0, true},
        {": 1-999999", Op::Correct, 0, 0, ": 1-999999", 1, false},
        {": ", Op::Correct, 0, 0, ": 1", 0, true},
        {": 1-1234567", Op::Correct, 0, 0, ": 1-2999999", 0, true},
        {": 1-2999999", Op::Correct, 0, 0, ": 1-2999999", 1, false},
        {": 1-12345", Op::CheckOnly, 0, 0, ": 1-12345", 1, false},
        {": ", Op::CheckOnly, 0, 0, ": ", 1, false},
        {": 1-" + kMaxText, Op::Correct, 0, 0, ": 1-" + kMaxText, 1, false},
        {": 1-9223372036854775000", Op::Correct, 0, 0, ": 1-" + kMaxText, 0, true},
        {": 1-10,12", Op::Reset, 0, 0, ": ", 0, true},
        {"! 1-5", Op::Subscribe, 1, 0, ": 1-5", 0, true},
        {": 1-5", Op::Subscribe, 1, 0, ": 1-5", 0, false},
        {": 1-5", Op::Unsubscribe, 0, 0, "! 1-5", 0, true},
        {"! 1-5", Op::Unsubscribe, 0, 0, "! 1-5", 0, false},
    });
}

TEST(NewsRCLine, NinesCeiling) {
    struct C {
        KArticleNumber n;
        bool bump;
        KArticleNumber want;
    };
    // 12345 fills its five digits with nines. From seven digits on the last six become nines, so
    // 1234567 gives 1999999, and bump adds another million, 2999999. Numbers made of nines alone
    // ignore bump. 9223372036854000000 would round past the largest number and is held there.
    std::vector<C> cases = {
        {12345, false, 99999},    {12345, true, 99999},   {1234567, false, 1999999},
        {1234567, true, 2999999}, {999999, true, 999999}, {9999999, true, 9999999},
        {2999999, true, 3999999}, {0, false, 9},          {3000000000, true, 3001999999},
        {kMax, true, kMax},       {kMax, false, kMax},    {9223372036854000000, false, kMax},
    };
    for (auto& c : cases) EXPECT_EQ(NinesCeiling(c.n, c.bump), c.want) << c.n << " " << c.bump;
}

TEST(NewsRCLine, UnreadRangesBridgeGaps) {
    struct C {
        std::string line;
        KArticleNumber limit, gap;
        std::string want;
        KArticleNumber count;
    };
    // A marked run no longer than the gap is swallowed: with gap 3 the five numbers 6-10 still
    // divide 5 from 11-30, with gap 10 the result is 5-30. In the last row 13 is bridged and 20-25
    // is not, giving 5, 11-19 and 26-40. Swallowed numbers count as unread, hence 1 + 9 + 15.
    std::vector<C> cases = {
        {": 5-10,20-25", 30, 0, "1-4,11-19,26-30", 18},
        {": 1-4,6-10", 30, 3, "5,11-30", 21},
        {": 1-4,6-10", 30, 10, "5-30", 26},
        {": 1-50", 99999, 0, "", 0},
        {": 1-50", -1, 0, "", 0},
        {": ", 100, 0, "", 0},
        {": 1-10,20-30", 15, 0, "11-19", 9},  // the gap reaches up to the next range
        {": 1-" + kMaxText, kMax, 0, "", 0},
        {": 1-10", kMax, 0, "11-" + kMaxText, kMax - 10},
        {": 3000000000-3000000010", 3000000020, 0, "1-2999999999,3000000011-3000000020",
         3000000009},
        {": 1-4,6-10,13,20-25", 40, 3, "5,11-19,26-40", 1 + 9 + 15},
    };
    for (auto& c : cases) {
        KNewsRCLine line("alt.test", c.line, nullptr, 1, "test.rc", true);
        // Has to come before UnreadCount, which takes no limit or gap itself and answers for the
        // ranges worked out here.
        KNewsNumberRangeList* u = line.UnreadRanges(c.limit, c.gap);
        ASSERT_NE(u, nullptr);
        std::string got;
        u->ForEach([&](const KNewsNumberRange& r) {
            if (!got.empty()) got += ',';
            r.AppendText(got);
        });
        EXPECT_EQ(got, c.want) << c.line << " limit " << c.limit << " gap " << c.gap;
        EXPECT_EQ(line.UnreadCount(), c.count) << c.line;
    }
}

TEST(NewsRCLine, FirstRunEndAndLastEnd) {
    KNewsRCLine line("alt.test", ": 1-40,50", nullptr, 1, "test.rc", true);
    EXPECT_EQ(line.FirstRunEnd(0), 40);
    EXPECT_EQ(line.LastEnd(), 50);
    // 41 touches the end of 1-40, so the first run grows to 45. Both forms of FirstRunEnd must see
    // the new end at once.
    line.Read(41, 45);
    EXPECT_EQ(line.FirstRunEnd(0), 45);
    EXPECT_EQ(line.FirstRunEnd(1), 45);
    line.Unread(1);
    // The line now starts at 2. With 1 as argument the first run must begin at number 1, so the
    // answer is 0.
    EXPECT_EQ(line.FirstRunEnd(1), 0);
    EXPECT_EQ(line.FirstRunEnd(0), 45);  // the first run no longer starts at 1: the cached end
    line.SetDirty(0, "test");
}

TEST(NewsRCLine, IsReadAndFindRangeWithAnyHint) {
    KNewsRCLine line("alt.test", ": 1-10,20-30,40,50-60", nullptr, 1, "test.rc", true);
    // Ascending, descending and jumping lookups give the same answers whatever the hint holds.
    std::vector<KArticleNumber> probes = {55, 1, 40, 41, 10, 11, 60, 61, 19, 20, 0, -1, kMax, 30};
    for (KArticleNumber n : probes) {
        // Written out by hand from the four ranges above, so the expected answer does not come
        // from the code under test.
        bool want = (n >= 1 && n <= 10) || (n >= 20 && n <= 30) || n == 40 || (n >= 50 && n <= 60);
        EXPECT_EQ(line.IsRead(n), want ? 1 : 0) << n;
        // An index is compared through the range it points to and not by its value; a number
        // outside the ranges must give -1, also for 0 and below.
        std::int64_t i = line.FindRange(n);
        if (want) {
            ASSERT_GE(i, 0) << n;
            EXPECT_TRUE(line.RangeAt(i)->Contains(n)) << n;
        } else {
            EXPECT_EQ(i, -1) << n;
        }
    }
}

TEST(NewsRCLine, LineTextUpdateAndWriteString) {
    KString source(": 1-3");
    KNewsRCLine line("alt.test", &source, 1, "test.rc");
    // 5 is marked before 4 on purpose: it first stands alone behind 1-3, then 4 joins the two into
    // 1-5.
    line.Read(5);
    line.Read(4);
    // Carries the ranges back into the string the line was built from, which the marks alone do
    // not change.
    EXPECT_EQ(line.Update(1), 0);
    EXPECT_EQ(source.Str(), ": 1-5");
    std::string out;
    EXPECT_EQ(line.WriteString(&out), 0);
    EXPECT_EQ(out, "alt.test: 1-5\n");
    // Handing the text to a string counts as writing it, so the line is clean without a separate
    // SetDirty.
    EXPECT_FALSE(line.IsDirty());
    // The casts choose the overload, as a bare null pointer would fit both. Each form refuses null
    // with 1.
    EXPECT_EQ(line.WriteString(static_cast<std::string*>(nullptr)), 1);
    EXPECT_EQ(line.WriteString(static_cast<KFile*>(nullptr)), 1);

    char tmpl[] = "/tmp/qlinefileXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // Just the unique name is wanted; the file is opened again through KFile below.
    close(fd);
    {
        // The block destroys the file object before the text is read back, so nothing can be left
        // waiting in it.
        KFile file(tmpl);
        ASSERT_NE(file.OpenWrite(0, 0), nullptr);
        // Makes the line dirty again, so the check after writing tests this overload and not the
        // flag cleared earlier.
        line.Read(9);
        EXPECT_EQ(line.WriteString(&file), 0);
        EXPECT_FALSE(line.IsDirty());
    }
    std::ifstream in(tmpl);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, "alt.test: 1-5,9\n");
    std::remove(tmpl);

    KNewsRCLine empty("alt.none", "! ", nullptr, 1, "test.rc", true);
    out.clear();
    // A line without ranges is still written with its sign and a blank, so the group keeps its
    // place in the file.
    empty.WriteString(&out);
    EXPECT_EQ(out, "alt.none! \n");

    // A line built from nothing has no ranges and no range list.
    KNewsRCLine nothing("alt.nothing", nullptr, 1, "test.rc");
    EXPECT_EQ(nothing.RangeCount(), 0);
    // A line parsed from ": " gets the mark 1 from Correct. This one has no range list to correct,
    // so the result is 1 and the count stays 0.
    EXPECT_EQ(nothing.Correct(0), 1);
    EXPECT_EQ(nothing.Update(1), 0);  // "NO LINE", nothing to write to
}

}  // namespace

namespace {

// Random marks, range marks, unmarks and lookups against a plain set of numbers; after every
// step the ranges must be exactly the set, sorted, disjoint and never touching.
TEST(NewsRCLine, RandomOperationsMatchASetModel) {
    for (std::uint64_t seed : {11u, 12u, 13u}) {
        std::mt19937_64 rng(seed);
        KNewsRCLine line("alt.test", ": ", nullptr, 1, "test.rc", true);
        std::set<KArticleNumber> model;
        for (int step = 0; step < 20000; ++step) {
            // Numbers from 1 to 600 over 20000 steps come up again and again, so marks keep
            // joining, splitting and repeating.
            KArticleNumber a = 1 + static_cast<KArticleNumber>(rng() % 600);
            // 0, 1 and 2 change the line; 3 and 4 both end in the default, so about two steps in
            // five are lookups.
            switch (rng() % 5) {
                case 0: {
                    int rc = line.Read(a);
                    // Compared before the insert below, since afterwards the model would report
                    // each number as already marked.
                    EXPECT_EQ(rc, model.count(a) ? 1 : 0);
                    model.insert(a);
                    break;
                }
                case 1: {
                    KArticleNumber b = a + static_cast<KArticleNumber>(rng() % 30);
                    EXPECT_EQ(line.Read(a, b), 0);
                    for (KArticleNumber n = a; n <= b; ++n) model.insert(n);
                    break;
                }
                case 2:
                    EXPECT_EQ(line.Unread(a), 0);
                    model.erase(a);
                    break;
                default:
                    ASSERT_EQ(line.IsRead(a), model.count(a) ? 1 : 0) << "seed " << seed;
                    break;
            }
            // Rebuilding the whole set is slow, so it happens every 500 steps and once more at the
            // very end.
            if (step % 500 == 0 || step == 19999) {
                std::set<KArticleNumber> got;
                // Low enough that a first range starting at 1 passes the check for a gap to the
                // range before it.
                KArticleNumber lastHigh = -10;
                for (std::int64_t i = 0; i < line.RangeCount(); ++i) {
                    const KNewsNumberRange* r = line.RangeAt(i);
                    ASSERT_LE(r->low, r->high);
                    ASSERT_GT(r->low, lastHigh + 1);
                    lastHigh = r->high;
                    for (KArticleNumber n = r->low; n <= r->high; ++n) got.insert(n);
                }
                ASSERT_EQ(got, model) << "seed " << seed << " step " << step;
            }
        }
        line.SetDirty(0, "test");
    }
}

// Garbage never crashes the reader, and what it keeps is a valid range list.
TEST(NewsRCLine, GarbageValuesKeepTheInvariant) {
    std::mt19937_64 rng(5);
    // Two literals, because a 9 directly after \xff would be read as part of the hex escape. The
    // long run of nines makes digits frequent, so numbers too large for 64 bits turn up often.
    const char alphabet[] =
        "0123456789--,,, \t!:x\x01\xff"
        "99999999999999999999";
    for (int i = 0; i < 3000; ++i) {
        // The sign is always valid, so the garbage tests the reading of ranges and not that of the
        // sign.
        std::string value = rng() % 2 ? ": " : "! ";
        std::size_t len = rng() % 80;
        // Minus 1 leaves out the zero byte that ends the literal.
        for (std::size_t k = 0; k < len; ++k) value += alphabet[rng() % (sizeof alphabet - 1)];
        KNewsRCLine line("alt.test", value, nullptr, 1, "test.rc", true);
        for (std::int64_t r = 0; r < line.RangeCount(); ++r) {
            const KNewsNumberRange* cur = line.RangeAt(r);
            ASSERT_GE(cur->low, 1) << value;
            ASSERT_LE(cur->low, cur->high) << value;
            if (r > 0) {
                ASSERT_GT(cur->low - line.RangeAt(r - 1)->high, 1) << value;
            }
        }
        // What is written reads back as the same line.
        std::string text = line.LineText();
        // The first parse has already sorted, joined and cut the ranges, so a second parse of its
        // text has nothing left to change.
        KNewsRCLine again("alt.test", text, nullptr, 1, "test.rc", true);
        ASSERT_EQ(std::string(again.LineText()), text) << value;
        line.SetDirty(0, "test");
        again.SetDirty(0, "test");
    }
}

}  // namespace

namespace {

// Lines of tens of thousands of ranges, changed anywhere: marks split and join chunks of the
// range list, long range marks swallow many chunks at once, unmarks split ranges. Checked
// against a bitmap of the numbers.
TEST(NewsRCLine, LargeLinesChangedAnywhereMatchABitmap) {
    const KArticleNumber size = 200000;
    std::mt19937_64 rng(21);
    // Two entries more than numbers: those at 0 and size + 1 stay 0, so looking one place before
    // the first number or after the last needs no bounds check.
    std::vector<char> marked(static_cast<std::size_t>(size + 2), 0);
    KNewsRCLine line("alt.test", ": ", nullptr, 1, "test.rc", true);
    auto check = [&](int step) {
        std::string want, got;
        for (KArticleNumber n = 1; n <= size; ++n) {
            // Goes on just at the first number of a run, one that is marked while the number
            // before it is not; each run is thus written once.
            if (!marked[static_cast<std::size_t>(n)] || marked[static_cast<std::size_t>(n - 1)])
                continue;
            // Moves to the last number of the run, stopping at size at the latest because the
            // entry behind it is 0.
            KArticleNumber e = n;
            while (marked[static_cast<std::size_t>(e + 1)]) ++e;
            if (!want.empty()) want += ',';
            // Both sides are written by the same AppendText, so a difference in the texts is a
            // difference in the ranges.
            KNewsNumberRange(n, e).AppendText(want);
        }
        for (std::int64_t i = 0; i < line.RangeCount(); ++i) {
            if (!got.empty()) got += ',';
            line.RangeAt(i)->AppendText(got);
        }
        ASSERT_EQ(got, want) << "step " << step;
    };
    for (int step = 0; step < 60000; ++step) {
        KArticleNumber a =
            1 + static_cast<KArticleNumber>(rng() % static_cast<std::uint64_t>(size));
        // Out of 1000: 500 single marks, 2 long range marks, 348 unmarks and 150 lookups. Long
        // marks are rare because each one joins many small ranges and would soon leave few of
        // them.
        int kind = static_cast<int>(rng() % 1000);
        if (kind < 500) {
            line.Read(a);
            marked[static_cast<std::size_t>(a)] = 1;
        } else if (kind < 502) {
            // Cut at size, as the bitmap has no entry for marks beyond it.
            KArticleNumber b = std::min(size, a + static_cast<KArticleNumber>(rng() % 1500));
            line.Read(a, b);
            for (KArticleNumber n = a; n <= b; ++n) marked[static_cast<std::size_t>(n)] = 1;
        } else if (kind < 850) {
            line.Unread(a);
            marked[static_cast<std::size_t>(a)] = 0;
        } else {
            ASSERT_EQ(line.IsRead(a), marked[static_cast<std::size_t>(a)]) << "step " << step;
            ASSERT_EQ(line.FindRange(a) >= 0, marked[static_cast<std::size_t>(a)] != 0);
        }
        // Comparing the whole line walks over 200000 numbers, so it is done every 3000 steps. The
        // lookups in between compare single numbers.
        if (step % 3000 == 0) check(step);
    }
    // Negative step numbers tell the checks outside the loop apart in a failure message.
    check(-1);
    EXPECT_GT(line.RangeCount(), 2000);  // the list really spans many chunks
    // One range swallows every chunk; then every third number unmarked, ascending, splits it
    // into tens of thousands of ranges again; then long marks empty whole chunks.
    line.Read(1, size);
    // Leaves out the first and last entries, which must stay 0 to end the runs.
    std::fill(marked.begin() + 1, marked.end() - 1, 1);
    check(-2);
    // Unmarks 3, 6 and so on up to 199998, which is 66666 numbers, and leaves 66667 ranges: 1-2,
    // 4-5 and on to 199999-200000.
    for (KArticleNumber n = 3; n < size; n += 3) {
        line.Unread(n);
        marked[static_cast<std::size_t>(n)] = 0;
    }
    check(-3);
    // 22 marks of 5001 numbers each, from 100-5100 to 189100-194100. The untouched stretches
    // between them keep their small ranges.
    for (KArticleNumber a = 100; a + 5000 < size; a += 9000) {
        line.Read(a, a + 5000);
        for (KArticleNumber n = a; n <= a + 5000; ++n) marked[static_cast<std::size_t>(n)] = 1;
    }
    check(-4);
    line.Reset();
    EXPECT_EQ(line.RangeCount(), 0);
    line.SetDirty(0, "test");
}

}  // namespace

namespace {

// ReadAll leaves a line as one Read of each number would: the same text, the same ranges, dirty
// when any number came. The cases hit both ways it works: the merge in one pass (many numbers
// for the line's ranges) and the inserts one by one (a few numbers into a long line).
TEST(NewsRCLine, ReadAllMarksAsOneReadOfEachNumber) {
    std::string longLine = ": ";
    // Gives 1,11,21 up to 1991: 200 ranges of one number each, with nine free numbers between
    // neighbours.
    for (int i = 0; i < 200; ++i) longLine += (i ? "," : "") + std::to_string(10 * i + 1);
    struct Case {
        const char* what;
        std::string before;
        std::vector<KArticleNumber> numbers;
    };
    // The long line appears twice, once with 2000 numbers that fill each gap and give 1-2000, once
    // with five. Of those, 2, 1000 and 1992 each extend a neighbouring range, 1991 is marked
    // already and 5000 stands alone.
    const std::vector<Case> cases = {
        {"nothing to mark", ": 1-10", {}},
        {"into an empty line", ": ", {5, 3, 4, 9}},
        {"joining two ranges across the gap", ": 1-4,6-9", {5}},
        {"touching both ends", ": 5-9", {4, 10, 11, 3}},
        {"already marked, repeats and descending order", ": 1-10,20", {20, 7, 7, 30, 29, 28, 1}},
        {"below 1 skipped", ": 3-4", {0, -5, 1, 2}},
        {"only numbers below 1", ": 3-4", {0, -1}},
        {"before, between and after every range", ": 10-20,30-40", {1, 25, 41, 50, 9, 21, 29}},
        {"filling every gap of a long line", longLine, [] {
             // Built in place by a lambda that is called at once, so the row holds the finished
             // vector.
             std::vector<KArticleNumber> v;
             for (KArticleNumber n = 1; n <= 2000; ++n) v.push_back(n);
             return v;
         }()},
        {"a few into a long line, one by one", longLine, {2, 1991, 1992, 1000, 5000}},
        {"at the largest number", ": 1-5", {kMax, kMax - 1, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KNewsRCLine one("alt.test", c.before, nullptr, 1, "test.rc", true);
        KNewsRCLine all("alt.test", c.before, nullptr, 1, "test.rc", true);
        for (KArticleNumber n : c.numbers) one.Read(n);
        // ReadAll gets a copy, so whatever it does to the vector, the row still has its own
        // numbers for the lookups below.
        std::vector<KArticleNumber> numbers = c.numbers;
        EXPECT_EQ(all.ReadAll(numbers), 0);
        EXPECT_EQ(std::string(all.LineText()), std::string(one.LineText()));
        EXPECT_EQ(all.RangeCount(), one.RangeCount());
        // Holds for rows that add nothing as well: a Read of a marked number or of one below 1
        // leaves its line dirty, so ReadAll must do the same.
        EXPECT_EQ(all.IsDirty(), one.IsDirty());
        // Lookups after the merge answer from the new ranges.
        for (KArticleNumber n : c.numbers) EXPECT_EQ(all.IsRead(n), one.IsRead(n)) << n;
        one.SetDirty(0, "test");
        all.SetDirty(0, "test");
    }
}

// Random lines and random batches, in any order and with repeats, against Read one by one.
TEST(NewsRCLine, ReadAllAgreesWithReadOnRandomLines) {
    for (std::uint64_t seed : {31u, 32u, 33u, 34u}) {
        std::mt19937_64 rng(seed);
        for (int round = 0; round < 200; ++round) {
            KNewsRCLine one("alt.test", ": ", nullptr, 1, "test.rc", true);
            const int ranges = static_cast<int>(rng() % 300);
            for (int i = 0; i < ranges; ++i) {
                // Up to 299 ranges of one to four numbers within about 5000, so some lines are
                // nearly empty and others crowded.
                KArticleNumber a = 1 + static_cast<KArticleNumber>(rng() % 5000);
                one.Read(a, a + static_cast<KArticleNumber>(rng() % 4));
            }
            const std::string before = one.LineText();
            // The second line starts from the text of the first, so both hold the same ranges
            // before the batch, though one was marked and the other parsed.
            KNewsRCLine all("alt.test", before, nullptr, 1, "test.rc", true);
            std::vector<KArticleNumber> numbers(rng() % 400);
            // 0 to 5199 includes the 0 that must be skipped and numbers beyond 5003, the highest
            // end a range can have here.
            for (KArticleNumber& n : numbers) n = static_cast<KArticleNumber>(rng() % 5200);
            for (KArticleNumber n : numbers) one.Read(n);
            ASSERT_EQ(all.ReadAll(numbers), 0);
            // Fatal, and it names the seed, the round and the starting text, which is enough to
            // turn a failing batch into a row of its own.
            ASSERT_EQ(std::string(all.LineText()), std::string(one.LineText()))
                << "seed " << seed << " round " << round << " before " << before;
            one.SetDirty(0, "test");
            all.SetDirty(0, "test");
        }
    }
}

}  // namespace
