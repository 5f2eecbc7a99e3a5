// KSocket: the one stream-socket class of the system. A named object that connects to a host
// and port (by name or address, IPv4 or IPv6), or listens on a local port and accepts one
// connection, sends CR LF terminated command lines, reads CR-terminated lines into a caller's
// buffer, waits for input with a time-out while the thread's messages keep flowing, and hands a
// live connection to the connection cache (KSocketManager.h) on Close when it is reusable.
//
// Every operation returns 0 for success or one of the codes below, and keeps it as the object's
// status (class "KSocket", the operation's name as method), so a failure shows in the trace.
//
// Threads: one KSocket is used by one thread at a time. Sockets are created and destroyed on
// several threads at once (the proxy); the live count is kept under a process-wide lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/KObject.h"
#include "foundation/KString.h"
#include "nntp/KLineReader.h"
#include "nntp/KTls.h"
#include "nntp/KTransport.h"

// Status codes of KSocket.
inline constexpr int kSocketOk = 0;
inline constexpr int kSocketFailed = 1;           // not connected, no stream, nothing received, ...
inline constexpr int kSocketNoMemory = 2;         // an object could not be made
inline constexpr int kSocketUnexpected = 3;       // input pending where none was expected
inline constexpr int kSocketTimedOut = 4;         // the wait for input ran out
inline constexpr int kSocketNothingPending = -1;  // Gobble poll only; never kept as status
// Any other positive code is a socket error number in the Windows numbering that users' INI
// files and the NNTP layer know (MapSocketErrno).
inline constexpr int kWsaEIntr = 10004;
inline constexpr int kWsaEBadF = 10009;
inline constexpr int kWsaEAcces = 10013;
inline constexpr int kWsaEInval = 10022;
inline constexpr int kWsaEMFile = 10024;
inline constexpr int kWsaEWouldBlock = 10035;
inline constexpr int kWsaEInProgress = 10036;
inline constexpr int kWsaENotSock = 10038;
inline constexpr int kWsaEAfNoSupport = 10047;
inline constexpr int kWsaEAddrInUse = 10048;
inline constexpr int kWsaEAddrNotAvail = 10049;
inline constexpr int kWsaENetDown = 10050;
inline constexpr int kWsaENetUnreach = 10051;
inline constexpr int kWsaENetReset = 10052;
inline constexpr int kWsaEConnAborted = 10053;
inline constexpr int kWsaEConnReset = 10054;
inline constexpr int kWsaENoBufs = 10055;
inline constexpr int kWsaEIsConn = 10056;
inline constexpr int kWsaENotConn = 10057;
inline constexpr int kWsaEShutdown = 10058;
inline constexpr int kWsaETimedOut = 10060;
inline constexpr int kWsaEConnRefused = 10061;
inline constexpr int kWsaEHostDown = 10064;
inline constexpr int kWsaEHostUnreach = 10065;
inline constexpr int kWsaHostNotFound = 11001;
inline constexpr int kErrorAlreadyExists = 183;

// errno to the Windows socket number (0 stays 0; an errno outside the table gives 10000 + errno).
int MapSocketErrno(int err);
// A getaddrinfo failure (EAI_*) to the Windows number: 11001 for a name that does not resolve;
// EAI_SYSTEM maps its errno.
int MapResolverError(int eaiCode, int err);
// A socket status in words for a status line: "connection refused", "host not found", "no reply
// within 300 s" (4, the wait that ran out, with waitMs as the wait), ... Codes outside the table
// give "socket error N". The text is a new string.
std::string SocketErrorText(int code, std::int64_t waitMs = 0);

// Gobble modes.
inline constexpr int kGobbleDiscard = 0;     // drop what is pending
inline constexpr int kGobbleExpectNone = 1;  // 3 (and an Error line) when anything is pending
inline constexpr int kGobblePoll = 2;        // -1 when nothing is pending, else 0; no wait
inline constexpr int kGobbleWait = 3;        // wait for input: 0 when some came, 4 on time-out

// An owned native descriptor: closes it when destroyed unless released.
class KSocketFd {
  public:
    KSocketFd() = default;
    explicit KSocketFd(int fd) : fd_(fd) {}
    KSocketFd(KSocketFd&& other) noexcept : fd_(other.Release()) {}
    KSocketFd& operator=(KSocketFd&& other) noexcept;
    KSocketFd(const KSocketFd&) = delete;
    KSocketFd& operator=(const KSocketFd&) = delete;
    ~KSocketFd() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

  private:
    int fd_ = -1;
};

class KSocket : public KObject, private KByteStream {
  public:
    // host null or "" leaves host empty (the name is then the host). defaultTimeout in ms: how
    // long a wait for input lasts when the caller gives none; 0 or less: waits do not wait and
    // reads wait as long as it takes. reusable starts cleared, counters at 0.
    KSocket(const char* name = nullptr, const char* host = nullptr, std::int32_t port = 0,
            bool autoConnect = false, std::int32_t defaultTimeout = 300000);
    // Closes (or parks, when reusable) the connection.
    ~KSocket() override;
    KSocket(const KSocket&) = delete;
    KSocket& operator=(const KSocket&) = delete;

    // Connects to host (or GetHost()) at port (or the current port); a non-zero port and a given
    // host replace the stored ones. Takes a parked connection of the same name and port from the
    // cache instead when there is one (no connect then). Names and dotted or IPv6 addresses are
    // resolved with getaddrinfo (names on a helper thread, messages pumped meanwhile); every
    // address is tried in turn. The wait for the connection lasts defaultTimeout (75 s when
    // that is 0 or less) and runs out as 10060; a name still unresolved by then gives 11001.
    virtual int Connect(const char* host = nullptr, std::int32_t port = 0);
    // Close, Listen (port), then take the accepted connection as this object's connection.
    virtual int Accept(std::int32_t port = 0);
    // Listens on the local port (first call binds, with SO_REUSEADDR, backlog 5) and waits for
    // one connection, which becomes this object's connection (Detach hands it out). The wait
    // blocks until a client comes or StopListening is called (then 1), pumping messages.
    // Binds to ListenAddress(): 127.0.0.1 unless set otherwise, so nothing is reachable from
    // the network by default; "" means every address of both kinds, "::1" the IPv6 loopback.
    virtual int Listen(std::int32_t port = 0);
    // Adopts a native connected descriptor (ownership passes to this object) and makes the
    // object a connected line socket. Any connection held before is closed first.
    virtual int Attach(int handle);
    // Ends the connection, or parks it in the cache when reusable. Only a connection whose
    // conversation is at rest is parked: not when a read on it failed or timed out, when input
    // is waiting unread, or when Close comes from a message handler while a read waits (the
    // next owner would take the rest of that reply for the answers to its own commands); such
    // a connection is closed. Also closes the listening socket. flag is not used. Returns 0, or
    // the status.
    virtual int Close(int flag = 0);

    // Hands the connection's descriptor to the caller (who then owns it) and leaves the object
    // not connected; -1 when there is none. Pending input stays behind and is dropped.
    int Detach();
    // Thread-safe: makes a Listen that is waiting in another thread return 1 soon.
    void StopListening();
    void SetListenAddress(const char* address) { listenAddress_ = address ? address : ""; }
    const std::string& ListenAddress() const { return listenAddress_; }

    // Creates the platform socket, or adopts a cached connection (see the cache).
    int MakeSocket(std::int32_t port);
    // Readies the buffered streams over the connection.
    int AddStreams();

    // Sends one command line: text (length 0: its own length) followed by CR LF, in one write.
    int SendMsg(const char* text, std::int64_t length = 0);
    // Sends bytes as they are (length 0: text length of data).
    int Send(const char* data, std::int64_t length);
    // The write below Send: writes everything (partial writes continued) or fails.
    int WriteStream(const char* data, std::int64_t length);

    // Reads one line without its CR into buffer (room for capacity + 1 bytes), see
    // KLineReader.h for the rule (the LF of CR LF begins the next line). The whole line must
    // arrive within defaultTimeout. Returns the status: 0, 1 (closed: the bytes that came are in
    // buffer), 4 (timed out) or a socket error. A line over capacity is cut (LineWasCut, an
    // Error "ReadLen=..." line in the trace) and its rest dropped.
    int ReadLine(char* buffer, std::int32_t capacity);
    bool LineWasCut() const { return lineCut_; }
    std::int64_t LastLineLength() const { return lastLineLength_; }

    // Reads the first bytes of a reply (see KLineReader::ReadBytes): skips up to two CR or LF,
    // then waits for count bytes of the line, or fewer when its CR comes first (the next
    // ReadLine then returns ""). buffer holds count + 1 bytes, NUL-terminated. Pending bytes are
    // used first. The wait lasts timeout ms (0: defaultTimeout).
    int ReadBytes(char* buffer, std::int32_t count, std::int32_t* received,
                  std::int32_t timeout = 0);
    // One receive of at most length bytes (pending bytes first). wait: wait for input first
    // (Gobble wait, timeout or defaultTimeout); a non-zero timeout without wait also waits but
    // keeps the status. Returns 0 when bytes came (or length was 0), else 1/4/error.
    int Receive(char* buffer, std::int32_t length, std::int32_t* received = nullptr,
                bool wait = false, std::int32_t timeout = 0);
    // The raw receive below Receive; with timeout > 0 it waits first.
    int ReadStream(char* buffer, std::int32_t length, std::int32_t* received,
                   std::int32_t timeout = 0);
    // Inspects, waits for or drops pending input, by mode (the kGobble... constants above).
    // Pending input is what the kernel holds plus received bytes not yet handed out (not
    // counting the LF left over from the last line). Waits pump messages every few ms.
    int Gobble(int mode, std::int32_t timeout = 0);
    // Turns the last socket error into the status (an Error line "Socket Error %s" when not 0).
    int ReportSocketError();
    int LastSocketError() const { return lastError_; }

    bool IsConnected() const { return conn_.Valid(); }
    bool IsListening() const { return listen_.Valid(); }
    bool IsReusable() const { return reusable_; }
    void SetReusable(bool reusable) { reusable_ = reusable; }
    void SetAutoConnect(bool autoConnect) { autoConnect_ = autoConnect; }
    bool GetAutoConnect() const { return autoConnect_; }
    void SetTimeout(std::int32_t ms) { defaultTimeout_ = ms; }
    std::int32_t GetTimeout() const { return defaultTimeout_; }
    // The host, or the object's name when host is empty. Valid until SetHost / SetName.
    const char* GetHost();
    void SetHost(const char* host) { host_.SetText(host); }
    std::int32_t GetPort() const { return port_; }
    void SetPort(std::int32_t port) { port_ = port; }
    // Seconds a parked connection may wait; non-zero also sets reusable (the search file's
    // "ServerReuseTimeout"); 0 makes the cache refuse it.
    void SetReuseTimeout(std::int64_t seconds);
    std::int64_t GetReuseTimeout() const { return reuseTimeout_; }
    // Looks for a parked connection under the object's name and port, made under the same TLS
    // settings. 1 when there is one (its handle stored through handle); with take it leaves the
    // cache and the caller owns it, and its transport (its TLS state) goes to *transport.
    int FindCached(bool take, int* handle = nullptr,
                   std::unique_ptr<KTransport>* transport = nullptr);

    // TLS for the connections to come (KTls.h). With implicit TLS, Connect shakes hands right
    // after the TCP connection; with starttls the NNTP layer calls StartTls after its STARTTLS.
    // A parked connection is taken back only when it was made under the same TLS settings, and
    // it comes back with its TLS state.
    void SetTls(const KTlsSettings& settings) { tls_ = settings; }
    const KTlsSettings& GetTls() const { return tls_; }
    // Shakes hands over the current plain connection (the time-out and message pump of every
    // wait apply). Bytes received and not yet read are refused (they would have come outside
    // the encryption), except the LF that ended the last line. 0, or a kTls... code (the
    // connection is then closed) with the reason in TlsError(). Shows "TLS to %s: %s" with the
    // protocol and cipher, or "TLS to %s failed: %s".
    int StartTls();
    bool IsTls() const { return conn_.Valid() && transport_->IsTls(); }
    // "TLSv1.3 TLS_AES_256_GCM_SHA384" for a TLS connection, else "".
    std::string TlsDescription() const { return IsTls() ? transport_->Describe() : ""; }
    const std::string& TlsError() const { return tlsError_; }

    // Whether the current connection was taken from the connection cache (it has been greeted
    // before: no greeting comes on it).
    bool IsAdopted() const { return adopted_ && conn_.Valid(); }
    // The descriptor of the connection (-1 when none); still owned by the object.
    int GetHandle() const { return conn_.Get(); }
    // Addresses of the connection as text ("127.0.0.1", "::1"); "" when not connected.
    std::string PeerAddress() const;
    std::string LocalAddress() const;
    std::int32_t LocalPort() const;  // of the connection, else of the listening socket

    // Received bytes not yet handed out by ReadLine. Valid until the next read.
    std::string_view GetPending() const { return reader_.Pending(); }
    // Replaces the received bytes not yet handed out (a caller that took them over in bulk gives
    // back what it did not use). Not while a read is in progress.
    void SetPending(std::string_view bytes) { reader_.SetPending(bytes); }
    // Whether every receive renews TCP_QUICKACK (on by default). Off, the acknowledgement is
    // pushed only when it can hold the peer up: a wait for input that begins while something
    // received since our last send is unanswered (a peer with Nagle on holds its next piece
    // until that ACK). A side that answers each request at once acknowledges with its answer,
    // and a relay spares the system call per receive.
    void SetQuickAckEachReceive(bool on) { quickAckEachReceive_ = on; }
    // TCP_QUICKACK system calls made on the current and earlier connections of this object.
    std::uint64_t QuickAcksPushed() const { return quickAcks_; }
    // Microseconds a wait for input on the connection keeps looking before it sleeps (0: none).
    void SetSpinWait(std::int32_t microseconds) { spinUs_ = microseconds; }

    std::uint64_t BytesSent() const { return bytesSent_; }
    std::uint64_t BytesReceived() const { return reader_.BytesFromStream(); }
    std::uint64_t MessagesSent() const { return messagesSent_; }
    std::uint64_t LinesRead() const { return linesRead_; }

    // Number of KSocket objects alive in the process.
    static std::int64_t LiveSockets();

  protected:
    // KByteStream: one receive from the connection, waiting (with message pumping) as asked.
    int Read(char* buffer, std::size_t length, std::size_t* received,
             std::int64_t timeoutMs) override;
    // Waits until the descriptor is readable (events POLLIN) or writable, pumping messages
    // every few ms. 0 ready, 4 timed out (timeoutMs < 0: no limit), else an error number.
    // connecting: fd is a connection in the making, not yet the object's own. A wait on the
    // object's own descriptor ends with 1 when a message handler closed it meanwhile.
    int WaitFor(int fd, short events, std::int64_t timeoutMs, bool connecting = false);
    // Applies the per-connection options: TCP_NODELAY (our commands go out at once) and, on
    // Linux, TCP_QUICKACK, renewed after every receive (or, with SetQuickAckEachReceive(false),
    // only when more is wanted of an unanswered receive) because the kernel clears it.
    void TuneConnection();
    // Sets TCP_QUICKACK: sends an acknowledgement the kernel holds back, at once.
    void PushAck();

  private:
    int SetLastError(int code) { return lastError_ = code; }
    int Fail(int code, const char* method);
    void LogError(const char* method, const char* message);
    int ConnectTo(const char* host, std::int32_t port);
    void DropConnection();
    // Bytes waiting unread: in the transport, or (plain) in the kernel; -1 when the stream has
    // ended or broken.
    std::int64_t TransportPending();
    // failed: the line says what went wrong (a problem line, shown whatever the detail).
    void ShowTls(const std::string& text, bool failed = false);

    std::int32_t port_ = 0;
    bool autoConnect_ = false;
    KSocketFd conn_;
    KSocketFd listen_;
    std::int32_t defaultTimeout_ = 300000;
    KLineReader reader_;
    std::uint64_t bytesSent_ = 0;
    std::uint64_t messagesSent_ = 0;
    std::uint64_t linesRead_ = 0;
    bool reusable_ = false;
    std::int64_t reuseTimeout_ = 0;
    KString host_;
    bool streams_ = false;  // AddStreams done for the current connection
    bool adopted_ = false;  // the connection came from the cache
    bool lineCut_ = false;
    bool readFailed_ = false;  // a read on the current connection failed or timed out
    bool tcp_ = false;         // the connection is TCP (options apply)
    bool quickAckEachReceive_ = true;
    bool ackOwed_ = false;  // received since our last send, and not acknowledged at once
    std::uint64_t quickAcks_ = 0;
    std::int32_t spinUs_ = 0;
    std::int64_t lastLineLength_ = 0;
    int lastError_ = 0;
    std::string listenAddress_ = "127.0.0.1";
    std::atomic<bool> stopListening_{false};
    std::unique_ptr<KTransport> transport_ = std::make_unique<KPlainTransport>();
    KTlsSettings tls_;
    std::string tlsError_;
};
