/*
 * Runs OpenSSL's client side over an already connected descriptor, through a custom BIO that sends
 * and receives without blocking. Handshake builds the context, session and BIO, drives SSL_connect
 * while the caller's waiter does the waiting, and hands out a transport only on success; a failure
 * gives a kTls code and a message. After that Recv, Peek and Send each make one OpenSSL call and
 * pass its return value to Result, which turns it into an Io value. A fatal error sets broken_,
 * and the session is then used neither for data nor for close_notify.
 */
#include "nntp/KTls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "nntp/KSocket.h"

namespace {

// Whitespace is dropped wherever it stands, not just at the ends: " Start TLS " becomes
// "starttls". The unsigned char casts are needed because isspace and tolower are undefined for
// negative char values.
std::string Lower(std::string_view text) {
    std::string out;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Decides whether Handshake checks the certificate for an address or for a name. Sixteen bytes
// hold an IPv6 address, the larger of the two forms; the parsed bytes are not kept.
bool IsAddress(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The socket under the TLS records, written with MSG_NOSIGNAL (a peer that has gone must give an
// error, never a SIGPIPE that ends the program) and never blocking (KSocket does the waiting).
int BioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    // The data pointer carries the descriptor number itself, put there by Handshake; it must not
    // be dereferenced.
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    ssize_t n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    // With the retry flag SSL_get_error reports SSL_ERROR_WANT_WRITE; a -1 without it counts as a
    // failed connection.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

// Mirrors BioWrite for input. A return of 0 means the peer closed the socket; no retry flag goes
// with it, so OpenSSL sees the end of the stream and not a reason to wait.
int BioRead(BIO* bio, char* buffer, int length) {
    BIO_clear_retry_flags(bio);
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    ssize_t n = ::recv(fd, buffer, static_cast<std::size_t>(length), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and gives up if that fails. Nothing is buffered
// here, so a flush has only to report success; other commands get 0, for not supported.
long BioCtrl(BIO*, int cmd, long, void*) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// OpenSSL refuses to read or write a BIO that is not marked initialised. The descriptor is
// attached later, by BIO_set_data in Handshake.
int BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The method table is built once, on first use, and shared by later connections; C++ makes that
// initialisation thread-safe. There is no destroy callback, so freeing a BIO leaves the descriptor
// open for its owner. If creation fails, null is kept and Handshake returns kTlsSetupFailed.
BIO_METHOD* SocketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "KSocket");
        if (m) {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_ctrl(m, BioCtrl);
            BIO_meth_set_create(m, BioCreate);
        }
        return m;
    }();
    return method;
}

// The verification result in plain words, with its status code.
int CertificateFault(long result, std::string* why) {
    switch (result) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            *why = "certificate expired";
            return kTlsCertExpired;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            *why = "certificate not yet valid";
            return kTlsCertExpired;
        // Which of the two arises depends on whether Handshake set an address or a host name to
        // check.
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            *why = "name mismatch (the certificate is for another server)";
            return kTlsNameMismatch;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            *why = "untrusted issuer (self-signed certificate)";
            return kTlsUntrusted;
        // These arise when no chain to a trusted certificate can be built, for instance when the
        // server leaves out an intermediate one.
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            *why = "untrusted issuer";
            return kTlsUntrusted;
        default:
            *why = std::string("certificate refused (") +
                   X509_verify_cert_error_string(result) + ")";
            return kTlsCertRefused;
    }
}

}  // namespace

// Relies on the codes forming one unbroken run, 12100 to 12110; a code added after kTlsPlainLogin
// needs the upper bound moved.
bool IsTlsStatus(int code) {
    return code >= kTlsHandshakeFailed && code <= kTlsPlainLogin;
}

const char* TlsStatusText(int code) {
    switch (code) {
        case kTlsHandshakeFailed:
            return "handshake failure";
        case kTlsCertExpired:
            return "certificate expired";
        case kTlsNameMismatch:
            return "name mismatch";
        case kTlsUntrusted:
            return "untrusted issuer";
        case kTlsCertRefused:
            return "certificate refused";
        case kTlsStartTlsRefused:
            return "STARTTLS refused";
        case kTlsNotTls:
            return "no TLS on this port";
        case kTlsTimedOut:
            return "handshake failure (no answer in time)";
        case kTlsSetupFailed:
            return "TLS could not be set up";
        case kTlsBadSetting:
            return "the TLS setting names no mode";
        case kTlsPlainLogin:
            return "login not sent over a plain connection";
        default:
            return "TLS failure";
    }
}

// Verification on with no extra file gives "implicit|verify|"; turning it off gives
// "implicit|noverify|". The two differ, so a connection made without checks does not match
// settings that ask for them.
std::string KTlsSettings::CacheKey() const {
    if (mode == KTlsMode::kOff) return "";
    return std::string(TlsModeName(mode)) + (verify ? "|verify|" : "|noverify|") + caFile;
}

KTlsMode ParseTlsMode(std::string_view text, std::int32_t port) {
    std::string word = Lower(text);
    // Text of blanks alone is empty by now, so it follows the port rule too.
    if (word.empty()) return port == 563 ? KTlsMode::kImplicit : KTlsMode::kOff;
    if (word == "implicit") return KTlsMode::kImplicit;
    if (word == "starttls") return KTlsMode::kStartTls;
    if (word == "off") return KTlsMode::kOff;
    return KTlsMode::kInvalid;
}

const char* TlsModeName(KTlsMode mode) {
    switch (mode) {
        case KTlsMode::kOff:
            return "off";
        case KTlsMode::kImplicit:
            return "implicit";
        case KTlsMode::kStartTls:
            return "starttls";
        default:
            return "invalid";
    }
}

// Owns the OpenSSL objects, so each early return in Handshake releases whatever was made so far.
// SSL_free also frees the BIO attached to the session.
struct KTlsTransport::State {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~State() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }
};

KTlsTransport::KTlsTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}

KTlsTransport::~KTlsTransport() = default;

int KTlsTransport::Handshake(int fd, const std::string& host, const KTlsSettings& settings,
                             const Waiter& wait, std::unique_ptr<KTlsTransport>* out,
                             std::string* why) {
    out->reset();
    why->clear();
    // SSL_get_error looks at this thread's error queue, so an entry left by earlier work could be
    // mistaken for a handshake failure.
    ERR_clear_error();
    auto state = std::make_unique<State>();
    state->ctx = SSL_CTX_new(TLS_client_method());
    BIO_METHOD* method = SocketMethod();
    if (!state->ctx || !method) {
        *why = "TLS could not be set up";
        return kTlsSetupFailed;
    }
    SSL_CTX* ctx = state->ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Partial writes let Send report one record at a time, and a retried write may pass the same
    // bytes from a different address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Read what the socket holds in one go rather than each record's header and body apart:
    // a long overview reply otherwise costs two receives per 16 KB record.
    SSL_CTX_set_read_ahead(ctx, 1);
    // A full record is slightly over 16384 bytes with its overhead, so 65536 holds three whole
    // ones and most of a fourth.
    SSL_CTX_set_default_read_buffer_len(ctx, 65536);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
    // A server that drops the connection without close_notify ends the stream like any
    // socket close; NNTP's own terminators tell a complete reply from a cut one.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
    if (settings.verify) {
        SSL_CTX_set_default_verify_paths(ctx);
        // The file's certificates add to the system's. An unreadable file ends the set-up instead
        // of going on with fewer trusted issuers than were asked for.
        if (!settings.caFile.empty() &&
            SSL_CTX_load_verify_locations(ctx, settings.caFile.c_str(), nullptr) != 1) {
            *why = "cannot read the TLSCAFile " + settings.caFile;
            return kTlsSetupFailed;
        }
    }
    SSL_CTX_set_verify(ctx, settings.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    // The session copies its modes, options and verify mode from the context, so those have to be
    // set before this line.
    state->ssl = SSL_new(ctx);
    BIO* bio = state->ssl ? BIO_new(method) : nullptr;
    if (!bio) {
        *why = "TLS could not be set up";
        return kTlsSetupFailed;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    SSL* ssl = state->ssl;
    // Passing the same BIO for both directions hands over its single reference; it must not be
    // freed separately.
    SSL_set_bio(ssl, bio, bio);
    const bool address = IsAddress(host);
    // SNI carries host names only, so an address is not sent.
    if (!address && !host.empty()) SSL_set_tlsext_host_name(ssl, host.c_str());
    if (settings.verify) {
        int ok = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                         : SSL_set1_host(ssl, host.c_str());
        if (ok != 1) {
            *why = "the server name " + host + " cannot be checked";
            return kTlsSetupFailed;
        }
        // Refuses wildcards that cover part of a label, such as "f*.example.com"; "*.example.com"
        // still matches.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    for (;;) {
        // Cleared before each attempt so that the errno test below reflects this call and not an
        // older failure.
        errno = 0;
        int r = SSL_connect(ssl);
        if (r == 1) break;
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // The event follows what OpenSSL needs next, which changes as the handshake moves
            // between sending and receiving.
            int w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
            if (w == kSocketTimedOut) {
                *why = "handshake failure (no answer in time)";
                return kTlsTimedOut;
            }
            if (w != 0) {
                *why = "handshake failure (socket error " + std::to_string(w) + ")";
                return kTlsHandshakeFailed;
            }
            continue;
        }
        long verified = SSL_get_verify_result(ssl);
        // Tested before the error queue, where a bad certificate shows only as a general
        // verification failure. With verify off the result may still name a fault, which is
        // ignored.
        if (settings.verify && verified != X509_V_OK) return CertificateFault(verified, why);
        unsigned long err = ERR_peek_last_error();
        int reason = ERR_GET_REASON(err);
        // A plain greeting such as "200 ..." read as a record header puts 0x32 in the type byte
        // and 0x3030 in the version, which OpenSSL rejects with reasons like these.
        if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
            reason == SSL_R_UNKNOWN_PROTOCOL || reason == SSL_R_HTTP_REQUEST) {
            *why = "no TLS on this port (the server answers in plain text)";
            return kTlsNotTls;
        }
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && err == 0) ||
            reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            *why = errno ? "handshake failure (connection reset)"
                         : "handshake failure (the server closed the connection)";
            return kTlsHandshakeFailed;
        }
        const char* text = err ? ERR_reason_error_string(err) : nullptr;
        *why = std::string("handshake failure") + (text ? std::string(" (") + text + ")" : "");
        return kTlsHandshakeFailed;
    }
    auto transport = std::unique_ptr<KTlsTransport>(new KTlsTransport(std::move(state)));
    transport->verified_ = settings.verify;
    *out = std::move(transport);
    return 0;
}

// Must directly follow the OpenSSL call that gave ret, since it reads that call's errno and error
// queue. Either wait can come from either direction: a Send may need input first.
KTransport::Io KTlsTransport::Result(int ret, std::size_t* count, int* error) {
    if (ret > 0) {
        *count = static_cast<std::size_t>(ret);
        return kIoOk;
    }
    int e = SSL_get_error(state_->ssl, ret);
    switch (e) {
        case SSL_ERROR_WANT_READ:
            return kIoWantRead;
        case SSL_ERROR_WANT_WRITE:
            return kIoWantWrite;
        // broken_ stays false here, so Shutdown can still send our own close_notify.
        case SSL_ERROR_ZERO_RETURN:
            return kIoClosed;
        case SSL_ERROR_SYSCALL:
            broken_ = true;
            // No errno and an empty queue mean the stream simply ended. If only the queue has an
            // entry, the error becomes kWsaEConnAborted.
            if (errno == 0 && ERR_peek_error() == 0) return kIoClosed;
            *error = errno ? MapSocketErrno(errno) : kWsaEConnAborted;
            ERR_clear_error();
            return kIoError;
        default:
            // A record that fails its check, an alert: the stream cannot be trusted further.
            broken_ = true;
            ERR_clear_error();
            *error = kWsaEConnAborted;
            return kIoError;
    }
}

// The descriptor argument is unused because the BIO already holds it. A request above INT_MAX is
// cut to that, as SSL_read takes an int; the caller learns the real amount from count.
KTransport::Io KTlsTransport::Recv(int, char* buffer, std::size_t length, std::size_t* count,
                                   int* error) {
    *count = 0;
    if (broken_) {
        *error = kWsaEConnAborted;
        return kIoError;
    }
    errno = 0;
    int n = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
    return Result(SSL_read(state_->ssl, buffer, n), count, error);
}

// SSL_peek decrypts like SSL_read but leaves the bytes in the session, so the next Recv returns
// them again.
KTransport::Io KTlsTransport::Peek(int, char* buffer, std::size_t length, std::size_t* count,
                                   int* error) {
    *count = 0;
    if (broken_) {
        *error = kWsaEConnAborted;
        return kIoError;
    }
    errno = 0;
    int n = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
    return Result(SSL_peek(state_->ssl, buffer, n), count, error);
}

// Sends at most one record per call: of 40000 bytes, count comes back as 16384 and the caller
// sends the rest. After a want result the same bytes must be offered again, because OpenSSL may
// already have encrypted them.
KTransport::Io KTlsTransport::Send(int, const char* data, std::size_t length, std::size_t* count,
                                   int* error) {
    *count = 0;
    if (broken_) {
        *error = kWsaEConnAborted;
        return kIoError;
    }
    errno = 0;
    int n = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
    return Result(SSL_write(state_->ssl, data, n), count, error);
}

std::int64_t KTlsTransport::Buffered(int fd) {
    if (broken_) return -1;
    // Counts just the decrypted rest of the current record, so the answer is a lower bound when
    // more records wait behind it.
    int pending = SSL_pending(state_->ssl);
    if (pending > 0) return pending;
    int kernel = 0;
    if (::ioctl(fd, FIONREAD, &kernel) != 0) kernel = 0;
    // Bytes read ahead from the socket but not yet decrypted count as waiting records too.
    if (kernel <= 0 && !SSL_has_pending(state_->ssl)) return 0;
    // Records are waiting; they may hold data or only TLS's own messages (session tickets),
    // which are no input for the conversation. A peek works through them without taking data.
    char c;
    std::size_t got = 0;
    int error = 0;
    Io io = Peek(fd, &c, 1, &got, &error);
    // The peek has decrypted a record, so SSL_pending now gives its size.
    if (io == kIoOk) return std::max<std::int64_t>(1, SSL_pending(state_->ssl));
    if (io == kIoWantRead || io == kIoWantWrite) return 0;
    // A waiting close_notify ends up here, as does a broken record.
    return -1;
}

// Has to run while the descriptor is still open, because close_notify is written through it.
// Setting broken_ afterwards makes a second call do nothing and later reads or writes fail.
void KTlsTransport::Shutdown(int) {
    if (broken_ || !state_->ssl) return;
    // One close_notify, not waiting for the server's: the descriptor is closed next.
    ERR_clear_error();
    SSL_shutdown(state_->ssl);
    ERR_clear_error();
    broken_ = true;
}

std::string KTlsTransport::Describe() const {
    if (!state_->ssl) return "";
    const char* cipher = SSL_get_cipher_name(state_->ssl);
    return std::string(SSL_get_version(state_->ssl)) + " " + (cipher ? cipher : "");
}
