// WebSocket peer on Boost.Beast: one io_context run by one thread.
//   /echo   sends every message back, one message at a time (read, write, read ...);
//   /room   relays every text message to every session connected with the same request
//           target (the sender included); each session queues what it has to send and keeps
//           one write in progress, as Beast allows.
// Sessions set TCP_NODELAY, as servers of small messages do. With --deflate, permessage-deflate
// is accepted when a client offers it (Beast's own deflate, at its default settings).
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool deflateEnabled = false;

class Session;
std::map<std::string, std::set<Session*>> rooms;

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket socket) : _ws(std::move(socket)) {}

    ~Session() {
        if (_joined) {
            auto found = rooms.find(_target);
            found->second.erase(this);
            if (found->second.empty())
                rooms.erase(found);
        }
    }

    void start() {
        beast::get_lowest_layer(_ws).socket().set_option(tcp::no_delay(true));
        http::async_read(
            beast::get_lowest_layer(_ws), _buffer, _request,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->onRequest(ec); });
    }

    void deliver(const std::shared_ptr<const std::string>& message) {
        _queue.push_back(message);
        if (_queue.size() == 1)
            writeFront();
    }

private:
    void onRequest(beast::error_code ec) {
        if (ec || !websocket::is_upgrade(_request))
            return;
        _target = std::string(_request.target());
        _room = _target.compare(0, 5, "/room") == 0;
        if (deflateEnabled) {
            websocket::permessage_deflate deflate;
            deflate.server_enable = true;
            _ws.set_option(deflate);
        }
        _ws.async_accept(_request, [self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return;
            if (self->_room) {
                rooms[self->_target].insert(self.get());
                self->_joined = true;
            }
            self->read();
        });
    }

    void read() {
        _ws.async_read(_buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->onRead(ec);
        });
    }

    void onRead(beast::error_code ec) {
        if (ec)
            return;
        if (_room) {
            if (_ws.got_text()) {
                auto message =
                    std::make_shared<const std::string>(beast::buffers_to_string(_buffer.data()));
                // Writes never complete inside deliver(), so the set cannot change during
                // the walk.
                for (Session* member : rooms[_target])
                    member->deliver(message);
            }
            _buffer.consume(_buffer.size());
            read();
            return;
        }
        _ws.text(_ws.got_text());
        _ws.async_write(_buffer.data(), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec)
                return;
            self->_buffer.consume(self->_buffer.size());
            self->read();
        });
    }

    void writeFront() {
        _ws.text(true);
        _ws.async_write(asio::buffer(*_queue.front()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec)
                                return;
                            self->_queue.pop_front();
                            if (!self->_queue.empty())
                                self->writeFront();
                        });
    }

    websocket::stream<beast::tcp_stream> _ws;
    beast::flat_buffer _buffer;
    http::request<http::string_body> _request;
    std::string _target;
    bool _room = false;
    bool _joined = false;
    std::deque<std::shared_ptr<const std::string>> _queue;
};

void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket socket) {
        if (!ec)
            std::make_shared<Session>(std::move(socket))->start();
        accept(acceptor);
    });
}

} // namespace

int main(int argc, char** argv) {
    int port = -1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = atoi(argv[++i]);
        else if (strcmp(argv[i], "--deflate") == 0)
            deflateEnabled = true;
    }
    if (port < 0) {
        fprintf(stderr, "usage: beast_ws --port N [--deflate]\n");
        return 2;
    }
    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(1024);
    accept(acceptor);
    io.run();
    return 0;
}
