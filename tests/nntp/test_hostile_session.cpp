// A session with a server whose lines end in LF alone: refused at the greeting, at once, with a
// line that says why; a server that ends its lines properly is read as before.
#include <gtest/gtest.h>

#include "nntp/KNntpSession.h"
#include "tests/nntp/test_session_support.h"

using nntptest::ServerAndSession;
using qtest::NntpScript;

namespace {

TEST(NntpHostileSession, ABareLineFeedGreetingIsRefusedAtOnce) {
    struct Case {
        const char* what;
        std::string greeting;
        int result;
    };
    const Case cases[] = {
        {"LF alone", "200 news ready\n", KNntpSession::kBareLineFeeds},
        {"LF alone, more lines behind", "200 news ready\n211 x\n", KNntpSession::kBareLineFeeds},
        {"CR LF", "200 news ready\r\n", 0},
        {"201 with CR LF", "201 no posting\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NntpScript s;
        s.SendRaw(c.greeting);
        if (c.result != 0)
            s.ExpectClose();
        else
            s.Expect("DATE").Send("111 20260101000000");
        ServerAndSession t({s}, false);
        ASSERT_EQ(t.start, 0);
        // Waiting for a CR that never comes would end in this time-out (4), not in the refusal.
        t.session->SetTimeout(3000);
        EXPECT_EQ(t.session->Connect(), c.result);
        if (c.result != 0) {
            EXPECT_FALSE(t.session->IsConnected());
            EXPECT_TRUE(t.reports.Passed("Refused: the server ends its lines with LF alone"))
                << t.reports.All();
        } else {
            EXPECT_EQ(t.session->KeepAlive(), 111);
        }
        t.session->Close();
        EXPECT_TRUE(t.server.WaitDone()) << t.server.Report();
        EXPECT_TRUE(t.server.Ok()) << t.server.Report();
    }
}

}  // namespace
