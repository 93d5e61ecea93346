/*
 * Produces the HTML of an error page, from a template or from built-in markup, and escapes text
 * for use in it. errorDocument inserts its message as it stands, so the caller must pass it
 * through htmlEscape first, and only once. The modern form is the classic document with its
 * opening rewritten by withDoctype.
 */
#include "http/ErrorPage.h"

#include "kestrune/StringUtil.h"

namespace kestrune::http {

namespace {
constexpr const char HomePage[] = "https://github.com/kestrune/kestrune";
// Has to equal the template's opening byte for byte, or withDoctype will not recognise it.
constexpr const char ClassicOpening[] = "<html DOCTYPE=html>";
constexpr const char ModernOpening[] = "<!DOCTYPE html>\n<html lang=\"en\">";

std::string withDoctype(std::string document) {
    constexpr size_t ClassicLength = sizeof(ClassicOpening) - 1;
    if (document.compare(0, ClassicLength, ClassicOpening) == 0)
        return document.replace(0, ClassicLength, ModernOpening);
    // This is how the built-in page begins.
    if (document.compare(0, 6, "<html>") == 0)
        return document.replace(0, 6, ModernOpening);
    return "<!DOCTYPE html>\n" + document;
}
} // namespace

// One pass over the input, so the '&' of a reference just written is not escaped again: "a<b"
// becomes "a&lt;b". A second call would turn that into "a&amp;lt;b".
std::string htmlEscape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string errorDocument(std::string_view pageTemplate, ResponseCode code,
                          const std::string& escapedBody, bool modern) {
    if (modern)
        return withDoctype(errorDocument(pageTemplate, code, escapedBody, false));
    const std::string codeText = std::to_string(static_cast<int>(code));
    if (!pageTemplate.empty()) {
        std::string document(pageTemplate);
        replace(document, "%%ERRORCODE%%", codeText);
        replace(document, "%%MESSAGE%%", ::name(code));
        // The message goes in last, so a "%%ERRORCODE%%" or "%%MESSAGE%%" inside it is shown as
        // text and not filled in.
        replace(document, "%%BODY%%", escapedBody);
        return document;
    }
    return "<html><head><title>" + codeText + " - " + ::name(code) + "</title></head>" +
           "<body><h1>" + codeText + " - " + ::name(code) + "</h1>" + "<div>" + escapedBody +
           "</div><hr/><div><i>Powered by <a href=\"" + HomePage +
           "\">Kestrune</a></i></div></body></html>";
}

} // namespace kestrune::http
