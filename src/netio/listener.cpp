/*
 * Opens a TCP listening socket on the IPv4 loopback address.
 */
#include "netio/listener.h"

namespace netio {

namespace net = boost::asio;

boost::system::error_code listen_on_loopback(net::ip::tcp::acceptor& a, int port) {
    boost::system::error_code ec;
    net::ip::tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    a.open(at.protocol(), ec);
    // Must precede bind to take effect; a failed step skips the rest, so its error is returned.
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(at, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    return ec;
}

}  // namespace netio
