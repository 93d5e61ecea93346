// TLS over any Socket (the POSIX one the server accepts, or a memory socket in tests and
// fuzzers), with OpenSSL. TlsContext holds the certificate, the key and the protocol floor,
// shared by the server and every TLS socket it made; a TlsSocket owns its SSL object and the
// socket under it. The handshake runs inside the first reads and writes, driven by the loop's
// readiness events: what it waits for is reported through wantsWritable(), and reads that
// find no complete record are quiet (EAGAIN). Server thread only. Built only with OpenSSL.
#pragma once

#include <memory>
#include <string>

#include "kestrune/Logger.h"
#include "transport/Socket.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace kestrune::transport {

class TlsContext {
public:
    // Loads a PEM certificate chain (leaf first) and its private key. Null after an Error line
    // naming the file and OpenSSL's reason, or the mismatch.
    static std::shared_ptr<TlsContext> load(const std::string& certificateChainFile,
                                            const std::string& privateKeyFile, Logger& logger);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // The oldest version served (TLS1_2_VERSION by default, or TLS1_3_VERSION).
    void setMinimumVersion(int version);

    // Why OpenSSL would refuse these ciphers (see setCiphers), or an empty text when it takes
    // both. Tried on a context of its own, so nothing here changes.
    static std::string cipherProblem(const std::string& tls12List, const std::string& tls13Suites);
    // The ciphers offered: `tls12List` in OpenSSL's cipher-list syntax for TLS 1.2, and
    // `tls13Suites` TLS 1.3 suite names joined by colons; an empty text is OpenSSL's default
    // for that version. Only for ciphers cipherProblem() found none in.
    void setCiphers(const std::string& tls12List, const std::string& tls13Suites);

    // Whether ALPN offers h2 (before http/1.1) to the connections made from now on.
    void setOffersHttp2(bool offers) { _offersHttp2 = offers; }
    bool offersHttp2() const { return _offersHttp2; }

    // Serves TLS on `lower`, which it then owns.
    std::unique_ptr<Socket> wrap(std::unique_ptr<Socket> lower) const;

private:
    explicit TlsContext(SSL_CTX* context) : _context(context) {}
    SSL_CTX* _context;
    bool _offersHttp2 = false;
};

class TlsSocket : public Socket {
public:
    TlsSocket(SSL* ssl, std::unique_ptr<Socket> lower);
    ~TlsSocket() override;
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    // -1 with EPROTO when the peer broke the protocol (failure() says how); EAGAIN when no
    // complete record has arrived yet.
    ssize_t read(void* buffer, size_t size) override;
    bool handshakeFinished() const override;
    ssize_t write(const void* data, size_t size) override;
    // Always -1 with ENOSYS: the bytes must pass through the encryption here.
    ssize_t sendFile(int file, off_t* offset, size_t count) override;
    // Sends close_notify once the handshake is done, then shuts the socket under it down.
    // close() sends it too when no shutdown came first.
    bool shutdown() override;
    bool setLinger(int seconds) override { return _lower->setLinger(seconds); }
    void close() override;
    int fd() const override { return _lower->fd(); }
    bool hasBufferedInput() const override;
    bool wantsWritable() const override { return _readWantsWritable || _writeWantsWritable; }
    bool isTls() const override { return true; }
    bool canSendFiles() const override { return false; }
    // A read stopped because the handshake had to write first: the next writability event
    // must read again.
    bool readWaitsForWritable() const override { return _readWantsWritable; }
    std::string failure() const override { return _failure; }
    std::string applicationProtocol() const override;
    bool adequateForHttp2() const override;
    bool sawPlainHttp() const override { return _plainHttp; }
    void answerInPlainText(const std::string& bytes) override;

    Socket& lower() { return *_lower; }

private:
    void sendCloseNotify();
    // Maps an SSL call's result onto the socket's report, remembering what it waits for.
    ssize_t report(int result, bool& wantsWritable, const char* operation);

    SSL* _ssl;
    std::unique_ptr<Socket> _lower;
    bool _readWantsWritable = false;
    bool _writeWantsWritable = false;
    bool _failed = false;
    bool _closeNotifySent = false;
    bool _plainHttp = false;
    std::string _failure;
};

} // namespace kestrune::transport
