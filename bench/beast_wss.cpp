// WebSocket echo over TLS on Boost.Beast (ssl_stream over tcp_stream, OpenSSL), one io_context
// run by one thread: the peer of the WSS echo case. Every message is sent back, one message at
// a time (read, write, read ...). TLS 1.2 at least, with the given PEM certificate and key.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Each pending handler holds a shared_ptr to its session, and that is all that keeps it alive. A
// handler that returns on an error starts no further operation, so the last reference goes and the
// destructor closes the socket. Sessions must therefore be made with make_shared, since start()
// calls shared_from_this().
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, ssl::context& context) : _ws(std::move(socket), context) {}

    void start() {
        beast::get_lowest_layer(_ws).socket().set_option(tcp::no_delay(true));
        // The TLS handshake has to finish first, because the WebSocket upgrade request arrives
        // encrypted through this layer.
        _ws.next_layer().async_handshake(ssl::stream_base::server,
                                         [self = shared_from_this()](beast::error_code ec) {
                                             if (ec)
                                                 return;
                                             self->_ws.async_accept([self](beast::error_code ec) {
                                                 if (!ec)
                                                     self->read();
                                             });
                                         });
    }

private:
    void read() {
        _ws.async_read(_buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec)
                return;
            // The reply takes the type of the message just read; without this a binary message
            // would go out with whatever type the stream was last set to.
            self->_ws.text(self->_ws.got_text());
            self->_ws.async_write(self->_buffer.data(), [self](beast::error_code ec, size_t) {
                if (ec)
                    return;
                // The write sends straight from _buffer, so it is emptied only once the write is
                // done. async_read appends, so leftover bytes would be echoed again in front of
                // the next message.
                self->_buffer.consume(self->_buffer.size());
                self->read();
            });
        });
    }

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> _ws;
    beast::flat_buffer _buffer;
};

void accept(tcp::acceptor& acceptor, ssl::context& context) {
    acceptor.async_accept([&acceptor, &context](beast::error_code ec, tcp::socket socket) {
        if (!ec)
            std::make_shared<Session>(std::move(socket), context)->start();
        // Accepting is armed again after a failure too, which also keeps io.run() supplied with
        // work. The handler holds references, so acceptor and context must outlive the loop, as
        // main()'s locals do.
        accept(acceptor, context);
    });
}

} // namespace

int main(int argc, char** argv) {
    int port = -1;
    const char* certificate = nullptr;
    const char* key = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = atoi(argv[++i]);
        else if (strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
            certificate = argv[++i];
            key = argv[++i];
        }
    }
    // Only the certificate is tested, as --tls sets it and the key together.
    if (port < 0 || !certificate) {
        fprintf(stderr, "usage: beast_wss --port N --tls CHAIN KEY\n");
        return 2;
    }
    ssl::context context(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    context.use_certificate_chain_file(certificate);
    context.use_private_key_file(key, ssl::context::pem);
    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(1024);
    accept(acceptor, context);
    io.run();
    return 0;
}
