// A BODY that is far longer than it may be, or never ends: read up to the session's bound and
// marked failed; when the end comes within as many bytes again the connection goes on, else it
// is closed. A body within the bound is read whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nntp/KNntpArticle.h"
#include "nntp/KNntpGroup.h"
#include "nntp/KNntpSession.h"
#include "tests/nntp/test_session_support.h"

using nntptest::Selected;
using nntptest::ServerAndSession;
using qtest::NntpScript;

namespace {

TEST(NntpHostileBody, BodiesAreReadUpToTheBound) {
    struct Case {
        const char* what;
        int lines;            // body lines of 98 bytes (100 with CR LF) the server sends
        bool ends;            // whether "." follows
        std::int64_t kept;    // lines in the body afterwards
        bool failed;          // X-Qlm-Error-Body set
        bool connected;       // afterwards
    };
    const Case cases[] = {
        {"within the bound", 9, true, 9, false, true},
        {"longer, then ends", 18, true, 10, true, true},
        {"never ends", 60, false, 10, true, false},
    };
    const std::string text(98, 'b');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NntpScript s = Selected("alt.test", 1, 9);
        std::vector<std::string> reply{"222 5 <5@x> body"};
        for (int i = 0; i < c.lines; ++i) reply.push_back(text);
        if (c.ends) reply.push_back(".");
        s.Expect("STAT 5").Send("223 5 <5@x>").Expect("BODY 5").Send(reply);
        if (c.connected)
            s.Expect("STAT 6").Send("223 6 <6@x>");
        else
            s.NeverAnswer();  // the "server" goes on sending nothing; the client must leave
        ServerAndSession t({s});
        ASSERT_EQ(t.connected, 0);
        t.session->SetMaxBodyBytes(1000);
        KNntpGroup group("alt.test", t.session.get(), true);
        KNntpArticle a("5", &group);
        KStringList* body = a.Body(100);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(body->Count(), c.kept);
        EXPECT_EQ(*a.HeaderValue("X-Qlm-Error-Body") != 0, c.failed)
            << a.HeaderValue("X-Qlm-Error-Body");
        if (c.failed) {
            EXPECT_TRUE(t.reports.Passed("the body is longer than 1000 bytes")) << t.reports.All();
        }
        EXPECT_EQ(t.session->IsConnected(), c.connected);
        EXPECT_FALSE(t.session->IsBusy());
        if (c.connected) {
            EXPECT_EQ(group.StatNumber(6), 0);
            t.Finish();
        } else {
            EXPECT_NE(t.session->GetStatus(), 0);
            t.server.Stop();
        }
    }
}

}  // namespace
