#include "proxy/KNewsSearchFilter.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/KIniFile.h"
#include "foundation/KQuelmAppIF.h"
#include "foundation/KString.h"
#include "foundation/KTimer.h"
#include "foundation/KTrace.h"
#include "newsrc/KNewsRC.h"
#include "nntp/KNntpArticle.h"
#include "nntp/KNntpGroup.h"
#include "nntp/KNntpSession.h"
#include "proxy/KProxyCommand.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchPattern.h"
#include "search/KNewsSearchSession.h"

namespace {


constexpr std::size_t kFlushAt = 256 * 1024;
// How long a wait for the newsreader's next command or the server's reply keeps looking before
// the thread sleeps. Both usually come within tens of microseconds while a reader downloads; a
// thread that slept in between would cost each of them a wake-up (measured with
// bench/bench_proxy: about 0.45 x the direct rate without, 0.75 x with, on a loaded machine).
constexpr std::int32_t kSpinWaitUs = 200;
constexpr const char* kWaitingAuth = "Waiting for AUTHINFO USER host[:user]";

std::string Escaped(std::string_view group) {
    // A group name becomes an anchored expression; its own special characters stand for
    // themselves (comp.lang.c++ must not be read as a repetition).
    std::string out = "^";
    for (char c : group) {
        if (std::strchr("^$.[]()|?*\\+{}", c)) out += '\\';
        out += c;
    }
    return out + "$";
}

// Holds the reply collected for the newsreader while a handler reads the upstream's lines, for
// the handler's duration (the flag is restored, so a nested retry keeps holding).
class HoldReply {
  public:
    explicit HoldReply(bool* flag) : flag_(flag), was_(*flag) { *flag_ = true; }
    ~HoldReply() { *flag_ = was_; }
    HoldReply(const HoldReply&) = delete;
    HoldReply& operator=(const HoldReply&) = delete;

  private:
    bool* flag_;
    bool was_;
};

}  // namespace

KNewsSearchFilter::KNewsSearchFilter(const char* path, KQuelmAppIF* app)
    : KNewsSearchFile(path, app), app_(app) {
    lineBuffer_ = std::make_unique<char[]>(proxy::kMaxDataLine + 1);
}

KNewsSearchFilter::~KNewsSearchFilter() {
    // The simulated article refers to its group, and the group to its session.
    currentArticle_.reset();
    simGroup_.reset();
    std::fill(acceptedPassword_.begin(), acceptedPassword_.end(), '\0');
    if (upstream_ && upstream_->IsConnected()) upstream_->Close();
    if (sessions_)
        for (KNewsSearchSession* s : *sessions_)
            if (s && s->IsConnected()) s->Close();
}

void KNewsSearchFilter::Abort() {
    abort_ = true;
    int fd = clientFd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// With a traced upstream the line goes through the session (named after it, in order with the
// conversation); otherwise straight to the application.
int KNewsSearchFilter::Report(const std::string& text) {
    if (upstream_ && upstream_->GetReportTarget()) {
        upstream_->Report(text.c_str());
    } else if (app_) {
        app_->AddStatusLine(text.c_str());
    }
    return -1;
}

void KNewsSearchFilter::ReportUpstream(const std::string& text) {
    if (upstream_ && upstream_->GetReportTarget()) upstream_->Report(text.c_str());
}

void KNewsSearchFilter::TraceSession(KNntpSession* session) {
    if (session && traceServer_) session->SetReportTarget(&serverTraceCB_);
}

int KNewsSearchFilter::ServerTraceCB::Event2(KCBArg text, KCBArg, KCBArg, KCBArg, KCBArg) {
    const char* t = text.Text();
    if (!t || !filter_->app_) return 0;
    if (KString(t).FindText("AUTHINFO PASS", true) >= 0) return 0;
    filter_->app_->AddStatusLine(t);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Lines

int KNewsSearchFilter::ReadClientLine(std::string_view* line, std::size_t capacity, bool* cut) {
    char* buf = lineBuffer_.get();
    int rc = client_->KSocket::ReadLine(buf, static_cast<std::int32_t>(capacity));
    if (rc != 0) return rc;
    std::size_t length = static_cast<std::size_t>(client_->LastLineLength());
    std::size_t off = 0;
    while (off < length && buf[off] == '\n') ++off;
    *line = std::string_view(buf + off, length - off);
    if (cut) *cut = client_->LineWasCut();
    return 0;
}

int KNewsSearchFilter::ReadUpstreamLine(std::string_view* line) {
    if (!upstream_) return 1;
    // What has come so far goes on before the proxy waits for more: the reply streams through
    // at the pace it arrives instead of being held until its end.
    // An article's status line and header block are held until its body goes (one send for the
    // reply, one wake-up of the newsreader).
    if (!holdReply_ && !out_.empty() && upstream_->GetPending().find('\r') == std::string_view::npos)
        Flush();
    char* buf = lineBuffer_.get();
    int rc = upstream_->KSocket::ReadLine(buf, static_cast<std::int32_t>(proxy::kMaxDataLine));
    if (rc != 0) {
        upstream_->SetStatus(rc, "ReadLine", "KNewsSearchFilter");
        return rc;
    }
    std::size_t length = static_cast<std::size_t>(upstream_->LastLineLength());
    std::size_t off = 0;
    while (off < length && buf[off] == '\n') ++off;
    *line = std::string_view(buf + off, length - off);
    return 0;
}

void KNewsSearchFilter::Out(std::string_view line) {
    out_.append(line);
    out_ += "\r\n";
    if (out_.size() >= kFlushAt) Flush();
}

void KNewsSearchFilter::OutReply(int code, std::string_view message) {
    std::string line = std::to_string(code);
    line += ' ';
    line.append(message);
    Out(line);
}

int KNewsSearchFilter::Flush() {
    if (out_.empty() || !client_) return 0;
    int rc = client_->Send(out_.data(), static_cast<std::int64_t>(out_.size()));
    out_.clear();
    return rc;
}

int KNewsSearchFilter::SendUpstream(std::string_view line) {
    if (!upstream_) return 1;
    upstream_->SetEchoPending(1);
    if (line.empty()) return upstream_->SendCommand("", 0, 1);
    return upstream_->SendCommand(line.data(), static_cast<std::int64_t>(line.size()), 1);
}

int KNewsSearchFilter::RelayReply() {
    if (!upstream_ || !client_) return 1;
    const char* line = nullptr;
    int code = upstream_->ReadReply(&line);
    if (upstream_->GetStatus() != 0) return -upstream_->GetStatus();
    std::string reply = upstream_->ReplyCodeText();
    reply += ' ';
    reply += line ? line : "";
    Out(reply);
    return code;
}

int KNewsSearchFilter::UpstreamEnded(int code) {
    if (code < 0) return -code;  // a socket failure on the upstream side
    if (upstream_ && upstream_->GetStatus() != 0) return upstream_->GetStatus();
    // 400: the server is going away and closes the connection; nothing more can be relayed.
    if (code == 400) return 400;
    return 0;
}

int KNewsSearchFilter::CountMiss() {
    if (missLimit_ <= 0) return 0;
    if (--missLimit_ != 0) return 0;
    Lock(static_cast<int>(missLockMinutes_), "MaxNoArticles Reached");
    Flush();
    SetStatus(430, "Article", "KNewsSearchFilter");
    return 430;
}

int KNewsSearchFilter::Lock(int minutes, const char* reason) {
    LockServer(minutes, reason, lockServer_.c_str());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Start and the command loop

int KNewsSearchFilter::Start(int handle) {
    client_ = std::make_unique<KNntpSession>("news", nullptr, 119, false);
    authenticated_ = false;
    KIniSection* config = GetSection("Config", 0);
    if (config) {
        if (config->GetEntry("ServerTimeout"))
            serverTimeoutMs_ = GetNumber(config, "ServerTimeout", "300") * 1000;
        clientTimeout_ = GetNumber(config, "ClientTimeout", "0");
        serverLookup_ = GetNumber(config, "ServerLookup", "13");
        traceClient_ = config->GetEntry("ServerTraceClient") != nullptr;
        traceServer_ = config->GetEntry("ServerTraceServer") != nullptr;
    }
    client_->SetTimeout(static_cast<std::int32_t>(serverTimeoutMs_));
    Report("Accepting ...");
    int rc = client_->Attach(handle);
    if (rc == 0) {
        clientFd_ = client_->GetHandle();
        // Each command read is answered at once, and the answer carries the acknowledgement;
        // only a posted article's lines (below) are acknowledged as they come.
        client_->SetQuickAckEachReceive(false);
        client_->SetSpinWait(kSpinWaitUs);
        Report("Accepting " + client_->PeerAddress() + " (" + client_->LocalAddress() + ") on " +
               std::to_string(client_->LocalPort()));
        Report("Accepted");
        OutReply(201, kGreeting);
        rc = Flush();
        if (rc == 0) rc = Passthru();
        Flush();
        Report("Completed");
    } else if (rc == kWsaEAddrInUse) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    clientFd_ = -1;
    if (upstream_ && upstream_->IsConnected()) upstream_->Close();
    client_->Close();
    SetStatus(rc, "Start", "KNewsSearchFilter");
    return rc;
}

void KNewsSearchFilter::ClientTick() {
    // Only a newsreader that is asked for nothing is idle: a long relay is no idleness, and
    // nothing may be written to the newsreader in the middle of one.
    if (!waitingForCommand_) return;
    if (clientCountdown_-- != 0 && client_ && client_->IsConnected()) return;
    if (clientTimer_) clientTimer_->Stop();
    timedOut_ = true;
    // The period is the client timer's, in milliseconds.
    OutReply(503, "Client has timed out " + std::to_string(clientTimer_ ? clientTimer_->GetTimeout() : 1000));
    Flush();
    Report("Client has timed out after " + std::to_string(clientTimeout_) + " seconds");
    if (upstream_ && upstream_->IsConnected()) upstream_->Close();
    // Ends the wait for the next command: the connection itself is closed when the loop is
    // over, on this thread (its descriptor number stays the filter's until then).
    if (client_ && client_->IsConnected()) ::shutdown(client_->GetHandle(), SHUT_RDWR);
}

int KNewsSearchFilter::Passthru() {
    int result = 0;
    timedOut_ = false;
    if (clientTimeout_ > 0)
        clientTimer_ = std::make_unique<KTimer>("KNewsSearchFilter::m_ClientTimer", 1000,
                                                &clientTimerCB_);
    for (;;) {
        if (abort_) {
            result = 1;
            break;
        }
        if (int rc = Flush(); rc != 0) {
            result = rc;
            break;
        }
        waitingForCommand_ = true;
        int rc = client_->Gobble(kGobbleWait, 5000);
        waitingForCommand_ = false;
        if (timedOut_) {
            result = 503;
            break;
        }
        if (rc == kSocketTimedOut) {
            if (!upstream_ || !upstream_->IsConnected()) continue;
            if (upstream_->Gobble(kGobblePoll) != 0) continue;
            std::string_view line;
            if (ReadUpstreamLine(&line) != 0) {
                result = upstream_->GetStatus();
                break;
            }
            if (line.substr(0, 4) == "503 ") {
                Out(line);
                Flush();
            } else {
                Report("Unexpected: " + std::string(line));
            }
            continue;
        }
        if (rc != 0) {
            result = rc;
            break;
        }
        std::string_view raw;
        bool cut = false;
        rc = ReadClientLine(&raw, proxy::kMaxCommandLine, &cut);
        if (rc != 0) {
            result = rc;
            break;
        }
        if (cut) {
            OutReply(500, "Line too long");
            continue;
        }
        commandLine_.assign(raw);
        proxy::Command c = proxy::ParseCommand(commandLine_);
        // The newsreader's side is traced by itself, never through an upstream session.
        if (traceClient_ && c.word != "AUTHINFO" && app_)
            app_->AddStatusLine(("news: " + commandLine_).c_str());
        if (c.word == "AUTHINFO") {
            if (!authenticated_) {
                Auth(commandLine_);
                if (authenticated_ && clientTimer_) {
                    clientCountdown_ = clientTimeout_;
                    clientTimer_->Start();
                }
            } else {
                Reauth(commandLine_);
            }
            continue;
        }
        if (!authenticated_ && c.word == "CAPABILITIES") {
            // Always available (newsreaders ask before anything else): what a newsreader can do
            // here before it has logged in is to log in.
            OutReply(101, "Capability list:");
            Out("VERSION 2");
            Out("IMPLEMENTATION KNewsSearchFilter");
            Out("AUTHINFO USER");
            Out("READER");
            Out(".");
            continue;
        }
        if (!authenticated_ && c.word != "QUIT") {
            OutReply(480, "AUTHINFO required - " + c.word);
            continue;
        }
        clientCountdown_ = clientTimeout_;
        rc = proxy::InMultiLineTable(c.word) ? MultiLine(c.word) : SingleLine(c.word);
        if (rc != 0) {
            result = rc;
            break;
        }
    }
    Flush();
    clientTimer_.reset();
    SetStatus(result, "Passthru", "KNewsSearchFilter");
    return result;
}

// ---------------------------------------------------------------------------------------------
// Authentication

int KNewsSearchFilter::Auth(std::string_view line) {
    authenticated_ = false;
    proxy::AuthUser who = proxy::ParseAuthUser(line);
    if (who.host.empty()) {
        OutReply(480, kWaitingAuth);
        SetStatus(480, "Auth", "KNewsSearchFilter");
        return 480;
    }
    Report("Authorizing: " + who.host);
    std::string server = who.host;
    KIniSection* host = GetHostSection(server.c_str());
    if (!host) {
        server = "News";
        host = GetHostSection(server.c_str());
    }
    if (!host) {
        OutReply(480, kWaitingAuth);
        SetStatus(480, "Auth", "KNewsSearchFilter");
        return 480;
    }
    const std::string lockMinutesText = GetValue(host, "DataExceededLock", "60", "Config");
    const char* dataExceededText = GetValue(host, "DataExceeded", nullptr, "Config");
    const std::string dataExceeded = dataExceededText ? dataExceededText : "";
    {
        std::string until, reason;
        if (GetTimeLock(&until, &reason, server.c_str())) {
            std::string msg = "502 Server " + server + " Locked until " + until + " " + reason;
            OutReply(502, msg);
            Report(msg);
            SetStatus(502, "Auth", "KNewsSearchFilter");
            return 502;
        }
    }
    const int noFilter = GetFlag(host, "NoFilter", 0);
    lockServer_ = server;
    // A new login replaces whatever an earlier failed one left.
    upstream_ = nullptr;
    ownSession_.reset();
    int built = Build(server.c_str(), 0, noFilter ? 0 : 1);
    host = GetHostSection(server.c_str());
    if (built != 0 || !host) {
        OutReply(480, kWaitingAuth);
        SetStatus(480, "Auth", "KNewsSearchFilter");
        return 480;
    }

    auto readPassword = [&](std::string* password) -> int {
        OutReply(381, "Password");
        if (int rc = Flush(); rc != 0) return rc;
        std::string_view p;
        bool cut = false;
        if (int rc = ReadClientLine(&p, proxy::kMaxCommandLine, &cut); rc != 0) return rc;
        if (p.size() < 15)
            if (int f = TraceFlags(nullptr, nullptr, kTraceError))
                TraceWrite(f, "%#lx %s %s %s,%s Error %s\n", reinterpret_cast<unsigned long>(this),
                           GetName(), "KSearch", "KNewsSearchFilter", "Auth", "Password is what?:");
        if (password) *password = proxy::ParsePassword(p);
        return 0;
    };
    auto accept = [&]() {
        OutReply(281, "Authentication Accepted");
        authenticated_ = true;
        // Each list is replaced only when its key has a value.
        if (const char* v = GetValue(host, "ArticleGroup", nullptr, "Config"); v && *v) {
            articleGroups_ = proxy::SplitList(v, ',');
            haveArticleGroups_ = !articleGroups_.empty();
        }
        if (const char* v = GetValue(host, "HeaderFilter", nullptr, "Config"); v && *v)
            headerFilter_ = proxy::SplitList(v, ',');
        filterXpat_ = GetFlag(host, "FilterXPAT", 0) != 0;
        const char* misses = GetValue(host, "MaxNoArticles", "-1");
        proxy::MissLimit m = proxy::ParseMissLimit(misses ? misses : "-1");
        maxMisses_ = m.count;
        missLockMinutes_ = m.minutes;
        missLimit_ = maxMisses_;
    };

    if (superHost_) {
        if (int rc = readPassword(nullptr); rc != 0) return rc;
        accept();
        acceptedWho_ = who.host + ":" + who.user;
        SetStatus(0, "Auth", "KNewsSearchFilter");
        return 0;
    }

    ownSession_ = TakeSession();
    upstream_ = ownSession_.get();
    if (!upstream_) {
        OutReply(480, kWaitingAuth);
        return 480;
    }
    upstream_->SetReuseTimeout(0);
    upstream_->SetReusable(false);
    upstream_->SetSpinWait(kSpinWaitUs);
    // The server's status line is acknowledged only when its article does not follow at once
    // (a server with Nagle on holds it until then); the next command acknowledges the rest.
    upstream_->SetQuickAckEachReceive(false);
    TraceSession(upstream_);
    Report(std::string("Connecting to ") + upstream_->GetName());
    int c = upstream_->Connect();
    if (c == 0) {
        std::string password;
        if (int rc = readPassword(&password); rc != 0) return rc;
        if (!who.user.empty()) c = upstream_->Authenticate(who.user.c_str(), password.c_str());
        // Kept (never shown) only to answer a repeated login of this connection.
        if (c == 0) acceptedPassword_ = password;
        std::fill(password.begin(), password.end(), '\0');
    }
    if (c == 0) {
        accept();
        acceptedWho_ = who.host + ":" + who.user;
        SetStatus(0, "Auth", "KNewsSearchFilter");
        return 0;
    }

    bool limitLock = false;
    std::string current(upstream_->CurrentLine());
    KString currentText(current.c_str());
    for (const std::string& text : proxy::SplitList(dataExceeded, ',')) {
        if (currentText.FindText(text.c_str(), true) >= 0) {
            Lock(static_cast<int>(KNewsSearchFile::ParseNumber(lockMinutesText, 60)),
                 "Limit Exceeded");
            limitLock = true;
            break;
        }
    }
    int status;
    if (upstream_->ReplyCode() != 0) {
        status = upstream_->ReplyCode();
        OutReply(status, current);
    } else {
        status = 503;
        OutReply(503, "Could not connect");
    }
    if (!limitLock) {
        const char* fails = GetValue(host, "ConnectFailLock", nullptr, "Config");
        if (fails)
            if (auto minutes = proxy::ConnectFailMinutes(fails, c))
                Lock(static_cast<int>(*minutes), "ConnectFail Limit Exceeded");
    }
    upstream_->Close();
    upstream_ = nullptr;
    ownSession_.reset();
    SetStatus(status, "Auth", "KNewsSearchFilter");
    return status;
}

// A logged-in newsreader that logs in again (slrnpull does after its own checks): the same
// host[:user] with the same password is told yes again, without a new upstream login; anything
// else is refused, and the first login stands.
int KNewsSearchFilter::Reauth(std::string_view line) {
    proxy::AuthUser who = proxy::ParseAuthUser(line);
    if (who.host.empty() || who.host + ":" + who.user != acceptedWho_) {
        OutReply(502, "Already authenticated");
        return 0;
    }
    OutReply(381, "Password");
    if (int rc = Flush(); rc != 0) return rc;
    std::string_view p;
    bool cut = false;
    if (int rc = ReadClientLine(&p, proxy::kMaxCommandLine, &cut); rc != 0) return rc;
    if (!proxy::StartsWithNoCase(p, "AUTHINFO PASS")) {
        OutReply(482, "Authentication commands issued out of sequence");
    } else if (who.user.empty() || proxy::ParsePassword(p) == acceptedPassword_) {
        OutReply(281, "Authentication Accepted");
    } else {
        OutReply(481, "Authentication failed");
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// SuperHost routes and sessions

int KNewsSearchFilter::Build(const char* serverName, int writeScoreFile, int buildSearches) {
    int rc = KNewsSearchFile::Build(serverName, writeScoreFile, buildSearches, 1, 0);
    superHost_ = false;
    routes_.clear();
    sessions_.reset();
    if (rc != 0) return rc;
    KIniSection* host = GetHostSection(serverName);
    if (!host || !GetFlag(host, "SuperHost", 0)) return rc;
    superHost_ = true;
    sessions_ = std::make_unique<KNewsSearchSessionList>(
        (std::string("KNewsSearchFilter::") + GetName() + ":sessions").c_str());
    hideNoMatches_ = GetFlag(host, "HideNoMatches", 0) != 0;
    const std::int64_t n = host->EntryCount();
    for (std::int64_t i = 0; i < n; ++i) {
        KIniEntry* e = host->GetEntryAt(i);
        if (!e) continue;
        std::string key = e->GetName();
        if (key.rfind("RC", 0) != 0) continue;
        const char* path = GetValue(host, key.c_str());
        if (!path || !*path) continue;
        std::string server = key.substr(2);
        KNewsRC rc(KString(path).Text(), 1, 0);
        if (rc.Open() != 0) {
            Report("Cannot read " + std::string(path) + " for the routes of " + server);
            continue;
        }
        KNewsRCGroupList* lines = rc.Lines();
        if (!lines) continue;
        for (std::int64_t g = 0; g < lines->Count(); ++g) {
            std::string_view value = lines->Value(g);
            if (value.empty() || value[0] != ':') continue;
            routes_.push_back({key, server + ";" + Escaped(lines->Name(g))});
        }
    }
    for (std::int64_t i = 0; i < n; ++i) {
        KIniEntry* e = host->GetEntryAt(i);
        if (!e) continue;
        std::string key = e->GetName();
        if (key.rfind("G", 0) != 0) continue;
        const char* v = GetValue(host, key.c_str());
        std::string value = v ? v : "";
        std::size_t semi = value.find(';');
        std::string server = value.substr(0, semi);
        std::string patterns = semi == std::string::npos ? std::string() : value.substr(semi + 1);
        if (patterns.empty()) patterns = key.substr(1);
        if (server.empty()) continue;
        routes_.push_back({key, server + ";" + patterns});
    }
    return rc;
}

std::int64_t KNewsSearchFilter::FindRoute(const char* group) {
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        const std::string& v = routes_[i].second;
        std::size_t semi = v.find(';');
        if (semi == std::string::npos) continue;
        if (proxy::RouteSelects(std::string_view(v).substr(semi + 1), group))
            return static_cast<std::int64_t>(i);
    }
    return -1;
}

KNewsSearchSession* KNewsSearchFilter::FindSession(const char* host) {
    if (!sessions_) return nullptr;
    for (KNewsSearchSession* s : *sessions_)
        if (s && EqualsNoCase(s->GetName(), host)) return s;
    return nullptr;
}

KNewsSearchSession* KNewsSearchFilter::CreateSession(const char* host) {
    Report(std::string("Creating session: ") + host);
    if (KNewsSearchFile::Build(host, 0, 0, 1, 0) != 0) return nullptr;
    std::unique_ptr<KNewsSearchSession> s = TakeSession();
    if (!s) return nullptr;
    KNewsSearchSession* raw = s.get();
    SetupSession(std::move(s));
    return raw;
}

void KNewsSearchFilter::SetupSession(std::unique_ptr<KNewsSearchSession> session) {
    session->SetReuseTimeout(0);
    session->SetReusable(false);
    session->SetSpinWait(kSpinWaitUs);
    session->SetQuickAckEachReceive(false);  // as the upstream's, see Auth
    TraceSession(session.get());
    session->SetAutoConnect(true);
    if (!sessions_)
        sessions_ = std::make_unique<KNewsSearchSessionList>("KNewsSearchFilter::sessions");
    sessions_->Add(std::move(session));
}

void KNewsSearchFilter::CreateAllSessions() {
    for (const auto& route : routes_) {
        std::string server = route.second.substr(0, route.second.find(';'));
        if (!FindSession(server.c_str())) CreateSession(server.c_str());
    }
}

KNewsSearchSession* KNewsSearchFilter::SessionForGroup(const char* group) {
    std::int64_t i = FindRoute(group);
    if (i < 0) return nullptr;
    const std::string& v = routes_[static_cast<std::size_t>(i)].second;
    std::string server = v.substr(0, v.find(';'));
    if (KNewsSearchSession* s = FindSession(server.c_str())) return s;
    return CreateSession(server.c_str());
}

// ---------------------------------------------------------------------------------------------
// Single-line commands

int KNewsSearchFilter::SingleLine(const std::string& word) {
    int rc;
    if (word == "QUIT") {
        rc = Quit(word);
    } else if (!upstream_ && !superHost_) {
        rc = 1;
    } else if (word == "GROUP") {
        rc = Group();
    } else if ((word == "MODE" || word == "SLAVE") && superHost_) {
        OutReply(200, "Ok?");
        rc = 0;
    } else if (upstream_ && upstream_->IsSimulated()) {
        rc = Simulated(word);
    } else if (word == "STAT" && upstream_) {
        rc = Stat();
    } else if ((word == "POST" || word == "IHAVE") && upstream_) {
        rc = Post(word);
    } else if (!upstream_) {
        // With SuperHost no server is chosen before the first GROUP: say so instead of leaving
        // the newsreader waiting for an answer that never comes.
        OutReply(word == "LAST" || word == "NEXT" || word == "STAT" ? 412 : 500,
                 word == "LAST" || word == "NEXT" || word == "STAT" ? "No newsgroup selected"
                                                                   : "Command not recognized");
        rc = 0;
    } else {
        rc = GenericSingle(word);
    }
    SetStatus(rc, "SingleLine", "KNewsSearchFilter");
    return rc;
}

// Any command the tables do not handle themselves: relayed with its arguments, its reply read in
// the shape the protocol gives it (one line, or a data block), so that no reply is ever left in
// the upstream connection to answer the next command.
int KNewsSearchFilter::GenericSingle(const std::string& word) {
    if (int rc = SendUpstream(commandLine_); rc != 0) return rc;
    int code = RelayReply();
    if (code < 0) return -code;
    // LISTGROUP with a group selects it as GROUP does (newsreaders such as tin use it in place
    // of GROUP), so the group's searches apply to what is read next.
    if (word == "LISTGROUP" && code == 211) {
        proxy::Command c = proxy::ParseCommand(commandLine_);
        std::string_view group = c.rest.substr(0, c.rest.find(' '));
        if (!group.empty()) SetGroup(std::string(group).c_str());
    }
    if (word == "CAPABILITIES" && code == 101) {
        if (int rc = Capabilities(); rc != 0) return rc;
    } else if (proxy::IsMultiLineReply(word, code)) {
        if (int rc = MultiLineResponse(true, false); rc != 0) return rc;
    } else if (proxy::ExpectsClientData(word, code)) {
        return Post(std::string());
    }
    return UpstreamEnded(code);
}

// The server's capabilities as the newsreader may use them through the proxy: the login is done
// (a newsreader told AUTHINFO is still offered logs in again), and TLS, SASL and compression
// would change the bytes under a proxy that relays lines.
int KNewsSearchFilter::Capabilities() {
    for (;;) {
        std::string_view line;
        if (int rc = ReadUpstreamLine(&line); rc != 0) return rc;
        if (line != "." && !proxy::KeepCapability(line)) continue;
        Out(line);
        if (line == ".") return 0;
    }
}

int KNewsSearchFilter::Quit(const std::string&) {
    int rc;
    if (superHost_) {
        if (sessions_) PropagateSingle(commandLine_, 205);
        OutReply(205, "C'Ya Quelm Guy");
        rc = 205;
    } else if (!upstream_ || upstream_->IsSimulated()) {
        OutReply(205, "C'Ya Quelm Guy");
        rc = 205;
    } else {
        SendUpstream(commandLine_);
        int code = RelayReply();
        if (code < 0) OutReply(205, "C'Ya Quelm Guy");
        upstream_->Close();
        // QUIT ends the newsreader's connection whatever the upstream answered.
        rc = 205;
    }
    Flush();
    SetStatus(rc, "Quit", "KNewsSearchFilter");
    return rc;
}

// POST and IHAVE: the reply is relayed; when the server asks for the article, the newsreader's
// lines are copied up to and including ".". A POST gains the line "X-Quelmar: 0.92 posted" once,
// in front of the header block's "From: " line (never in the body).
int KNewsSearchFilter::Post(const std::string& word) {
    int code = 0;
    if (!word.empty()) {
        if (int rc = SendUpstream(commandLine_); rc != 0) return rc;
        code = RelayReply();
        if (code < 0) return -code;
        if (!proxy::ExpectsClientData(word, code)) return UpstreamEnded(code);
    }
    const bool mark = word == "POST";
    if (int rc = Flush(); rc != 0) return rc;
    // A newsreader that writes the article in small pieces with Nagle on waits for an
    // acknowledgement before each next piece: acknowledge every receive while it posts.
    struct AckEachReceive {
        KNntpSession* s;
        explicit AckEachReceive(KNntpSession* session) : s(session) { s->SetQuickAckEachReceive(true); }
        ~AckEachReceive() { s->SetQuickAckEachReceive(false); }
    } ack(client_.get());
    bool inHeaders = true, marked = false;
    std::string block;
    for (;;) {
        std::string_view line;
        bool cut = false;
        if (int rc = ReadClientLine(&line, proxy::kMaxDataLine, &cut); rc != 0) return rc;
        if (inHeaders && line.empty()) inHeaders = false;
        if (mark && inHeaders && !marked && proxy::StartsWithNoCase(line, "From: ")) {
            block += "X-Quelmar: 0.92 posted\r\n";
            marked = true;
        }
        const bool end = line == ".";
        block.append(line);
        block += "\r\n";
        if (end || block.size() >= kFlushAt) {
            if (int rc = upstream_->Send(block.data(), static_cast<std::int64_t>(block.size()));
                rc != 0)
                return rc;
            block.clear();
        }
        if (end) break;
    }
    code = RelayReply();
    if (code < 0) return -code;
    int rc = UpstreamEnded(code);
    SetStatus(rc, "Post", "KNewsSearchFilter");
    return rc;
}

int KNewsSearchFilter::Stat() {
    proxy::Command c = proxy::ParseCommand(commandLine_);
    if (int rc = SendUpstream(commandLine_); rc != 0) return rc;
    int code = RelayReply();
    if (code == 223) SetArticle(c.last);
    int rc = UpstreamEnded(code);
    SetStatus(rc, "Stat", "KNewsSearchFilter");
    return rc;
}

int KNewsSearchFilter::Group() {
    proxy::Command c = proxy::ParseCommand(commandLine_);
    const std::string group(c.last);
    if (superHost_) {
        upstream_ = SessionForGroup(group.c_str());
        if (!upstream_) {
            OutReply(411, "No Group Match Found");
            SetStatus(0, "Group", "KNewsSearchFilter");
            return 0;
        }
    }
    if (upstream_->IsSimulated()) {
        // A simulated server exchanges nothing: the session answers for itself.
        SimGroupCommand(group);
        SetStatus(0, "Group", "KNewsSearchFilter");
        return 0;
    }
    if (int rc = SendUpstream(commandLine_); rc != 0) {
        // A SuperHost server that cannot be reached is answered, not left silent.
        if (superHost_) {
            OutReply(503, "Could not connect");
            upstream_->SetStatus(0);
            upstream_->Close();
            return 0;
        }
        return rc;
    }
    int code = RelayReply();
    if (code == 211) SetGroup(group.c_str());
    int rc = UpstreamEnded(code);
    SetStatus(rc, "Group", "KNewsSearchFilter");
    return rc;
}

int KNewsSearchFilter::SetGroup(const char* group) {
    if (currentGroup_ && currentGroupName_ == group) return 0;
    activeSearches_.reset();
    currentArticle_.reset();
    currentGroup_.reset();
    currentGroupName_ = group ? group : "";
    needsBody_ = false;
    if (!group) return 1;
    currentGroup_ = std::make_unique<std::string>(currentGroupName_);
    KNewsSearchSession* s = ownSession_.get();
    if (!superHost_ && s && s->Searches()) {
        activeSearches_ = std::make_unique<KNewsSearchList>(
            (std::string("KNewsSearchFilter::") + GetName() + ":activeSearchList").c_str(), 0);
        for (KNewsSearch* search : *s->Searches()) {
            if (!search || !search->MatchesGroup(group)) continue;
            activeSearches_->Add(search);
            if (search->HasBodyPattern()) needsBody_ = true;
        }
        if (activeSearches_->Count() == 0) activeSearches_.reset();
    }
    return 0;
}

int KNewsSearchFilter::SetArticle(std::string_view id) {
    std::string name(id);
    if (currentArticle_ && name != currentArticle_->GetName()) currentArticle_.reset();
    // The article is not tied to the upstream session: matching it must never send a command
    // in the middle of a relayed reply.
    if (!currentArticle_) currentArticle_ = std::make_unique<KNntpArticle>(name.c_str(), nullptr);
    return 0;
}

int KNewsSearchFilter::PropagateSingle(const std::string& line, int expected) {
    Report("Propagate to " + std::to_string(sessions_ ? sessions_->Count() : 0) + " sessions");
    int result = 0;
    if (!sessions_) return 0;
    for (KNewsSearchSession* s : *sessions_) {
        if (!s || !s->IsConnected()) continue;
        upstream_ = s;
        if (int rc = SendUpstream(line); rc != 0) {
            result = rc;
            continue;
        }
        int code = s->ReadReply();
        if (code != expected && result == 0) result = code;
        if (expected == 205) s->Close();
    }
    SetStatus(result, "PropagateSingle", "KNewsSearchFilter");
    return result;
}

// ---------------------------------------------------------------------------------------------
// Multi-line commands

int KNewsSearchFilter::MultiLine(const std::string& word) {
    int rc;
    if (word == "LIST") {
        rc = ListGroup();
    } else if (!upstream_) {
        if (!superHost_) return 1;
        OutReply(412, "No newsgroup selected");
        rc = 0;
    } else if (upstream_->IsSimulated()) {
        rc = Simulated(word);
    } else if (word == "HEAD") {
        rc = Head();
    } else if (word == "BODY") {
        rc = Body();
    } else if (word == "ARTICLE") {
        rc = Article(commandLine_, 0);
    } else if (word == "XPAT") {
        rc = XPat();
    } else if (word == "XOVER") {
        rc = XOver();
    } else {
        rc = GenericMulti(word);
    }
    SetStatus(rc, "MultiLine", "KNewsSearchFilter");
    return rc;
}

int KNewsSearchFilter::GenericMulti(const std::string& word) { return GenericSingle(word); }

// The rest of a data block, passed on as the bytes arrive (dot-stuffed, line ends and all) up to
// and including its terminator line, without cutting it into lines: the relay of bodies and lists
// costs a receive and a send per block, as for a reader talking to the server itself. The
// reader's line rule leaves the LF of the last line read at the front of the pending bytes; the
// bytes after the terminator go back to the line reader.
int KNewsSearchFilter::RelayRaw(bool last, std::int64_t* lines, std::int64_t* bytes) {
    // data[0] is the byte before the first unsent one: a line boundary at the start.
    std::string data(upstream_->GetPending());
    if (data.empty() || data[0] != '\n') data.insert(data.begin(), '\n');
    upstream_->SetPending("");
    // One receive buffer for the filter's life (not cleared: only what was received is read).
    if (!relayChunk_) relayChunk_ = std::make_unique_for_overwrite<char[]>(KLineReader::kReceiveSize);
    char* chunk = relayChunk_.get();
    std::size_t searchFrom = 0;
    for (;;) {
        std::size_t dot = data.find("\n.\r\n", searchFrom);
        std::size_t end = dot == std::string::npos ? (data.size() > 4 ? data.size() - 4 : 1)
                                                   : (last ? dot + 4 : dot + 1);
        if (end > 1) {
            std::string_view send(data.data() + 1, end - 1);
            if (lines) *lines += static_cast<std::int64_t>(std::count(send.begin(), send.end(), '\n'));
            if (bytes) *bytes += static_cast<std::int64_t>(send.size());
            // What is collected for the newsreader (the status line, an article's header
            // block) goes out with the first block: one send, not two.
            int rc;
            if (out_.empty()) {
                rc = client_->Send(send.data(), static_cast<std::int64_t>(send.size()));
            } else {
                out_.append(send);
                rc = Flush();
            }
            if (rc != 0) return rc;
        }
        if (dot != std::string::npos) {
            if (lines && last) --*lines;  // the terminator is no line of the block
            upstream_->SetPending(std::string_view(data).substr(dot + 3));
            return 0;
        }
        data.erase(0, end - 1);
        searchFrom = 0;
        std::int32_t got = 0;
        int rc = upstream_->Receive(chunk, static_cast<std::int32_t>(KLineReader::kReceiveSize), &got, true);
        if (rc != 0 || got <= 0) {
            upstream_->SetStatus(rc ? rc : 1, "RelayRaw", "KNewsSearchFilter");
            return rc ? rc : 1;
        }
        searchFrom = data.size() > 4 ? data.size() - 4 : 0;
        data.append(chunk, static_cast<std::size_t>(got));
    }
}

int KNewsSearchFilter::MultiLineResponse(bool last, bool dedupe) {
    if (!dedupe) return RelayRaw(last, nullptr, nullptr);
    for (;;) {
        std::string_view line;
        if (int rc = ReadUpstreamLine(&line); rc != 0) return rc;
        if (line == ".") {
            if (last) Out(line);
            break;
        }
        if (dedupe) {
            std::string group(line.substr(0, line.find(' ')));
            if (FindRoute(group.c_str()) < 0 || !listNewsrc_ || !ListOnce(group)) continue;
        }
        Out(line);
    }
    return 0;
}

int KNewsSearchFilter::XOver() {
    Report(proxy::XOverProgress(commandLine_));
    if (int rc = SendUpstream(commandLine_); rc != 0) return rc;
    int code = RelayReply();
    int rc = code == 224 ? MultiLineResponse(true, false) : UpstreamEnded(code);
    SetStatus(rc, "XOver", "KNewsSearchFilter");
    return rc;
}

// With "FilterXPAT" the user edits the pattern first, on this client's thread: the front end
// shows the prompt (the desktop on its window thread) and this newsreader waits for the answer.
// A front end with nobody to ask keeps the pattern; "Cancel" sends the line without it.
int KNewsSearchFilter::XPat() {
    if (filterXpat_ && app_) {
        std::string pattern = proxy::XpatPattern(commandLine_);
        std::string caption =
            std::string("Change XPAT on ") + (upstream_ ? upstream_->GetName() : "");
        if (!app_->PromptText(caption.c_str(), "XPAT:", &pattern)) pattern.clear();
        commandLine_ = proxy::XpatWithPattern(commandLine_, pattern);
    }
    if (upstream_ && upstream_->IsSimulated()) return SimHeaders("XPAT");
    if (int rc = SendUpstream(commandLine_); rc != 0) return rc;
    int code = RelayReply();
    int rc = code == 221 ? MultiLineResponse(true, false) : UpstreamEnded(code);
    SetStatus(rc, "XPat", "KNewsSearchFilter");
    return rc;
}

int KNewsSearchFilter::ListGroup() {
    proxy::Command c = proxy::ParseCommand(commandLine_);
    int rc;
    if (superHost_) {
        CreateAllSessions();
        // The bare LIST (and LIST ACTIVE) is merged over the servers; other LIST forms pass on
        // whole to every server.
        rc = PropagateMulti(c.rest.empty() ? std::string("LIST") : commandLine_, 215);
    } else if (!upstream_) {
        return 1;
    } else if (upstream_->IsSimulated() && ownSession_ && upstream_ == ownSession_.get()) {
        rc = SimList();
    } else {
        if (int s = SendUpstream(commandLine_); s != 0) return s;
        int code = RelayReply();
        rc = code == 215 ? MultiLineResponse(true, false) : UpstreamEnded(code);
    }
    SetStatus(rc, "ListGroup", "KNewsSearchFilter");
    return rc;
}

int KNewsSearchFilter::PropagateMulti(const std::string& line, int expected) {
    const std::int64_t n = sessions_ ? sessions_->Count() : 0;
    Report("Propagate to " + std::to_string(n) + " sessions");
    proxy::Command c = proxy::ParseCommand(line);
    const bool active = c.rest.empty() || EqualsNoCase(c.rest, "ACTIVE");
    const bool dedupe = hideNoMatches_ && active;
    if (active) NewListNewsrc();
    bool relayed = false, opened = false, simulatedOnly = false;
    int lastCode = 0;
    KNntpSession* keep = upstream_;
    for (std::int64_t i = 0; i < n; ++i) {
        KNewsSearchSession* s = sessions_->GetAt(i);
        if (!s) {
            Report("No Session");
            continue;
        }
        upstream_ = s;
        if (s->IsSimulated()) {
            if (!active) {
                simulatedOnly = true;  // a simulated server knows its groups, nothing else
                continue;
            }
            if (!relayed) {
                OutReply(215, "group hi lo flags");
                relayed = opened = true;
            }
            SimulatedList(s, true);
            continue;
        }
        if (SendUpstream(line) != 0) {
            // A server that cannot be reached leaves its groups out; the others still answer.
            Report(std::string("Propagate: ") + s->GetName() + " did not answer");
            s->SetStatus(0);
            s->Close();
            continue;
        }
        const char* text = nullptr;
        int code = s->ReadReply(&text);
        if (s->GetStatus() != 0) {
            Report(std::string("Propagate: ") + s->GetName() + " did not answer");
            s->SetStatus(0);
            s->Close();
            continue;
        }
        lastCode = code;
        if (code != expected) continue;
        if (!relayed) {
            Out(std::string(s->ReplyCodeText()) + " " + (text ? text : ""));
            relayed = opened = true;
        }
        if (int rc = MultiLineResponse(false, dedupe); rc != 0) {
            s->SetStatus(0);
            s->Close();
        }
    }
    upstream_ = keep;
    if (opened) {
        Out(".");
    } else if (lastCode) {
        OutReply(lastCode, "No server listed its groups");
    } else if (simulatedOnly) {
        // Nothing failed: the servers asked are simulated, and keep no such list.
        OutReply(503, "Data item not stored");
    } else {
        OutReply(503, "Could not connect");
    }
    SetStatus(0, "PropagateMulti", "KNewsSearchFilter");
    return 0;
}

// The groups of a simulated server, as LIST lines made from its newsrc (InRC): the group, the
// last article read plus 100 as the high mark, the end of the first read run as the low mark,
// and "Y". routed: only groups with a route (SuperHost). A group already listed is left out.
void KNewsSearchFilter::SimulatedList(KNewsSearchSession* session, bool routed,
                                      const std::string& wildmat) {
    KNewsRC* rc = session ? session->GetSearchRC() : nullptr;
    KNewsRCGroupList* lines = rc ? rc->Lines() : nullptr;
    if (!lines) return;
    for (std::int64_t i = 0; i < lines->Count(); ++i) {
        std::string group(lines->Name(i));
        if (group.empty() || (routed && FindRoute(group.c_str()) < 0)) continue;
        if (!wildmat.empty() && !proxy::WildmatList(wildmat, group)) continue;
        if (!ListOnce(group)) continue;
        KNewsRCLine* line = rc->LineAt(i);
        if (!line) continue;
        Out(group + " " + std::to_string(line->LastEnd() + 100) + " " +
            std::to_string(line->FirstRunEnd(1)) + " Y");
    }
}

void KNewsSearchFilter::NewListNewsrc() {
    // No path: the newsrc lives in memory only, and Save has no file to write.
    listNewsrc_ = std::make_unique<KNewsRC>("", 0, 0);
}

bool KNewsSearchFilter::ListOnce(const std::string& group) {
    if (!listNewsrc_) return true;
    if (listNewsrc_->IndexOf(group.c_str()) >= 0) return false;
    return listNewsrc_->AddGroup(group.c_str(), 0, 0, 1, -1) != nullptr;
}

void KNewsSearchFilter::ReportHeader(std::string_view name, std::string_view value, bool once) {
    for (const std::string& h : headerFilter_) {
        if (h == "*" || EqualsNoCase(h, name)) {
            Report("Article " + std::string(name) + ": " + std::string(value));
            if (once) return;
        }
    }
}

int KNewsSearchFilter::HeaderFilterLines() {
    if (!activeSearches_ || !currentArticle_) return 0;
    for (KNewsSearch* search : *activeSearches_) {
        KTmplList<KNewsSearchPattern>* matched = search->Match(currentArticle_.get(), 0);
        if (!matched) continue;
        std::string value = std::string(search->GetName()) + " ";
        for (KNewsSearchPattern* p : *matched) {
            value += p->GetHeader();
            value += ' ';
            value += p->ReportText();
        }
        AddFilterHeader(value);
        Out("X-Qlm-Filter: " + value);
    }
    return 0;
}

int KNewsSearchFilter::BodyFilterLines(std::vector<std::string>* values, std::int64_t lines) {
    if (!activeSearches_ || !currentArticle_) return 0;
    for (KNewsSearch* search : *activeSearches_) {
        if (!search->HasBodyPattern()) continue;
        KTmplList<KNewsSearchPattern>* matched = search->Match(currentArticle_.get(), lines);
        if (!matched || !search->MatchedBody()) continue;
        for (KNewsSearchPattern* p : *matched) {
            KNamedStringList* report = p->Report();
            if (!report) continue;
            for (KNamedString* entry : *report) {
                std::string value = std::string(entry->GetName()) + " " + (static_cast<KString*>(entry)->Text() ? static_cast<KString*>(entry)->Text() : "") + " ";
                AddFilterHeader(value);
                values->push_back(value);
            }
        }
    }
    return 0;
}

void KNewsSearchFilter::AddFilterHeader(const std::string& value) {
    currentArticle_->AddHeader(std::string_view("X-Qlm-Filter"), std::string_view(value), 0, 0);
}

int KNewsSearchFilter::Head() {
    HoldReply hold(&holdReply_);
    proxy::Command c = proxy::ParseCommand(commandLine_);
    // Every HEAD starts the article afresh: its headers are those of this reply alone.
    currentArticle_.reset();
    SetArticle(c.last);
    if (int rc = SendUpstream(commandLine_); rc != 0) return rc;
    int code = RelayReply();
    if (code != 221) return UpstreamEnded(code);
    for (;;) {
        std::string_view line;
        if (int rc = ReadUpstreamLine(&line); rc != 0) return rc;
        if (line == ".") {
            HeaderFilterLines();
            Out(line);
            break;
        }
        std::string_view name, value;
        if (line[0] != ' ' && line[0] != '\t' && proxy::SplitHeader(line, &name, &value)) {
            currentArticle_->AddHeader(name, value, 0, 0);
            ReportHeader(name, value, false);
        }
        Out(line);
    }
    SetStatus(0, "Head", "KNewsSearchFilter");
    return 0;
}

// BODY is relayed line by line; nothing of it is kept (no search reads a body without headers).
int KNewsSearchFilter::Body() {
    proxy::Command c = proxy::ParseCommand(commandLine_);
    SetArticle(c.last);
    if (int rc = SendUpstream(commandLine_); rc != 0) return rc;
    int code = RelayReply();
    int rc = code == 222 ? MultiLineResponse(true, false) : UpstreamEnded(code);
    SetStatus(rc, "Body", "KNewsSearchFilter");
    return rc;
}

int KNewsSearchFilter::Article(const std::string& command, int depth) {
    HoldReply hold(&holdReply_);
    proxy::Command c = proxy::ParseCommand(command);
    currentArticle_.reset();
    SetArticle(c.last);
    if (int rc = SendUpstream(command); rc != 0) return rc;
    const char* text = nullptr;
    int code = upstream_->ReadReply(&text);
    if (upstream_->GetStatus() != 0) return upstream_->GetStatus();
    const std::string replyLine = std::string(upstream_->ReplyCodeText()) + " " + (text ? text : "");

    if (code == 220) {
        Out(replyLine);
        std::int64_t expected = 0, lines = 0, bytes = 0;
        bool haveLines = false;
        // The header block, relayed as it comes; the filter lines go in front of its end.
        for (;;) {
            std::string_view line;
            if (int rc = ReadUpstreamLine(&line); rc != 0) return rc;
            if (line == ".") {  // an article without a body
                HeaderFilterLines();
                Out(line);
                return 0;
            }
            if (line.empty()) break;
            std::string_view name, value;
            if (line[0] != ' ' && line[0] != '\t' && proxy::SplitHeader(line, &name, &value)) {
                currentArticle_->AddHeader(name, value, 0, 0);
                ReportHeader(name, value, true);
                if (!haveLines && EqualsNoCase(name, "Lines")) {
                    expected = KNewsSearchFile::ParseNumber(value, 0);
                    haveLines = true;
                }
            }
            Out(line);
        }
        (void)expected;
        currentArticle_->SetComplete(true);
        HeaderFilterLines();
        bool ended = false;
        if (needsBody_) {
            // The body searches need the whole body before the header block can end: keep the
            // lines as they came (sent unchanged later) and give the search a copy without the
            // wire's dot-stuffing.
            std::vector<std::string> kept;
            std::size_t held = 0;
            KStringList* body = currentArticle_->Body(-1, 0);
            bool tooBig = false;
            for (;;) {
                std::string_view line;
                if (int rc = ReadUpstreamLine(&line); rc != 0) return rc;
                if (line == ".") {
                    ended = true;
                    break;
                }
                ++lines;
                bytes += static_cast<std::int64_t>(line.size()) + 2;
                held += line.size() + 2;
                kept.emplace_back(line);
                std::string_view plain = line.substr(0, 2) == ".." ? line.substr(1) : line;
                body->Add(std::make_unique<KString>(plain, 0));
                if (held > proxy::kMaxBufferedBody) {
                    tooBig = true;
                    break;
                }
            }
            if (!tooBig) {
                std::vector<std::string> values;
                BodyFilterLines(&values, lines);
                for (const std::string& v : values) Out("X-Qlm-Filter: " + v);
            } else {
                Report("Article body over " + std::to_string(proxy::kMaxBufferedBody) +
                       " bytes: relayed without body matching");
            }
            Out("");
            for (const std::string& k : kept) Out(k);
            if (ended) Out(".");
        } else {
            Out("");
        }
        if (!ended) {
            if (int rc = RelayRaw(true, &lines, &bytes); rc != 0) return rc;
        }
        ReportUpstream("Article Retrieved, " + std::to_string(bytes) + " bytes in " +
                   std::to_string(lines) + " lines");
        SetStatus(0, "Article", "KNewsSearchFilter");
        return 0;
    }

    if (code == 423 || code == 430 || code == 480) {
        if (haveArticleGroups_ && !articleGroups_.empty()) {
            std::vector<std::string> rest = articleGroups_;
            std::size_t next = 0;
            while (next < rest.size()) {
                const std::string group = rest[next++];
                Report("Group " + std::to_string(rest.size() - next + 1) + " " + group);
                int rc = upstream_->StatGroup(group.c_str());
                if (rc == 0) {
                    SetGroup(group.c_str());
                    std::vector<std::string> saved = articleGroups_;
                    bool savedHave = haveArticleGroups_;
                    articleGroups_.assign(rest.begin() + static_cast<std::ptrdiff_t>(next),
                                          rest.end());
                    haveArticleGroups_ = !articleGroups_.empty();
                    int result = depth > 16 ? 430 : Article(command, depth + 1);
                    articleGroups_ = saved;
                    haveArticleGroups_ = savedHave;
                    return result;
                }
                if (rc != 411) return rc;
                // A group the server does not carry: the session goes on with the next one.
                upstream_->SetStatus(0);
            }
            OutReply(430, upstream_->CurrentLine());
            return 0;
        }
        Out(replyLine);
        return CountMiss();
    }
    Out(replyLine);
    return UpstreamEnded(code);
}
