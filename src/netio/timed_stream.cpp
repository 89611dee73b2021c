/*
 * Folds the quiet spell and the optional deadline into one timeout for a single platform wait,
 * which read_some and write_some repeat whenever the socket would block.
 */
#include "netio/timed_stream.h"

#include <algorithm>
#include <climits>

namespace netio {

bool TimedStream::wait(platform::SocketWait what, error_code& ec) {
    int timeout_ms = quiet_ms_;
    bool by_deadline = false;
    if (deadline_) {
        // Rounded up, so 0.4 ms left waits 1 ms instead of counting as passed.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) {
            deadline_passed_ = true;
            ec = boost::asio::error::timed_out;
            return false;
        }
        // With a quiet spell of 5000 and 1200 ms left, the wait is 1200 and a time-out counts as
        // the deadline's.
        if (quiet_ms_ < 0 || left < quiet_ms_) {
            timeout_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
            by_deadline = true;
        }
    }
    int error = 0;
    const int r = platform::wait_socket(socket_.native_handle(), what, timeout_ms, &error);
    if (r == 0) {
        deadline_passed_ = by_deadline;
        ec = boost::asio::error::timed_out;
    } else if (r < 0) {
        ec = error_code(error, boost::system::system_category());
    } else {
        ec = {};
    }
    return !ec;
}

}  // namespace netio
