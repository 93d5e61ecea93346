// Credentials: what the application learned about the client of one request. A fresh record
// comes with every parsed request; page handlers fill it, and it is shared with whoever keeps
// the pointer. Touched on the server thread only. The library reads only `username` (shown
// on the statistics page).
#pragma once

#include <map>
#include <set>
#include <string>

namespace kestrune {

struct Credentials {
    bool authenticated = false;
    std::string username;
    std::set<std::string> groups;
    std::map<std::string, std::string> attributes;
};

}  // namespace kestrune
