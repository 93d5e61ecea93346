// Content types by file extension, shared by embedded resources and static files. Immutable
// tables; safe on any thread.
#pragma once

#include <string>

namespace kestrune::http {

// The text after the last '.' anywhere in the path (directories included); "" when none.
std::string getExt(const std::string& path);
// The type for getExt(path), case-sensitive; "text/html" for anything not in the table.
const std::string& getContentType(const std::string& path);
// The type for getExt(path) in any letter case, from a table of the types the web serves
// today; "application/octet-stream" for anything not in it.
const std::string& getModernContentType(const std::string& path);

} // namespace kestrune::http
