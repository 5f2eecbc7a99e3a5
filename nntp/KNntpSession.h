// KNntpSession: one client connection to one news server. A KSocket that knows the NNTP
// conversation: connecting with retries and reading the greeting, AUTHINFO from a list of
// credentials, one command and its three-digit status reply, the lines of a multi-line reply
// read one by one into a single 50,000-byte buffer, GROUP, LIST OVERVIEW.FMT, a DATE keep-alive
// while idle, SLAVE, and byte counts by direction and kind for the server statistics. Every
// command and reply is passed as a progress line to a report target (a KCB whose Event2 takes
// the text, the handle of a line to complete and a slot for the new line's handle).
//
// A session whose name begins with "Simulate" exchanges nothing with any server and answers from
// built-in values; its random draws (and those of the simulated groups and articles) come from
// one process-wide generator that SeedRandom makes repeatable.
//
// Ownership: the session owns its line buffer, overview format list and keep-alive timer. The
// report target is not owned and must outlive the session's use of it.
//
// Lines: ReadLine, ReadDataLine, ReadReply's line and CurrentLine point into the line buffer; they
// stay valid until the next ReadLine/ReadDataLine/ReadReply/SetReplyLine on this session.
//
// Multi-line replies: ReadDataLine is the reader for the lines of a multi-line reply that the
// system itself uses (overview, headers, bodies, lists). It ends at the "." line and removes the
// one leading dot that the server added to every line beginning with a dot, so a body line ".x"
// arrives as ".x" and a line "." as ".". ReadLine is the raw reader: it returns each line as the
// server sent it, dots included and the "." end line as a line like any other. A relay that passes
// a reply on to another client unchanged (the proxy) must use ReadLine, never ReadDataLine, or
// the client would see the lines unstuffed and the end of the reply in the wrong place.
//
// Threads: one thread at a time; the keep-alive timer ticks on the thread that connected, during
// its message pump, and sends nothing while a command is in progress (busy).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/KCB.h"
#include "foundation/KString.h"
#include "foundation/KTimer.h"
#include "nntp/KSocket.h"

class KNntpGroup;

class KNntpSession : public KSocket {
  public:
    static constexpr std::int32_t kLineCapacity = 50000;
    static constexpr int kReceived = 0;  // directions of the byte counts
    static constexpr int kSent = 1;
    static constexpr int kHeaders = 0;  // kinds
    static constexpr int kBodies = 1;
    static constexpr int kControl = 2;
    static constexpr int kCurrentKind = 98;
    static constexpr int kNoCount = 99;
    // Connect's result for a server whose greeting ends in LF alone: refused, connection closed.
    static constexpr int kBareLineFeeds = 5;

    KNntpSession(const char* name = nullptr, const char* host = nullptr, std::int32_t port = 119,
                 bool connectNow = false);
    ~KNntpSession() override;

    // Connects with up to connectAttempts tries and reads the greeting (none for a parked
    // connection taken from the cache). 0, the greeting code, 1, or a socket error.
    int Connect(const char* host = nullptr, std::int32_t port = 0) override;
    // Stops the keep-alive and closes (or parks) the connection; nothing in simulation.
    int Close(int flag = 0) override;
    bool IsConnected() const { return simulate_ || KSocket::IsConnected(); }

    // credentials: "user,pass;user,pass;..." tried in order; a single entry may hold the user
    // alone with the password given separately. 0 on success, else the last reply code.
    // A 502 to a password with entries left closes, waits the reconnect pause, connects again
    // (greeting only, no login) and goes on with the next entry: each entry is tried at most once
    // per call, so a call makes at most one connection per entry. A failed reconnect ends it.
    // A login text that is not in that form (no "," between user and password, an empty user
    // or one with a blank, a line end in a password) is refused before anything is sent: the
    // answer is kBadLogin and a progress line says which login, never showing its text.
    int Authenticate(const char* credentials, const char* password = nullptr);
    // Windows' "invalid parameter": the settings' login text cannot be used.
    static constexpr int kBadLogin = 87;
    // The (user, password) pairs of a login text, or false after the refusal's message.
    bool SplitLogins(const char* credentials, const char* password,
                     std::vector<std::pair<std::string, std::string>>* out);
    // Milliseconds Authenticate waits before it reconnects (default 2000).
    void SetReconnectPause(std::int32_t ms) { reconnectPauseMs_ = ms < 0 ? 0 : ms; }

    // The most bytes of one article body that are read and kept (lines with their CR LF); a
    // body beyond it is marked failed (see KNntpArticle::Body). Far above any MaxLines body.
    static constexpr std::int64_t kDefaultMaxBodyBytes = 64ll << 20;
    void SetMaxBodyBytes(std::int64_t bytes) {
        maxBodyBytes_ = bytes > 0 ? bytes : kDefaultMaxBodyBytes;
    }
    std::int64_t GetMaxBodyBytes() const { return maxBodyBytes_; }

    // Sends one command line (CR LF appended). length 0: the text's length. busy non-zero is
    // stored in busy. Returns the status of the send.
    int SendCommand(const char* text, std::int64_t length = 0, int busy = 0);
    // Pipelining: one command sent before its turn, so that the server prepares its reply while
    // the reply before it is still being read and worked. The session holds at most one such
    // command, remembers its text (which names what it asks for, e.g. an overview span) and
    // the status whose reply carries data lines (dataCode; 0: none), and never lets its reply
    // pass for another's: SendCommand first reads and drops the reply of a command sent ahead
    // and not taken, and Close ends the connection instead of parking it while one is
    // outstanding. Nothing is shown when it is sent; its progress line comes when it is taken.
    // The command's bytes count under the current kind. Returns the status of the send (a
    // second command ahead is refused with 1; nothing is sent in simulation).
    int SendAhead(const std::string& command, int dataCode);
    // Whether the command sent ahead is `command`. When it is, it stops being ahead and the
    // caller reads its reply next, as if it had just sent it (its progress line is shown now,
    // with the echo pending; busy non-zero is stored in busy): true. Otherwise false, and the
    // command sent ahead (if any) stays.
    bool TakeAhead(const std::string& command, int busy = 0);
    // Reads and drops the reply of the command sent ahead (its data lines too); nothing when
    // there is none. A connection in error drops it unread (that reply is gone with it).
    void DropAhead();
    // The command sent ahead and not taken or dropped; empty when none.
    const std::string& Ahead() const { return ahead_; }
    // Reads a status line: the code as a number, or the status when it is not 0. line gets the
    // text after the code, code the three digits; both point into the session.
    int ReadReply(const char** line = nullptr, const char** code = nullptr);
    // Reads the next line as it arrived (raw: dot-stuffing kept, "." is a line like any other);
    // never null (empty after an error). For relaying a reply unchanged.
    using KSocket::ReadLine;
    const char* ReadLine();
    // Reads the next line of a multi-line reply's data block: null at the "." end line or when
    // the session has an error (GetStatus tells which); otherwise the line with one leading dot
    // removed from a dot-stuffed line. CurrentLine shows the same unstuffed text.
    const char* ReadDataLine();
    // Whether the last ReadDataLine met the "." end line (cleared by the next one).
    bool DataEnded() const { return dataEnded_; }
    std::string_view CurrentLine() const;
    int ReplyCode() const;
    const char* ReplyCodeText() const { return replyCode_; }
    // The code, a blank and the current line (pool text).
    const char* ReplyText();
    // Puts text into the line buffer as the current line (simulation).
    void SetReplyLine(const char* text);

    // A status line of our own towards a client (the proxy): the code, a blank and message.
    int SendStatusMsg(int code, const char* message = nullptr, std::int64_t length = 0);
    // Passes name + ": " + text to the report target; its answer (non-zero: stop), or -1
    // when there is none. handleSlot null: the new line's handle goes to reportHandle.
    int Report(const char* text, std::int32_t handle = 0, std::int32_t* handleSlot = nullptr);
    // A report that says what went wrong: with a report target (the controller's sessions) it
    // becomes the controller's problem line, shown whatever the detail of the output.
    void ReportProblem(const std::string& text);

    // GROUP: 0 on 211, else the code (also kept as the status).
    int StatGroup(const char* name);
    // GROUP unless name is already the current group (force: always).
    int SelectGroup(const char* name, int force = 0);
    int SelectGroup(KNntpGroup* group, int force = 0);
    const std::string& CurrentGroup() const { return currentGroup_; }

    // LIST OVERVIEW.FMT into the format list. Always 0.
    int GetXOverFmt();
    // Whether XOVER may be used; fetches the format first when it is not known yet.
    bool XOverSupported();
    bool SetXOverSupported(bool supported);
    // The overview fields by name in server order; null until fetched. Owned by the session.
    KStringList* GetXOverFormat() { return xoverFormat_.get(); }

    // DATE: 0 when busy, else the reply code (111) or a status; any other answer closes.
    int KeepAlive();
    int Slave();
    // Seconds of idleness before a DATE; 0: none. Returns the previous interval.
    std::int64_t SetKeepAlive(std::int64_t seconds);
    std::int64_t GetKeepAlive() const { return keepAliveInterval_; }
    std::int64_t GetKeepAliveCountdown() const { return keepAliveCountdown_; }
    bool KeepAliveTimerRunning() const { return keepAliveTimer_ && keepAliveTimer_->GetId() != 0; }
    // One tick of the keep-alive timer (public so that a test can drive it without waiting).
    void KeepAliveTick();

    std::uint8_t SetConnectAttempts(std::uint8_t attempts);
    KCB* SetReportTarget(KCB* target);
    KCB* GetReportTarget() const { return reportTarget_; }
    void SetEchoPending(int echo) { echoPending_ = echo != 0; }
    void SetBusy(int busy) { busy_ = busy != 0; }
    bool IsBusy() const { return busy_; }
    void SetCountKind(int kind) { countKind_ = static_cast<std::uint8_t>(kind); }
    int GetCountKind() const { return countKind_; }
    void AddCount(int direction, std::uint64_t amount, int kind = kCurrentKind);
    std::uint64_t GetCount(int direction, int kind) const;

    bool IsSimulated() const { return simulate_; }
    bool PostingAllowed() const { return postingAllowed_; }
    const std::string& Welcome() const { return welcome_; }
    std::int32_t RepliesRead() const { return repliesRead_; }
    std::int32_t GetReportHandle() const { return reportHandle_; }
    const std::string& PendingReport() const { return pendingReport_; }

    // The simulation's generator: a uniform draw in [lo, hi]. Thread-safe.
    static int RandomInt(int lo, int hi);
    static void SeedRandom(std::uint32_t seed);

  private:
    void RefuseLogin(std::size_t index, std::size_t count, const char* why);
    class KeepAliveCB : public KCB {
      public:
        explicit KeepAliveCB(KNntpSession* s) : KCB("KNntpSession"), session_(s) {}
        int Event(KCBArg, KCBArg, KCBArg, KCBArg, KCBArg) override;

      private:
        KNntpSession* session_;
    };

    // STARTTLS and the handshake after the greeting: 0, or a kTls... code (KTls.h).
    int StartTlsCommand();
    void ShowTlsRefusal(const std::string& why);
    void StopKeepAliveTimer();
    void DeleteKeepAliveTimer();
    char* Buffer();
    void PauseBeforeReconnect();

    KeepAliveCB keepAlive_;
    bool busy_ = false;
    bool postingAllowed_ = false;
    bool simulate_ = false;
    char replyCode_[100] = {};
    std::unique_ptr<char[]> lineBuffer_;
    std::int32_t lineCapacity_ = kLineCapacity;
    std::int32_t lineOffset_ = 0;
    std::int32_t repliesRead_ = 0;
    std::uint8_t connectAttempts_ = 1;
    std::string currentGroup_;
    std::unique_ptr<KStringList> xoverFormat_;
    bool xoverSupported_ = true;
    std::int64_t keepAliveInterval_ = 0;
    std::int64_t keepAliveCountdown_ = 0;
    std::unique_ptr<KTimer> keepAliveTimer_;
    std::uint64_t byteCounts_[2][3] = {};
    std::uint8_t countKind_ = kNoCount;
    std::string welcome_;
    KCB* reportTarget_ = nullptr;
    bool echoPending_ = false;
    bool dataEnded_ = false;
    std::int32_t reportHandle_ = 0;
    std::string pendingReport_;
    std::int32_t reconnectPauseMs_ = 2000;
    bool greeting_ = false;  // ReadReply is reading the greeting
    std::int64_t maxBodyBytes_ = kDefaultMaxBodyBytes;
    std::string ahead_;             // the command sent ahead; empty: none
    int aheadDataCode_ = 0;         // the status of its reply that carries data lines
    std::uint8_t aheadKind_ = kNoCount;  // the byte count kind of its reply
    // Sends the command's bytes (no progress line, no reading).
    int SendBytes(const char* text, std::int64_t length);
    // The progress line of a command going out (echoed with its reply when the echo is pending).
    void ShowCommand(const char* text, std::int64_t length);
};
