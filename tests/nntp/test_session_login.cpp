// Login texts that cannot be split into user and password are refused before anything reaches
// the server, and the refusal never shows the text (which may be the password).
#include <gtest/gtest.h>

#include <string>

#include "nntp/KNntpSession.h"
#include "tests/nntp/test_session_support.h"

using nntptest::ServerAndSession;
using qtest::NntpScript;

// Drives Authenticate with good and bad credential texts against a scripted server and compares
// both the returned code and the recorded progress lines. Each case gets a fresh ServerAndSession,
// which starts the server and connects in its constructor; after the login attempt, Finish closes
// the session and checks that the server saw exactly its script. A refused text gets a script that
// ends at the greeting, an accepted one a script with the full USER and PASS exchange.
TEST(NntpSessionLogin, TextsThatAreNoUserAndPasswordAreRefusedUnsent) {
    struct Case {
        const char* what;
        const char* credentials;
        // Null means that credentials carries both parts; otherwise credentials is the user alone
        // and the password comes from here.
        const char* password;
        const char* why;
        const char* secret;  // must appear in no progress line
    } cases[] = {
        {"blank instead of comma", "quelmar secret", nullptr, "no \",\"", "secret"},
        {"user alone, no password", "quelmar", nullptr, "no \",\"", "quelmar"},
        {"second of two without comma", "alice,pa;bob pb", nullptr, "no \",\"", "pb"},
        {"empty user", ",hidden", nullptr, "user name is empty", "hidden"},
        {"user with a blank", "a b,hidden", nullptr, "blank", "hidden"},
        {"line end in the password", "alice,xy\r\nQUIT", nullptr, "line end", "QUIT"},
        {"line end in a password given apart", "alice", "x\nGROUP a", "line end", "GROUP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NntpScript script;
        script.Greeting(200);  // and nothing after it: no AUTHINFO may arrive
        ServerAndSession t({script});
        ASSERT_EQ(t.connected, 0);
        EXPECT_EQ(t.session->Authenticate(c.credentials, c.password), KNntpSession::kBadLogin);
        EXPECT_TRUE(t.reports.Passed("is not in the form user,password")) << t.reports.All();
        EXPECT_TRUE(t.reports.Passed(c.why)) << t.reports.All();
        EXPECT_FALSE(t.reports.Passed(c.secret)) << t.reports.All();
        EXPECT_FALSE(t.reports.Passed("AUTHINFO")) << t.reports.All();
        // A refusal must leave the session idle, not waiting for a reply to a command that was
        // never sent.
        EXPECT_FALSE(t.session->IsBusy());
        t.Finish();
    }
}

TEST(NntpSessionLogin, TheFormsThatWorkAreSentAsUserAndPassword) {
    struct Case {
        const char* what;
        const char* credentials;
        const char* password;
        const char* user;
        const char* pass;
    } cases[] = {
        {"user,password", "quelmar,secret", nullptr, "quelmar", "secret"},
        {"a comma inside the password", "quelmar,se,cret", nullptr, "quelmar", "se,cret"},
        {"a blank inside the password", "quelmar,two words", nullptr, "quelmar", "two words"},
        {"user with the password apart", "carol", "pw", "carol", "pw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NntpScript script;
        script.Greeting(200)
            .Expect(std::string("AUTHINFO USER ") + c.user)
            .Send("381 more")
            .Expect(std::string("AUTHINFO PASS ") + c.pass)
            .Send("281 ok");
        ServerAndSession t({script});
        ASSERT_EQ(t.connected, 0);
        // The split is at the first comma only, so "quelmar,se,cret" gives the user quelmar and
        // the password se,cret.
        EXPECT_EQ(t.session->Authenticate(c.credentials, c.password), 0);
        // The command is expected on the wire, yet its password must not appear behind PASS in the
        // progress lines.
        EXPECT_FALSE(t.reports.Passed(std::string("PASS ") + c.pass)) << t.reports.All();
        t.Finish();
    }
}
