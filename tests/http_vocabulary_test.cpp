/*
 * Checks the HTTP vocabulary types by table: reason phrases and the success test for response
 * codes, the parsing of method tokens, the display names of verbs, and the starting state of
 * credentials. The tables hold plain integers that are cast to the enums, so values without an
 * enumerator go through the same functions as the named ones. The tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kestrune/Credentials.h"
#include "kestrune/Request.h"
#include "kestrune/ResponseCode.h"

namespace {

using kestrune::Credentials;
using kestrune::Request;
using kestrune::ResponseCode;
using Verb = Request::Verb;

TEST(ResponseCodeName, EveryCodeHasItsReasonPhrase) {
    const struct {
        int code;
        const char* phrase;
    } table[] = {
        {100, "Continue"},
        {101, "WebSocket Protocol Handshake"},
        {102, "Processing"},
        {103, "Checkpoint"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {306, "Switch Proxy"},
        {307, "Temporary Redirect"},
        {308, "Resume Incomplete"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {426, "Upgrade Required"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {503, "Service Unavailable"},
    };
    for (const auto& entry : table) {
        // A failed EXPECT lets the loop go on, so the trace is what tells which row failed.
        SCOPED_TRACE(entry.code);
        EXPECT_STREQ(entry.phrase, name(static_cast<ResponseCode>(entry.code)));
    }
}

TEST(ResponseCodeName, CodesOutsideTheTableAreUnknown) {
    // The values sit next to or between known codes: 104 follows 103, 209 falls between 208 and
    // 226, and 502 lies between 501 and 503.
    for (int code : {0, 99, 104, 209, 418, 502, 999, -1}) {
        SCOPED_TRACE(code);
        EXPECT_STREQ("Unknown", name(static_cast<ResponseCode>(code)));
    }
}

TEST(ResponseCodeIsOk, EverythingBelow400IsSuccess) {
    // The boundary is 399 against 400, and there is no lower bound: 0 counts as success although
    // it has no reason phrase.
    const struct {
        int code;
        bool ok;
    } cases[] = {{0, true},    {101, true},  {200, true},  {304, true},  {399, true},
                 {400, false}, {404, false}, {426, false}, {500, false}, {999, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.ok, isOk(static_cast<ResponseCode>(c.code)));
    }
    EXPECT_TRUE(isOk(ResponseCode::Ok));
    EXPECT_FALSE(isOk(ResponseCode::UpgradeRequired));
}

// Matching is exact in case, length and surrounding spaces, so a prefix such as "GE" and a longer
// token such as "GETS" both give Invalid.
TEST(RequestVerb, MatchesWholeUpperCaseMethodTokensOnly) {
    const struct {
        const char* method;
        Verb verb;
    } cases[] = {
        {"GET", Verb::Get},       {"PUT", Verb::Put},           {"POST", Verb::Post},
        {"DELETE", Verb::Delete}, {"HEAD", Verb::Head},         {"OPTIONS", Verb::Options},
        {"get", Verb::Invalid},   {"GET ", Verb::Invalid},      {" GET", Verb::Invalid},
        {"", Verb::Invalid},      {"PATCH", Verb::Invalid},     {"GETS", Verb::Invalid},
        {"GE", Verb::Invalid},    {"WebSocket", Verb::Invalid},
    };
    for (const auto& c : cases) {
        // The quotes make the leading and trailing spaces of a failing token visible.
        SCOPED_TRACE(std::string("'") + c.method + "'");
        EXPECT_EQ(c.verb, Request::verb(c.method));
    }
    // Null stands outside the table because building the trace string from a null pointer would be
    // undefined behaviour.
    EXPECT_EQ(Verb::Invalid, Request::verb(nullptr));
}

// Display names cover more than the parser accepts: 1 is "WebSocket" and 8 is "Patch", yet the
// tokens "WebSocket" and "PATCH" parse to Invalid.
TEST(RequestName, GivesMixedCaseDisplayNames) {
    const struct {
        int value;
        const char* name;
    } cases[] = {{0, "Invalid"}, {1, "WebSocket"}, {2, "Get"},  {3, "Put"},
                 {4, "Post"},    {5, "Delete"},    {6, "Head"}, {7, "Options"},
                 {8, "Patch"},   {9, "???"},       {-1, "???"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(c.name, Request::name(static_cast<Verb>(c.value)));
    }
}

TEST(Credentials, StartUnauthenticatedAndEmpty) {
    const auto credentials = std::make_shared<Credentials>();
    EXPECT_FALSE(credentials->authenticated);
    EXPECT_TRUE(credentials->username.empty());
    EXPECT_TRUE(credentials->groups.empty());
    EXPECT_TRUE(credentials->attributes.empty());

    // A plain local object must start unauthenticated too, not just one made through make_shared.
    Credentials onStack;
    EXPECT_FALSE(onStack.authenticated);
}

} // namespace
