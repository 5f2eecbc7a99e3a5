// GoogleTest glue for tests against a real INN (header only, so the support library itself
// needs no GoogleTest). Derive a fixture from qtest::InnTest; every test suite starts one server
// in SetUpTestSuite and stops it in TearDownTestSuite (under ctest each test case runs in a
// process of its own, so each gets a fresh server on its own ports and folder).
//
//     class MyInnTest : public qtest::InnTest {};               // default groups, see below
//     TEST_F(MyInnTest, Works) { auto& inn = Inn(); ... inn.Port() ... }
//
//     class BigInnTest : public qtest::InnTest {                // own groups and options
//     public:
//         static void SetUpTestSuite() { StartInn({}, {{"alt.binaries.big", 200000, {"--kind",
//         "binary"}}}); }
//     };
//
// When the server cannot be started, each test fails when the environment variable CI is set
// (CI never skips these silently); elsewhere it is skipped with the reason when INN cannot run
// on this machine at all (not installed, not root), and fails otherwise.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/InnServer.h"

namespace qtest {

struct InnFill {
    std::string group;
    int count = 0;
    std::vector<std::string> options;  // tools/inn fill options
};

// The default groups of InnTest.
inline constexpr const char* kInnTextGroup = "quelmar.test.text";    // 1000 text articles
inline constexpr const char* kInnCrossGroup = "quelmar.test.cross";  // every 10th of them
inline constexpr const char* kInnBinGroup = "alt.binaries.quelmar";  // 600 binary parts

class InnTest : public ::testing::Test {
  public:
    static std::vector<InnFill> DefaultFills() {
        return {{kInnTextGroup, 1000, {"--cross", kInnCrossGroup, "--cross-every", "10"}},
                {kInnBinGroup, 600, {"--kind", "binary", "--files", "3", "--parts", "10"}}};
    }

    // Starts this suite's server and fills it; the outcome is kept for SetUp to judge.
    static void StartInn(const InnServer::Options& options, const std::vector<InnFill>& fills) {
        Server() = std::make_unique<InnServer>();
        StartError().clear();
        Unavailable() = InnServer::Unavailable();
        if (!Unavailable().empty()) {
            StartError() = Unavailable();
            return;
        }
        if (Server()->Start(options) != 0) {
            StartError() = Server()->Error();
            return;
        }
        for (const auto& f : fills) {
            if (Server()->Fill(f.group, f.count, f.options) != 0) {
                StartError() = Server()->Error();
                return;
            }
        }
    }
    static void StopInn() {
        if (Server()) Server()->Stop();
        Server().reset();
    }

    static void SetUpTestSuite() { StartInn(InnServer::Options(), DefaultFills()); }
    static void TearDownTestSuite() { StopInn(); }

  protected:
    void SetUp() override {
        if (StartError().empty()) return;
        const char* ci = std::getenv("CI");
        if ((ci && *ci) || Unavailable().empty())
            FAIL() << "INN could not be started: " << StartError();
        GTEST_SKIP() << "INN cannot run here: " << StartError();
    }

    static InnServer& Inn() { return *Server(); }

  private:
    static std::unique_ptr<InnServer>& Server() {
        static std::unique_ptr<InnServer> server;
        return server;
    }
    static std::string& StartError() {
        static std::string error;
        return error;
    }
    static std::string& Unavailable() {
        static std::string why;
        return why;
    }
};

}  // namespace qtest
