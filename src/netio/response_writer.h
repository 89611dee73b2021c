// Writing one HTTP/1.1 answer: the status line, Server and Date, the caller's
// headers in their order, Connection and Content-Length where the caller gave
// none, and the body, in one gathered write. Free functions; called on the
// connection's own thread.
#pragma once

#include "netio/timed_stream.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace netio {

using Header = std::pair<std::string, std::string>;

struct Response {
    int status = 200;                 // 100..999; the reason phrase is the standard one
    std::string_view server;          // the Server header's value
    std::span<const Header> headers;  // sent in this order, after Server and Date
    std::string_view body;
    // false: "Connection: close" is sent, unless the headers carry a
    // Connection header of their own.
    bool keep_alive = true;
};

// False when the peer has gone away or stopped reading (the stream's quiet
// spell passed): the connection is to be closed.
bool write_response(TimedStream& stream, const Response& response);

// Now, as the Date header writes it: "Fri, 18 Dec 2026 12:33:24 GMT".
std::string http_date();

}  // namespace netio
