// The relay link's I/O loop: the one thread that owns the SSH session while
// the link runs (the rules it keeps are in relay_link.h). Each round takes
// the other threads' requests, polls the session socket, the wake-up pipe
// and every local socket, drains the session, moves the bytes and ends what
// is over. Built, run and destroyed on the I/O thread; nothing else calls it.
#pragma once

#include "servers/relay_connection.h"
#include "servers/relay_inbox.h"
#include "servers/relay_link.h"

#include "servers/socket_io.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct ssh_session_struct;

namespace servers {

class RelayLoop {
public:
    // `session` is connected; the loop makes it non-blocking.
    RelayLoop(ssh_session_struct* session, const RelayTimeouts& timeouts, RelayCounters& counters, RelayInbox& inbox);
    ~RelayLoop();  // ends every connection still there
    RelayLoop(const RelayLoop&) = delete;
    RelayLoop& operator=(const RelayLoop&) = delete;

    // Rounds until `stopping` is set or the transport dies; returns why it ended.
    std::string run(const std::atomic<bool>& stopping);
    // Every connection ends, and the requests that raced the end hear `why`.
    void shut_down(const std::string& why);

private:
    class SessionEvent;
    using Connections = std::map<std::uint64_t, std::unique_ptr<RelayConnection>>;

    void handle_commands();
    void open_connection(RelayCommand& cmd);
    void attach_connection(RelayCommand& cmd);
    bool open_step(RelayConnection& c);  // sends the open request or sees the answer; false: it failed
    int build_poll_set();                // the poll time-out, in milliseconds
    bool drain_session();                // false when the transport died
    void open_pending();
    void pump_connections();
    bool pump_connection(RelayConnection& c, short revents);  // false: it is over
    void expire_idle();
    void reap_closed();
    bool send_keepalive();  // false when the transport died
    bool session_write_pending() const;

    ssh_session_struct* const session_;
    const RelayTimeouts timeouts_;
    RelayCounters& counters_;
    RelayInbox& inbox_;
    std::unique_ptr<SessionEvent> event_;
    Connections conns_;                  // a connection that is over leaves at once
    std::vector<pollfd> fds_;            // the wake-up pipe, the session socket, then one per polled connection
    std::vector<std::uint64_t> polled_;  // ids of the connections behind fds_[2...]
    std::vector<char> buf_;
    std::chrono::steady_clock::time_point next_keepalive_;
};

}  // namespace servers
