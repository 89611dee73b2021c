// The listening socket of an HTTP server of this tree: 127.0.0.1 only, the
// address reusable at once after a restart, the system's longest backlog.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace netio {

// Opens `acceptor` on 127.0.0.1:`port` (0: a port the system picks) and
// listens; the failure, if any, as an error code.
boost::system::error_code listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, int port);

}  // namespace netio
