// The HTML error page the server answers its own refusals with: the page template (one of the
// embedded resources, handed in by the caller) filled with the status and an escaped message,
// or a small built-in page when there is no template. Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "kestrune/ResponseCode.h"

namespace kestrune::http {

// The text with &, <, >, " and ' written as HTML character references.
std::string htmlEscape(const std::string& text);

// The page for `code` with `escapedBody` (already escaped) as its message. `pageTemplate`
// holds %%ERRORCODE%%, %%MESSAGE%% and %%BODY%% where the code, its reason phrase and the
// message go; an empty view selects the built-in page. `modern` makes the document open with
// an HTML5 doctype (the template's "<html DOCTYPE=html>" is read by browsers in quirks mode).
std::string errorDocument(std::string_view pageTemplate, ResponseCode code,
                          const std::string& escapedBody, bool modern = false);

} // namespace kestrune::http
