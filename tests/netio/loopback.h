// One TCP connection over 127.0.0.1 with both ends in the test: the server end
// as the socket a reader and writer are given, the client end as a plain
// descriptor that sends scripted bytes (in one piece, in pieces, then a close
// or a reset) and reads what the server wrote.
#pragma once

#include "support/wait.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace netio_test {

class Loopback {
public:
    Loopback();  // listens on an ephemeral port, connects and accepts
    ~Loopback();
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    boost::asio::ip::tcp::socket& server() { return server_; }

    // Client side. `send` returns false once the server end is gone.
    bool send(std::string_view bytes);
    // One byte at a time, `gap` apart; stops early when the server end closes.
    bool send_in_pieces(std::string_view bytes, std::chrono::milliseconds gap);
    void shutdown_write();  // FIN: the server reads the end of the stream
    void reset();           // RST: the server's next read fails
    // Everything the server wrote until it closed, or until `timeout` passed
    // without a byte (by default 5 s, scaled for this machine).
    std::string read_until_closed(std::chrono::milliseconds timeout = testing_support::scaled(std::chrono::seconds(5)));
    // Exactly `n` bytes, or fewer when the server closed or `timeout` passed.
    std::string read_exactly(std::size_t n,
                             std::chrono::milliseconds timeout = testing_support::scaled(std::chrono::seconds(5)));

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket server_;
    int client_ = -1;
};

}  // namespace netio_test
