// Encrypted connections against a real INN: whole search runs of quelmar-cli over NNTPS, over
// STARTTLS and with AUTHINFO over TLS find what the plain run finds and write the same newsrc
// files; every refusal (bad certificates on INN, misbehaving servers from the scripted server)
// says why, sends no password and leaves the newsrc files alone; a parked TLS connection is
// reused only with its TLS state.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nntp/KNntpSession.h"
#include "nntp/KSocketManager.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"
#include "tests/app/AppTestUtil.h"
#include "tests/e2e/ProxyTestUtil.h"
#include "tests/search/RunHarness.h"
#include "tests/support/InnFixture.h"
#include "tests/support/ScriptedNntpServer.h"

namespace {

// WriteIni's G1 lines and the Python script kNntplib spell the group names out, so a rename here
// has to be made there too. The article count is fixed as well: the search test expects the newsrc
// range 1-300.
constexpr const char* kText = "quelmar.tls.text";        // 300 text articles
constexpr const char* kBin = "alt.binaries.quelmar.tls";  // 120 binary parts

// Fixture for the TLS tests. googletest calls SetUpTestSuite once before the first test, so the
// tests share the articles filled there, while settings, newsrc files and mailboxes go to a
// TempDir made for a single run. A test can therefore compare runs without one seeing what another
// has marked as read.
class TlsInnTest : public qtest::InnTest {
  public:
    static void SetUpTestSuite() {
        qtest::InnServer::Options o;
        o.tls = true;
        o.tlsRefusals = true;
        StartInn(o, {{kText, 300, {}},
                     {kBin, 120, {"--kind", "binary", "--files", "3", "--parts", "8"}}});
    }

  protected:
    // Builds the connection part of a [Host-...] section. A last line without a newline is fine,
    // because WriteIni puts one after these keys.
    static std::string HostKeys(std::uint16_t port, const std::string& more) {
        return "Host=127.0.0.1:" + std::to_string(port) + "\n" + more;
    }

    // Settings with one server "inn" (the given connection keys), fresh newsrc files and two
    // mailboxes in dir. Returns the settings file.
    static std::string WriteIni(const apptest::TempDir& dir, const std::string& hostKeys) {
        // Both groups start with nothing read. The found, read and bad files are only named in the
        // settings, so a run that gets far enough has to make them itself.
        dir.Write("search.rc", std::string(kText) + ": \n" + kBin + ": \n");
        // The text pattern takes topics 10 to 19, which gives the search test its fixed number of
        // matches. The mailboxes are named below mail, but that folder is not made here; the
        // refusal test relies on this to see that a failed run stored nothing.
        dir.Write("quelmar.ini",
                  "[Config]\nMaxArticles=0\nMaxGroups=-1\nHostList=inn\nConnectRetryAttempts=1\n"
                  "MailBoxBase=" +
                      dir.File("mail") + "\nMatchedArticles=" + dir.File("matched.txt") +
                      "\n\n[Host-inn]\n" + hostKeys + "\nInRC=" + dir.File("search.rc") +
                      "\nOutRC=" + dir.File("found.rc") + "\nReadRC=" + dir.File("read.rc") +
                      "\nBadRC=" + dir.File("bad.rc") +
                      "\n\n[SText]\nG1=quelmar.tls\nP1=Topic 1[0-9] of\nMailBox=text\n"
                      "\n[SBin]\nG1=alt.binaries.quelmar.tls\nP1=Name\\.0001\nMailBox=bin\n");
        return dir.File("quelmar.ini");
    }

    // Joins the four files into one text for comparison. The markers hold bare file names, not
    // paths, so runs in different scratch folders can give equal texts, and an entry that lands in
    // the wrong file still shows as a difference.
    static std::string Newsrcs(const apptest::TempDir& dir) {
        std::string out;
        for (const char* f : {"search.rc", "found.rc", "read.rc", "bad.rc"})
            out += std::string("== ") + f + "\n" + dir.Read(f);
        return out;
    }

    // The Message-IDs of a mailbox as Python's mailbox module reads them, sorted.
    static std::string MessageIds(const std::string& path) {
        // Sorting takes the order of storing out of the comparison. Error output joins the result,
        // so a Python failure shows up in the text. The path stands in single quotes and must not
        // hold one itself.
        std::string cmd =
            "python3 -c 'import mailbox,sys; print(\"\\n\".join(sorted(str(m[\"Message-ID\"]) "
            "for m in mailbox.mbox(sys.argv[1]))))' '" +
            path + "' 2>&1";
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }

    // Counts overlapping matches too, since the search goes on one character after the last hit:
    // "aa" is found twice in "aaa". An empty what gives the length of the text plus one.
    static std::size_t Count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

// What one run of the program leaves behind, kept so that the TLS runs can be compared with the
// plain one after the loop.
struct RunOutcome {
    int rc = -1;
    std::string output, newsrcs, textIds, binIds;
};

// Runs the same search once per connection kind, each time with a fresh folder, then compares the
// results with the first run. An ASSERT that fails inside the loop ends the whole test, so once
// the comparison starts, outcomes and cases have the same length and order.
TEST_F(TlsInnTest, SearchRunsOverNntpsAndStartTlsFindWhatThePlainRunFinds) {
    auto& inn = Inn();
    const std::string ca = "TLSCAFile=" + inn.CaFile() + "\n";
    const std::string login = "Auth=" + inn.User() + "," + inn.Password() + "\n";
    struct Case {
        const char* name;
        std::string keys;
        bool tls;
        bool login;
    };
    // The plain case must stay first, because outcomes.front() is the yardstick for the rest.
    // STARTTLS cases use the ports that begin in plain text, and the implicit ones use the TLS
    // ports. The mixed-case "StartTLS" also checks that the word is accepted in that spelling.
    const std::vector<Case> cases = {
        {"plain", HostKeys(inn.Port(), "TLS=off\n"), false, false},
        {"nntps", HostKeys(inn.TlsPort(), "TLS=implicit\n" + ca), true, false},
        {"starttls", HostKeys(inn.Port(), "TLS=starttls\n" + ca), true, false},
        {"nntps login port", HostKeys(inn.TlsAuthPort(), "TLS=implicit\n" + ca + login), true,
         true},
        {"starttls login port", HostKeys(inn.AuthPort(), "TLS=StartTLS\n" + ca + login), true,
         true},
    };
    std::vector<RunOutcome> outcomes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apptest::TempDir dir;
        std::string ini = WriteIni(dir, c.keys);
        // -verbose: the TLS status lines and the store's save.
        apptest::Agent agent({"-go", "-once", "-verbose", "-I" + ini}, dir.File("out.txt"),
                             dir.Path());
        RunOutcome r;
        r.rc = agent.Wait(120);
        r.output = agent.Output();
        r.newsrcs = Newsrcs(dir);
        r.textIds = MessageIds(dir.File("mail/text"));
        r.binIds = MessageIds(dir.File("mail/bin"));
        EXPECT_EQ(r.rc, 0) << r.output;
        EXPECT_NE(r.output.find("Saving Matches ... done"), std::string::npos) << r.output;
        // The version is left open after "TLSv1.", so both TLS 1.2 and TLS 1.3 satisfy the search.
        std::size_t tlsAt = r.output.find("TLS to 127.0.0.1: TLSv1.");
        if (c.tls) {
            // This has to be an ASSERT: the login check below compares positions, and npos would
            // make that comparison meaningless.
            ASSERT_NE(tlsAt, std::string::npos) << r.output;
            EXPECT_EQ(r.output.find("certificate not checked"), std::string::npos);
        } else {
            EXPECT_EQ(r.output.find("TLS to "), std::string::npos) << r.output;
        }
        if (c.login) {
            // The password went out only after the handshake, and the server took it.
            std::size_t passAt = r.output.find("AUTHINFO PASS ******** ... 281");
            ASSERT_NE(passAt, std::string::npos) << r.output;
            EXPECT_LT(tlsAt, passAt) << r.output;
        } else {
            EXPECT_EQ(r.output.find("AUTHINFO"), std::string::npos) << r.output;
        }
        outcomes.push_back(r);
    }
    const RunOutcome& plain = outcomes.front();
    // The plain run did find something in both groups, so the comparison means something.
    EXPECT_EQ(Count(plain.textIds, "<"), 50u) << plain.textIds;  // 10 topics, 4 replies each
    // Just a lower bound: the exact number of binary matches is not fixed here, but an empty
    // result would make the comparison below worthless.
    EXPECT_GT(Count(plain.binIds, "<"), 0u) << plain.binIds;
    EXPECT_NE(plain.newsrcs.find(std::string(kText) + ": 1-300"), std::string::npos)
        << plain.newsrcs;
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(outcomes[i].newsrcs, plain.newsrcs);
        EXPECT_EQ(outcomes[i].textIds, plain.textIds);
        EXPECT_EQ(outcomes[i].binIds, plain.binIds);
    }
}

// Each refusal as the user meets it: the run fails with the reason on a status line, the
// password is never sent, the newsrc files stay as they were, and nothing waits past the
// connection's time-out.
TEST_F(TlsInnTest, RefusalsSayWhySendNoPasswordAndLeaveTheNewsrcFiles) {
    auto& inn = Inn();
    const std::string ca = "TLSCAFile=" + inn.CaFile() + "\n";
    const std::string login = "Auth=" + inn.User() + "," + inn.Password() + "\n";

    // The misbehaving servers. Each keeps its connection open and records what comes, so that
    // a password sent after a refusal would show.
    const std::string serverHello = std::string("\x16\x03\x03\x00\x7a\x02\x00\x00\x76\x03\x03", 11);
    qtest::NntpScript refused, injected, plainText, cut, stall;
    refused.Greeting(200).Expect("STARTTLS").Send("580 Can not initiate TLS negotiation")
        .NeverAnswer();
    // Plain text after the 382, in the same segment: it would pass for the first answers of the
    // encrypted conversation.
    injected.Greeting(200).Expect("STARTTLS").SendRaw("382 Begin TLS\r\n211 1 1 1 forged\r\n")
        .NeverAnswer();
    // On a TLS port this greeting arrives where the client expects a handshake answer.
    plainText.Greeting(200).NeverAnswer();
    // Both scripts start the same partial handshake; they differ in how it ends. This one closes
    // the connection, which must be reported as a failure at once, while stall keeps it open, so
    // that the time-out alone can end the wait. serverHello is built with an explicit length
    // because it contains zero bytes: without it the string would stop at the first one, after
    // three bytes.
    cut.Pause(std::chrono::milliseconds(200)).SendRaw(serverHello).CloseNow();
    stall.SendRaw(serverHello).NeverAnswer();

    // One refusal and its expected report. Where script is set, port is 0 and is replaced by the
    // scripted server's port once that has started. The pointers refer to the local scripts above,
    // which must outlive the cases.
    struct Case {
        const char* name;
        const qtest::NntpScript* script;  // null: INN on port
        std::uint16_t port;
        std::string keys;
        const char* shown;
        int status;
    };
    // The self-signed certificate is tried without and with a CA file, since a configured CA that
    // did not sign it must not make it acceptable. The last case aims at the working TLS port, so
    // the refusal can come from the setting alone and not from the server.
    const std::vector<Case> cases = {
        {"self-signed, verification on", nullptr, inn.TlsSelfSignedPort(), "TLS=implicit\n",
         "TLS to 127.0.0.1 failed: untrusted issuer (self-signed certificate)", kTlsUntrusted},
        {"self-signed, own CA file", nullptr, inn.TlsSelfSignedPort(), "TLS=implicit\n" + ca,
         "TLS to 127.0.0.1 failed: untrusted issuer", kTlsUntrusted},
        {"name mismatch", nullptr, inn.TlsWrongNamePort(), "TLS=implicit\n" + ca,
         "TLS to 127.0.0.1 failed: name mismatch", kTlsNameMismatch},
        {"expired", nullptr, inn.TlsExpiredPort(), "TLS=implicit\n" + ca,
         "TLS to 127.0.0.1 failed: certificate expired", kTlsCertExpired},
        {"STARTTLS refused", &refused, 0, "TLS=starttls\n" + ca,
         "TLS to 127.0.0.1 failed: STARTTLS refused (580 Can not initiate TLS negotiation)",
         kTlsStartTlsRefused},
        {"plain text after the 382", &injected, 0, "TLS=starttls\n" + ca,
         "TLS to 127.0.0.1 failed: the server sent data before the handshake",
         kTlsHandshakeFailed},
        {"plain text on the TLS port", &plainText, 0, "TLS=implicit\n" + ca,
         "TLS to 127.0.0.1 failed: no TLS on this port", kTlsNotTls},
        {"handshake cut in the middle", &cut, 0, "TLS=implicit\n" + ca,
         "TLS to 127.0.0.1 failed: handshake failure", kTlsHandshakeFailed},
        {"handshake stalls", &stall, 0, "TLS=implicit\n" + ca,
         "TLS to 127.0.0.1 failed: handshake failure (no answer in time)", kTlsTimedOut},
        {"a TLS word that names no mode", nullptr, inn.TlsPort(), "TLS=yes\n" + ca,
         "TLS to 127.0.0.1 failed: the TLS setting 'yes' is not implicit, starttls or off",
         kTlsBadSetting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the if so that the server lives through the run. It stays null for the
        // INN cases, which is how the end of the loop knows whether there are received lines to
        // check.
        std::unique_ptr<qtest::ScriptedNntpServer> server;
        std::uint16_t port = c.port;
        if (c.script) {
            server = std::make_unique<qtest::ScriptedNntpServer>();
            server->AddConnection(*c.script);
            ASSERT_EQ(server->Start(), 0) << server->Report();
            port = server->Port();
        }
        apptest::TempDir dir;
        // A login is configured in every case. Without one, the absence of AUTHINFO below would
        // prove nothing.
        std::string ini = WriteIni(dir, HostKeys(port, c.keys + login));
        const std::string before = Newsrcs(dir);
        // Declared before file, so it is destroyed after it and outlives the session it is
        // installed on.
        runtest::Recorder rec;
        KNewsSearchFile file(ini.c_str());
        ASSERT_EQ(file.Build("inn"), 0);
        KNewsSearchSession* session = file.GetSession();
        ASSERT_NE(session, nullptr);
        // Bounds the stalled handshake, which would otherwise last for the session's usual
        // time-out.
        session->SetTimeout(2000);
        rec.Install(session);
        int rc = file.Run();
        rec.Uninstall();
        EXPECT_NE(rc, 0) << rec.Dump();
        EXPECT_EQ(session->GetStatus(), c.status) << rec.Dump();
        EXPECT_FALSE(session->IsConnected());
        EXPECT_GE(rec.Shown(c.shown), 1) << rec.Dump();
        EXPECT_EQ(rec.Shown("AUTHINFO"), 0) << rec.Dump();
        EXPECT_EQ(Newsrcs(dir), before);
        EXPECT_FALSE(std::filesystem::exists(dir.File("mail")));
        if (server) {
            // The scripts hold their connections open, so the server is stopped before its record
            // is read.
            server->Stop();
            for (const auto& line : server->Received())
                EXPECT_EQ(line.find("AUTHINFO"), std::string::npos) << line;
        }
    }
}

// The refusal as the console shows it: the reason on the screen and a non-zero exit.
TEST_F(TlsInnTest, ConsoleRunAgainstAnExpiredCertificateFailsWithTheReason) {
    auto& inn = Inn();
    apptest::TempDir dir;
    std::string ini = WriteIni(dir, HostKeys(inn.TlsExpiredPort(),
                                             "TLS=implicit\nTLSCAFile=" + inn.CaFile() +
                                                 "\nAuth=" + inn.User() + "," + inn.Password()));
    const std::string before = Newsrcs(dir);
    // Runs without -verbose, unlike the search test: the reason has to appear on the screen
    // without being asked for.
    apptest::Agent agent({"-go", "-once", "-I" + ini}, dir.File("out.txt"), dir.Path());
    int rc = agent.Wait(60);
    std::string out = agent.Output();
    EXPECT_NE(rc, 0) << out;
    // Wait gives -1 for a program that has not ended, which the check for non-zero alone would
    // accept as a failed run.
    EXPECT_NE(rc, -1) << "still running: " << out;
    EXPECT_NE(out.find("TLS to 127.0.0.1 failed: certificate expired"), std::string::npos) << out;
    EXPECT_EQ(out.find("AUTHINFO"), std::string::npos) << out;
    EXPECT_EQ(Newsrcs(dir), before);
}

// Session a connects and parks its connection, three lookups try to find it under different TLS
// settings, and session b finally takes it over. Name, host and port are the same throughout, so
// the TLS settings alone decide.
TEST_F(TlsInnTest, ParkedTlsConnectionIsReusedOnlyWithItsTlsState) {
    auto& inn = Inn();
    // The socket manager is shared by the whole process; a connection parked earlier would spoil
    // the counts below.
    GetSocketManager()->Clear();
    KTlsSettings tls;
    tls.mode = KTlsMode::kImplicit;
    tls.caFile = inn.CaFile();
    {
        KNntpSession a("tlsreuse", "127.0.0.1", inn.TlsPort());
        a.SetTls(tls);
        a.SetTimeout(5000);
        a.SetReuseTimeout(30);
        ASSERT_EQ(a.Connect(), 0);
        ASSERT_TRUE(a.IsTls());
        // TLS 1.3 sends its session tickets after the handshake; they are no input.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(a.Gobble(kGobblePoll), kSocketNothingPending);
        EXPECT_EQ(a.StatGroup(kText), 0);
        a.Close();
    }
    ASSERT_EQ(GetSocketManager()->Count(), 1);
    struct Case {
        const char* name;
        KTlsSettings settings;
        bool taken;
    };
    KTlsSettings plain;
    // A copy that differs in verify alone: a session that demands less checking still must not get
    // the verified connection.
    KTlsSettings unchecked = tls;
    unchecked.verify = false;
    const std::vector<Case> cases = {
        {"plain socket", plain, false},
        {"TLS without verification", unchecked, false},
        {"same TLS settings", tls, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KNntpSession s("tlsreuse", "127.0.0.1", inn.TlsPort());
        s.SetTls(c.settings);
        // The lookup leaves the connection parked: the last case finds it, and b can still adopt
        // it afterwards.
        EXPECT_EQ(s.FindCached(false), c.taken ? 1 : 0);
    }
    KNntpSession b("tlsreuse", "127.0.0.1", inn.TlsPort());
    b.SetTls(tls);
    b.SetTimeout(5000);
    b.SetReuseTimeout(30);
    ASSERT_EQ(b.Connect(), 0);
    EXPECT_TRUE(b.IsAdopted());
    EXPECT_TRUE(b.IsTls());
    EXPECT_NE(b.TlsDescription().find("TLSv1."), std::string::npos);
    // The reused connection goes on with the same encrypted conversation.
    EXPECT_EQ(b.StatGroup(kBin), 0);
    // Adoption takes the connection out of the manager, so no second session can be handed the
    // same one.
    EXPECT_EQ(GetSocketManager()->Count(), 0);
    // Keeps Close from parking the connection again for a later test.
    b.SetReusable(false);
    b.Close();
    GetSocketManager()->Clear();
}

// Python's nntplib talking plain NNTP to the proxy on loopback reaches the TLS-only server
// through it and reads what nntplib reads from that server directly over TLS; an upstream whose
// certificate has expired is refused with the reason, and the newsreader gets no article.
const char kNntplib[] = R"PY(
import nntplib, ssl, sys, warnings
warnings.simplefilter("ignore")
mode, host, port, ca = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
try:
    if mode == "direct":
        s = nntplib.NNTP_SSL(host, port, ssl_context=ssl.create_default_context(cafile=ca),
                             readermode=True)
    else:
        s = nntplib.NNTP(host, port, user=mode, password="x", readermode=True)
    resp, count, first, last, name = s.group("quelmar.tls.text")
    print("GROUP", count, first, last, name)
    resp, over = s.over((1, 5))
    for n, f in over: print("OVER", n, f["subject"])
    for n in (3, 7):
        resp, info = s.article(n)
        print("ARTICLE", n, [l for l in info.lines if not l.startswith(b"X-Qlm-Filter")])
    print("QUIT", s.quit()[:3])
except (nntplib.NNTPError, OSError) as e:
    print("REFUSED", str(e)[:3])
)PY";

// Runs the same script against the server and through the proxy and compares the printed text.
TEST_F(TlsInnTest, ProxyRelaysNntplibToATlsOnlyUpstream) {
    auto& inn = Inn();
    apptest::TempDir dir;
    dir.Write("inn.rc", std::string(kText) + ": \n");
    const std::string common = "\nTLSCAFile=" + inn.CaFile() + "\nInRC=" + dir.File("inn.rc") + "\n";
    dir.Write("quelmar.ini",
              "[Config]\nServerPort=0\n\n[Host-inntls]\nHost=127.0.0.1:" +
                  std::to_string(inn.TlsPort()) + "\nTLS=implicit" + common +
                  "\n[Host-innexpired]\nHost=127.0.0.1:" + std::to_string(inn.TlsExpiredPort()) +
                  "\nTLS=implicit" + common + "\n[STopic]\nG1=quelmar.tls\nP1=Topic 1\n");
    dir.Write("read_tls.py", kNntplib);
    proxytest::Proxy proxy(dir.File("quelmar.ini"), dir, {"-verbose"});  // the TLS status line
    ASSERT_NE(proxy.Port(), 0) << proxy.Output();
    // The mode doubles as the user name on the proxy connection, where "inntls:" or "innexpired:"
    // picks the host section of that name.
    auto run = [&](const std::string& mode, std::uint16_t port) {
        std::string cmd = "python3 " + dir.File("read_tls.py") + " " + mode + " 127.0.0.1 " +
                          std::to_string(port) + " " + inn.CaFile() + " 2>&1";
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[65536];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    };
    std::string direct = run("direct", inn.TlsPort());
    std::string relayed = run("inntls:", proxy.Port());
    // Checked before the comparison, because two runs that failed in the same way would also be
    // equal.
    ASSERT_NE(direct.find("QUIT 205"), std::string::npos) << direct;
    EXPECT_NE(direct.find("ARTICLE 7"), std::string::npos) << direct;
    // An exact comparison works because the script leaves X-Qlm-Filter header lines out of both
    // outputs.
    EXPECT_EQ(relayed, direct) << proxy.Output();
    EXPECT_NE(proxy.Output().find("TLS to 127.0.0.1: TLSv1."), std::string::npos)
        << proxy.Output();

    std::string refused = run("innexpired:", proxy.Port());
    EXPECT_EQ(refused.find("ARTICLE"), std::string::npos) << refused;
    EXPECT_NE(refused.find("REFUSED"), std::string::npos) << refused;
    // The line comes from another process and may appear after the newsreader has ended, so it is
    // waited for.
    EXPECT_TRUE(proxy.Agent().WaitFor("TLS to 127.0.0.1 failed: certificate expired", 1, 10))
        << proxy.Output();
    proxy.Agent().Signal(SIGTERM);
    EXPECT_EQ(proxy.Agent().Wait(20), 0) << proxy.Output();
}

}  // namespace
