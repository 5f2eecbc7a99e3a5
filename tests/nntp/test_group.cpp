// Group overview retrieval against the scripted server: spans, XOVER field mapping by the
// server's format, the XHDR fallback, shortfalls, a stop between reply and lines, STAT, and the
// simulated group.
#include <gtest/gtest.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "nntp/KNntpGroup.h"
#include "nntp/KNntpSession.h"
#include "tests/nntp/test_session_support.h"
#include "tests/support/ArticleMemory.h"

using nntptest::InnFormat;
using nntptest::OverLine;
using nntptest::Reports;
using nntptest::Selected;
using nntptest::ServerAndSession;
using qtest::NntpScript;

namespace {

// Builds a multi-line reply as the server sends it: the status, an overview line for every number
// from `from` to `to` inclusive, then the lone dot that ends it. Reply("224 follows", 1, 10) gives
// 12 lines. If `from` is above `to`, just the status and the dot remain.
std::vector<std::string> Reply(const std::string& status, int from, int to) {
    std::vector<std::string> lines{status};
    for (int n = from; n <= to; ++n) lines.push_back(OverLine(n));
    lines.push_back(".");
    return lines;
}

TEST(NntpGroup, SpansAndCommandForms) {
    struct Case {
        std::int64_t from, howMany;
        const char* command;
        int first, last;
    };
    // The group runs from 10 to 20 and a span ends at from + howMany - 1, so {12, 3} ends at 14. A
    // start below the group is raised before the end is worked out: {1, 5} gives 10-14, not the
    // empty overlap of 1-5 with the group. {18, 10} would end at 27 and is cut to 20. A howMany of
    // 0 means up to the last article. In the last row, 12 + INT64_MAX does not fit in 64 bits, so
    // the end cannot be found by adding first and clipping afterwards.
    const Case cases[] = {
        {12, 1, "XOVER 12", 12, 12},
        {12, 3, "XOVER 12-14", 12, 14},
        {1, 5, "XOVER 10-14", 10, 14},    // from below first starts at first
        {18, 10, "XOVER 18-20", 18, 20},  // howMany beyond last stops at last
        {0, 0, "XOVER 10-20", 10, 20},
        {12, INT64_MAX, "XOVER 12-20", 12, 20},  // no overflow on the way
    };
    for (const auto& c : cases) {
        NntpScript s = Selected("alt.test", 10, 20);
        s.Expect("LIST OVERVIEW.FMT")
            .Send(InnFormat())
            .Expect(c.command)
            .Send(Reply("224 data follows", c.first, c.last));
        ServerAndSession t({s});
        // A failed connection ends the test here, before a group is given a session that cannot
        // answer. The group is declared after `t` and so destroyed before it, which keeps its
        // plain session pointer valid for the group's whole life.
        ASSERT_EQ(t.connected, 0);
        KNntpGroup group("alt.test", t.session.get());
        KNntpArticleList* list = group.ArticleList(c.from, c.howMany);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->Count(), c.last - c.first + 1) << c.command;
        EXPECT_EQ(group.First(), 10);
        EXPECT_EQ(group.Last(), 20);
        EXPECT_EQ(group.Count(), 11);
        EXPECT_STREQ(list->GetName(), "KNntpGroup::alt.test:ActualArticles");
        // Nothing is asked when the span is empty.
        EXPECT_EQ(group.ArticleList(21, 5)->Count(), list->Count());
        // The call for 21 lies past the last article, 20, yet it answers the count fetched before
        // and not 0: an empty span adds nothing and leaves the articles already listed in place.
        t.Finish();
    }
}

// The first field becomes the article's name and the next eight take their names from the format
// reply. The tenth has no name there and is dropped, so the count is 8. The Xref field arrives
// with its own "Xref: " in front, which must not end up in the value.
TEST(NntpGroup, XoverFieldsMappedByTheServerFormat) {
    NntpScript s = Selected("alt.test", 1, 3);
    // A line of ten fields: number, the eight of the format and one more.
    std::string line =
        "2\tHello\tme@x\t1 Jan 2020\t<2@x>\t<1@x>\t999\t17\tXref: host alt.test:2 "
        "alt.other:5\textra";
    s.Expect("LIST OVERVIEW.FMT")
        .Send(InnFormat())
        .Expect("XOVER 2")
        .Send({"224 follows", line, "."});
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    KNntpGroup group("alt.test", t.session.get());
    KNntpArticleList* list = group.ArticleList(2, 1);
    ASSERT_EQ(list->Count(), 1);
    KNntpArticle* a = list->GetAt(0);
    EXPECT_STREQ(a->GetName(), "2");
    EXPECT_EQ(a->Headers()->Count(), 8);
    struct Want {
        const char* name;
        const char* value;
    };
    const Want wants[] = {{"Subject", "Hello"},    {"From", "me@x"},
                          {"Date", "1 Jan 2020"},  {"Message-ID", "<2@x>"},
                          {"References", "<1@x>"}, {"Bytes", "999"},
                          {"Lines", "17"},         {"Xref", "host alt.test:2 alt.other:5"}};
    for (const auto& w : wants) {
        KNntpHeader* h = a->Headers()->FindByName(w.name);
        ASSERT_NE(h, nullptr) << w.name;
        EXPECT_STREQ(h->Text(), w.value) << w.name;
    }
    // These two values are not fields of the overview line. They are held apart from the public
    // headers, which is why Headers() still counts 8 although both can be read here.
    EXPECT_STREQ(a->HeaderValue("X-Group", 1, 1), "alt.test");
    EXPECT_STREQ(a->HeaderValue("X-Server", 1, 1), "test");
    // The article points at this very group object, not at a copy of it.
    EXPECT_EQ(a->GetGroup(), &group);
    t.Finish();
}

// An overview article is made with room for the two part numbers threading adds, when its
// subject holds a digit (a part marker needs digits): with a marker, they land in the article's
// own block; a subject without digits gets no room for them. Each subject is paired with one of
// the same length without digits, whose article is as large as it would be without the room.
TEST(NntpGroup, OverviewArticlesHaveRoomForPartNumbersWhenTheSubjectHasADigit) {
    // The rows probe the edges of the digit test. '0' and '9' are the ends of the range and stand
    // at the first and last position of a subject. '/' and ':' are the ASCII characters directly
    // below '0' and above '9'. The bytes B0 and B9 are '0' and '9' with the top bit set, so a test
    // that drops that bit would take them for digits. Digits alone do not make a marker, hence the
    // rows with digit true and marker false.
    struct Case {
        const char* subject;
        bool digit;
        bool marker;  // threading finds a part marker and adds the part numbers
    } cases[] = {
        {"Hello there", false, false},
        {"Post name (1/5)", true, true},
        {"0 at the start", true, false},
        {"ends in a 9", true, false},
        {"the bytes / and : around the digits", false, false},
        {"high bytes \xB0\xB9\xFF", false, false},
        {"Post [07/12] \"name.rar\" (3/4)", true, true},
    };
    const std::size_t n = sizeof cases / sizeof cases[0];
    // The empty field between the Message-ID and the byte count is References. It is present but
    // has no text, so the fields after it keep their places in the format.
    auto line = [](std::size_t number, const std::string& subject) {
        const std::string k = std::to_string(number);
        return k + "\t" + subject + "\tp@x\t1 Jan 2020\t<" + k + "@x>\t\t99\t3\tXref: h alt.test:" + k;
    };
    std::vector<std::string> reply{"224 follows"};
    // Case i becomes articles 2i+1 and 2i+2, the subject under test and its twin of x's. The list
    // counts from 0, so they are read back at 2i and 2i+1: case 1 is articles 3 and 4, at
    // positions 2 and 3.
    for (std::size_t i = 0; i < n; ++i) {
        reply.push_back(line(2 * i + 1, cases[i].subject));
        reply.push_back(line(2 * i + 2, std::string(std::string(cases[i].subject).size(), 'x')));
    }
    reply.push_back(".");
    NntpScript s = Selected("alt.test", 1, static_cast<int>(2 * n));
    s.Expect("LIST OVERVIEW.FMT")
        .Send(InnFormat())
        .Expect("XOVER 1-" + std::to_string(2 * n))
        .Send(reply);
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    KNntpGroup group("alt.test", t.session.get());
    KNntpArticleList* list = group.ArticleList(1, static_cast<std::int64_t>(2 * n));
    ASSERT_EQ(list->Count(), static_cast<std::int64_t>(2 * n));
    // The room is measured for values of four characters, so the size check below has to use
    // "0000" as well and not the length of the numbers a subject really holds.
    const std::size_t partNumbers = KNntpHeaderList::RecordBytes("X-Qlm-Num", "0000") +
                                    KNntpHeaderList::RecordBytes("X-Qlm-Of", "0000");
    // Once the C++ escapes are gone the pattern asks for literal round brackets. In "Post [07/12]
    // \"name.rar\" (3/4)" it therefore matches (3/4) and passes over [07/12].
    KStringList parts;
    parts.SetOwnsElements(1);
    parts.Add(std::make_unique<KString>("\\([0-9]+/[0-9]+\\)"));
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].subject);
        KNntpArticle* a = list->GetAt(static_cast<std::int64_t>(2 * i));
        KNntpArticle* twin = list->GetAt(static_cast<std::int64_t>(2 * i + 1));
        // malloc_usable_size takes the start of a heap block, so this relies on the article
        // standing at the start of its own allocation. It answers the rounded size, which is why
        // two sizes are compared and no exact number is expected. Both are read before
        // ThreadSubject adds anything, though added headers must not change them.
        const std::size_t size = malloc_usable_size(a), twinSize = malloc_usable_size(twin);
        // The 15 is added on the article's side because the twin's size may have been rounded up
        // while the article's was exact. Without it, a correct layout could miss the bound.
        if (cases[i].digit) {
            // The allocator rounds up by up to 15 bytes.
            EXPECT_GE(size + 15, twinSize + partNumbers);
        } else {
            EXPECT_EQ(size, twinSize);
        }
        std::int64_t num = 0, of = 0;
        a->ThreadSubject(&num, &of, nullptr, nullptr, &parts);
        EXPECT_EQ(a->HasHeader("X-Qlm-Num"), cases[i].marker);
        // (The private list holds the group's shared headers, which lie elsewhere.)
        for (const KNntpHeader* h : *a->Headers())
            EXPECT_TRUE(qtest::Inside(a, reinterpret_cast<const char*>(h))) << h->GetName();
    }
    t.Finish();
}

// A format that names one header twice (in any case) gives what adding each field in turn
// gives: an equal value is kept once, another value is a second header of that name.
TEST(NntpGroup, XoverFieldsOfARepeatedNameAreAddedAsHeadersAre) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Names are compared without regard to case and values exactly. In the second row "subject"
    // with "Hello" repeats the first field, so three fields give two headers. In the third row the
    // value differs, so the header is kept, under the spelling the format gave it. A format line
    // of just ":" gives an empty name, which follows the same rule.
    struct Case {
        const char* name;
        std::vector<std::string> format;
        std::string line;
        Headers want;
    } cases[] = {
        {"all names different",
         {"Subject:", "From:", "Lines:"},
         "5\tHello\tme@x\t12",
         {{"Subject", "Hello"}, {"From", "me@x"}, {"Lines", "12"}}},
        {"a name twice, the same value",
         {"Subject:", "From:", "subject:"},
         "5\tHello\tme@x\tHello",
         {{"Subject", "Hello"}, {"From", "me@x"}}},
        {"a name twice, other values",
         {"Subject:", "From:", "SUBJECT:"},
         "5\tHello\tme@x\tWorld",
         {{"Subject", "Hello"}, {"From", "me@x"}, {"SUBJECT", "World"}}},
        {"an empty name twice",
         {"Subject:", ":", ":"},
         "5\tHello\tx\tx",
         {{"Subject", "Hello"}, {"", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> format = {"215 Order of fields in overview database."};
        format.insert(format.end(), c.format.begin(), c.format.end());
        format.push_back(".");
        NntpScript s = Selected("alt.test", 1, 9);
        s.Expect("LIST OVERVIEW.FMT").Send(format).Expect("XOVER 5").Send({"224 follows", c.line, "."});
        ServerAndSession t({s});
        ASSERT_EQ(t.connected, 0);
        KNntpGroup group("alt.test", t.session.get());
        KNntpArticleList* list = group.ArticleList(5, 1);
        ASSERT_EQ(list->Count(), 1);
        Headers got;
        // The headers are gathered in list order, so the comparison checks their order and
        // spelling as well as which ones were kept.
        for (KNntpHeader* h : *list->GetAt(0)->Headers())
            got.emplace_back(std::string(h->Name()), std::string(h->Value()));
        EXPECT_EQ(got, c.want);
        t.Finish();
    }
}

TEST(NntpGroup, ShortLinesGiveFewerHeadersAndBadNumbersAreSkipped) {
    NntpScript s = Selected("alt.test", 1, 5);
    s.Expect("LIST OVERVIEW.FMT")
        .Send(InnFormat())
        .Expect("XOVER 1-5")
        .Send({"224 follows", "1\tOnly subject", "", "x7\tbroken", "3\tS\tF", "."});
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    KNntpGroup group("alt.test", t.session.get());
    // A howMany of 0 asks for the whole group, 1 to 5. The shortfall is measured against those
    // five numbers, not against the four lines that came.
    KNntpArticleList* list = group.ArticleList(1, 0);
    ASSERT_EQ(list->Count(), 2);
    EXPECT_EQ(list->GetAt(0)->Headers()->Count(), 1);
    EXPECT_EQ(list->GetAt(1)->Headers()->Count(), 2);
    EXPECT_TRUE(t.reports.Passed("Got 2 of 5 Shortfall")) << t.reports.All();
    t.Finish();
}

// The numbers 33, 66 and 99 are left out, so 97 of the 100 asked for arrive. The report has to
// join the session's name, the command, the reply's status and the result in a single line.
TEST(NntpGroup, ShortfallIsReportedOnTheCommandsLine) {
    NntpScript s = Selected("alt.test", 1, 100);
    std::vector<std::string> lines{"224 follows"};
    for (int n = 1; n <= 100; ++n)
        if (n % 33 != 0) lines.push_back(OverLine(n));
    lines.push_back(".");
    s.Expect("LIST OVERVIEW.FMT").Send(InnFormat()).Expect("XOVER 1-100").Send(lines);
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    KNntpGroup group("alt.test", t.session.get());
    EXPECT_EQ(group.ArticleList(1, 100)->Count(), 97);
    EXPECT_TRUE(t.reports.Shows("test: XOVER 1-100 ... 224 follows - Got 97 of 100 Shortfall"))
        << t.reports.All();
    t.Finish();
}

// An XHDR line is a number, a space and the value. "zz" is no number, 0 is no article number and
// the second 2 is a repeat, so of six lines the articles 1, 2 and 4 remain, and article 2 keeps
// the first value it was given.
TEST(NntpGroup, RefusedXoverFallsBackToXhdrForTheSession) {
    NntpScript s = Selected("alt.test", 1, 4);
    s.Expect("LIST OVERVIEW.FMT")
        .Send(InnFormat())
        .Expect("XOVER 1-4")
        .Send("500 not supported")
        .Expect("XHDR Subject 1-4")
        .Send({"221 Subject header follows", "1 First", "2 Second", "zz Bad line", "0 Zero",
               "2 Again", "4 Fourth", "."})
        .Expect("GROUP alt.next")
        .Send("211 2 1 2 alt.next")
        .Expect("XHDR Subject 1-2")
        .Send({"221 follows", "1 a", "2 b", "."});
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    KNntpGroup group("alt.test", t.session.get());
    KNntpArticleList* list = group.ArticleList(1, 0);
    ASSERT_EQ(list->Count(), 3);
    EXPECT_STREQ(list->GetAt(1)->HeaderValue("Subject"), "Second");
    EXPECT_STREQ(list->GetAt(2)->GetName(), "4");
    EXPECT_FALSE(t.session->XOverSupported());
    // The refusal is remembered by the session, not the group: a second group on the same session
    // goes straight to XHDR, and the script has no XOVER for it.
    KNntpGroup next("alt.next", t.session.get());
    EXPECT_EQ(next.ArticleList(1, 0)->Count(), 2);
    t.Finish();
}

TEST(NntpGroup, BrokenConnectionAtXoverLeavesXoverOn) {
    // Only a refusal turns XOVER off; a connection that fails under the command says nothing
    // about the server, and no XHDR goes out on it.
    struct Case {
        const char* what;
        bool silent;  // true: the server never answers; false: it closes
    };
    const Case cases[] = {{"closed", false}, {"no answer", true}};
    for (const auto& c : cases) {
        NntpScript s = Selected("alt.test", 1, 4);
        s.Expect("LIST OVERVIEW.FMT").Send(InnFormat()).Expect("XOVER 1-4");
        if (c.silent)
            s.NeverAnswer();
        else
            s.CloseNow();
        ServerAndSession t({s});
        ASSERT_EQ(t.connected, 0) << c.what;
        // The silent server sends nothing that could end the wait, so this limit is what lets that
        // case finish. It has to be set before the fetch starts.
        t.session->SetTimeout(300);
        KNntpGroup group("alt.test", t.session.get());
        // The caller still gets a list, an empty one, and learns of the failure from the session's
        // status. The failed command must also leave the session idle and its count kind cleared,
        // since no end of reply arrives to do that.
        EXPECT_EQ(group.ArticleList(1, 0)->Count(), 0) << c.what;
        EXPECT_NE(t.session->GetStatus(), 0) << c.what;
        EXPECT_TRUE(t.session->XOverSupported()) << c.what;
        EXPECT_FALSE(t.session->IsBusy()) << c.what;
        EXPECT_EQ(t.session->GetCountKind(), KNntpSession::kNoCount) << c.what;
        EXPECT_FALSE(t.reports.Passed("XHDR")) << c.what << t.reports.All();
        t.session->Close();
        t.server.Stop();
    }
}

// What arrived before or around a fault is kept. The closed connection leaves the ten articles
// already read. The long line, 204800 tabs, has nothing before its first tab to serve as a number,
// so it adds no article, and the lines for 1 and 2 on either side of it are both read.
TEST(NntpGroup, FaultsInTheMiddleOfAnOverview) {
    struct Case {
        const char* what;
        NntpScript script;
        std::int64_t articles;
    };
    NntpScript dropped = Selected("alt.test", 1, 50);
    std::vector<std::string> ten = Reply("224 follows", 1, 10);
    ten.pop_back();  // no end line: the server goes away after ten lines
    dropped.Expect("LIST OVERVIEW.FMT").Send(InnFormat()).Expect("XOVER 1-50").Send(ten).CloseNow();
    NntpScript longLine = Selected("alt.test", 1, 50);
    longLine.Expect("LIST OVERVIEW.FMT")
        .Send(InnFormat())
        .Expect("XOVER 1-50")
        .Send({"224 follows", OverLine(1)})
        .SendLongLine(200 * 1024, '\t')
        .Send({OverLine(2), "."});
    Case cases[] = {{"closed mid-reply", dropped, 10}, {"200 KB line of tabs", longLine, 2}};
    for (auto& c : cases) {
        ServerAndSession t({c.script});
        ASSERT_EQ(t.connected, 0) << c.what;
        KNntpGroup group("alt.test", t.session.get());
        EXPECT_EQ(group.ArticleList(1, 0)->Count(), c.articles) << c.what;
        EXPECT_TRUE(t.reports.Passed("Shortfall")) << c.what;
        EXPECT_FALSE(t.session->IsBusy()) << c.what;
        t.session->Close();
        t.server.Stop();
    }
}

// With XOVER off from the start, the overview format is not asked for either: XHDR is the first
// command after the group is selected. The session's status becomes 1, not the server's 502.
TEST(NntpGroup, RefusedXhdrPutsAStatusOnTheSession) {
    NntpScript s = Selected("alt.test", 1, 4);
    s.Expect("XHDR Subject 1-4").Send("502 no");
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    t.session->SetXOverSupported(false);
    KNntpGroup group("alt.test", t.session.get());
    EXPECT_EQ(group.ArticleList(1, 0)->Count(), 0);
    EXPECT_EQ(t.session->GetStatus(), 1);
    t.Finish();
}

// The stop is seen before the first article is added, hence 0 of 50. The 50 lines are still on
// their way on the connection, so the fetch must read up to the final dot. Otherwise STAT 7 would
// take an overview line as its reply.
TEST(NntpGroup, StopAfterTheReplyDrainsItsLines) {
    struct StopAll : KCB {
        int IsStopped() override { return 1; }
    } stop;
    NntpScript s = Selected("alt.test", 1, 50);
    s.Expect("LIST OVERVIEW.FMT")
        .Send(InnFormat())
        .Expect("XOVER 1-50")
        .Send(Reply("224 follows", 1, 50))
        .Expect("STAT 7")
        .Send("223 7 <7@example.com>");
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    KNntpGroup group("alt.test", t.session.get());
    // The callback is a local object that the group is only lent. It is declared before the group
    // and so outlives it.
    group.SetArticlesCallback(&stop);
    EXPECT_EQ(group.ArticleList(1, 0)->Count(), 0);
    EXPECT_TRUE(t.reports.Passed("Got 0 of 50 Shortfall")) << t.reports.All();
    // The next command reads its own reply, not an overview line.
    EXPECT_EQ(group.StatNumber(7), 0);
    t.Finish();
}

// The callback gets the article's number, the article itself and its position in the list counted
// from 0: article 5 comes with index 0, article 7 with index 2. The request starts at 1 and is
// raised to the group's first number, 5.
TEST(NntpGroup, PerArticleCallbackAndNumbers) {
    struct Seen : KCB {
        std::vector<std::int64_t> numbers, indexes;
        int Event2(KCBArg n, KCBArg article, KCBArg index, KCBArg, KCBArg) override {
            numbers.push_back(n.Number());
            indexes.push_back(index.Number());
            EXPECT_NE(article.Object<KNntpArticle>(), nullptr);
            return 1;  // answers do not end the fetch
        }
    } seen;
    NntpScript s = Selected("alt.test", 5, 7);
    s.Expect("LIST OVERVIEW.FMT")
        .Send(InnFormat())
        .Expect("XOVER 5-7")
        .Send(Reply("224 follows", 5, 7));
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    KNntpGroup group("alt.test", t.session.get());
    group.SetArticlesCallback(&seen);
    KNntpNumberList* numbers = group.Articles(1, 0);
    EXPECT_EQ(numbers->Numbers(), (std::vector<std::int64_t>{5, 6, 7}));
    EXPECT_EQ(seen.numbers, (std::vector<std::int64_t>{5, 6, 7}));
    EXPECT_EQ(seen.indexes, (std::vector<std::int64_t>{0, 1, 2}));
    t.Finish();
}

// The server answers STAT 9 with number 8, and LastArticle takes the number from the reply, not
// the one it asked for. Last() still gives the 9 from the group's selection. LastArticle also puts
// its number at the front of the group's number list.
TEST(NntpGroup, StatAndLastArticle) {
    NntpScript s = Selected("alt.test", 1, 9);
    s.Expect("STAT 9")
        .Send("223 8 <8@x> last is really 8")
        .Expect("STAT 4")
        .Send("423 no such article");
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    KNntpGroup group("alt.test", t.session.get(), true);
    EXPECT_EQ(group.Last(), 9);
    EXPECT_EQ(group.LastArticle(), 8);
    EXPECT_EQ(group.GetNumbers()->GetAt(0), 8);
    KNntpArticle a("4", &group);
    // A refused STAT answers 1 here, where a found article answers 0, and leaves the group without
    // a current article.
    EXPECT_EQ(group.StatIfNew(&a), 1);
    EXPECT_EQ(group.GetCurrent(), nullptr);
    t.Finish();
}

// The script holds a single GROUP command. ArticleList and Select must therefore answer from the
// status the group has kept, without asking the server again. A missing group still gives an empty
// list, not a null one.
TEST(NntpGroup, MissingGroupIsTheGroupsStatus) {
    NntpScript s;
    s.Greeting(200).Expect("GROUP alt.gone").Send("411 no such group");
    ServerAndSession t({s});
    ASSERT_EQ(t.connected, 0);
    KNntpGroup group("alt.gone", t.session.get(), true);
    EXPECT_EQ(group.GetStatus(), 411);
    EXPECT_EQ(group.ArticleList(1, 0)->Count(), 0);
    EXPECT_EQ(group.Select(), 411);
    t.Finish();
}

TEST(NntpGroup, IsBinaries) {
    struct Case {
        const char* name;
        bool binaries;
    };
    // The second and third names also begin with "alt.binaries." but count as text groups, so a
    // test of the prefix alone is not enough. The name decides by itself, so no session is needed.
    const Case cases[] = {{"alt.binaries.pictures", true},
                          {"alt.binaries.schematics.electronic", false},
                          {"alt.binaries.news-server.info", false},
                          {"comp.lang.c", false}};
    for (const auto& c : cases) {
        KNntpGroup g(c.name, nullptr);
        EXPECT_EQ(g.IsBinaries(), c.binaries) << c.name;
    }
}

TEST(NntpGroup, SimulatedArticlesAreRepeatable) {
    // The seed is set inside the run, before the session exists, so both runs draw the same random
    // numbers from the start. The lambda returns a value, which rules out the ASSERT macros, as
    // they return without one. That is why a null body is guarded by an `if` after its EXPECT.
    auto run = [](std::vector<std::string>* dates) -> std::int64_t {
        KNntpSession::SeedRandom(1234);
        KNntpSession session("Simulate-news", nullptr, 119);
        session.Connect();
        KNntpGroup group("alt.sim", &session, true);
        KNntpArticleList* list = group.ArticleList(1, 500);
        // The dates are copied out as strings because the session, the group and its articles are
        // gone when the run returns.
        for (KNntpArticle* a : *list) dates->push_back(a->HeaderValue("Date"));
        if (list->Count() > 0) {
            KNntpArticle* a = list->GetAt(0);
            EXPECT_EQ(std::string(a->HeaderValue("Subject")),
                      "Subject " + std::string(a->GetName()));
            EXPECT_EQ(std::string(a->HeaderValue("Message-ID")),
                      "RandID" + std::string(a->GetName()));
            std::int64_t lines = a->Lines();
            EXPECT_GE(lines, 1);
            EXPECT_LE(lines, 999);
            KStringList* body = a->Body(lines);
            EXPECT_NE(body, nullptr);
            if (body) {
                EXPECT_EQ(body->Count(), lines);
                EXPECT_EQ(std::string(body->GetAt(0)->Text()).substr(0, 2), "1 ");
            }
        }
        return list->Count();
    };
    std::vector<std::string> a, b;
    std::int64_t n1 = run(&a);
    std::int64_t n2 = run(&b);
    EXPECT_EQ(n1, n2);
    EXPECT_EQ(a, b);
    // Of 500 numbers about five should be missing (500 / 99), so some 495 articles are expected.
    // The lower bound leaves room for chance, and the upper one demands at least one gap.
    EXPECT_GT(n1, 480);  // one number in 99 is missing
    EXPECT_LT(n1, 500);
}

}  // namespace
