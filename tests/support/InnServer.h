// A throwaway INN on loopback ports for end-to-end tests, driven through tools/inn. Each object
// has its own folder (/tmp/qinn-XXXXXX) and its own free ports, so test processes run side by
// side under ctest -j.
//
//     qtest::InnServer inn;
//     if (std::string why = qtest::InnServer::Unavailable(); !why.empty()) ... skip or fail ...
//     ASSERT_EQ(inn.Start(), 0) << inn.Error();
//     ASSERT_EQ(inn.Fill("alt.test", 1000), 0) << inn.Error();      // articles 1..1000
//     ... readers connect to 127.0.0.1 or ::1 on inn.Port() (no login needed; AUTHINFO with
//     inn.User()/inn.Password() works) or to 127.0.0.1 on inn.AuthPort() (login required) ...
//     inn.Stop();                                                    // also done by the destructor
//
// Generated article i of a fill has the Message-ID <i.GROUP@quelmar.test>; text fills make
// threads of five (a root "Topic t of GROUP" and four "Re:" replies with References), binary
// fills make multi-part subjects like
//   Some.Post.Name.0000 - [01/12] - "some.post.name.0000.part01.rar" yEnc (1/20)
// (see tools/inn-feed). Cross-posted articles take numbers in both groups.
//
// Not thread-safe: drive one object from one thread. Nothing is left running after Stop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qtest {

class InnServer {
  public:
    struct Options {
        bool authPort = true;  // also start the standalone reader that requires AUTHINFO
        std::string user = "quelmar";
        std::string password = "secret";
        std::vector<std::string> groups;  // created empty at start
        // TLS with a throwaway CA (CaFile()): STARTTLS on Port() and AuthPort(), implicit TLS
        // on TlsPort() (no login needed) and TlsAuthPort() (login required).
        bool tls = false;
        // Also implicit-TLS readers whose certificates must be refused: TlsExpiredPort(),
        // TlsWrongNamePort() (for wrong.quelmar.test), TlsSelfSignedPort().
        bool tlsRefusals = false;
    };

    InnServer() = default;
    ~InnServer();
    InnServer(const InnServer&) = delete;
    InnServer& operator=(const InnServer&) = delete;

    // Empty when INN can run here; else why not (not installed, not root, tools/inn missing).
    static std::string Unavailable();

    // Lays out a new folder, picks free ports and starts the server, waiting until it greets
    // readers; retries with other ports twice. 0, or non-zero with Error() holding the tool's
    // output.
    int Start(const Options& options);
    int Start() { return Start(Options()); }

    // tools/inn fill with these extra options ("--kind", "binary", "--cross", "g2", ...).
    int Fill(const std::string& group, int count, const std::vector<std::string>& options = {});
    // tools/inn post: ready-made article files (Newsgroups needed; other headers filled in).
    int Post(const std::vector<std::string>& files);
    int NewGroup(const std::string& group);
    // Stops every process of the server and removes the folder (kept when the environment
    // variable QUELMAR_KEEP_INN is set). 0, or non-zero when a process would not go.
    int Stop();

    bool Running() const { return running_; }
    const std::string& Dir() const { return dir_; }
    std::uint16_t Port() const { return port_; }
    std::uint16_t AuthPort() const { return authPort_; }  // 0 without Options::authPort
    // 0 without Options::tls / tlsRefusals.
    std::uint16_t TlsPort() const { return tlsPorts_[0]; }
    std::uint16_t TlsAuthPort() const { return tlsPorts_[1]; }
    std::uint16_t TlsExpiredPort() const { return tlsPorts_[2]; }
    std::uint16_t TlsWrongNamePort() const { return tlsPorts_[3]; }
    std::uint16_t TlsSelfSignedPort() const { return tlsPorts_[4]; }
    // The CA that signed the server's certificates (PEM); "" without Options::tls.
    std::string CaFile() const { return options_.tls ? dir_ + "/tls/ca.pem" : ""; }
    const std::string& User() const { return options_.user; }
    const std::string& Password() const { return options_.password; }
    const std::string& Error() const { return error_; }

    // The path of tools/inn this build uses.
    static std::string Tool();

  private:
    int Run(const std::vector<std::string>& args);

    Options options_;
    std::string dir_;
    std::uint16_t port_ = 0;
    std::uint16_t authPort_ = 0;
    std::uint16_t tlsPorts_[5] = {};
    bool running_ = false;
    std::string error_;
};

}  // namespace qtest
