// What every HTTP server of this tree does on its sockets the same way: a
// blocking stream whose reads and writes give up after a quiet spell (so no
// peer holds a connection thread for ever; a shutdown of the descriptor from
// another thread wakes the wait at once), and the Date header's text.
// Header-only; one stream per connection thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <poll.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace core {

class TimedStream {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using error_code = boost::system::error_code;

    TimedStream(socket_type& socket, int timeout_ms) : socket_(socket), timeout_ms_(timeout_ms) {
        socket_.non_blocking(true);
    }
    executor_type get_executor() { return socket_.get_executor(); }

    template <class Buffers>
    std::size_t read_some(const Buffers& b, error_code& ec) {
        for (;;) {
            std::size_t n = socket_.read_some(b, ec);
            if (ec != boost::asio::error::would_block || !wait(POLLIN, ec)) return n;
        }
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b, error_code& ec) {
        for (;;) {
            std::size_t n = socket_.write_some(b, ec);
            if (ec != boost::asio::error::would_block || !wait(POLLOUT, ec)) return n;
        }
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& b) {
        error_code ec;
        std::size_t n = read_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b) {
        error_code ec;
        std::size_t n = write_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    bool wait(short events, error_code& ec) {
        pollfd pfd{socket_.native_handle(), events, 0};
        int r;
        do {
            r = ::poll(&pfd, 1, timeout_ms_);
        } while (r < 0 && errno == EINTR);
        if (r == 0) ec = boost::asio::error::timed_out;
        else if (r < 0) ec = error_code(errno, boost::system::system_category());
        else ec = {};
        return !ec;
    }

    socket_type& socket_;
    const int timeout_ms_;
};

// Now, as the Date header writes it: "Fri, 18 Dec 2026 12:33:24 GMT".
inline std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

}  // namespace core
