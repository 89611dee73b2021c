// The local HTTP service: a listener on 127.0.0.1 and one thread per
// connection, each running the read, handle, write, keep-alive loop over a
// `Handler` of the server's `Front`. The serving loop runs on the thread that
// calls `serve_forever`; `shutdown` may be called from any thread.
#pragma once

#include "app/http/front.h"

#include <cstdint>
#include <memory>

namespace app {

// How long a peer may take over each part of an exchange.
struct ServerLimits {
    // Seconds a connection may wait for the next byte, in or out.
    int io_timeout_s = 120;
    // Seconds a request's head may take from its first byte to its last, so
    // that a client trickling a byte at a time holds no thread for long.
    int head_deadline_s = 30;
    // A request body, and an answer going out, must be through within
    // body_base_s + its length / min_rate: a big upload over a slow link
    // gets its time, a client that sends or reads a byte now and then does
    // not hold a thread for long.
    int body_base_s = 20;
    std::uint64_t min_rate = 64 * 1024;  // bytes per second
};

class Server {
public:
    static constexpr int IO_TIMEOUT_S = ServerLimits{}.io_timeout_s;
    static constexpr int HEAD_DEADLINE_S = ServerLimits{}.head_deadline_s;

    // Binds 127.0.0.1:`port` (0: a port the system picks) without serving yet.
    // Throws core::ConfigError naming the address when the bind fails.
    Server(FrontConfig front, int port, ServerLimits limits);
    Server(FrontConfig front, int port, int io_timeout_s = IO_TIMEOUT_S, int head_deadline_s = HEAD_DEADLINE_S)
        : Server(std::move(front), port,
                 ServerLimits{.io_timeout_s = io_timeout_s, .head_deadline_s = head_deadline_s}) {}
    // Stops, ends the connections still open and waits for their threads.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const;      // the bound port
    void serve_forever();  // returns once `shutdown` has been called
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The first of `preferred` .. `preferred` + 19 that can be bound on
// 127.0.0.1 as the server binds (the address reusable, so a port held only
// by connections of an earlier run that are closing counts as free, a port
// some program listens on does not); `preferred` itself when none can.
int pick_port(int preferred = 8765);

}  // namespace app
