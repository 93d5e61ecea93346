// CorsPolicy: which other origins' pages may call a Router's routes from a browser, and how
// (the Fetch standard's CORS protocol). A value given to Router::cors(); the router copies it
// and reads it on the server thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kestrune {

// An origin that passes gets "Access-Control-Allow-Origin: <its origin>" on every answer of
// the routes, and its preflight (OPTIONS with Access-Control-Request-Method) is answered 204
// with the allowed methods and headers. Every answer of the routes says "Vary: Origin". An
// origin that does not pass gets no CORS header, so the browser keeps the answer from the
// page. Needs the server's global Access-Control-Allow-Origin off (an empty
// ServerOptions::http.allowOrigin, as ServerOptions::standards() has it): a browser refuses an
// answer with two of them.
struct CorsPolicy {
    // Origins allowed, exactly as browsers send them ("https://app.example.com"); "*" allows
    // every origin (answered "*" without credentials, the origin itself with them).
    std::vector<std::string> origins;
    // When set, decides instead of `origins`.
    std::function<bool(const std::string& origin)> allowOrigin;
    // Methods a preflight may ask for; empty: those routed at the path.
    std::vector<std::string> methods;
    // Request headers a preflight may ask for, in any letter case; "*" allows any (without
    // credentials only, as browsers read it).
    std::vector<std::string> headers;
    // Response headers the page may read beyond the CORS-safelisted ones.
    std::vector<std::string> exposedHeaders;
    // Cookies and HTTP authentication go along: "Access-Control-Allow-Credentials: true".
    bool credentials = false;
    // How long a browser may keep a preflight's answer, in seconds; below 0 says nothing.
    int maxAgeSeconds = -1;

    // Whether this origin passes.
    bool allows(const std::string& origin) const;
};

} // namespace kestrune
