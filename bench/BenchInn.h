// The INN news server the network benchmarks measure against: a throwaway one on loopback
// (tests/support/InnServer.h), readers without a login port.
#pragma once

#include <cstdio>
#include <string>

#include "tests/support/InnServer.h"

// Starts inn (with STARTTLS when tls is set); false, with the reason on stderr, when INN cannot
// run on this machine or did not start.
inline bool StartBenchInn(qtest::InnServer& inn, bool tls = false) {
    const std::string why = qtest::InnServer::Unavailable();
    if (!why.empty()) {
        std::fprintf(stderr, "INN cannot run here: %s\n", why.c_str());
        return false;
    }
    qtest::InnServer::Options options;
    options.authPort = false;
    options.tls = tls;
    if (inn.Start(options) != 0) {
        std::fprintf(stderr, "INN did not start: %s\n", inn.Error().c_str());
        return false;
    }
    return true;
}
