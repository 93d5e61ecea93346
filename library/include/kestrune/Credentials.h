// Credentials: what the application learned about the client of one request. A fresh record
// comes with every parsed request; page handlers fill it, and it is shared with whoever keeps
// the pointer. Touched on the server thread only. The library reads only `username` (shown
// on the statistics page).
#pragma once

#include <map>
#include <set>
#include <string>

namespace kestrune {

// One client's identity as the application's handlers establish it; a plain value with no
// invariants of its own. Server thread only while a connection holds it.
struct Credentials {
    // Whether a handler has verified who the client is; the library never sets it.
    bool authenticated = false;
    // The client's name, shown on the statistics page; empty until a handler sets it.
    std::string username;
    // Group names for the application's own access checks.
    std::set<std::string> groups;
    // Anything else the application wants to keep with the client.
    std::map<std::string, std::string> attributes;
};

} // namespace kestrune
