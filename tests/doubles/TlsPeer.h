// TLS test doubles (built only with OpenSSL): a certificate made on the spot, and a TLS client
// that speaks to a connection through its memory pipe. Everything in memory; one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "doubles/MemorySocket.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace kestrune::doubles {

// A self-signed certificate for "localhost" and its key, as PEM files in a fresh directory,
// removed again with the object.
class TestCertificate {
public:
    TestCertificate();
    ~TestCertificate();
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    bool ok() const { return !_chain.empty(); }
    const std::string& chain() const { return _chain; }
    const std::string& key() const { return _key; }
    // A second key, which does not belong to the certificate.
    const std::string& otherKey() const { return _otherKey; }
    // The certificate's key again, encrypted with a passphrase.
    const std::string& encryptedKey() const { return _encryptedKey; }
    const std::string& directory() const { return _directory; }

private:
    std::string _directory;
    std::string _chain;
    std::string _key;
    std::string _otherKey;
    std::string _encryptedKey;
};

// The client end of a TLS session over a MemoryPipe: what it writes lands in the pipe's
// inbound bytes, what the connection wrote is taken from its outbound ones. `serve` is one
// readiness pass of the server side (usually the connection's read event).
class TlsClient {
public:
    struct Options {
        // Protocols offered, by preference, separated by commas ("h2,http/1.1").
        const char* alpn = "http/1.1";
        int maxVersion = 0; // e.g. TLS1_1_VERSION; 0 for OpenSSL's highest
        int minVersion = 0;
    };

    explicit TlsClient(std::shared_ptr<MemoryPipe> pipe);
    TlsClient(std::shared_ptr<MemoryPipe> pipe, const Options& options);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Runs the handshake against `serve`, at most `rounds` passes; true once it is complete.
    bool handshake(const std::function<void()>& serve, int rounds = 50);
    // The client's first flight alone (its ClientHello), for a test that delivers it itself.
    std::string clientHello();
    // Encrypts and hands the bytes to the pipe.
    void send(std::string_view plaintext);
    // Decrypts whatever the connection has written so far.
    std::string receive();
    // Sends the client's close_notify.
    void shutdown();
    // True once the server's close_notify has been read.
    bool closedByPeer() const;
    std::string protocol() const;
    std::string cipher() const;
    std::string alpn() const;

private:
    void pushToServer();
    void pullFromServer();

    std::shared_ptr<MemoryPipe> _pipe;
    SSL_CTX* _context = nullptr;
    SSL* _ssl = nullptr;
    BIO* _fromServer = nullptr; // owned by _ssl
    BIO* _toServer = nullptr;   // owned by _ssl
};

} // namespace kestrune::doubles
