// TLS with OpenSSL over the transport's Socket interface.
#include "transport/TlsSocket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/LogMessage.h"

namespace kestrune::transport {

namespace {

using Level = Logger::Level;

constexpr unsigned char Http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// OpenSSL's queued reasons, oldest first, as one line; the queue is left empty.
std::string takeErrors() {
    std::string text;
    char buffer[256];
    for (unsigned long code; (code = ERR_get_error()) != 0;) {
        ERR_error_string_n(code, buffer, sizeof(buffer));
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string("no reason given") : text;
}

// The BIO under each SSL object: its reads and writes go to the Socket below, so TLS runs the
// same over a descriptor and over memory. EAGAIN becomes OpenSSL's retry.
int bioWrite(BIO* bio, const char* data, int size) {
    auto* lower = static_cast<Socket*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t written = lower->write(data, static_cast<size_t>(size));
    if (written == -1 && errno == EAGAIN)
        BIO_set_retry_write(bio);
    return static_cast<int>(written);
}

int bioRead(BIO* bio, char* buffer, int size) {
    auto* lower = static_cast<Socket*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t got = lower->read(buffer, static_cast<size_t>(size));
    if (got == -1 && errno == EAGAIN)
        BIO_set_retry_read(bio);
    return static_cast<int>(got);
}

long bioControl(BIO*, int command, long, void*) {
    // OpenSSL flushes after each record it writes; nothing is buffered here.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* socketBioMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrune socket");
        BIO_meth_set_write(made, bioWrite);
        BIO_meth_set_read(made, bioRead);
        BIO_meth_set_ctrl(made, bioControl);
        return made;
    }();
    return method;
}

// The protocols offered by preference, in ALPN's wire form.
constexpr unsigned char H2ThenHttp11[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void* context) {
    // HTTP/1.1 unless HTTP/2 is on: then h2 when the client offers it. A client offering
    // none of ours gets no protocol chosen and goes on without ALPN, as the protocol allows.
    const bool http2 = static_cast<const TlsContext*>(context)->offersHttp2();
    const unsigned char* ours = http2 ? H2ThenHttp11 : Http11;
    const unsigned int oursLength = http2 ? sizeof(H2ThenHttp11) : sizeof(Http11);
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, ours, oursLength, offered, offeredLength) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

std::shared_ptr<TlsContext> TlsContext::load(const std::string& certificateChainFile,
                                             const std::string& privateKeyFile, Logger& logger) {
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        KESTRUNE_LOG(logger, Level::Error, "Unable to set up TLS: " << takeErrors());
        return nullptr;
    }
    std::shared_ptr<TlsContext> made(new TlsContext(context));
    // An encrypted key would make OpenSSL ask for its passphrase on the terminal, blocking the
    // start of a server that may have none: no passphrase is given, and the load fails.
    bool passphraseAsked = false;
    SSL_CTX_set_default_passwd_cb(context, [](char*, int, int, void* asked) {
        *static_cast<bool*>(asked) = true;
        return 0;
    });
    SSL_CTX_set_default_passwd_cb_userdata(context, &passphraseAsked);
    if (SSL_CTX_use_certificate_chain_file(context, certificateChainFile.c_str()) != 1) {
        KESTRUNE_LOG(logger, Level::Error,
                     "Unable to load TLS certificate chain " << certificateChainFile << ": "
                                                             << takeErrors());
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context, privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 &&
        ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
        if (passphraseAsked) {
            ERR_clear_error();
            KESTRUNE_LOG(logger, Level::Error,
                         "Unable to load TLS private key "
                             << privateKeyFile
                             << ": it is encrypted; give the key without a passphrase "
                                "(openssl pkey -in KEY -out PLAIN_KEY)");
        } else {
            KESTRUNE_LOG(logger, Level::Error,
                         "Unable to load TLS private key " << privateKeyFile << ": "
                                                           << takeErrors());
        }
        return nullptr;
    }
    SSL_CTX_set_default_passwd_cb(context, nullptr);
    SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
    if (SSL_CTX_check_private_key(context) != 1) {
        KESTRUNE_LOG(logger, Level::Error,
                     "TLS private key " << privateKeyFile << " does not match certificate chain "
                                        << certificateChainFile << ": " << takeErrors());
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Renegotiation would let a client make the server do handshakes at will.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // The transport retries from its queue, whose storage moves as it grows, with at least the
    // bytes it tried before; a partial write leaves the rest queued.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
    // Records are read as many as arrived at once, not with two reads each; the socket reports
    // what it holds undelivered through hasBufferedInput().
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_alpn_select_cb(context, selectProtocol, made.get());
    return made;
}

void TlsContext::setMinimumVersion(int version) {
    SSL_CTX_set_min_proto_version(_context, version);
}

namespace {

// Empty when both were taken; otherwise OpenSSL's reason for the one it refused.
std::string applyCiphers(SSL_CTX* context, const std::string& tls12List,
                         const std::string& tls13Suites) {
    ERR_clear_error();
    const std::string tls12 = tls12List.empty() ? OSSL_default_cipher_list() : tls12List;
    if (SSL_CTX_set_cipher_list(context, tls12.c_str()) != 1)
        return "no TLS 1.2 cipher in '" + tls12List + "': " + takeErrors();
    const std::string tls13 = tls13Suites.empty() ? OSSL_default_ciphersuites() : tls13Suites;
    if (SSL_CTX_set_ciphersuites(context, tls13.c_str()) != 1)
        return "no TLS 1.3 cipher suite in '" + tls13Suites + "': " + takeErrors();
    return std::string();
}

} // namespace

std::string TlsContext::cipherProblem(const std::string& tls12List,
                                      const std::string& tls13Suites) {
    SSL_CTX* scratch = SSL_CTX_new(TLS_server_method());
    if (scratch == nullptr)
        return "unable to set up TLS: " + takeErrors();
    std::string problem = applyCiphers(scratch, tls12List, tls13Suites);
    SSL_CTX_free(scratch);
    return problem;
}

void TlsContext::setCiphers(const std::string& tls12List, const std::string& tls13Suites) {
    applyCiphers(_context, tls12List, tls13Suites);
}

TlsContext::~TlsContext() {
    SSL_CTX_free(_context);
}

std::unique_ptr<Socket> TlsContext::wrap(std::unique_ptr<Socket> lower) const {
    SSL* ssl = SSL_new(_context);
    if (ssl == nullptr)
        return nullptr;
    return std::make_unique<TlsSocket>(ssl, std::move(lower));
}

TlsSocket::TlsSocket(SSL* ssl, std::unique_ptr<Socket> lower)
    : _ssl(ssl), _lower(std::move(lower)) {
    BIO* bio = BIO_new(socketBioMethod());
    BIO_set_data(bio, _lower.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(_ssl, bio, bio);
    SSL_set_accept_state(_ssl);
}

TlsSocket::~TlsSocket() {
    close();
}

ssize_t TlsSocket::report(int result, bool& wantsWritable, const char* operation) {
    wantsWritable = false;
    if (result > 0)
        return result;
    const int error = SSL_get_error(_ssl, result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        wantsWritable = true;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        // The peer's close_notify: the end of its input.
        return 0;
    case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        _failed = true;
        // An end of input without close_notify is still the end; anything else is the
        // socket's own failure, with its errno.
        if (errno == 0 || result == 0)
            return 0;
        return -1;
    default:
        _failed = true;
        // OpenSSL recognises an HTTP request line where a ClientHello should be.
        _plainHttp =
            !SSL_is_init_finished(_ssl) && ERR_GET_REASON(ERR_peek_error()) == SSL_R_HTTP_REQUEST;
        _failure = std::string(SSL_is_init_finished(_ssl) ? "TLS " : "TLS handshake ") + operation +
                   " failed: " + takeErrors();
        errno = EPROTO;
        return -1;
    }
}

ssize_t TlsSocket::read(void* buffer, size_t size) {
    if (_failed) {
        errno = EPROTO;
        return -1;
    }
    ERR_clear_error();
    errno = 0;
    const int result = SSL_read(_ssl, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    return report(result, _readWantsWritable, "read");
}

ssize_t TlsSocket::write(const void* data, size_t size) {
    if (_failed) {
        errno = EPIPE;
        return -1;
    }
    ERR_clear_error();
    errno = 0;
    const int result = SSL_write(_ssl, data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    const ssize_t written = report(result, _writeWantsWritable, "write");
    if (written == 0) {
        // A write cannot end the input; the peer has gone.
        errno = EPIPE;
        return -1;
    }
    if (written == -1 && errno == EPROTO)
        errno = EPIPE;
    return written;
}

ssize_t TlsSocket::sendFile(int, off_t*, size_t) {
    errno = ENOSYS;
    return -1;
}

bool TlsSocket::handshakeFinished() const {
    return _ssl != nullptr && SSL_is_init_finished(_ssl);
}

void TlsSocket::answerInPlainText(const std::string& bytes) {
    // One write of a small page: what the socket does not take is not waited for.
    if (_plainHttp)
        (void)_lower->write(bytes.data(), bytes.size());
}

bool TlsSocket::hasBufferedInput() const {
    return !_failed && SSL_has_pending(_ssl) == 1;
}

void TlsSocket::sendCloseNotify() {
    // One close_notify, without waiting for the peer's: the socket goes down right after.
    if (_closeNotifySent || _failed || _ssl == nullptr || !SSL_is_init_finished(_ssl))
        return;
    _closeNotifySent = true;
    ERR_clear_error();
    SSL_shutdown(_ssl);
    ERR_clear_error();
}

bool TlsSocket::shutdown() {
    sendCloseNotify();
    return _lower->shutdown();
}

void TlsSocket::close() {
    // A connection closed without a shutdown first (the server's own) still says goodbye.
    sendCloseNotify();
    if (_ssl != nullptr) {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
    _lower->close();
}

std::string TlsSocket::applicationProtocol() const {
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(_ssl, &chosen, &length);
    return chosen != nullptr ? std::string(reinterpret_cast<const char*>(chosen), length)
                             : std::string();
}

bool TlsSocket::adequateForHttp2() const {
    // TLS 1.3 has only suites HTTP/2 accepts; under TLS 1.2 it needs an ephemeral key
    // exchange and an AEAD cipher (RFC 9113 section 9.2.2).
    if (SSL_version(_ssl) >= TLS1_3_VERSION)
        return true;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(_ssl);
    if (cipher == nullptr || SSL_CIPHER_is_aead(cipher) != 1)
        return false;
    const int exchange = SSL_CIPHER_get_kx_nid(cipher);
    return exchange == NID_kx_ecdhe || exchange == NID_kx_dhe;
}

} // namespace kestrune::transport
