// RoomRelay: varnel's WebSocket handler. A room is the set of clients connected with the same
// request URI; every text message a member sends goes to every member, the sender included.
// Rooms are indexed by URI, so a message costs one send per member and nothing for clients
// of other rooms. Without a backplane a message is delivered at once, to the members in
// ascending connection-pointer order. With one, messages go out through it and are delivered
// when they come back (deliver()), in the order the backplane gives the room, except while
// it reports itself down, when they are delivered at once as without one.
// Server thread only: the backplane reaches the relay through Server::execute.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Backplane.h"
#include "kestrune/WebSocket.h"

namespace varnel {

class RoomRelay : public kestrune::WebSocket::Handler {
public:
    void onConnect(kestrune::WebSocket* connection) override;
    // Texts carry their length: a NUL is a character like any other.
    void onText(kestrune::WebSocket* connection, const char* text, size_t length) override;
    void onDisconnect(kestrune::WebSocket* connection) override;

    // Not owned; nullptr (the default) relays within this process. Set before the loop
    // starts, cleared (nullptr) before the backplane goes away.
    void setBackplane(Backplane* backplane) { _backplane = backplane; }
    // Whether messages wait for the backplane (true) or are delivered here at once (false).
    void setBackplaneUp(bool up) { _backplaneUp = up; }
    bool backplaneUp() const { return _backplaneUp; }

    // One message of the room to its local members; a room without members here is skipped.
    void deliver(const std::string& room, std::string_view text) const;

    size_t roomCount() const { return _rooms.size(); }
    // Connections in a room, all rooms together.
    size_t memberCount() const;
    // Messages relayed to local members, counted once per recipient.
    uint64_t deliveries() const { return _deliveries; }

private:
    using Members = std::set<kestrune::WebSocket*>;
    std::unordered_map<std::string, Members> _rooms;
    Backplane* _backplane = nullptr;
    bool _backplaneUp = false;
    mutable uint64_t _deliveries = 0;
};

} // namespace varnel
