// The NNTP client against a real INN: connect, log in where the port requires it, select
// groups, fetch the overview in chunks (XOVER and the XHDR fallback), HEAD, BODY, STAT, DATE
// keep-alive, and a connection parked in the cache and taken back.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "nntp/KNntpArticle.h"
#include "nntp/KNntpGroup.h"
#include "nntp/KNntpSession.h"
#include "platform/KPump.h"
#include "tests/nntp/test_session_support.h"
#include "tests/support/InnFixture.h"

using nntptest::Reports;

namespace {

// Runs the client classes against one local INN that is filled once for the whole suite: a text
// group of 1000 articles, every tenth also in the cross group, and a binary group of 600. A test
// builds a session, connects it, and only then hands it to group objects, which fetch articles
// through it. Results are checked twice, by return values and by the status lines the session
// sends to its report target. The tests post nothing, so the article numbers they expect hold in
// whatever order they run.
class NntpInnTest : public qtest::InnTest {
  public:
    static void SetUpTestSuite() {
        StartInn(qtest::InnServer::Options(),
                 {{qtest::kInnTextGroup, 1000, {"--cross", qtest::kInnCrossGroup}},
                  {qtest::kInnBinGroup, 600, {"--kind", "binary"}}});
    }

  protected:
    // Port 0 stands for the server's ordinary port; the login test passes the other one. The name
    // matters beyond the connection: it begins the report lines, as in "inn: DATE", and tests
    // match on it.
    std::unique_ptr<KNntpSession> Session(const char* name = "inn", int port = 0) {
        auto s = std::make_unique<KNntpSession>(name, "127.0.0.1", port ? port : Inn().Port());
        s->SetTimeout(10000);
        s->SetReportTarget(&reports);
        return s;
    }
    // Sessions hold a pointer to this, so they must not outlive the fixture. Each test gets a new
    // fixture and so starts with no lines from an earlier one.
    Reports reports;
};

TEST_F(NntpInnTest, ConnectSelectAndFetchTheOverviewInChunks) {
    auto s = Session();
    ASSERT_EQ(s->Connect(), 0) << reports.All();
    // 201 is the greeting of a server that does not allow posting, so either outcome is accepted
    // as long as flag and greeting agree.
    EXPECT_TRUE(s->PostingAllowed() || s->Welcome().substr(0, 3) == "201");
    KNntpGroup group(qtest::kInnTextGroup, s.get(), true);
    ASSERT_EQ(group.GetStatus(), 0);
    EXPECT_EQ(group.First(), 1);
    EXPECT_EQ(group.Last(), 1000);
    std::int64_t from = group.First();
    int chunks = 0;
    // The starts are 1, 202, 403, 604 and 805, and 1006 ends the loop. The last call still asks
    // for 201 articles, but the request is cut to the group's end and goes out as 805-1000.
    while (from <= group.Last()) {
        group.ArticleList(from, 201);
        from += 201;
        ++chunks;
    }
    EXPECT_EQ(chunks, 5);
    KNntpArticleList* list = group.GetArticles();
    ASSERT_EQ(list->Count(), 1000);
    // The count alone would not notice an article fetched twice at a chunk border while another is
    // lost; distinct numbers do.
    std::set<std::int64_t> numbers;
    for (KNntpArticle* a : *list) numbers.insert(a->Number());
    EXPECT_EQ(numbers.size(), 1000u);
    KNntpArticle* tenth = list->FindByNumber(10);
    ASSERT_NE(tenth, nullptr);
    EXPECT_STREQ(tenth->HeaderValue("Subject"), "Re: Topic 1 of quelmar.test.text");
    EXPECT_STREQ(tenth->HeaderValue("Message-ID"), "<10.quelmar.test.text@quelmar.test>");
    EXPECT_STREQ(tenth->HeaderValue("Xref"),
                 "inn.quelmar.test quelmar.test.text:10 quelmar.test.cross:1");
    EXPECT_EQ(tenth->Lines(), 3);
    EXPECT_TRUE(reports.Passed("XOVER 202-402 ... 224")) << reports.All();
    EXPECT_TRUE(reports.Passed("Got 201 of 201")) << reports.All();
    EXPECT_TRUE(reports.Passed("XOVER 805-1000 ... 224")) << reports.All();
    EXPECT_GT(s->GetCount(KNntpSession::kReceived, KNntpSession::kHeaders), 100000u);

    // A missing group is the status of its group object (and of the session, until cleared).
    KNntpGroup missing("no.such.group", s.get(), true);
    EXPECT_EQ(missing.GetStatus(), 411);
    // Clears the 411 left by the missing group, so it cannot be taken for the status of the next
    // one.
    s->SetStatus(0);
    KNntpGroup cross(qtest::kInnCrossGroup, s.get(), true);
    EXPECT_EQ(cross.Last(), 100);
}

TEST_F(NntpInnTest, XhdrFallbackGivesTheOverviewsSubjects) {
    auto x = Session("inn-xover");
    auto h = Session("inn-xhdr");
    ASSERT_EQ(x->Connect(), 0);
    ASSERT_EQ(h->Connect(), 0);
    // Has to come before the first overview fetch, or this session would use XOVER too and the
    // comparison would prove nothing.
    h->SetXOverSupported(false);
    KNntpGroup byXover(qtest::kInnBinGroup, x.get());
    KNntpGroup byXhdr(qtest::kInnBinGroup, h.get());
    // The second argument is a count, not an end: 50 articles from 11 are 11-60.
    KNntpArticleList* a = byXover.ArticleList(11, 50);
    KNntpArticleList* b = byXhdr.ArticleList(11, 50);
    ASSERT_EQ(a->Count(), 50);
    ASSERT_EQ(b->Count(), 50);
    EXPECT_TRUE(reports.Passed("inn-xhdr: XHDR Subject 11-60")) << reports.All();
    for (std::int64_t i = 0; i < 50; ++i) {
        EXPECT_EQ(a->GetAt(i)->Number(), b->GetAt(i)->Number());
        EXPECT_STREQ(a->GetAt(i)->HeaderValue("Subject"), b->GetAt(i)->HeaderValue("Subject"));
    }
    EXPECT_TRUE(byXover.IsBinaries());
    // Multi-part subjects carry their part marker at the end: "(n/m)".
    auto parts = FromString("\\([0-9]+/[0-9]+\\)", ",");
    std::int64_t num = 0, of = 0;
    std::string subject = b->GetAt(0)->HeaderValue("Subject");
    std::string thread = b->GetAt(0)->ThreadSubject(&num, &of, nullptr, nullptr, parts.get());
    EXPECT_GT(num, 0) << subject;
    EXPECT_GE(of, num) << subject;
    // The thread subject is the subject with its tail cut off: a prefix of it, and strictly
    // shorter.
    EXPECT_EQ(subject.substr(0, thread.size()), thread);
    EXPECT_LT(thread.size(), subject.size());
}

TEST_F(NntpInnTest, HeadBodyAndStat) {
    auto s = Session();
    ASSERT_EQ(s->Connect(), 0);
    KNntpGroup group(qtest::kInnTextGroup, s.get(), true);
    KNntpArticleList* list = group.ArticleList(2, 1);
    ASSERT_EQ(list->Count(), 1);
    KNntpArticle* a = list->GetAt(0);
    // Not in the overview: HEAD fetches every header.
    KNntpHeader* path = a->FindHeader("Path", 0);
    ASSERT_NE(path, nullptr);
    EXPECT_FALSE(path->Value().empty());
    EXPECT_TRUE(a->IsComplete());
    EXPECT_STREQ(a->HeaderValue("Newsgroups"), "quelmar.test.text");
    KStringList* body = a->Body(a->Lines());
    ASSERT_NE(body, nullptr);
    ASSERT_EQ(body->Count(), 3);
    EXPECT_STREQ(body->GetAt(0)->Text(), "Line 1 of article 2 in quelmar.test.text.");
    EXPECT_FALSE(a->HasHeader("X-Qlm-Error-Body"));
    EXPECT_GT(s->GetCount(KNntpSession::kReceived, KNntpSession::kBodies), 100u);

    EXPECT_EQ(group.StatNumber(5), 0);
    // 1 means the server does not have the article, 0 that it does.
    EXPECT_EQ(group.StatNumber(99999), 1);
    EXPECT_EQ(group.StatArticle("<3.quelmar.test.text@quelmar.test>"), 0);
    EXPECT_EQ(group.LastArticle(), 1000);
    KNntpArticle gone("99999", &group);
    EXPECT_EQ(gone.Body(10), nullptr);
    KNntpArticle lacking("5000", &group);
    lacking.AddHeader("Lines", "10");
    EXPECT_EQ(group.StatIfNew(&lacking), 1);
    // 500 is the reply to a command the server does not know; the method hands back the raw code.
    EXPECT_EQ(s->Slave(), 500);
}

TEST_F(NntpInnTest, AuthenticateWhereThePortRequiresIt) {
    auto s = Session("inn-auth", Inn().AuthPort());
    ASSERT_EQ(s->Connect(), 0) << reports.All();
    // Pairs are "user,password" separated by ";". The first is wrong on purpose, so success shows
    // that the second was tried after the refusal.
    std::string credentials = "nobody,nothing;" + Inn().User() + "," + Inn().Password();
    EXPECT_EQ(s->Authenticate(credentials.c_str()), 0) << reports.All();
    KNntpGroup group(qtest::kInnTextGroup, s.get(), true);
    EXPECT_EQ(group.GetStatus(), 0);
    EXPECT_EQ(group.Last(), 1000);

    auto refused = Session("inn-auth2", Inn().AuthPort());
    ASSERT_EQ(refused->Connect(), 0);
    EXPECT_EQ(refused->Authenticate(Inn().User().c_str(), "wrong"), 481);
    // The refused session stays connected, but selecting a group now gets 480, login required.
    KNntpGroup locked(qtest::kInnTextGroup, refused.get(), true);
    EXPECT_EQ(locked.GetStatus(), 480);
}

TEST_F(NntpInnTest, KeepAliveSendsDate) {
    auto s = Session();
    ASSERT_EQ(s->Connect(), 0);
    s->SetKeepAlive(2);
    // Ticks are given by hand here, so no time has to pass: three are enough for an interval of 2.
    for (int i = 0; i < 3; ++i) s->KeepAliveTick();
    EXPECT_TRUE(reports.Passed("inn: DATE ... 111 ")) << reports.All();
    EXPECT_TRUE(s->IsConnected());
    EXPECT_EQ(s->KeepAlive(), 111);
    EXPECT_EQ(s->SelectGroup(qtest::kInnTextGroup), 0);

    // The real one-second timer: with an interval of 1 a DATE goes out after two idle ticks.
    reports.passed.clear();
    s->SetKeepAlive(1);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (!reports.Passed("DATE ... 111") && std::chrono::steady_clock::now() < until) {
        // Pumping on this thread lets the timer run between the short sleeps; the deadline keeps a
        // missing DATE from hanging the test.
        platform::PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(reports.Passed("inn: DATE ... 111 ")) << reports.All();
    s->SetKeepAlive(0);
}

TEST_F(NntpInnTest, ConnectionReusedThroughTheCache) {
    {
        auto first = Session("inn-reuse");
        // Set before Close(), which then parks the connection instead of ending it.
        first->SetReuseTimeout(30);
        ASSERT_EQ(first->Connect(), 0);
        ASSERT_EQ(first->SelectGroup(qtest::kInnTextGroup), 0);
        first->Close();
    }
    // A separate target, because the first session's greeting is already in the shared one and
    // would spoil the check for "200 ".
    Reports second;
    // Name, host and port repeat those of the first session, so the parked connection fits.
    KNntpSession s("inn-reuse", "127.0.0.1", Inn().Port());
    s.SetReportTarget(&second);
    ASSERT_EQ(s.Connect(), 0);
    EXPECT_TRUE(second.Passed("Connected to")) << second.All();
    EXPECT_FALSE(second.Passed("200 ")) << second.All();  // no second greeting
    KNntpGroup group(qtest::kInnTextGroup, &s, true);
    EXPECT_EQ(group.Last(), 1000);
    EXPECT_EQ(group.ArticleList(1, 10)->Count(), 10);
    // Keeps this Close() from parking the connection again after the test.
    s.SetReusable(false);
    s.Close();
}

}  // namespace
