#include "nntp/KNntpSession.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "foundation/KQuelmAppIF.h"
#include "foundation/KTrace.h"
#include "nntp/KNntpGroup.h"
#include "nntp/KNntpParse.h"
#include "nntp/KNntpTrace.h"
#include "platform/KPump.h"

namespace {

std::mutex g_randomLock;
std::mt19937& Generator() {
    static std::mt19937 generator(1);
    return generator;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// What a progress line shows of a command: a password never reaches a status line.
std::string ShownCommand(std::string_view text) {
    constexpr std::string_view kPass = "AUTHINFO PASS ";
    if (text.size() >= kPass.size() && EqualsNoCase(text.substr(0, kPass.size()), kPass))
        return std::string(kPass) + "********";
    return std::string(text);
}

}  // namespace

int KNntpSession::RandomInt(int lo, int hi) {
    if (hi < lo) return lo;
    std::lock_guard lock(g_randomLock);
    std::uniform_int_distribution<int> d(lo, hi);
    return d(Generator());
}

void KNntpSession::SeedRandom(std::uint32_t seed) {
    std::lock_guard lock(g_randomLock);
    Generator().seed(seed);
}

KNntpSession::KNntpSession(const char* name, const char* host, std::int32_t port, bool connectNow)
    : KSocket(name, host, port, false, 300000), keepAlive_(this) {
    SetReusable(false);
    simulate_ = name && *name && StartsWith(name, "Simulate");
    if (connectNow) Connect();
}

KNntpSession::~KNntpSession() {
    DeleteKeepAliveTimer();
    reportTarget_ = nullptr;
}

char* KNntpSession::Buffer() {
    if (!lineBuffer_) {
        lineBuffer_ = std::make_unique<char[]>(static_cast<size_t>(kLineCapacity) + 1);
        lineBuffer_[0] = 0;
        TraceWrite(TraceFlags(nullptr, nullptr, kTraceDebug), "%s %s,%s %s", "KNntp",
                   "KNntpSession", "ReadLine", "Auto Expanding Buffer");
    }
    return lineBuffer_.get();
}

// ---- counts, reports -----------------------------------------------------------------------

void KNntpSession::AddCount(int direction, std::uint64_t amount, int kind) {
    if (kind == kCurrentKind) kind = countKind_;
    if (kind == kNoCount || kind < 0 || kind > 2 || direction < 0 || direction > 1) return;
    byteCounts_[direction][kind] += amount;
}

std::uint64_t KNntpSession::GetCount(int direction, int kind) const {
    if (kind < 0 || kind > 2 || direction < 0 || direction > 1) return 0;
    return byteCounts_[direction][kind];
}

int KNntpSession::Report(const char* text, std::int32_t handle, std::int32_t* handleSlot) {
    if (!reportTarget_) return -1;
    std::string line = std::string(HasName() ? GetName() : "") + ": " + (text ? text : "");
    return reportTarget_->Event2(line.c_str(), handle,
                                 static_cast<void*>(handleSlot ? handleSlot : &reportHandle_));
}

void KNntpSession::ReportProblem(const std::string& text) {
    if (!reportTarget_) return;
    KQuelmAppIF* app = KQuelmAppIF::Instance();
    if (!app) {
        Report(text.c_str());
        return;
    }
    app->AddProblemLine((std::string(HasName() ? GetName() : "") + ": " + text).c_str());
}

KCB* KNntpSession::SetReportTarget(KCB* target) {
    KCB* old = reportTarget_;
    reportTarget_ = target;
    return old;
}

std::uint8_t KNntpSession::SetConnectAttempts(std::uint8_t attempts) {
    std::uint8_t old = connectAttempts_;
    connectAttempts_ = attempts;
    return old;
}

// ---- commands and replies ------------------------------------------------------------------

void KNntpSession::ShowCommand(const char* text, std::int64_t length) {
    std::string shown = ShownCommand(std::string_view(text, static_cast<size_t>(length)));
    if (echoPending_) {
        pendingReport_ = shown + " ... ";
        Report(pendingReport_.c_str(), 0, &reportHandle_);
    } else {
        Report(shown.c_str(), 0, &reportHandle_);
    }
    keepAliveCountdown_ = keepAliveInterval_;
}

int KNntpSession::SendBytes(const char* text, std::int64_t length) {
    if (simulate_) return 0;
    AddCount(kSent, static_cast<std::uint64_t>(length));
    return SendMsg(text, length);
}

int KNntpSession::SendCommand(const char* text, std::int64_t length, int busy) {
    if (!text) text = "";
    if (length == 0) length = static_cast<std::int64_t>(std::strlen(text));
    // The reply of a command sent ahead comes before this one's: it is read and dropped here,
    // or this command would take it for its own.
    if (!ahead_.empty()) DropAhead();
    ShowCommand(text, length);
    if (busy) busy_ = true;
    return SendBytes(text, length);
}

int KNntpSession::SendAhead(const std::string& command, int dataCode) {
    if (!ahead_.empty()) return 1;
    if (simulate_) return 0;
    if (int st = GetStatus(); st != 0) return st;
    int rc = SendBytes(command.c_str(), static_cast<std::int64_t>(command.size()));
    if (rc != 0) return rc;
    ahead_ = command;
    aheadDataCode_ = dataCode;
    aheadKind_ = countKind_;
    return 0;
}

bool KNntpSession::TakeAhead(const std::string& command, int busy) {
    if (ahead_.empty() || ahead_ != command) return false;
    ahead_.clear();
    ShowCommand(command.c_str(), static_cast<std::int64_t>(command.size()));
    if (busy) busy_ = true;
    return true;
}

void KNntpSession::DropAhead() {
    if (ahead_.empty()) return;
    const std::string command = std::move(ahead_);
    ahead_.clear();
    if (GetStatus() != 0 || !KSocket::IsConnected()) return;
    // Read without progress lines: the reply answers nothing the user asked for. The echo
    // state belongs to the command the caller is about to send, and is kept for it.
    const bool wasBusy = busy_, wasEcho = echoPending_;
    const std::uint8_t kind = countKind_;
    KCB* target = reportTarget_;
    reportTarget_ = nullptr;
    busy_ = true;
    echoPending_ = false;
    countKind_ = aheadKind_;
    const int code = ReadReply();
    std::int64_t lines = 0;
    if (GetStatus() == 0 && aheadDataCode_ != 0 && code == aheadDataCode_)
        while (ReadDataLine()) ++lines;
    reportTarget_ = target;
    busy_ = wasBusy;
    echoPending_ = wasEcho;
    countKind_ = kind;
    if (int f = TraceFlags(nullptr, nullptr, kTraceDebug))
        TraceWrite(f, "%s %s,%s Dropped the reply to %s (%d, %lld lines)\n", "KNntp",
                   "KNntpSession", "DropAhead", ShownCommand(command).c_str(), code,
                   static_cast<long long>(lines));
}

int KNntpSession::ReadReply(const char** line, const char** code) {
    replyCode_[0] = 0;
    if (int st = GetStatus(); st != 0) {
        if (code) *code = replyCode_;
        if (line) *line = Buffer();
        return st;
    }
    if (simulate_) {
        keepAliveCountdown_ = keepAliveInterval_;
        if (line) *line = Buffer() + lineOffset_;
        if (code) *code = replyCode_;
        return 0;
    }
    std::int32_t received = 0;
    int rc = ReadBytes(replyCode_, 4, &received);
    if (rc != 0) {
        replyCode_[0] = 0;
        Buffer()[0] = 0;
        lineOffset_ = 0;
        // No reply at all: the progress line says why in words rather than showing nothing.
        std::string why = SocketErrorText(rc, GetTimeout());
        if (echoPending_) {
            Report((pendingReport_ + why).c_str(), reportHandle_, &reportHandle_);
            echoPending_ = false;
        } else {
            Report(why.c_str(), 0, &reportHandle_);
        }
        if (code) *code = replyCode_;
        if (line) *line = Buffer();
        return rc;
    }
    replyCode_[3] = 0;
    if (code) *code = replyCode_;
    AddCount(kReceived, std::strlen(replyCode_));
    if (greeting_) {
        // A server that ends its lines with LF alone would have every line wait for a CR that
        // never comes, a whole time-out per line: it is told apart at its greeting, whose end
        // has normally arrived with its first bytes, and refused.
        std::string_view pending = GetPending();
        size_t end = pending.find_first_of("\r\n");
        if (end != std::string_view::npos && pending[end] == '\n') {
            std::string text = "Refused: the server ends its lines with LF alone, not CR LF (" +
                               std::string(replyCode_) + " " +
                               EscapeText(std::string(pending.substr(0, std::min<size_t>(end, 80))).c_str()) + ")";
            nntp::TraceError(this, "KNntpSession", "ReadReply", text);
            Report(text.c_str());
            SetReplyLine(text.c_str());
            SetStatus(kBareLineFeeds, "ReadReply", "KNntpSession");
            if (line) *line = Buffer();
            return kBareLineFeeds;
        }
    }
    ReadLine();
    // A status line must begin with three digits; anything else is no reply at all, and
    // treating it as code 0 would let a garbage greeting pass for success.
    bool digits = std::strlen(replyCode_) == 3 && nntp::IsNumber(replyCode_);
    std::string shown = std::string(replyCode_) + " " + std::string(CurrentLine());
    if (echoPending_) {
        pendingReport_ += shown;
        Report(pendingReport_.c_str(), reportHandle_, &reportHandle_);
        echoPending_ = false;
    } else {
        Report(shown.c_str(), 0, &reportHandle_);
    }
    if (GetStatus() == 0 && !digits) {
        nntp::TraceError(this, "KNntpSession", "ReadReply",
                         std::string("Bad status line ") + EscapeText(shown.c_str()));
        SetStatus(1, "ReadReply", "KNntpSession");
    }
    if (int st = GetStatus(); st != 0) return st;
    if (line) *line = Buffer() + lineOffset_;
    ++repliesRead_;
    keepAliveCountdown_ = keepAliveInterval_;
    return std::atoi(replyCode_);
}

const char* KNntpSession::ReadLine() {
    lineOffset_ = 0;
    char* buffer = Buffer();
    buffer[0] = 0;
    if (GetStatus() != 0) return buffer;
    if (simulate_) return buffer + lineOffset_;
    int rc = KSocket::ReadLine(buffer, lineCapacity_);
    if (rc != 0) {
        SetStatus(rc, "ReadLine", "KNntpSession");
        return buffer;
    }
    std::size_t length = static_cast<std::size_t>(LastLineLength());
    AddCount(kReceived, length);
    while (static_cast<std::size_t>(lineOffset_) < length && buffer[lineOffset_] == '\n' &&
           lineOffset_ < lineCapacity_)
        ++lineOffset_;
    return buffer + lineOffset_;
}

const char* KNntpSession::ReadDataLine() {
    dataEnded_ = false;
    const char* line = ReadLine();
    if (GetStatus() != 0) return nullptr;
    if (simulate_) {
        // The simulation has no data lines on the wire: every block is empty.
        dataEnded_ = true;
        return nullptr;
    }
    if (line[0] == '.') {
        if (line[1] == 0) {
            dataEnded_ = true;
            return nullptr;
        }
        // A dot-stuffed line: the server doubled its leading dot (RFC 3977 3.1.1).
        ++lineOffset_;
        return line + 1;
    }
    return line;
}

std::string_view KNntpSession::CurrentLine() const {
    if (!lineBuffer_) return {};
    return std::string_view(lineBuffer_.get() + lineOffset_);
}

int KNntpSession::ReplyCode() const {
    return std::atoi(replyCode_);
}

const char* KNntpSession::ReplyText() {
    return PoolCopy(std::string(replyCode_) + " " + std::string(CurrentLine()));
}

void KNntpSession::SetReplyLine(const char* text) {
    char* buffer = Buffer();
    std::size_t n = text ? std::strlen(text) : 0;
    if (n > static_cast<std::size_t>(lineCapacity_)) n = static_cast<std::size_t>(lineCapacity_);
    if (n) std::memcpy(buffer, text, n);
    buffer[n] = 0;
    lineOffset_ = 0;
}

int KNntpSession::SendStatusMsg(int code, const char* message, std::int64_t length) {
    if (simulate_) return 0;
    int rc = 0;
    if (code) {
        echoPending_ = true;
        busy_ = true;
        std::string codeText = std::to_string(code);
        if (message) {
            std::string head = codeText + " ";
            rc = Send(head.c_str(), static_cast<std::int64_t>(head.size()));
            if (rc == 0) rc = SendCommand(message, length);
        } else {
            rc = SendCommand(codeText.c_str(), 0);
        }
        busy_ = false;
    }
    SetStatus(rc, "SendStatusMsg", "KNntpSession");
    return rc;
}

// ---- connect, login, close -----------------------------------------------------------------

int KNntpSession::Connect(const char* host, std::int32_t port) {
    if (!ahead_.empty()) {
        // The reply of a command sent ahead belongs to the connection being replaced.
        ahead_.clear();
        SetReusable(false);
    }
    bool parked = !simulate_ && FindCached(false) != 0;
    if (int st = GetStatus(); st != 0) return st;
    int result = 1;
    int attempts = connectAttempts_;
    std::string total = std::to_string(attempts);
    for (int k = attempts; k >= 1; --k) {
        if (reportTarget_) {
            char count[32];
            std::snprintf(count, sizeof count, "%*d/%d", static_cast<int>(total.size()), k,
                          attempts);
            std::string text = std::string(count) + (parked ? " Connected to " : " Connecting ");
            text += host ? host : (HasName() ? GetName() : "");
            text += " (" + std::string(GetHost()) + ")";
            std::int32_t shownPort = port ? port : GetPort();
            if (shownPort) text += " on port " + std::to_string(shownPort);
            text += " ...";
            if (Report(text.c_str()) != 0) {
                SetStatus(1, "Connect", "KNntpSession");
                return 1;
            }
        }
        // A refused greeting of the previous attempt is still the status; a new attempt starts
        // clean.
        if (k != attempts) SetStatus(0, "Connect", "KNntpSession");
        result = simulate_ ? 0 : KSocket::Connect(host, port);
        // A connection from the cache has had its greeting. That may also be this session's
        // own connection, parked by the Close inside the connect and taken straight back.
        if (result == 0 && (parked || (!simulate_ && IsAdopted()))) break;
        if (result == 0) {
            postingAllowed_ = false;
            int code;
            if (simulate_) {
                SetReplyLine("Welcome to Simulashun");
                std::strcpy(replyCode_, "200");
                code = 200;
            } else {
                greeting_ = true;
                code = ReadReply();
                greeting_ = false;
                SetStatus(code, "Connect", "KNntpSession");
            }
            Report(ReplyText());
            welcome_ = ReplyText();
            if (code == 200) {
                postingAllowed_ = true;
                SetStatus(0, "Connect", "KNntpSession");
                result = 0;
            } else if (code == 201) {
                SetStatus(0, "Connect", "KNntpSession");
                result = 0;
            } else {
                result = code;
            }
            if (result == 0 && !simulate_ && GetTls().mode == KTlsMode::kStartTls)
                result = StartTlsCommand();
        } else {
            // The number for those who know it, the words for everyone.
            std::string text =
                "Error: " + std::to_string(result) + ": " + SocketErrorText(result, GetTimeout());
            if (result != kWsaHostNotFound) {
                text += std::string(result == kWsaEConnRefused ? " by " : " from ") + GetHost();
                std::int32_t shownPort = port ? port : GetPort();
                if (shownPort) text += " port " + std::to_string(shownPort);
            } else {
                text += std::string(": ") + GetHost();
            }
            ReportProblem(text);
        }
        if (result == 0) break;
        SetReusable(false);
        if (IsTlsStatus(result)) {
            // The encryption that was asked for failed: the connection is never used in plain
            // text, and another attempt would only meet the same certificate or server.
            KSocket::Close();
            break;
        }
        if (result == 400 || result == 502) {
            KSocket::Close();
            continue;
        }
        if (result == kWsaETimedOut || result == kBareLineFeeds) KSocket::Close();
        break;
    }
    // A connection that came from the cache stays reusable; so does a fresh one whose owner
    // asked for reuse (a reuse time-out), or reuse would never start.
    SetReusable(parked || (result == 0 && GetReuseTimeout() != 0));
    if (result == 0 && IsConnected()) SetKeepAlive(GetKeepAlive());
    return result;
}

int KNntpSession::StartTlsCommand() {
    // RFC 4642: STARTTLS right after the greeting, 382 then the handshake. Anything else is a
    // refusal, and never a reason to go on in plain text.
    SendCommand("STARTTLS");
    busy_ = true;
    int code = ReadReply();
    busy_ = false;
    if (code != 382) {
        std::string why = "STARTTLS refused";
        if (code > 0)
            why += " (" + std::string(ReplyText()) + ")";
        else
            why += " (no answer)";
        ShowTlsRefusal(why);
        SetStatus(kTlsStartTlsRefused, "Connect", "KNntpSession");
        return kTlsStartTlsRefused;
    }
    int rc = StartTls();
    if (rc != 0) {
        ReportProblem("TLS failed: " + TlsError());
        SetStatus(rc, "Connect", "KNntpSession");
        return rc;
    }
    Report(("TLS " + TlsDescription()).c_str());
    // What the server said before the handshake is not to be trusted any more (RFC 4642);
    // the overview format is asked for again over the encrypted connection.
    xoverFormat_.reset();
    return 0;
}

void KNntpSession::ShowTlsRefusal(const std::string& why) {
    std::string text = "TLS to " + std::string(GetHost()) + " failed: " + why;
    Report(text.c_str());
    if (KQuelmAppIF* app = KQuelmAppIF::Instance()) app->AddProblemLine(text.c_str());
    nntp::TraceError(this, "KNntpSession", "Connect", text);
}

int KNntpSession::Close(int flag) {
    StopKeepAliveTimer();
    if (simulate_) return 0;
    currentGroup_.clear();
    if (!ahead_.empty()) {
        // A reply is still coming: the connection is not at rest, and parked it would hand that
        // reply to its next owner's first command.
        ahead_.clear();
        SetReusable(false);
    }
    return KSocket::Close(flag);
}

int KNntpSession::Authenticate(const char* credentials, const char* password) {
    if (int st = GetStatus(); st != 0) return st;
    if (!simulate_ && !IsTls() && (GetPort() == 563 || GetTls().Wanted())) {
        // A password goes to a server on its TLS port (or one set up for TLS) only encrypted.
        std::string text = "AUTHINFO to " + std::string(GetHost()) +
                           " not sent: the connection is not encrypted";
        Report(text.c_str());
        if (KQuelmAppIF* app = KQuelmAppIF::Instance()) app->AddProblemLine(text.c_str());
        nntp::TraceError(this, "KNntpSession", "Authenticate", text);
        SetStatus(kTlsPlainLogin, "Authenticate", "KNntpSession");
        return kTlsPlainLogin;
    }
    std::vector<std::pair<std::string, std::string>> logins;
    if (!SplitLogins(credentials, password, &logins)) return kBadLogin;
    busy_ = true;
    int result = 1;
    std::int64_t n = static_cast<std::int64_t>(logins.size());
    for (std::int64_t i = 1; i <= n; ++i) {
        const std::string& user = logins[static_cast<std::size_t>(i - 1)].first;
        const std::string& pass = logins[static_cast<std::size_t>(i - 1)].second;
        echoPending_ = true;
        SendCommand(("AUTHINFO USER " + user).c_str());
        int code = ReadReply();
        if (code == 381 || (simulate_ && code == 0)) {
            echoPending_ = true;
            SendCommand(("AUTHINFO PASS " + pass).c_str());
            code = ReadReply();
            if (code == 281 || (simulate_ && code == 0)) {
                result = 0;
                break;
            }
            if (code == 502 && i < n) {
                // The next login gets a connection of its own. Only this class's Connect: one
                // that logs in again (a derived session's) would start this list from its first
                // entry, and a server that answers 502 to every login would be dialled until the
                // stack gave out. A pause first, so that a provider counting connections sees
                // this one gone; a failed reconnect ends the attempt.
                bool reusable = IsReusable();
                SetReusable(false);
                Close();
                PauseBeforeReconnect();
                int rc = KNntpSession::Connect();
                SetReusable(reusable);
                if (rc != 0) {
                    result = rc;
                    break;
                }
            }
        }
        result = code;
    }
    busy_ = false;
    return result;
}

bool KNntpSession::SplitLogins(const char* credentials, const char* password,
                               std::vector<std::pair<std::string, std::string>>* out) {
    out->clear();
    const std::string text = credentials ? credentials : "";
    std::vector<std::string> entries;
    for (std::size_t start = 0;;) {
        std::size_t semi = text.find(';', start);
        entries.push_back(text.substr(start, semi == std::string::npos ? semi : semi - start));
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    // A user name holds no blank or control character (it is one word of the command); a
    // password no line end or NUL (it would end the command early and start another).
    auto badUser = [](const std::string& u) {
        return u.empty() || std::any_of(u.begin(), u.end(), [](char c) {
                   return static_cast<unsigned char>(c) <= ' ' || c == 0x7F;
               });
    };
    auto badPass = [](const std::string& p) {
        return p.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& entry = entries[i];
        std::string user, pass;
        const std::size_t comma = entry.find(',');
        if (comma != std::string::npos) {
            user = entry.substr(0, comma);
            pass = entry.substr(comma + 1);
        } else if (entries.size() == 1 && password && *password) {
            user = entry;  // the user alone, the password given apart
            pass = password;
        } else {
            user = entry;
            pass.clear();
        }
        if (comma == std::string::npos && !(entries.size() == 1 && password && *password)) {
            RefuseLogin(i + 1, entries.size(), "it has no \",\" between user and password");
            return false;
        }
        if (badUser(user)) {
            RefuseLogin(i + 1, entries.size(),
                        user.empty() ? "its user name is empty"
                                     : "its user name holds a blank or a control character");
            return false;
        }
        if (badPass(pass)) {
            RefuseLogin(i + 1, entries.size(), "its password holds a line end");
            return false;
        }
        out->emplace_back(std::move(user), std::move(pass));
    }
    return true;
}

void KNntpSession::RefuseLogin(std::size_t index, std::size_t count, const char* why) {
    // Neither the login text nor any part of it is shown: a malformed one may be the password.
    std::string text = "Login " + std::to_string(index) + " of " +
                       std::to_string(count) + " is not in the form user,password (" + why +
                       "): nothing was sent";
    KTRACE(kTraceError, "%#lx %s %s %s,%s Error %s\n", reinterpret_cast<unsigned long>(this),
           GetName(), "KNntp", "KNntpSession", "Authenticate", text.c_str());
    Report(text.c_str());
}

void KNntpSession::PauseBeforeReconnect() {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::milliseconds(reconnectPauseMs_);
    while (clock::now() < until) {
        platform::PumpMessages();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
    }
}

// ---- groups and overview format ------------------------------------------------------------

int KNntpSession::StatGroup(const char* name) {
    if (int st = GetStatus(); st != 0) return st;
    echoPending_ = true;
    // The kind is set before the command goes out so that its bytes count as sent too.
    countKind_ = kControl;
    SendCommand(("GROUP " + std::string(name ? name : "")).c_str());
    if (simulate_) {
        countKind_ = kNoCount;
        std::strcpy(replyCode_, "211");
        SetReplyLine("1 1 99999");
        echoPending_ = false;
        Report((pendingReport_ + ReplyText()).c_str(), reportHandle_, &reportHandle_);
        return 0;
    }
    busy_ = true;
    int code = ReadReply();
    countKind_ = kNoCount;
    if (code == 211 && GetStatus() == 0) {
        busy_ = false;
        return 0;
    }
    // A reply that never came was reported by ReadReply in words; an empty line would say less.
    if (replyCode_[0]) Report(ReplyText());
    busy_ = false;
    SetStatus(code, "StatGroup", "KNntpSession");
    return code;
}

int KNntpSession::SelectGroup(const char* name, int force) {
    if (GetStatus() != 0) return GetStatus();
    std::string n(name ? name : "");
    if (!force && !currentGroup_.empty() && currentGroup_ == n) return 0;
    if (StatGroup(n.c_str()) == 0) {
        currentGroup_ = n;
        return 0;
    }
    currentGroup_.clear();
    return GetStatus();
}

int KNntpSession::SelectGroup(KNntpGroup* group, int force) {
    if (!group) return 1;
    return SelectGroup(group->GetName(), force);
}

int KNntpSession::GetXOverFmt() {
    if (int st = GetStatus(); st != 0) return st;
    countKind_ = kControl;
    SendCommand("LIST OVERVIEW.FMT");
    busy_ = true;
    int code = ReadReply();
    if (code == 215 && GetStatus() == 0) {
        bool fill = false;
        if (!xoverFormat_) {
            xoverFormat_ = std::make_unique<KStringList>(
                ("KNntpSession::" + std::string(GetName()) + ":Xovers").c_str(), 1);
            fill = true;
        }
        // The list of a previous call is kept, but the reply is read to its end either way so
        // that the next command finds a clean connection.
        bool ended = false;
        while (const char* line = ReadDataLine()) {
            std::string name;
            if (fill && nntp::ParseOverviewFormatLine(line, &name))
                xoverFormat_->AddText(name.c_str());
        }
        ended = DataEnded();
        // A list cut short by a broken connection would map every later overview line of the
        // session wrongly; without it the format is asked for again once reconnected.
        if (!ended && fill) xoverFormat_.reset();
        xoverSupported_ = true;
    } else {
        Report(ReplyText());
        if (int f = TraceFlags(nullptr, nullptr, kTraceError))
            TraceWrite(f, "%#lx %s %s %s,%s Error failed %s\n",
                       reinterpret_cast<unsigned long>(this), GetName(), "KNntp", "KNntpSession",
                       "GetXOverFmt", CutText(std::string(CurrentLine()).c_str(), 5000));
        xoverSupported_ = false;
    }
    busy_ = false;
    countKind_ = kNoCount;
    return 0;
}

bool KNntpSession::XOverSupported() {
    // A session that was told not to use XOVER (or whose format fetch failed) does not ask the
    // server again: a fetch would switch XOVER back on behind the caller's back, and a failed
    // one would be repeated for every chunk.
    if (!xoverSupported_) return false;
    if (!xoverFormat_) GetXOverFmt();
    return xoverSupported_;
}

bool KNntpSession::SetXOverSupported(bool supported) {
    bool old = xoverSupported_;
    xoverSupported_ = supported;
    return old;
}

// ---- keep-alive, SLAVE ---------------------------------------------------------------------

int KNntpSession::KeepAlive() {
    // A reply sent ahead is still on its way: the connection is not idle.
    if (busy_ || !ahead_.empty()) return 0;
    echoPending_ = true;
    busy_ = true;
    int rc = SendCommand("DATE");
    SetStatus(rc, "KeepAlive", "KNntpSession");
    if (rc == 0) {
        rc = ReadReply();
        if (rc != 0 && rc != 111) Close();
    }
    busy_ = false;
    return rc;
}

int KNntpSession::Slave() {
    if (simulate_) return 0;
    echoPending_ = true;
    int rc = SendCommand("SLAVE");
    if (rc != 0) return rc;
    busy_ = true;
    rc = ReadReply();
    busy_ = false;
    return rc;
}

int KNntpSession::KeepAliveCB::Event(KCBArg, KCBArg, KCBArg, KCBArg, KCBArg) {
    session_->KeepAliveTick();
    return 0;
}

void KNntpSession::KeepAliveTick() {
    std::int64_t before = keepAliveCountdown_--;
    if (before != 0) return;
    if (IsConnected()) {
        if (!busy_) KeepAlive();
        keepAliveCountdown_ = keepAliveInterval_;
    } else {
        DeleteKeepAliveTimer();
    }
}

std::int64_t KNntpSession::SetKeepAlive(std::int64_t seconds) {
    std::int64_t old = keepAliveInterval_;
    DeleteKeepAliveTimer();
    keepAliveInterval_ = seconds;
    keepAliveCountdown_ = seconds;
    if (seconds != 0) {
        keepAliveTimer_ =
            std::make_unique<KTimer>(HasName() ? GetName() : "KNntpSession", 1000, &keepAlive_);
        if (IsConnected()) keepAliveTimer_->Start();
    }
    return old;
}

void KNntpSession::StopKeepAliveTimer() {
    if (keepAliveTimer_) keepAliveTimer_->Stop();
}

void KNntpSession::DeleteKeepAliveTimer() {
    // Destroying the timer from inside its own tick is allowed: the timer's callback does not
    // touch the timer after calling its handler.
    keepAliveTimer_.reset();
}
