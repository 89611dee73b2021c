// The relay's SSH link: one connected SSH session and the one I/O thread
// that owns it. libssh sessions are not thread-safe, so no other thread ever
// touches the session or its channels: other threads hand requests to the
// I/O thread through a queue and a wake-up pipe, and it opens the channels,
// moves the bytes between each channel and its local socket, sends the
// keep-alives and notices a dead transport.
//
// The loop (relay_loop.h) polls the session socket (and for writing while
// libssh has output pending), the wake-up pipe and every local socket; a
// readable session socket is drained in one pass, and acknowledged at once
// (TCP_QUICKACK). A channel's open request goes out as soon as it is asked
// for. Channel data is delivered by libssh's data callback straight to the
// local socket; what the socket cannot take is kept, up to a cap, and the
// rest is left inside libssh, whose channel window then closes, which stops
// the far side (backpressure). A local socket is read only while the
// channel's window is open and libssh has no output waiting, so the near
// side is held back too.
#pragma once

#include "servers/relay_inbox.h"
#include "servers/ssh.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace servers {

struct RelayCounters {
    std::atomic<std::uint64_t> conn{0};  // connections relayed
    std::atomic<std::uint64_t> up{0};    // bytes from local clients to the far side
    std::atomic<std::uint64_t> down{0};  // bytes from the far side to local clients
};

struct RelayTimeouts {
    double handshake_s = 30;     // each read and write of the SOCKS dialogue
    double idle_s = 300;         // a relayed connection with no traffic either way
    double channel_open_s = 20;  // for the server to confirm a channel
    double connect_s = 15;       // the SSH connect
    double keepalive_s = 30;
};

class RelayLink {
public:
    // Takes over a connected `ssh` and starts the I/O thread.
    RelayLink(std::unique_ptr<Ssh> ssh, RelayTimeouts timeouts, RelayCounters& counters);
    ~RelayLink();  // stop()
    RelayLink(const RelayLink&) = delete;
    RelayLink& operator=(const RelayLink&) = delete;

    // The transport is up: false once it died or the link was stopped.
    bool alive() const { return alive_.load(); }

    // Opens a direct-tcpip channel to host:port and waits for the server to
    // confirm it. Returns the channel's id; throws SshError with the reason.
    std::uint64_t open(const std::string& host, int port);

    // Gives the local socket `fd` to the channel `id`: `first` is written to
    // it before anything from the channel. From here the link owns `fd`.
    void attach(std::uint64_t id, int fd, std::string first);

    // Ends every relayed connection and the session; joins the I/O thread.
    // Any thread but the I/O thread; safe to call twice.
    void stop();

private:
    void run();  // the I/O thread

    std::unique_ptr<Ssh> ssh_;  // touched by the I/O thread only, after construction
    const RelayTimeouts timeouts_;
    RelayCounters& counters_;
    std::atomic<bool> alive_{true};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> next_id_{1};
    RelayInbox inbox_;  // requests for the I/O thread
    std::thread thread_;
};

}  // namespace servers
