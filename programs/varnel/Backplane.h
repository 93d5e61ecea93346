// Backplane: what a RoomRelay needs from whatever shares its rooms with other processes.
// The relay calls it on the server thread only; an implementation hands the work to its own
// thread and must never block the caller.
#pragma once

#include <string>
#include <string_view>

namespace varnel {

class Backplane {
public:
    virtual ~Backplane() = default;

    // The room's first local member arrived / its last one left.
    virtual void join(const std::string& room) = 0;
    virtual void leave(const std::string& room) = 0;

    // Hands one text message of the room over. `deliveredHere` says the relay already gave
    // it to this process's members (it does so while the backplane reports itself down), so
    // the backplane must not deliver it here again. A message that does not fit the
    // backplane's queue is dropped and counted by the backplane.
    virtual void publish(const std::string& room, std::string_view text, bool deliveredHere) = 0;
};

} // namespace varnel
