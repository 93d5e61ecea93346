// TLS under a connection, in memory: a real OpenSSL client talks through a memory pipe to a
// Connection whose transport runs TLS over a memory socket. Also the certificate setting.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "connection/Connection.h"
#include "doubles/FakeServer.h"
#include "doubles/MemorySocket.h"
#include "kestrune/PageHandler.h"
#include "kestrune/Response.h"
#include "kestrune/Server.h"
#include "support/CapturingLogger.h"

#ifdef KESTRUNE_HAVE_TLS
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "doubles/TlsPeer.h"
#include "support/Loopback.h"
#include "transport/TlsSocket.h"
#endif

namespace kestrune::test {
namespace {

using Level = Logger::Level;
using doubles::FakeServer;
using doubles::MemoryPipe;

#ifdef KESTRUNE_HAVE_TLS

using doubles::TestCertificate;
using doubles::TlsClient;

size_t warnings(const CapturingLogger& logger) {
    size_t count = 0;
    for (const auto& line : logger.lines())
        count += line.level == Level::Warning ? 1 : 0;
    return count;
}

// Runs a Connection and its TLS peer over a shared MemoryPipe. SetUp loads the certificate into a
// context and opens the first connection; a test then makes a TlsClient on the pipe and passes
// serve() to its handshake, so both ends take turns. The context, the logger and the FakeServer
// outlive open(), so settings changed on them carry over to the next connection.
class TlsConnection : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs; connection is null until
    // open(), and deleting null does nothing.
    void SetUp() override {
        ASSERT_TRUE(certificate.ok());
        context = transport::TlsContext::load(certificate.chain(), certificate.key(), *logger);
        ASSERT_TRUE(context);
        server.pages = [](const Request& request) {
            if (request.getRequestUri() == "/hello")
                return Response::textResponse("Hello over TLS\n");
            return Response::unhandled();
        };
        open();
    }
    void TearDown() override { delete connection; }

    // Starts over with a new pipe. A TlsClient made before this call was given the old pipe, so
    // tests create their client afterwards.
    void open() {
        delete connection;
        pipe = std::make_shared<MemoryPipe>();
        connection = new Connection(logger, server, server.services,
                                    context->wrap(std::make_unique<doubles::MemorySocket>(pipe)),
                                    FakeServer::defaultPeer());
    }

    // One readiness pass: whatever the pipe holds is read, and a waiting write retried.
    void serve() {
        // Reading comes first because handling the input can leave output waiting, which the check
        // after it then sees.
        connection->handleDataReadyForRead();
        if (server.watchingWrites(connection))
            connection->handleDataReadyForWrite();
    }

    // A file of `size` bytes named `name` in the static directory (the certificate's), which
    // becomes the server's static root; returns its content.
    std::string writeStaticFile(const std::string& name, size_t size) {
        server.serverSettings.http.staticPath = certificate.directory();
        std::string content;
        // The letters repeat after 23 bytes (byte 22 is 'w', byte 23 'a' again). Block sizes such
        // as 16384 are no multiple of 23, so a lost or doubled block would shift the pattern and
        // fail a comparison.
        for (size_t i = 0; i < size; ++i)
            content += static_cast<char>('a' + i % 23);
        FILE* file = fopen((certificate.directory() + "/" + name).c_str(), "wb");
        // EXPECT and a null check, as ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(file);
        if (file) {
            fwrite(content.data(), 1, content.size(), file);
            fclose(file);
        }
        return content;
    }

    // Passes until the client has read something ending in `end` (or nothing moves).
    std::string exchange(TlsClient& client, const std::string& end) {
        std::string received;
        for (int i = 0; i < 10000; ++i) {
            serve();
            received += client.receive();
            // The size is checked first, since the subtraction below would wrap for a shorter
            // string.
            if (received.size() >= end.size() &&
                received.compare(received.size() - end.size(), end.size(), end) == 0)
                break;
            // After a close the loop goes on until the pipe is drained, so the last bytes still
            // reach the client.
            if (connection->closed() && pipe->outbound.empty())
                break;
        }
        return received;
    }

    TestCertificate certificate;
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
    std::shared_ptr<transport::TlsContext> context;
    FakeServer server;
    std::shared_ptr<MemoryPipe> pipe;
    // Owned by the fixture. A test that deletes it itself must set it to null, or TearDown deletes
    // it a second time.
    Connection* connection = nullptr;
};

TEST_F(TlsConnection, ARequestIsAnsweredAfterTheHandshakeWithHttp11ChosenByAlpn) {
    TlsClient client(pipe);
    ASSERT_TRUE(client.handshake([&] { serve(); }));
    EXPECT_EQ(client.alpn(), "http/1.1");
    EXPECT_EQ(client.protocol(), "TLSv1.3");
    EXPECT_TRUE(connection->isTls());
    const std::string request = "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n";
    client.send(request);
    const std::string answer = exchange(client, "Hello over TLS\n");
    // rfind with position 0 matches at the very start or not at all, which makes it a prefix test.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\nHello over TLS\n"), std::string::npos);
    // Keep-alive: a second request on the same session.
    client.send(request);
    EXPECT_NE(exchange(client, "Hello over TLS\n").find("200 OK"), std::string::npos);
    // Plaintext is counted, not records.
    EXPECT_EQ(connection->bytesReceived(), 2 * request.size());
    EXPECT_EQ(warnings(*logger), 0u);
}

TEST_F(TlsConnection, AClientHelloArrivingOneByteAtATimeCompletesTheHandshake) {
    TlsClient client(pipe);
    const std::string hello = client.clientHello();
    ASSERT_GT(hello.size(), 100u);
    for (char byte : hello) {
        pipe->send(std::string_view(&byte, 1));
        // The server has to keep a partial record between passes without taking it for an error;
        // the warning count at the end confirms that.
        serve();
    }
    EXPECT_FALSE(pipe->outbound.empty()); // the server's first flight
    ASSERT_TRUE(client.handshake([&] { serve(); }));
    client.send("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_NE(exchange(client, "Hello over TLS\n").find("200 OK"), std::string::npos);
    EXPECT_EQ(warnings(*logger), 0u);
}

TEST_F(TlsConnection, AFullSocketDuringTheHandshakeWaitsForWritability) {
    // Less than the server's first flight; the client takes what is there each round.
    pipe->capacity = 100;
    TlsClient client(pipe);
    ASSERT_TRUE(client.handshake([&] { serve(); }, 500));
    // Shows that the server did have to wait for writability; without this the test could pass
    // with a flight that simply fitted.
    EXPECT_GT(server.subscriptions, 0);
    client.send("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_NE(exchange(client, "Hello over TLS\n").find("200 OK"), std::string::npos);
    // Once the answer is out, no write subscription may remain, or an event loop would keep waking
    // for it.
    EXPECT_FALSE(server.watchingWrites(connection));
}

// Goes through the bad inputs twice, with plain HTTP answered and not. The setting changes the
// reply alone: the close, the single warning and its text are expected in both rounds.
TEST_F(TlsConnection, BadInputEndsOnlyThatConnectionWithOneWarning) {
    struct Case {
        const char* name;
        std::string input;
        const char* fragment;
    };
    const Case cases[] = {
        {"plain HTTP", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "TLS handshake read failed"},
        {"garbage record", std::string("\x16\x03\x01\x00\x05\xff\xff\xff\xff\xff", 10),
         "TLS handshake read failed"},
        {"not a record", std::string(64, '\0'), "TLS handshake read failed"},
    };
    for (const bool answered : {false, true}) {
        server.serverSettings.tls.answerPlainHttp = answered;
        for (const Case& c : cases) {
            SCOPED_TRACE(answered ? "plain HTTP answered" : "plain HTTP dropped");
            // Cleared for each case, so the count of one warning belongs to that case.
            logger->clear();
            open();
            pipe->send(c.input);
            serve();
            EXPECT_TRUE(connection->closed()) << c.name;
            EXPECT_EQ(warnings(*logger), 1u) << c.name;
            EXPECT_TRUE(logger->containsFragment(c.fragment)) << c.name;
            EXPECT_TRUE(pipe->shutDown) << c.name;
            // Only a plain request is told, in plain text, where it went wrong.
            const std::string reply = pipe->take();
            // The else branch looks for HTTP text and not for an empty reply, since the server may
            // have sent a TLS alert.
            if (answered && c.input.rfind("GET", 0) == 0) {
                EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
                EXPECT_NE(reply.find("plain HTTP request sent to an HTTPS port"),
                          std::string::npos);
            } else {
                EXPECT_EQ(reply.find("HTTP/1.1"), std::string::npos) << c.name;
            }
        }
    }
}

TEST_F(TlsConnection, AShutdownThePeersResetBeatIsLoggedAtDebug) {
    TlsClient client(pipe);
    ASSERT_TRUE(client.handshake([&] { serve(); }));
    serve();
    // Set after the handshake, so that the shutdown in close() is what fails. 107 is the value of
    // ENOTCONN on Linux.
    pipe->shutdownError = ENOTCONN;
    connection->close();
    EXPECT_EQ(warnings(*logger), 0u);
    EXPECT_TRUE(logger->contains(Level::Debug, "0.0.0.0:0 : Unable to shutdown socket : (107) "
                                               "Transport endpoint is not connected"));
}

TEST_F(TlsConnection, OldProtocolsAreRefused) {
    for (const int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        logger->clear();
        open();
        TlsClient::Options options;
        // With the client capped at TLS 1.0 or 1.1, the two sides have no version in common and
        // the handshake must fail on the server.
        options.maxVersion = version;
        TlsClient client(pipe, options);
        EXPECT_FALSE(client.handshake([&] { serve(); })) << version;
        EXPECT_TRUE(connection->closed()) << version;
        EXPECT_EQ(warnings(*logger), 1u) << version;
        EXPECT_TRUE(logger->containsFragment("unsupported protocol")) << version;
    }
}

TEST_F(TlsConnection, AFloorOfTls13RefusesTls12) {
    // The connection from SetUp was made before this change, so open() has to follow for the floor
    // to apply.
    context->setMinimumVersion(TLS1_3_VERSION);
    open();
    TlsClient::Options options;
    options.maxVersion = TLS1_2_VERSION;
    TlsClient old(pipe, options);
    EXPECT_FALSE(old.handshake([&] { serve(); }));
    EXPECT_EQ(warnings(*logger), 1u);
    EXPECT_TRUE(logger->containsFragment("unsupported protocol"));
    // The same context must still accept TLS 1.3; otherwise a server that refuses everything would
    // pass the first half.
    open();
    TlsClient current(pipe);
    EXPECT_TRUE(current.handshake([&] { serve(); }));
    EXPECT_EQ(current.protocol(), "TLSv1.3");
}

// OpenSSL configures ciphers up to TLS 1.2 and the suites of TLS 1.3 separately, so setCiphers
// takes two lists and each case checks one of them.
TEST_F(TlsConnection, TheCipherListsDecideWhatEachVersionNegotiates) {
    struct Case {
        int maxVersion;
        const char* expected; // part of the cipher's name
    };
    // Left to the defaults, both versions would choose AES-256-GCM.
    context->setCiphers("ECDHE+CHACHA20", "TLS_CHACHA20_POLY1305_SHA256");
    // A maximum of 0 sets no cap, so that client negotiates TLS 1.3.
    for (const Case c :
         {Case{TLS1_2_VERSION, "CHACHA20-POLY1305"}, Case{0, "TLS_CHACHA20_POLY1305_SHA256"}}) {
        open();
        TlsClient::Options options;
        options.maxVersion = c.maxVersion;
        TlsClient client(pipe, options);
        ASSERT_TRUE(client.handshake([&] { serve(); })) << c.expected;
        EXPECT_NE(client.cipher().find(c.expected), std::string::npos) << client.cipher();
    }
    // Empty lists bring the defaults back, even after others were set on the same context.
    context->setCiphers("", "");
    open();
    TlsClient client(pipe);
    ASSERT_TRUE(client.handshake([&] { serve(); }));
    EXPECT_EQ(client.cipher(), "TLS_AES_256_GCM_SHA384");
}

TEST(TlsCiphers, ListsWithoutACipherOpenSslOffersAreRefused) {
    auto logger = std::make_shared<CapturingLogger>();
    Server server(logger);
    auto ciphers = [&](const char* tls12, const char* tls13) {
        ServerOptions options = server.options();
        options.tls.tls12CipherList = tls12;
        options.tls.tls13CipherSuites = tls13;
        // A refused list leaves the rest of the value unapplied too.
        options.limits.clientBufferSize = 1234;
        return server.configure(options);
    };
    EXPECT_FALSE(ciphers("NO-SUCH-CIPHER", ""));
    EXPECT_TRUE(logger->containsFragment(
        "Unable to set the TLS ciphers: no TLS 1.2 cipher in 'NO-SUCH-CIPHER': "));
    EXPECT_FALSE(ciphers("", "TLS_NO_SUCH_SUITE"));
    EXPECT_TRUE(logger->containsFragment(
        "Unable to set the TLS ciphers: no TLS 1.3 cipher suite in 'TLS_NO_SUCH_SUITE': "));
    // Checked before the accepted call below, which does apply the 1234.
    EXPECT_EQ(server.options().limits.clientBufferSize, Server::DefaultClientBufferSize);
    EXPECT_TRUE(ciphers("ECDHE+AESGCM", "TLS_AES_128_GCM_SHA256"));
    EXPECT_EQ(server.options().tls.tls13CipherSuites, "TLS_AES_128_GCM_SHA256");
}

// A blocking TLS client on a loopback socket, with five-second timeouts.
class LoopbackTlsClient {
public:
    // OpenSSL clients do not verify certificates unless told to, so the handshake succeeds with
    // whichever certificate the server presents and the tests compare it themselves. When the
    // socket or the handshake fails, connected() is false, and the tests assert it before calling
    // the other methods.
    explicit LoopbackTlsClient(int port) : _socket(port) {
        _context = SSL_CTX_new(TLS_client_method());
        if (!_socket.connected())
            return;
        const timeval timeout{5, 0};
        ::setsockopt(_socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(_socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        _ssl = SSL_new(_context);
        // The SSL object does not take over the descriptor; _socket still closes it.
        SSL_set_fd(_ssl, _socket.fd());
        _connected = SSL_connect(_ssl) == 1;
    }
    // Sends no close_notify: the peer just sees the socket close when _socket is destroyed after
    // this body.
    ~LoopbackTlsClient() {
        if (_ssl != nullptr)
            SSL_free(_ssl);
        SSL_CTX_free(_context);
    }
    LoopbackTlsClient(const LoopbackTlsClient&) = delete;
    LoopbackTlsClient& operator=(const LoopbackTlsClient&) = delete;

    bool connected() const { return _connected; }
    std::string cipher() const { return SSL_get_cipher_name(_ssl); }
    // The server's certificate, DER-encoded.
    std::string certificate() const {
        // get1 hands over a reference of its own, which has to be freed here. Both encode() and
        // X509_free accept null.
        X509* presented = SSL_get1_peer_certificate(_ssl);
        std::string der = encode(presented);
        X509_free(presented);
        return der;
    }
    // Sends `request` and reads until the answer ends with `end` (or five seconds pass).
    std::string ask(const std::string& request, const std::string& end) {
        SSL_write(_ssl, request.data(), static_cast<int>(request.size()));
        std::string answer;
        char buffer[4096];
        while (answer.size() < end.size() ||
               answer.compare(answer.size() - end.size(), end.size(), end) != 0) {
            // Zero or less stands for a close, an error or an expired timeout. The five seconds
            // apply to each blocking read on the socket, not to the whole answer.
            const int got = SSL_read(_ssl, buffer, sizeof(buffer));
            if (got <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(got));
        }
        return answer;
    }

    // With a null output pointer i2d_X509 allocates the buffer itself, and OPENSSL_free releases
    // it. A null certificate or a failed encoding gives an empty string.
    static std::string encode(X509* certificate) {
        unsigned char* der = nullptr;
        const int length = certificate ? i2d_X509(certificate, &der) : -1;
        std::string encoded =
            length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length))
                       : std::string();
        OPENSSL_free(der);
        return encoded;
    }

private:
    RawClient _socket; // blocking; closed after the SSL object is freed
    SSL_CTX* _context = nullptr;
    SSL* _ssl = nullptr;
    bool _connected = false;
};

// Reads the first certificate of a PEM file, which in a chain file is the server's own. The DER
// form can be compared directly with LoopbackTlsClient::certificate(). An unreadable file gives an
// empty string.
std::string certificateInFile(const std::string& path) {
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return std::string();
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    std::string der = LoopbackTlsClient::encode(certificate);
    X509_free(certificate);
    return der;
}

TEST(TlsReload, ACertificateSetFromPostedWorkServesTheConnectionsAcceptedAfterwards) {
    TestCertificate first;
    TestCertificate second;
    ASSERT_TRUE(first.ok() && second.ok());
    struct Hello : PageHandler {
        std::shared_ptr<Response> handle(const Request&) override {
            return Response::textResponse("Hello over TLS\n");
        }
    };
    ServerThread running([&](Server& server) {
        server.addPageHandler(std::make_shared<Hello>());
        tune(server, [&](ServerOptions& o) {
            // Not the suite that OpenSSL would pick by default, so finding it again after the
            // reload shows the setting was kept.
            o.tls.tls13CipherSuites = "TLS_CHACHA20_POLY1305_SHA256";
            o.tls.certificateChainFile = first.chain();
            o.tls.privateKeyFile = first.key();
        });
    });
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    LoopbackTlsClient before(running.port());
    ASSERT_TRUE(before.connected());
    EXPECT_EQ(before.certificate(), certificateInFile(first.chain()));
    EXPECT_EQ(before.cipher(), "TLS_CHACHA20_POLY1305_SHA256");

    bool reloaded = false;
    running.runOnServer([&] {
        // Copies the options in force and replaces the two file names; chain and key change
        // together because a key that does not match its chain is refused.
        ServerOptions options = running.server().options();
        options.tls.certificateChainFile = second.chain();
        options.tls.privateKeyFile = second.key();
        reloaded = running.server().configure(options);
    });
    // Reading the plain bool here relies on runOnServer returning after the work has run.
    ASSERT_TRUE(reloaded);
    LoopbackTlsClient after(running.port());
    ASSERT_TRUE(after.connected());
    EXPECT_EQ(after.certificate(), certificateInFile(second.chain()));
    // Rules out that the two test certificates are the same, which would make the check above
    // meaningless.
    EXPECT_NE(after.certificate(), certificateInFile(first.chain()));
    // The cipher setting carries over to the new certificate's context.
    EXPECT_EQ(after.cipher(), "TLS_CHACHA20_POLY1305_SHA256");
    EXPECT_NE(after.ask(request, "Hello over TLS\n").find("200 OK"), std::string::npos);
    // The connection made before the reload goes on under its own session.
    EXPECT_NE(before.ask(request, "Hello over TLS\n").find("200 OK"), std::string::npos);
}

TEST(TlsReload, ReloadingReadsTheNamedFilesAgain) {
    TestCertificate first;
    TestCertificate renewed;
    ASSERT_TRUE(first.ok() && renewed.ok());
    ServerThread running([&](Server& server) {
        tune(server, [&](ServerOptions& o) {
            o.tls.certificateChainFile = first.chain();
            o.tls.privateKeyFile = first.key();
        });
    });
    // Both expected values are read before the copy below; afterwards first.chain() holds the
    // renewed certificate too.
    const std::string before = certificateInFile(first.chain());
    const std::string after = certificateInFile(renewed.chain());
    LoopbackTlsClient old(running.port());
    ASSERT_TRUE(old.connected());
    EXPECT_EQ(old.certificate(), before);
    // The renewal lands under the same names, as certbot's does.
    const auto overwrite = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(renewed.chain(), first.chain(), overwrite);
    // The reload comes after both copies, since the new chain with the old key would not match.
    std::filesystem::copy_file(renewed.key(), first.key(), overwrite);
    bool reloaded = false;
    // The options keep the same paths, so nothing but a fresh read of the files can change what is
    // served.
    running.runOnServer([&] { reloaded = running.server().reloadTlsCertificate(); });
    ASSERT_TRUE(reloaded);
    LoopbackTlsClient fresh(running.port());
    ASSERT_TRUE(fresh.connected());
    EXPECT_EQ(fresh.certificate(), after);
    EXPECT_EQ(running.logger().count("Serving TLS with certificate chain " + first.chain()), 2u);
}

TEST(TlsMinimumVersion, OnlyTls12And13AreAccepted) {
    auto logger = std::make_shared<CapturingLogger>();
    Server server(logger);
    auto minimum = [&](const char* version) {
        ServerOptions options = server.options();
        options.tls.minimumVersion = version;
        return server.configure(options);
    };
    EXPECT_TRUE(minimum("1.3"));
    EXPECT_TRUE(minimum("1.2"));
    EXPECT_FALSE(minimum("1.1"));
    // The refused 1.1 leaves the last accepted value in place.
    EXPECT_EQ(server.options().tls.minimumVersion, "1.2");
    EXPECT_TRUE(logger->contains(
        Level::Error, "Unable to set the TLS minimum version to '1.1': 1.2 or 1.3 expected"));
}

// Both requests name the same host and port, in Host and in Origin, so the scheme alone decides:
// under TLS the server's own origin begins with https, and the http one is turned away with 403.
TEST_F(TlsConnection, AWebSocketOfTheServersOwnOriginIsAnHttpsOne) {
    struct Handler : WebSocket::Handler {
        void onConnect(WebSocket*) override { ++connects; }
        void onDisconnect(WebSocket*) override {}
        int connects = 0;
    };
    auto handler = std::make_shared<Handler>();
    server.webSockets = [&](const char*) { return handler; };
    struct Case {
        const char* origin;
        const char* status;
    };
    for (const Case c : {Case{"https://localhost:8443", "HTTP/1.1 101 "},
                         Case{"http://localhost:8443", "HTTP/1.1 403 "}}) {
        open();
        TlsClient client(pipe);
        ASSERT_TRUE(client.handshake([&] { serve(); }));
        client.send(std::string("GET /own HTTP/1.1\r\nHost: localhost:8443\r\nOrigin: ") +
                    c.origin +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n");
        const std::string answer = exchange(client, "\r\n\r\n");
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.origin << ": " << answer;
    }
    // Just the accepted upgrade may reach onConnect; the refused one must stop before it.
    EXPECT_EQ(handler->connects, 1);
}

TEST_F(TlsConnection, ClosingSendsCloseNotify) {
    TlsClient client(pipe);
    ASSERT_TRUE(client.handshake([&] { serve(); }));
    serve(); // the client's Finished
    connection->close();
    client.receive();
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(pipe->shutDown);
}

TEST_F(TlsConnection, DestroyingAnOpenConnectionStillSendsCloseNotify) {
    TlsClient client(pipe);
    ASSERT_TRUE(client.handshake([&] { serve(); }));
    serve();
    // Takes out what the server has sent so far, so the read after the delete meets the
    // close_notify by itself.
    client.receive();
    delete connection;
    connection = nullptr;
    client.receive();
    EXPECT_TRUE(client.closedByPeer());
    // The fixture's own reference keeps the pipe alive after the connection and its socket are
    // gone.
    EXPECT_TRUE(pipe->closed);
}

TEST_F(TlsConnection, TheClientsCloseNotifyEndsTheInput) {
    TlsClient client(pipe);
    ASSERT_TRUE(client.handshake([&] { serve(); }));
    client.shutdown();
    serve();
    EXPECT_TRUE(connection->closed());
    EXPECT_TRUE(logger->containsFragment("Remote end closed connection"));
    EXPECT_EQ(warnings(*logger), 0u);
}

TEST_F(TlsConnection, AStaticFileIsReadAndQueuedUnderTls) {
    const std::string content = writeStaticFile("big.txt", 300000);
    // Much smaller than the body, so the answer has to leave in many passes through waiting
    // writes.
    pipe->capacity = 16384;
    TlsClient client(pipe);
    ASSERT_TRUE(client.handshake([&] { serve(); }));
    // Both ends of the range count: 10 to 200009 is 200000 bytes. Their last 10000 start at 10 +
    // 190000 = 190010 in the file, which is the text the exchange waits for.
    client.send("GET /big.txt HTTP/1.1\r\nRange: bytes=10-200009\r\n\r\n");
    const std::string answer = exchange(client, content.substr(190010, 10000));
    const size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(answer.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u);
    EXPECT_EQ(answer.substr(body + 4), content.substr(10, 200000));
}

TEST_F(TlsConnection, AReaderThatStopsIsClosedOnceNothingCouldBeSentForTheSendTimeout) {
    writeStaticFile("big.txt", 300000);
    server.serverSettings.timeouts.sendSeconds = 1;
    pipe->capacity = 16384;
    TlsClient client(pipe);
    ASSERT_TRUE(client.handshake([&] { serve(); }));
    client.send("GET /big.txt HTTP/1.1\r\n\r\n");
    serve();
    serve(); // the pipe is full and the client takes nothing
    ASSERT_GT(connection->outputBufferSize(), 0u);
    // Times are given in seconds by the test, so nothing has to sleep. The check at 100 must not
    // close yet; by 101 a whole second has passed without progress, which reaches the limit of 1.
    connection->checkTimers(100);
    EXPECT_FALSE(connection->closed());
    connection->checkTimers(101);
    EXPECT_TRUE(connection->closed());
    EXPECT_TRUE(logger->containsFragment("Closing connection: nothing could be sent for 1 s"));
    // Deleting it frees the session and closes the file and the socket (the sanitizer build
    // reports what is left).
    delete connection;
    connection = nullptr;
    EXPECT_TRUE(pipe->closed);
}

TEST_F(TlsConnection, WhatOnePassQueuesLeavesInOneRecord) {
    TlsClient client(pipe);
    ASSERT_TRUE(client.handshake([&] { serve(); }));
    serve();
    // Also empties the pipe, so that outbound holds nothing but the new record later.
    EXPECT_EQ(client.receive(), ""); // the session tickets after the handshake
    const size_t writesBefore = pipe->writeCalls;
    server.beginPass();
    for (const char* piece : {"first ", "second ", "third"})
        ASSERT_TRUE(connection->write(piece, strlen(piece), false));
    connection->flush();
    server.endPass();
    EXPECT_EQ(pipe->writeCalls, writesBefore + 1);
    // A TLS 1.3 record: a 5-byte header, the bytes, their content type and a 16-byte tag.
    const std::string record = pipe->outbound;
    // The pieces have 6 + 7 + 5 = 18 bytes, so one record takes 40. Three records would take 18 +
    // 3 * 22 = 84.
    EXPECT_EQ(record.size(), 5 + 18 + 1 + 16u);
    EXPECT_EQ(client.receive(), "first second third");
}

TEST_F(TlsConnection, TheClientBufferLimitCountsPlaintext) {
    server.serverSettings.limits.clientBufferSize = 1000;
    TlsClient client(pipe);
    ASSERT_TRUE(client.handshake([&] { serve(); }));
    pipe->capacity = pipe->outbound.size(); // nothing more fits
    const std::string data(999, 'x');
    // Nothing fits into the pipe, so all 400 bytes stay buffered. They count as 400 although a
    // record would be longer.
    EXPECT_TRUE(connection->write(data.data(), 400, true));
    EXPECT_EQ(connection->outputBufferSize(), 400u);
    // 400 + 600 = 1000 reaches the limit of 1000, and reaching it is already too much; 599 would
    // have stayed below it.
    EXPECT_FALSE(connection->write(data.data(), 600, false));
    EXPECT_TRUE(
        logger->containsFragment("Closing connection: buffer size too large (1000 >= 1000)"));
}

TEST(TlsCertificate, LoadFailuresNameTheFileAndTheReason) {
    TestCertificate certificate;
    ASSERT_TRUE(certificate.ok());
    struct Case {
        std::string chain;
        std::string key;
        std::string expected;
    };
    // In order: no chain file, no key file, a key of another certificate, and a readable PEM file
    // that contains a key where the chain belongs.
    const Case cases[] = {
        {"/nonexistent/chain.pem", certificate.key(),
         "Unable to load TLS certificate chain /nonexistent/chain.pem: "},
        {certificate.chain(), "/nonexistent/key.pem",
         "Unable to load TLS private key /nonexistent/key.pem: "},
        {certificate.chain(), certificate.otherKey(),
         "TLS private key " + certificate.otherKey() + " does not match certificate chain " +
             certificate.chain() + ": "},
        {certificate.key(), certificate.key(),
         "Unable to load TLS certificate chain " + certificate.key() + ": "},
    };
    for (const Case& c : cases) {
        auto logger = std::make_shared<CapturingLogger>();
        Server server(logger);
        ServerOptions options;
        options.tls.certificateChainFile = c.chain;
        options.tls.privateKeyFile = c.key;
        EXPECT_FALSE(server.configure(options)) << c.expected;
        // A refused configuration is not stored, not even the half that was valid.
        EXPECT_TRUE(server.options().tls.certificateChainFile.empty());
        bool found = false;
        // Matches the beginning and asks for more text after it: a reason has to follow, but its
        // wording belongs to OpenSSL and is not pinned.
        for (const auto& line : logger->lines())
            found |= line.level == Level::Error && line.message.rfind(c.expected, 0) == 0 &&
                     line.message.size() > c.expected.size();
        EXPECT_TRUE(found) << c.expected;
    }
    auto logger = std::make_shared<CapturingLogger>();
    Server server(logger);
    ServerOptions options;
    options.tls.certificateChainFile = certificate.chain();
    options.tls.privateKeyFile = certificate.key();
    EXPECT_TRUE(server.configure(options));
    EXPECT_EQ(server.options().tls.certificateChainFile, certificate.chain());
    // A chain without its key is refused before anything is loaded.
    options.tls.privateKeyFile.clear();
    EXPECT_FALSE(server.configure(options));
    EXPECT_EQ(server.options().tls.privateKeyFile, certificate.key());
}

TEST(TlsCertificate, AnEncryptedKeyIsRefusedWithoutAskingForItsPassphrase) {
    TestCertificate certificate;
    ASSERT_TRUE(certificate.ok());
    auto logger = std::make_shared<CapturingLogger>();
    Server server(logger);
    ServerOptions options;
    options.tls.certificateChainFile = certificate.chain();
    options.tls.privateKeyFile = certificate.encryptedKey();
    // OpenSSL's default would prompt for the passphrase on the terminal and block the test, so the
    // loader has to refuse the key without a prompt.
    EXPECT_FALSE(server.configure(options));
    EXPECT_TRUE(server.options().tls.certificateChainFile.empty());
    EXPECT_TRUE(logger->contains(Level::Error,
                                 "Unable to load TLS private key " + certificate.encryptedKey() +
                                     ": it is encrypted; give the key without a passphrase "
                                     "(openssl pkey -in KEY -out PLAIN_KEY)"));
    // The context keeps no callback pointing at the loader's stack.
    options.tls.privateKeyFile = certificate.key();
    EXPECT_TRUE(server.configure(options));
}

#else

// The files need not exist: the expected message blames the build, so the setting is turned down
// before they matter.
TEST(TlsCertificate, WithoutOpenSslTheSettingIsRefused) {
    auto logger = std::make_shared<CapturingLogger>();
    Server server(logger);
    ServerOptions options;
    options.tls.certificateChainFile = "chain.pem";
    options.tls.privateKeyFile = "key.pem";
    EXPECT_FALSE(server.configure(options));
    EXPECT_TRUE(logger->contains(
        Level::Error, "Unable to serve TLS with chain.pem: kestrune was built without OpenSSL"));
    // Back to the defaults, so the certificate names are gone and the cipher list is the one
    // reason for the refusal.
    options = ServerOptions();
    options.tls.tls12CipherList = "ECDHE+AESGCM";
    EXPECT_FALSE(server.configure(options));
    EXPECT_TRUE(logger->contains(
        Level::Error, "Unable to set the TLS ciphers: kestrune was built without OpenSSL"));
}

#endif

} // namespace
} // namespace kestrune::test
