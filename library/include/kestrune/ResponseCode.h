// HTTP status codes with the reason phrases this server writes in status lines and error
// pages. Plain values, usable on any thread; isOk() and name() live in the global namespace.
#pragma once

namespace kestrune {

// The status codes a response may carry; the value is the code on the wire.
enum class ResponseCode : int {
    Continue = 100,
    WebSocketProtocolHandshake = 101,
    Processing = 102,
    Checkpoint = 103,
    Ok = 200,
    Created = 201,
    Accepted = 202,
    NonAuthoritativeInformation = 203,
    NoContent = 204,
    ResetContent = 205,
    PartialContent = 206,
    MultiStatus = 207,
    AlreadyReported = 208,
    ImUsed = 226,
    MultipleChoices = 300,
    MovedPermanently = 301,
    Found = 302,
    SeeOther = 303,
    NotModified = 304,
    UseProxy = 305,
    SwitchProxy = 306,
    TemporaryRedirect = 307,
    ResumeIncomplete = 308,
    BadRequest = 400,
    Unauthorized = 401,
    PaymentRequired = 402,
    Forbidden = 403,
    NotFound = 404,
    MethodNotAllowed = 405,
    RequestTimeout = 408,
    PayloadTooLarge = 413,
    RangeNotSatisfiable = 416,
    ExpectationFailed = 417,
    UpgradeRequired = 426,
    RequestHeaderFieldsTooLarge = 431,
    InternalServerError = 500,
    NotImplemented = 501,
    ServiceUnavailable = 503,
};

} // namespace kestrune

// True for every code below 400, named or not.
bool isOk(kestrune::ResponseCode code);

// The reason phrase, or "Unknown" for a code not in the table. Static storage.
const char* name(kestrune::ResponseCode code);
