// The current time as HTTP date text, for the headers of every response: the text changes
// once a second, so each thread formats it once a second and hands out a reference to it.
#pragma once

#include <ctime>
#include <string>

namespace kestrune::core {

// webtime() of the current time. The reference stays valid on the calling thread until its
// next call.
const std::string& currentWebtime();
// The same, with the second it shows, for caches of text made from it to tell a new second
// by one comparison.
const std::string& currentWebtime(time_t& second);

} // namespace kestrune::core
