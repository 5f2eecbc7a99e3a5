// A group on a server that lies: GROUP numbers at or past the 64-bit limit, an overview format
// that names "Number", and overview or XHDR lines numbered outside the span that was asked for.
#include <gtest/gtest.h>

#include "nntp/KNntpGroup.h"
#include "nntp/KNntpSession.h"
#include "tests/nntp/test_session_support.h"

using nntptest::InnFormat;
using nntptest::OverLine;
using nntptest::ServerAndSession;
using qtest::NntpScript;

namespace {

// Starts a script with greeting 200 and a single GROUP exchange, so a case only has to choose the
// reply line. The caller appends what the client should ask for afterwards; with nothing appended,
// GROUP is the last command the script has an answer for.
NntpScript Greeted(const std::string& groupReply) {
    NntpScript s;
    s.Greeting(200).Expect("GROUP alt.test").Send(groupReply);
    return s;
}

// Refusal belongs to the group object: its status is set, Refused() gives a reason, and its
// numbers stay at -1, so no later sum is done with values near the 64-bit limit.
TEST(NntpHostileGroup, AbsurdGroupNumbersAreRefusedForTheGroup) {
    struct Case {
        const char* reply;
        bool refused;
    };
    // The bound shows in the last row: 2305843009213693951 is 2^61-1 and is still taken as a last
    // article. That row also gives a count of 3 for a span of two numbers, so the count need not
    // agree with first and last.
    const Case cases[] = {
        {"211 1 9223372036854775806 9223372036854775807 alt.test", true},  // 2^63-1
        {"211 1 1 99999999999999999999999999 alt.test", true},  // held at 2^63-1 by the parser
        {"211 99999999999999999999 1 10 alt.test", true},       // an absurd count
        {"211 3 -5 10 alt.test", true},                         // a negative first
        {"211 3 8 10 alt.test", false},                         // an ordinary group
        {"211 3 2305843009213693950 2305843009213693951 alt.test", false},  // the largest taken
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        NntpScript s = Greeted(c.reply);
        // Only an accepted group gets as far as the overview. Just the prefix of XOVER is matched,
        // which leaves open the span made from ArticleList(1, 5) for groups as different as 8-10
        // and the one ending at 2^61-1.
        if (!c.refused) {
            s.Expect("LIST OVERVIEW.FMT").Send(InnFormat()).ExpectPrefix("XOVER ").Send(
                {"224 follows", "."});
        }
        ServerAndSession t({s});
        ASSERT_EQ(t.connected, 0);
        KNntpGroup group("alt.test", t.session.get(), true);
        EXPECT_EQ(group.GetStatus() != 0, c.refused);
        EXPECT_EQ(!group.Refused().empty(), c.refused) << group.Refused();
        if (c.refused) {
            EXPECT_EQ(group.First(), -1);
            EXPECT_EQ(group.Last(), -1);
            EXPECT_EQ(group.Count(), -1);
        }
        // A refused group asks the server nothing more.
        EXPECT_EQ(group.ArticleList(1, 5)->Count(), 0);
        t.Finish();
    }
}

// An article's number comes from the first column of its overview line. Here the server also names
// a later field "Number" and fills it with 777 to 779, once with the name repeated in the value;
// none of these may replace 1 to 3.
TEST(NntpHostileGroup, AnOverviewFieldCalledNumberRenamesNothing) {
    struct Case {
        const char* formatLine;
    };
    const Case cases[] = {{"Number:"}, {"Number::"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.formatLine);
        NntpScript s = Greeted("211 3 1 3 alt.test");
        s.Expect("LIST OVERVIEW.FMT")
            .Send({"215 format", "Subject:", c.formatLine, "."})
            .Expect("XOVER 1-3")
            .Send({"224 follows", "1\tOne\t777", "2\tTwo\t778", "3\tThree\tNumber: 779", "."});
        ServerAndSession t({s});
        ASSERT_EQ(t.connected, 0);
        KNntpGroup group("alt.test", t.session.get());
        // A count of 0 asks for everything from the first number on: with the group at 1-3 this
        // becomes the "XOVER 1-3" of the script.
        KNntpArticleList* list = group.ArticleList(1, 0);
        ASSERT_EQ(list->Count(), 3);
        const char* names[] = {"1", "2", "3"};
        const char* subjects[] = {"One", "Two", "Three"};
        // Name, number and lookup are checked apart, because a renamed article could look right in
        // the list and still be filed under 777.
        for (int i = 0; i < 3; ++i) {
            EXPECT_STREQ(list->GetAt(i)->GetName(), names[i]);
            EXPECT_EQ(list->GetAt(i)->Number(), i + 1);
            EXPECT_STREQ(list->GetAt(i)->HeaderValue("Subject"), subjects[i]);
            EXPECT_EQ(list->FindByNumber(i + 1), list->GetAt(i));
        }
        t.Finish();
    }
}

TEST(NntpHostileGroup, LinesOutsideTheAskedSpanAreDroppedWithOneWarning) {
    struct Case {
        const char* what;
        bool xhdr;
        std::vector<std::string> lines;
        std::vector<std::int64_t> kept;
        const char* warning;  // nullptr: none
    };
    // Thirty digits do not fit in 64 bits. Such a line must count as outside the span, not wrap
    // round to a number that happens to lie inside it.
    const std::string huge = "123456789012345678901234567890";
    const Case cases[] = {
        {"overview above and below",
         false,
         {OverLine(3), OverLine(1020), OverLine(2), OverLine(20), huge + "\tS\tF", OverLine(21)},
         {3, 20},
         "Dropped 4 overview lines outside 3-20 (the first 1020)"},
        {"overview all inside", false, {OverLine(3), OverLine(4)}, {3, 4}, nullptr},
        {"XHDR above and below",
         true,
         {"3 a", "1020 b", "1 c", huge + " d", "19 e"},
         {3, 19},
         "Dropped 3 XHDR lines outside 3-20 (the first 1020)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NntpScript s = Greeted("211 18 3 20 alt.test");
        std::vector<std::string> reply{c.xhdr ? "221 follows" : "224 follows"};
        reply.insert(reply.end(), c.lines.begin(), c.lines.end());
        reply.push_back(".");
        if (c.xhdr)
            s.Expect("XHDR Subject 3-20").Send(reply);
        else
            s.Expect("LIST OVERVIEW.FMT").Send(InnFormat()).Expect("XOVER 3-20").Send(reply);
        ServerAndSession t({s});
        ASSERT_EQ(t.connected, 0);
        if (c.xhdr) t.session->SetXOverSupported(false);
        KNntpGroup group("alt.test", t.session.get());
        // From 3, 18 articles: 3 + 18 - 1 = 20, hence the span 3-20. In the first case 1020, 2,
        // the huge number and 21 fall outside, which makes the 4 of the warning, and 1020 is named
        // because it came first.
        KNntpArticleList* list = group.ArticleList(3, 18);
        std::vector<std::int64_t> got;
        for (KNntpArticle* a : *list) got.push_back(a->Number());
        EXPECT_EQ(got, c.kept);
        // A server can send any number of stray lines, so the warning is one for the whole reply,
        // not one for each line.
        int warnings = 0;
        for (const auto& line : t.reports.passed)
            if (line.find("Dropped") != std::string::npos) ++warnings;
        EXPECT_EQ(warnings, c.warning ? 1 : 0) << t.reports.All();
        if (c.warning) {
            EXPECT_TRUE(t.reports.Passed(c.warning)) << t.reports.All();
        }
        t.Finish();
    }
}

}  // namespace
