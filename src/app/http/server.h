// The local HTTP service: a listener on 127.0.0.1 and one thread per
// connection, each running the read, handle, write, keep-alive loop over a
// `Handler` of the server's `Front`. The serving loop runs on the thread that
// calls `serve_forever`; `shutdown` may be called from any thread.
#pragma once

#include "app/http/front.h"

#include <memory>

namespace app {

class Server {
public:
    // Seconds a connection may wait for the next byte, in or out.
    static constexpr int IO_TIMEOUT_S = 120;
    // Seconds a request's head may take from its first byte to its last, so
    // that a client trickling a byte at a time holds no thread for long.
    static constexpr int HEAD_DEADLINE_S = 30;

    // Binds 127.0.0.1:`port` (0: a port the system picks) without serving yet.
    // Throws core::ConfigError naming the address when the bind fails.
    Server(FrontConfig front, int port, int io_timeout_s = IO_TIMEOUT_S, int head_deadline_s = HEAD_DEADLINE_S);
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
// 127.0.0.1; `preferred` itself when none can.
int pick_port(int preferred = 8765);

}  // namespace app
