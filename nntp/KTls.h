// TLS to news servers over OpenSSL: the settings of a server's connection ("TLS", "TLSVerify",
// "TLSCAFile" of its Host section), and the transport that encrypts a connected descriptor.
//
// Modes: implicit (NNTPS: the handshake comes first, before the greeting; the usual port is
// 563), starttls (RFC 4642: the greeting comes in plain text, then STARTTLS and its 382 answer,
// then the handshake, before any AUTHINFO) and off. A connection asked to be encrypted is never
// used in plain text: a failed handshake or a refused STARTTLS ends it.
//
// Checks (TLSVerify on, the default): the certificate chain against the system's trust store
// and the TLSCAFile certificates, and the certificate's names against the server's host name
// (or its address when the host is given as one). The name is sent as SNI. TLS 1.2 is the
// oldest protocol accepted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nntp/KTransport.h"

// Status codes of a failed TLS set-up (KSocket and KNntpSession statuses). They sit beside the
// socket error numbers, in a range of their own.
inline constexpr int kTlsHandshakeFailed = 12100;  // no agreement, or the server broke it off
inline constexpr int kTlsCertExpired = 12101;      // certificate expired or not yet valid
inline constexpr int kTlsNameMismatch = 12102;     // certificate is for another name
inline constexpr int kTlsUntrusted = 12103;        // issuer not trusted (self-signed too)
inline constexpr int kTlsCertRefused = 12104;      // any other certificate fault
inline constexpr int kTlsStartTlsRefused = 12105;  // the server did not answer STARTTLS with 382
inline constexpr int kTlsNotTls = 12106;           // the server spoke plain text on a TLS port
inline constexpr int kTlsTimedOut = 12107;         // the handshake did not finish in time
inline constexpr int kTlsSetupFailed = 12108;      // our side: bad TLSCAFile, no memory, ...
inline constexpr int kTlsBadSetting = 12109;       // a "TLS" value that names no mode
inline constexpr int kTlsPlainLogin = 12110;       // AUTHINFO refused: connection not encrypted

bool IsTlsStatus(int code);
// The code in plain words ("certificate expired", ...); the message of the failure itself
// (TlsError of the socket) says more.
const char* TlsStatusText(int code);

enum class KTlsMode { kOff, kImplicit, kStartTls, kInvalid };

struct KTlsSettings {
    KTlsMode mode = KTlsMode::kOff;
    bool verify = true;
    std::string caFile;   // PEM certificates trusted besides the system's; "" for none
    std::string setting;  // the "TLS" text as written (for the message of a bad value)

    bool Wanted() const { return mode != KTlsMode::kOff; }
    // What a parked connection must match to be reused under these settings ("" for plain).
    std::string CacheKey() const;
};

// The "TLS" word: "implicit", "starttls", "off" (any case, blanks around ignored). An absent or
// empty value gives implicit on port 563 and off on any other port; any other word kInvalid.
KTlsMode ParseTlsMode(std::string_view text, std::int32_t port);
const char* TlsModeName(KTlsMode mode);

class KTlsTransport final : public KTransport {
  public:
    // Waits for the descriptor (events POLLIN / POLLOUT) within the caller's time: 0 ready,
    // 4 (timed out) or a socket error.
    using Waiter = std::function<int(short events)>;

    ~KTlsTransport() override;

    // Makes the TLS client over the connected descriptor fd and shakes hands, waiting through
    // wait. host is the name checked and sent as SNI (an address is checked as an address).
    // 0 with *out set, or a kTls... code with *why in plain words ("certificate expired", ...).
    static int Handshake(int fd, const std::string& host, const KTlsSettings& settings,
                         const Waiter& wait, std::unique_ptr<KTlsTransport>* out,
                         std::string* why);

    Io Recv(int fd, char* buffer, std::size_t length, std::size_t* count, int* error) override;
    Io Peek(int fd, char* buffer, std::size_t length, std::size_t* count, int* error) override;
    Io Send(int fd, const char* data, std::size_t length, std::size_t* count, int* error) override;
    std::int64_t Buffered(int fd) override;
    void Shutdown(int fd) override;
    bool IsTls() const override { return true; }
    std::string Describe() const override;
    bool Verified() const { return verified_; }

  private:
    struct State;
    explicit KTlsTransport(std::unique_ptr<State> state);
    Io Result(int ret, std::size_t* count, int* error);

    std::unique_ptr<State> state_;
    bool verified_ = false;
    bool broken_ = false;  // a fatal error: no close_notify may follow
};
