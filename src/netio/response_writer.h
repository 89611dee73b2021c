// Writing one HTTP/1.1 answer: the status line, Server and Date, the caller's
// headers in their order, Connection and Content-Length where the caller gave
// none, and the body, in one gathered write, or a body too big to hold (a
// file) piece by piece through one buffer. Free functions; called on the
// connection's own thread.
#pragma once

#include "netio/timed_stream.h"
#include "platform/sealed_file.h"

#include <cstdint>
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
    // When set, the same bytes as `body` in a sealed file, which the kernel
    // sends from there (no copy through the process).
    const platform::SealedFile* sealed = nullptr;
};

// A body read piece by piece while it is sent; its length is known first.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual std::uint64_t size() const = 0;
    // Fills the front of `into` with the next bytes; how many, 0 when the
    // source failed or ended before its size.
    virtual std::size_t read(std::span<char> into) = 0;
};

// Bytes of a BodySource read and written at a time: the memory a streamed
// answer takes, whatever its length.
inline constexpr std::size_t STREAM_PIECE = 64 * 1024;

// False when the peer has gone away or stopped reading (the stream's quiet
// spell or deadline passed): the connection is to be closed.
bool write_response(TimedStream& stream, const Response& response);

// The same with the body from `body` (the response's own body is not sent),
// and Content-Length its size unless the headers give one. False also when
// the source ended short: the peer has had fewer bytes than announced, and
// the connection is to be closed.
bool write_response(TimedStream& stream, const Response& response, BodySource& body);

// Now, as the Date header writes it: "Fri, 18 Dec 2026 12:33:24 GMT".
std::string http_date();

}  // namespace netio
