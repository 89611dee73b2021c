// The read, answer, write, keep-alive loop of one connection of the front:
// heads through the request reader, the layer's own refusals and error
// answers, bodies, the `Handler`, and the answers back out. Runs on the
// connection's thread over a stream it does not own; the server gives it
// its sockets, a test or a fuzz driver any connected stream socket.
#pragma once

#include "app/http/front.h"
#include "netio/request_reader.h"
#include "netio/timed_stream.h"

namespace app {

// Serves requests off `stream` until the peer closes, goes quiet, or a
// request ends the connection. `port` is the service's own, which `Host`
// must name. Throws only what the stream or the front let out.
void serve_requests(Front& front, int port, netio::TimedStream& stream, const netio::ReaderLimits& limits);

}  // namespace app
