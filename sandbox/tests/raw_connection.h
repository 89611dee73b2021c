// A plain TCP connection to 127.0.0.1 for the cases no HTTP client makes:
// half-sent requests, idle keep-alive connections, pipelined requests, and
// watching the server close its end.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace sandbox_test {

class RawConnection {
public:
    explicit RawConnection(int port);  // throws when the connection is refused
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(std::string_view bytes);
    // Everything received until the peer closes or `timeout` passes.
    std::string read_until_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Bytes received until `count` answers' worth of "\r\n\r\n" + Content-Length
    // bodies have arrived; throws on a time-out or an early close.
    std::string read_answers(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Whether the peer closed its end within `timeout` (data before the close is discarded).
    bool closed_by_peer(std::chrono::milliseconds timeout);

private:
    int fill(std::chrono::milliseconds timeout);  // bytes read; 0 at end of stream; -1 on time-out
    int fd_ = -1;
    std::string buffer_;
};

// Threads of this process right now (entries of /proc/self/task).
int thread_count();

// The same, once it has held still for a moment: a thread just joined can
// still be listed while the system finishes it, which a busy machine shows.
int settled_thread_count();

}  // namespace sandbox_test
