// WebSocket peer on websocketpp (asio transport, no TLS), run by one thread.
//   /echo   sends every message back with its opcode;
//   /room   relays every text message to every connection with the same resource (request
//           target, the sender included).
// Logging is switched off and TCP_NODELAY set, as a server of small messages would.
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "BenchSocket.h"

namespace {

using Server = websocketpp::server<websocketpp::config::asio>;
using Handle = websocketpp::connection_hdl;
using Rooms = std::map<std::string, std::set<Handle, std::owner_less<Handle>>>;

bool isRoom(const std::string& resource) {
    return resource.compare(0, 5, "/room") == 0;
}

} // namespace

int main(int argc, char** argv) {
    const int port = bench::portArgument(argc, argv, "wspp_ws --port N");
    Server server;
    Rooms rooms;
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.init_asio();
    server.set_reuse_addr(true);
    server.set_listen_backlog(1024);
    server.set_tcp_post_init_handler([&](Handle handle) {
        websocketpp::lib::asio::error_code ignored;
        server.get_con_from_hdl(handle)->get_socket().set_option(
            boost::asio::ip::tcp::no_delay(true), ignored);
    });
    server.set_open_handler([&](Handle handle) {
        const std::string resource = server.get_con_from_hdl(handle)->get_resource();
        if (isRoom(resource))
            rooms[resource].insert(handle);
    });
    server.set_close_handler([&](Handle handle) {
        const std::string resource = server.get_con_from_hdl(handle)->get_resource();
        auto found = rooms.find(resource);
        if (found != rooms.end()) {
            found->second.erase(handle);
            if (found->second.empty())
                rooms.erase(found);
        }
    });
    server.set_fail_handler([](Handle) {});
    server.set_message_handler([&](Handle handle, Server::message_ptr message) {
        const std::string& resource = server.get_con_from_hdl(handle)->get_resource();
        websocketpp::lib::error_code ec;
        if (!isRoom(resource)) {
            server.send(handle, message->get_payload(), message->get_opcode(), ec);
            return;
        }
        if (message->get_opcode() != websocketpp::frame::opcode::text)
            return;
        auto found = rooms.find(resource);
        if (found == rooms.end())
            return;
        // The received message object is handed to every member, as websocketpp's own
        // broadcast examples do.
        for (const Handle& member : found->second)
            server.send(member, message, ec);
    });
    server.listen(static_cast<uint16_t>(port));
    server.start_accept();
    server.run();
    return 0;
}
