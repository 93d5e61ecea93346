/*
 * Classifies response codes and gives their reason texts. Both functions depend on the code alone
 * and keep no state, so they can be called in any order and from several threads at once.
 */
#include "kestrune/ResponseCode.h"

using kestrune::ResponseCode;

// Only the upper bound is tested: 399 passes and 400 does not, so informational codes and
// redirects count as ok along with the 2xx ones.
bool isOk(ResponseCode code) {
    return static_cast<int>(code) < 400;
}

// clang-format off
const char* name(ResponseCode code) {
    // Each text is a string literal, so the pointer stays valid for the whole run and the caller
    // must not free it. The switch has no default, which lets compilers warn when an enumerator
    // has no case.
    switch (code) {
    case ResponseCode::Continue: return "Continue";
    case ResponseCode::WebSocketProtocolHandshake: return "WebSocket Protocol Handshake";
    case ResponseCode::Processing: return "Processing";
    case ResponseCode::Checkpoint: return "Checkpoint";
    case ResponseCode::Ok: return "OK";
    case ResponseCode::Created: return "Created";
    case ResponseCode::Accepted: return "Accepted";
    case ResponseCode::NonAuthoritativeInformation: return "Non Authoritative Information";
    case ResponseCode::NoContent: return "No Content";
    case ResponseCode::ResetContent: return "Reset Content";
    case ResponseCode::PartialContent: return "Partial Content";
    case ResponseCode::MultiStatus: return "Multi-Status";
    case ResponseCode::AlreadyReported: return "Already Reported";
    // The texts are spelled out because they do not follow from the enumerator names by one rule:
    // here two letters are capitals, while MultiStatus takes a hyphen.
    case ResponseCode::ImUsed: return "IM Used";
    case ResponseCode::MultipleChoices: return "Multiple Choices";
    case ResponseCode::MovedPermanently: return "Moved Permanently";
    case ResponseCode::Found: return "Found";
    case ResponseCode::SeeOther: return "See Other";
    case ResponseCode::NotModified: return "Not Modified";
    case ResponseCode::UseProxy: return "Use Proxy";
    case ResponseCode::SwitchProxy: return "Switch Proxy";
    case ResponseCode::TemporaryRedirect: return "Temporary Redirect";
    case ResponseCode::ResumeIncomplete: return "Resume Incomplete";
    case ResponseCode::BadRequest: return "Bad Request";
    case ResponseCode::Unauthorized: return "Unauthorized";
    case ResponseCode::PaymentRequired: return "Payment Required";
    case ResponseCode::Forbidden: return "Forbidden";
    case ResponseCode::NotFound: return "Not Found";
    case ResponseCode::MethodNotAllowed: return "Method Not Allowed";
    case ResponseCode::RequestTimeout: return "Request Timeout";
    case ResponseCode::PayloadTooLarge: return "Payload Too Large";
    case ResponseCode::RangeNotSatisfiable: return "Range Not Satisfiable";
    case ResponseCode::ExpectationFailed: return "Expectation Failed";
    case ResponseCode::UpgradeRequired: return "Upgrade Required";
    case ResponseCode::RequestHeaderFieldsTooLarge: return "Request Header Fields Too Large";
    case ResponseCode::InternalServerError: return "Internal Server Error";
    case ResponseCode::NotImplemented: return "Not Implemented";
    case ResponseCode::ServiceUnavailable: return "Service Unavailable";
    }
    // Reached when the value matches no case, such as an integer cast to ResponseCode, so the
    // result is never null.
    return "Unknown";
}
// clang-format on
