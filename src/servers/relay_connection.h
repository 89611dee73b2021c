// One relayed connection of the relay link: its channel, its local socket
// and the bytes on their way between them. Owned and used by the link's I/O
// thread only; the loop ends a connection by destroying it, which closes the
// channel and the socket.
#pragma once

#include "servers/relay_channel.h"
#include "servers/relay_link.h"
#include "servers/socket_io.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

namespace servers {

using RelayClock = std::chrono::steady_clock;

class RelayConnection final : public ChannelSink {
public:
    enum class Phase {
        opening,   // the open request is out; the dialogue thread waits for the answer
        open,      // the channel is open; the dialogue thread is about to hand over its socket
        attached,  // bytes flow between the channel and the local socket
    };

    // A new channel of `session` for host:port; check has_channel().
    RelayConnection(std::uint64_t id, ssh_session_struct* session, std::string host, int port,
                    RelayClock::time_point open_deadline, std::promise<std::string> opened, RelayCounters& counters);
    ~RelayConnection();  // an open still unanswered hears that the channel is gone

    std::uint64_t id() const { return id_; }
    Phase phase() const { return phase_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    RelayClock::time_point open_deadline() const { return open_deadline_; }
    RelayClock::time_point last_activity() const { return last_; }
    bool has_channel() const { return static_cast<bool>(channel_); }
    RelayChannel& channel() { return channel_; }

    void opened();                           // the server confirmed the channel
    void fail_open(const std::string& why);  // the dialogue thread hears why; the connection is to end

    // Takes the local socket; `first` goes out before any channel data.
    // False when the socket is gone already.
    bool attach(Fd fd, std::string first);
    int fd() const { return fd_.get(); }
    // What to poll the local socket for: input only while the channel takes
    // more and the session has no output waiting (backpressure).
    short poll_events(bool session_write_pending) const;

    // The local client went away while channel data was delivered.
    bool client_gone() const { return client_gone_; }

    // Moves what waits for the local socket, then pulls what was left inside
    // libssh; false when the connection is over.
    bool pump_to_client(short revents, std::vector<char>& buf);
    // Forwards the client's bytes while the channel's window is open; false
    // when the connection is over.
    bool pump_to_channel(short revents, bool session_write_pending, std::vector<char>& buf);
    // The far side ended and its last bytes are out: the connection ends.
    bool finished() const { return remote_eof_ && pending_to_client() == 0 && !held_in_libssh_; }

    std::size_t on_channel_data(const char* data, std::size_t len) override;
    void on_channel_end() override { remote_eof_ = true; }

private:
    std::size_t pending_to_client() const { return to_client_.size() - to_client_sent_; }
    bool flush_to_client();  // false when the local socket is gone
    void answer(const std::string& why);

    const std::uint64_t id_;
    const std::string host_;
    const int port_;
    const RelayClock::time_point open_deadline_;
    RelayCounters& counters_;
    Phase phase_ = Phase::opening;
    std::promise<std::string> opened_;
    bool answered_ = false;  // opened_ holds its value

    Fd fd_;                  // the local socket, once attached
    std::string to_client_;  // waiting for the local socket
    std::size_t to_client_sent_ = 0;
    bool held_in_libssh_ = false;  // channel data left inside libssh for want of room
    std::string to_channel_;       // read from the client, not yet taken by the channel
    bool remote_eof_ = false;
    bool client_gone_ = false;
    RelayClock::time_point last_ = RelayClock::now();

    RelayChannel channel_;  // last: closed before the buffers its callbacks fill are gone
};

}  // namespace servers
