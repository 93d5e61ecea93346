#include "RoomRelay.h"

namespace varnel {

using kestrune::WebSocket;

void RoomRelay::onConnect(WebSocket* connection) {
    Members& members = _rooms[connection->getRequestUri()];
    members.insert(connection);
    if (members.size() == 1 && _backplane)
        _backplane->join(connection->getRequestUri());
}

void RoomRelay::onText(WebSocket* connection, const char* data, size_t length) {
    const std::string& room = connection->getRequestUri();
    const std::string_view text(data, length);
    if (_backplane == nullptr) {
        deliver(room, text);
        return;
    }
    // While the backplane is down the room still works here; the backplane decides what
    // the other processes get of it later.
    const bool deliverNow = !_backplaneUp;
    if (deliverNow)
        deliver(room, text);
    _backplane->publish(room, text, deliverNow);
}

void RoomRelay::onDisconnect(WebSocket* connection) {
    auto room = _rooms.find(connection->getRequestUri());
    if (room == _rooms.end())
        return;
    room->second.erase(connection);
    if (!room->second.empty())
        return;
    // The key is copied first: erasing the entry destroys the string it refers to.
    const std::string uri = room->first;
    _rooms.erase(room);
    if (_backplane)
        _backplane->leave(uri);
}

void RoomRelay::deliver(const std::string& room, std::string_view text) const {
    auto found = _rooms.find(room);
    if (found == _rooms.end())
        return;
    // A send that overflows a client's output only shuts that client down; it stays a member
    // until its onDisconnect, so the walk is never disturbed.
    for (WebSocket* member : found->second)
        member->sendText(text.data(), text.size());
    _deliveries += found->second.size();
}

size_t RoomRelay::memberCount() const {
    size_t members = 0;
    for (const auto& room : _rooms)
        members += room.second.size();
    return members;
}

} // namespace varnel
