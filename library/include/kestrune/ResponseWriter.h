// ResponseWriter: the sink a Response writes itself to. The connection hands one to each
// response it delivers; a response may keep it and finish later from work posted to the
// server thread. Calls must come on the server thread; isActive() turns false once the
// connection has gone or can take no more output (shut down, or only draining its last
// answer), after which every call is ignored or refused.
#pragma once

#include <cstddef>
#include <string>

#include "kestrune/ResponseCode.h"

enum class TransferEncoding { Raw = 0, Chunked = 1 };

namespace kestrune {

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    // Contract: either error() once, or begin(), header()*, payload()*, finish().
    virtual void begin(ResponseCode responseCode,
                       TransferEncoding encoding) = 0;
    virtual void header(const std::string& name, const std::string& value) = 0;
    virtual void payload(const void* data, size_t size, bool flush) = 0;
    virtual void finish(bool keepConnectionAlive) = 0;
    virtual void error(ResponseCode responseCode, const std::string& message) = 0;
    virtual bool isActive() const = 0;
};

}  // namespace kestrune
