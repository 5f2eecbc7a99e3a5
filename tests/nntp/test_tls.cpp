// TLS settings words and what a parked connection must match to be reused.
#include <gtest/gtest.h>

#include <string>

#include "nntp/KSocket.h"
#include "nntp/KTls.h"
#include "tests/nntp/test_session_support.h"

// An empty or blank word leaves the choice to the port: 563 means implicit TLS, 119 means off. A
// known word overrules the port, so "off" on 563 stays off. Case, outer blanks and the blank in
// "start tls" do not matter; "on" and "tls" are invalid, not guessed at.
TEST(Tls, ModeWords) {
    struct Case {
        const char* text;
        int port;
        KTlsMode mode;
    } cases[] = {
        {"", 119, KTlsMode::kOff},          {"", 563, KTlsMode::kImplicit},
        {"  ", 563, KTlsMode::kImplicit},   {"implicit", 119, KTlsMode::kImplicit},
        {"IMPLICIT", 119, KTlsMode::kImplicit}, {"starttls", 563, KTlsMode::kStartTls},
        {" StartTLS ", 119, KTlsMode::kStartTls}, {"off", 563, KTlsMode::kOff},
        {"on", 119, KTlsMode::kInvalid},    {"tls", 563, KTlsMode::kInvalid},
        {"start tls", 119, KTlsMode::kStartTls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' " + std::to_string(c.port));
        EXPECT_EQ(ParseTlsMode(c.text, c.port), c.mode);
    }
}

TEST(Tls, CacheKeysSeparatePlainAndEachTlsSetting) {
    KTlsSettings plain;
    KTlsSettings a;
    a.mode = KTlsMode::kImplicit;
    // b, c and d each differ from a in one field, so a key that left out verify, the CA file or
    // the mode would come out equal to a's.
    KTlsSettings b = a;
    b.verify = false;
    KTlsSettings c = a;
    c.caFile = "/etc/ca.pem";
    KTlsSettings d = a;
    d.mode = KTlsMode::kStartTls;
    EXPECT_EQ(plain.CacheKey(), "");
    const std::string keys[] = {a.CacheKey(), b.CacheKey(), c.CacheKey(), d.CacheKey()};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NE(keys[i], "");
        for (std::size_t j = i + 1; j < 4; ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
    }
    // Equal settings must give equal keys, or a parked connection would not be found again.
    EXPECT_EQ(a.CacheKey(), KTlsSettings(a).CacheKey());
}

TEST(Tls, StatusCodesAreTheirOwn) {
    for (int code : {kTlsHandshakeFailed, kTlsCertExpired, kTlsNameMismatch, kTlsUntrusted,
                     kTlsCertRefused, kTlsStartTlsRefused, kTlsNotTls, kTlsTimedOut,
                     kTlsSetupFailed, kTlsBadSetting, kTlsPlainLogin})
    {
        EXPECT_TRUE(IsTlsStatus(code)) << code;
        // Each code needs wording other than the bare "TLS failure", and SocketErrorText must
        // carry that same wording on.
        EXPECT_STRNE(TlsStatusText(code), "TLS failure") << code;
        EXPECT_NE(SocketErrorText(code).find(TlsStatusText(code)), std::string::npos) << code;
    }
    // Read results, news server replies and Winsock numbers must not count as TLS codes, or an
    // ordinary failure would be taken for one of TLS.
    for (int code : {0, 1, 4, 400, 502, 10060, 10061, 11001}) EXPECT_FALSE(IsTlsStatus(code)) << code;
}

// A password never goes over a plain connection to a TLS port (563) or to a server whose
// settings ask for TLS; a plain server on any other port gets its login as before.
TEST(Tls, NoLoginOverPlainTextToATlsServer) {
    struct Case {
        const char* name;
        bool port563;
        KTlsMode mode;
        bool refused;
    } cases[] = {
        {"plain server, plain settings", false, KTlsMode::kOff, false},
        {"port 563", true, KTlsMode::kOff, true},
        {"settings ask for STARTTLS", false, KTlsMode::kStartTls, true},
        {"settings ask for implicit TLS", false, KTlsMode::kImplicit, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::NntpScript s;
        s.Greeting(200);
        // The login dialogue is scripted for the accepted case alone; in the refused ones no
        // AUTHINFO line may arrive, so there is nothing to answer.
        if (!c.refused) s.Expect("AUTHINFO USER joe").Send("381 more").Expect("AUTHINFO PASS pw")
                            .Send("281 ok");
        s.NeverAnswer();
        nntptest::ServerAndSession t({s});
        ASSERT_EQ(t.connected, 0);
        ASSERT_FALSE(t.session->IsTls());
        // What the connection would be after a mistake elsewhere: plain, yet meant for TLS.
        if (c.port563) t.session->SetPort(563);
        // The settings change after connecting, so the connection stays plain while port or mode
        // says TLS; either of the two is enough for a refusal.
        KTlsSettings tls;
        tls.mode = c.mode;
        t.session->SetTls(tls);
        int rc = t.session->Authenticate("joe,pw");
        EXPECT_EQ(rc, c.refused ? kTlsPlainLogin : 0);
        EXPECT_EQ(t.session->GetStatus(), c.refused ? kTlsPlainLogin : 0);
        t.session->Close();
        t.server.Stop();
        // Looked up after close and stop, so the record covers the whole conversation. The user
        // name must be held back too, not just the password.
        bool sent = false;
        for (const auto& line : t.server.Received())
            if (line.find("AUTHINFO") != std::string::npos) sent = true;
        EXPECT_EQ(sent, !c.refused);
        EXPECT_EQ(t.reports.Passed("not sent: the connection is not encrypted"), c.refused)
            << t.reports.All();
    }
}
