/*
 * Makes throwaway key and certificate files, and runs an OpenSSL client without a network socket.
 * The client's SSL object works on two memory BIOs: pullFromServer() moves the pipe's outbound
 * bytes into one, pushToServer() moves the other's contents to the pipe's inbound side. Each
 * exchange therefore pulls before OpenSSL reads and pushes after it may have written. The server
 * side runs only when the caller drives it, during the handshake through the callback given.
 */
#include "doubles/TlsPeer.h"

#include <algorithm>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace kestrune::doubles {

namespace {

EVP_PKEY* makeKey() {
    return EVP_EC_gen("P-256");
}

// With a passphrase the key is written as PKCS#8 under AES-256-CBC, without one as plain PEM.
bool writeKey(EVP_PKEY* key, const std::string& path, const char* passphrase = nullptr) {
    FILE* file = fopen(path.c_str(), "w");
    if (!file)
        return false;
    const bool written =
        passphrase ? PEM_write_PKCS8PrivateKey(file, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                               const_cast<char*>(passphrase))
                   : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(file);
    return written;
}

bool writeCertificate(EVP_PKEY* key, const std::string& path) {
    X509* certificate = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from an hour ago until seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, which makes it self-signed. The signature covers all
    // the fields, so it has to come after the last of them is set.
    X509_set_issuer_name(certificate, name);
    bool written = X509_sign(certificate, key, EVP_sha256()) > 0;
    FILE* file = written ? fopen(path.c_str(), "w") : nullptr;
    written = file && PEM_write_X509(file, certificate);
    if (file)
        fclose(file);
    X509_free(certificate);
    return written;
}

} // namespace

TestCertificate::TestCertificate() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/kestrune-tls-XXXXXX";
    if (!mkdtemp(pattern))
        return;
    _directory = pattern;
    EVP_PKEY* key = makeKey();
    EVP_PKEY* other = makeKey();
    const std::string chain = _directory + "/chain.pem";
    const std::string keyFile = _directory + "/key.pem";
    const std::string otherFile = _directory + "/other-key.pem";
    const std::string encryptedFile = _directory + "/encrypted-key.pem";
    // The paths are published only once all four files are written, so ok() stands for the whole
    // set. After a failure they stay empty, but the directory is remembered and the destructor
    // still removes it.
    if (key && other && writeKey(key, keyFile) && writeKey(other, otherFile) &&
        writeKey(key, encryptedFile, "passphrase") && writeCertificate(key, chain)) {
        _chain = chain;
        _key = keyFile;
        _otherKey = otherFile;
        _encryptedKey = encryptedFile;
    }
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
}

TestCertificate::~TestCertificate() {
    if (!_directory.empty()) {
        // The overload taking an error code reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(_directory, ignored);
    }
}

TlsClient::TlsClient(std::shared_ptr<MemoryPipe> pipe) : TlsClient(std::move(pipe), Options()) {}

TlsClient::TlsClient(std::shared_ptr<MemoryPipe> pipe, const Options& options)
    : _pipe(std::move(pipe)) {
    _context = SSL_CTX_new(TLS_client_method());
    if (options.maxVersion != 0) {
        // The old protocols need the old security level to be offered at all.
        SSL_CTX_set_security_level(_context, 0);
        SSL_CTX_set_max_proto_version(_context, options.maxVersion);
    }
    if (options.minVersion != 0)
        SSL_CTX_set_min_proto_version(_context, options.minVersion);
    _ssl = SSL_new(_context);
    _fromServer = BIO_new(BIO_s_mem());
    _toServer = BIO_new(BIO_s_mem());
    // The first BIO is the one the client reads from, the second the one it writes to. Ownership
    // of both passes to the SSL object, so the destructor must not free them itself.
    SSL_set_bio(_ssl, _fromServer, _toServer);
    SSL_set_connect_state(_ssl);
    SSL_set_tlsext_host_name(_ssl, "localhost");
    if (options.alpn && *options.alpn) {
        // "h2,http/1.1" offers both, in that order.
        std::string wire;
        std::string_view names(options.alpn);
        // ALPN wants each name preceded by a length byte: "h2,http/1.1" becomes 2, "h2", 8,
        // "http/1.1", 12 bytes in all. Each turn drops the name and its comma; the minimum covers
        // the last name, which has no comma after it (8 characters left, not 9).
        while (!names.empty()) {
            const std::string_view name = names.substr(0, names.find(','));
            wire += static_cast<char>(name.size());
            wire += name;
            names.remove_prefix(std::min(names.size(), name.size() + 1));
        }
        SSL_set_alpn_protos(_ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    }
}

TlsClient::~TlsClient() {
    SSL_free(_ssl);
    SSL_CTX_free(_context);
}

void TlsClient::pushToServer() {
    char buffer[16384];
    int got;
    while ((got = BIO_read(_toServer, buffer, sizeof(buffer))) > 0)
        _pipe->send(std::string_view(buffer, static_cast<size_t>(got)));
}

void TlsClient::pullFromServer() {
    const std::string bytes = _pipe->take();
    if (!bytes.empty())
        BIO_write(_fromServer, bytes.data(), static_cast<int>(bytes.size()));
}

// Each round feeds in the server's bytes, takes one handshake step and lets the server answer.
// Running out of rounds counts as failure.
bool TlsClient::handshake(const std::function<void()>& serve, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        pullFromServer();
        const int result = SSL_do_handshake(_ssl);
        // Pushed before the result is judged, so that the client's last flight, or its alert on
        // failure, still reaches the pipe. After success `serve` is not called again: the server
        // sees that flight only when the caller next runs it.
        pushToServer();
        if (result == 1)
            return true;
        const int error = SSL_get_error(_ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            return false;
        serve();
    }
    return false;
}

// The handshake step stops for want of an answer, with the hello left in the outgoing BIO.
// Draining it here keeps it out of the pipe, so a later handshake() will not send it again; the
// caller must deliver it.
std::string TlsClient::clientHello() {
    SSL_do_handshake(_ssl);
    std::string hello;
    char buffer[16384];
    int got;
    while ((got = BIO_read(_toServer, buffer, sizeof(buffer))) > 0)
        hello.append(buffer, static_cast<size_t>(got));
    return hello;
}

void TlsClient::send(std::string_view plaintext) {
    if (!plaintext.empty())
        SSL_write(_ssl, plaintext.data(), static_cast<int>(plaintext.size()));
    pushToServer();
}

// The loop ends alike on missing data, on close_notify and on an error, so an empty result does
// not tell them apart; closedByPeer() picks out the close. An incomplete record stays with the
// client until a later call brings the rest.
std::string TlsClient::receive() {
    pullFromServer();
    std::string plaintext;
    char buffer[16384];
    int got;
    while ((got = SSL_read(_ssl, buffer, sizeof(buffer))) > 0)
        plaintext.append(buffer, static_cast<size_t>(got));
    // Reading may have produced an answer of the client's own (a key update, an alert).
    pushToServer();
    return plaintext;
}

// Does not wait for the server's own close_notify.
void TlsClient::shutdown() {
    SSL_shutdown(_ssl);
    pushToServer();
}

// OpenSSL sets this flag while processing incoming records, so receive() has to run first for a
// close_notify still lying in the pipe.
bool TlsClient::closedByPeer() const {
    return (SSL_get_shutdown(_ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
}

std::string TlsClient::protocol() const {
    return SSL_get_version(_ssl);
}

std::string TlsClient::cipher() const {
    const char* name = SSL_get_cipher_name(_ssl);
    return name ? name : "";
}

// The name is not null-terminated, hence the explicit length. Empty when no protocol was selected.
std::string TlsClient::alpn() const {
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(_ssl, &chosen, &length);
    return std::string(reinterpret_cast<const char*>(chosen), length);
}

} // namespace kestrune::doubles
