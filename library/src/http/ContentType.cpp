/*
 * Looks up a media type by the text after a path's last dot, in one of two constant hash tables.
 * Both lookups get their key from getExt and return a reference to a table entry or to a static
 * default, so the caller never receives a temporary. They differ in table, default and letter
 * case: one searches for the extension as written, the other folds it first. The tables are built
 * during static initialisation, so another unit's static initialisers must not count on them.
 */
#include "http/ContentType.h"

#include <unordered_map>

namespace kestrune::http {

namespace {

// Searched without folding: "PNG" misses the "png" key and gets the default, text/html.
const std::unordered_map<std::string, std::string> contentTypes = {
    {"txt", "text/plain"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"xml", "text/xml"},
    {"js", "text/javascript"},
    {"xhtml", "application/xhtml+xml"},
    {"json", "application/json"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"tar", "application/x-tar"},
    {"gif", "image/gif"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"tiff", "image/tiff"},
    {"tif", "image/tiff"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"swf", "application/x-shockwave-flash"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/x-wav"},
    {"ttf", "font/ttf"},
};

// Keys must be in lower case, since the lookup folds the extension first and an upper-case key
// could never match. Some answers differ from the table above: "xml" is application/xml here, and
// "swf" has no entry.
const std::unordered_map<std::string, std::string> modernContentTypes = {
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"xml", "application/xml"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"map", "application/json"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"webmanifest", "application/manifest+json"},
    {"xhtml", "application/xhtml+xml"},
    {"md", "text/markdown"},
    {"ics", "text/calendar"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"7z", "application/x-7z-compressed"},
    {"bin", "application/octet-stream"},
    {"gif", "image/gif"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"png", "image/png"},
    {"apng", "image/apng"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/opus"},
    {"flac", "audio/flac"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"mov", "video/quicktime"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
};

} // namespace

std::string getExt(const std::string& path) {
    // "a.tar.gz" gives "gz". In "/v1.2/readme" the last dot is in a directory, so the result is
    // "2/readme", which matches no key and leads to the default type.
    const auto dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

const std::string& getContentType(const std::string& path) {
    static const std::string defaultType = "text/html";
    const auto found = contentTypes.find(getExt(path));
    return found == contentTypes.end() ? defaultType : found->second;
}

} // namespace kestrune::http

namespace kestrune::http {

const std::string& getModernContentType(const std::string& path) {
    static const std::string defaultType = "application/octet-stream";
    std::string ext = getExt(path);
    for (char& c : ext) {
        // Folded by hand, so the locale has no say and bytes beyond ASCII stay as they are.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    const auto found = modernContentTypes.find(ext);
    return found == modernContentTypes.end() ? defaultType : found->second;
}

} // namespace kestrune::http
