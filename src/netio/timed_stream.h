// A blocking stream over a connected TCP socket whose reads and writes give up
// after a quiet spell, so that no peer holds a connection thread for ever; a
// deadline can end them sooner. A shutdown of the socket from another thread
// wakes a wait at once. One stream per connection thread; it does not own the
// socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "platform/socket_wait.h"

#include <chrono>
#include <optional>

namespace netio {

class TimedStream {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using error_code = boost::system::error_code;
    using Clock = std::chrono::steady_clock;

    // `quiet_ms`: how long one read or write may wait for the peer (less than
    // 0: for ever). Puts the socket in non-blocking mode.
    TimedStream(socket_type& socket, int quiet_ms) : socket_(socket), quiet_ms_(quiet_ms) {
        socket_.non_blocking(true);
    }
    executor_type get_executor() { return socket_.get_executor(); }
    socket_type& socket() { return socket_; }

    // Waits end at `at` too, with timed_out, until the deadline is cleared.
    void set_deadline(std::optional<Clock::time_point> at) {
        deadline_ = at;
        deadline_passed_ = false;
    }
    // The last time-out came from the deadline, not from a quiet spell.
    bool deadline_passed() const { return deadline_passed_; }

    template <class Buffers>
    std::size_t read_some(const Buffers& b, error_code& ec) {
        for (;;) {
            std::size_t n = socket_.read_some(b, ec);
            if (ec != boost::asio::error::would_block || !wait(platform::SocketWait::readable, ec)) return n;
        }
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b, error_code& ec) {
        for (;;) {
            std::size_t n = socket_.write_some(b, ec);
            if (ec != boost::asio::error::would_block || !wait(platform::SocketWait::writable, ec)) return n;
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

    // Waits until the socket is ready for `what`; false with `ec` set when
    // the quiet spell or the deadline passed first, or the wait failed.
    bool wait(platform::SocketWait what, error_code& ec);

private:
    socket_type& socket_;
    const int quiet_ms_;
    std::optional<Clock::time_point> deadline_;
    bool deadline_passed_ = false;
};

}  // namespace netio
