// TLS records into a connection's TLS transport, in memory. The first byte picks the mode:
// even, the bytes are records from the network from the first byte on (the handshake
// meets them), cut into chunks whose size the second byte picks; odd, a real client
// completes the handshake first and the bytes are the plaintext it sends, so the request
// handling runs under TLS and the decrypted answers are checked as the plain targets check
// theirs. Either way the buffers stay within their limits after every event.
#include <memory>
#include <string>

#include "FuzzConnection.h"
#include "doubles/TlsPeer.h"
#include "transport/TlsSocket.h"

namespace {

using namespace kestrune;

struct TlsFixture {
    fuzz::FuzzServer server{true, true};
    doubles::TestCertificate certificate;
    std::shared_ptr<transport::TlsContext> context;

    TlsFixture() {
        doubles::QuietLogger logger;
        context = transport::TlsContext::load(certificate.chain(), certificate.key(), logger);
        if (!context)
            fuzz::violated("the test certificate does not load");
    }
};

void serve(fuzz::FuzzServer& server, Connection& connection) {
    server.beginPass();
    connection.handleDataReadyForRead();
    server.endPass();
    fuzz::checkBuffers(connection, server.clientBufferSize());
    if (server.watchingWrites(&connection))
        connection.handleDataReadyForWrite();
    server.beginPass();
    server.completeLater();
    server.endPass();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TlsFixture fixture;
    if (size < 2)
        return 0;
    const bool afterHandshake = (data[0] & 1) != 0;
    const size_t chunk = 1 + data[1] % 97 * 53;
    data += 2;
    size -= 2;
    auto pipe = std::make_shared<doubles::MemoryPipe>();
    pipe->capacity = 16384;
    Connection* connection =
        new Connection(fixture.server.loggerPointer(), fixture.server, fixture.server.services,
                       fixture.context->wrap(std::make_unique<doubles::MemorySocket>(pipe)),
                       doubles::FakeServer::defaultPeer());
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (!afterHandshake) {
        for (size_t position = 0; position < input.size() && !connection->closed();
             position += chunk) {
            pipe->send(std::string_view(input).substr(position, chunk));
            serve(fixture.server, *connection);
            pipe->take();
        }
    } else {
        doubles::TlsClient client(pipe);
        fuzz::OutputChecker output;
        if (!client.handshake([&] { serve(fixture.server, *connection); }))
            fuzz::violated("the handshake of a well-behaved client failed");
        serve(fixture.server, *connection);
        for (size_t position = 0; position < input.size() && !connection->closed();
             position += chunk) {
            client.send(std::string_view(input).substr(position, chunk));
            for (int i = 0; i < 8 && !connection->closed(); ++i) {
                serve(fixture.server, *connection);
                const std::string plain = client.receive();
                output.append(plain.data(), plain.size());
                if (!pipe->pendingInput() && pipe->outbound.empty())
                    break;
            }
        }
        for (int i = 0; i < 64 && !connection->closed() && connection->outputBufferSize() > 0;
             ++i) {
            connection->handleDataReadyForWrite();
            const std::string plain = client.receive();
            output.append(plain.data(), plain.size());
        }
        output.check();
    }
    fixture.server.dropLater();
    delete connection;
    return 0;
}
