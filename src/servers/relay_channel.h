// One direct-tcpip channel of the relay's SSH session, with the callbacks
// that hand its data and its end to a ChannelSink. Used on the link's I/O
// thread only; the owner closes it (callbacks removed, closed, freed) exactly
// once, by close() or at destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_channel_callbacks_struct;

namespace servers {

// Where a channel's callbacks deliver, while libssh processes the session's
// input on the I/O thread.
class ChannelSink {
public:
    // Returns how many of the `len` bytes were taken; the rest stays inside
    // libssh, whose window for the channel then closes.
    virtual std::size_t on_channel_data(const char* data, std::size_t len) = 0;
    virtual void on_channel_end() = 0;  // the far side sent EOF or closed

protected:
    ~ChannelSink() = default;
};

class RelayChannel {
public:
    // A new channel of `session`; check with `operator bool` (no channel when
    // the session cannot make one). `sink` must outlive the channel.
    RelayChannel(ssh_session_struct* session, ChannelSink& sink);
    ~RelayChannel();  // close()
    RelayChannel(const RelayChannel&) = delete;
    RelayChannel& operator=(const RelayChannel&) = delete;

    explicit operator bool() const { return ch_ != nullptr; }

    enum class Open { open, pending, failed };
    // Sends the open request to host:port (from 127.0.0.1:0), or, once sent,
    // looks whether the server has answered it.
    Open open_forward(const std::string& host, int port);

    std::uint32_t window() const;  // what the far side takes now
    // Bytes the channel took (fewer while its window is short); nothing on a
    // session error.
    std::optional<std::size_t> write(std::string_view bytes);

    struct Read {
        std::size_t n = 0;  // bytes read; 0 with neither flag: nothing there now
        bool end = false;   // the far side sent EOF
        bool failed = false;
    };
    Read read_nonblocking(char* buf, std::size_t size);

    // Removes the callbacks (libssh keeps a freed channel until the far side
    // confirms the close, and must not call back after the sink is gone),
    // closes an open channel and frees it. Later calls do nothing.
    void close();

private:
    ssh_channel_struct* ch_ = nullptr;
    std::unique_ptr<ssh_channel_callbacks_struct> callbacks_;
    bool opened_ = false;
};

}  // namespace servers
