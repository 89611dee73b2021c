/*
 * Wraps one libssh channel and routes its callbacks to a ChannelSink. The constructor makes the
 * channel and registers the callbacks, open_forward() is repeated while it answers pending, and
 * then data goes out by write(). Incoming data arrives through the callbacks, or by
 * read_nonblocking() for what the sink did not take. Apart from close() and the bool test, the
 * methods need a channel that exists.
 */
#include "servers/relay_channel.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

namespace servers {

namespace {

int deliver_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
    // Claiming the full length makes libssh drop these bytes rather than keep them buffered.
    if (is_stderr) return static_cast<int>(len);  // a direct-tcpip channel has none
    return static_cast<int>(static_cast<ChannelSink*>(user)->on_channel_data(static_cast<const char*>(data), len));
}

void deliver_end(ssh_session, ssh_channel, void* user) {
    static_cast<ChannelSink*>(user)->on_channel_end();
}

}  // namespace

RelayChannel::RelayChannel(ssh_session session, ChannelSink& sink) {
    ch_ = ssh_channel_new(session);
    if (!ch_) return;
    // libssh keeps the pointer it is given, not a copy, so the structure lives on the heap for as
    // long as it is registered.
    callbacks_ = std::make_unique<ssh_channel_callbacks_struct>();
    *callbacks_ = {};
    ssh_callbacks_init(callbacks_.get());
    callbacks_->userdata = &sink;
    callbacks_->channel_data_function = deliver_data;
    callbacks_->channel_eof_function = deliver_end;
    // End of file and close share one handler, so the sink can hear of the end twice and must
    // tolerate that.
    callbacks_->channel_close_function = deliver_end;
    ssh_set_channel_callbacks(ch_, callbacks_.get());
}

RelayChannel::~RelayChannel() {
    close();
}

RelayChannel::Open RelayChannel::open_forward(const std::string& host, int port) {
    int rc = ssh_channel_open_forward(ch_, host.c_str(), port, "127.0.0.1", 0);
    if (rc == SSH_OK) {
        // Remembered for close(), which sends a close only for a channel that was really opened.
        opened_ = true;
        return Open::open;
    }
    return rc == SSH_AGAIN ? Open::pending : Open::failed;
}

std::uint32_t RelayChannel::window() const {
    return ssh_channel_window_size(ch_);
}

std::optional<std::size_t> RelayChannel::write(std::string_view bytes) {
    int n = ssh_channel_write(ch_, bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (n == SSH_ERROR) return std::nullopt;
    return static_cast<std::size_t>(n);
}

RelayChannel::Read RelayChannel::read_nonblocking(char* buf, std::size_t size) {
    int n = ssh_channel_read_nonblocking(ch_, buf, static_cast<uint32_t>(size), 0);
    if (n == SSH_ERROR) return {.failed = true};
    if (n == SSH_EOF) return {.end = true};
    return {.n = static_cast<std::size_t>(n)};
}

void RelayChannel::close() {
    if (!ch_) return;
    ssh_remove_channel_callbacks(ch_, callbacks_.get());
    if (opened_) ssh_channel_close(ch_);
    ssh_channel_free(ch_);
    // Makes a second close() return at once and the bool test false.
    ch_ = nullptr;
}

}  // namespace servers
