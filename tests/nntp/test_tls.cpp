// TLS settings words and what a parked connection must match to be reused.
#include <gtest/gtest.h>

#include <string>

#include "nntp/KSocket.h"
#include "nntp/KTls.h"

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
    EXPECT_EQ(a.CacheKey(), KTlsSettings(a).CacheKey());
}

TEST(Tls, StatusCodesAreTheirOwn) {
    for (int code : {kTlsHandshakeFailed, kTlsCertExpired, kTlsNameMismatch, kTlsUntrusted,
                     kTlsCertRefused, kTlsStartTlsRefused, kTlsNotTls, kTlsTimedOut,
                     kTlsSetupFailed, kTlsBadSetting, kTlsPlainLogin})
    {
        EXPECT_TRUE(IsTlsStatus(code)) << code;
        EXPECT_STRNE(TlsStatusText(code), "TLS failure") << code;
        EXPECT_NE(SocketErrorText(code).find(TlsStatusText(code)), std::string::npos) << code;
    }
    for (int code : {0, 1, 4, 400, 502, 10060, 10061, 11001}) EXPECT_FALSE(IsTlsStatus(code)) << code;
}
