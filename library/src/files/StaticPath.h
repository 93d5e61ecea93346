// The rules that map a request's path onto the static directory, shared by every protocol
// that serves files from it.
#pragma once

#include <string>

namespace kestrune::files {

// True when some '/'-separated segment of the path is exactly "..". The URI is not
// percent-decoded before it is joined to the static directory, so an encoded "%2e%2e" is an
// ordinary file name to the kernel and needs no check here.
bool hasParentSegment(const std::string& uriPath);

// Audio is fetched again and again by players seeking through it; everything else may change
// under the same name, so clients are told not to keep it.
bool isCacheable(const std::string& path);

} // namespace kestrune::files
