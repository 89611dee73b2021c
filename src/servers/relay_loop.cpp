#include "servers/relay_loop.h"

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, which clients may send too

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace servers {

namespace {

constexpr std::size_t READ_SIZE = 65536;  // one read from either side
constexpr int DRAIN_ROUNDS = 64;          // libssh takes one 4 KiB read per round

RelayClock::duration seconds(double s) {
    return std::chrono::duration_cast<RelayClock::duration>(std::chrono::duration<double>(s));
}

std::string session_error(ssh_session s) {
    const char* e = ssh_get_error(s);
    return e && *e ? e : "SSH 连接已断开";
}

}  // namespace

// An event that holds only the session: polling it runs libssh's input
// processing, and with it the channels' callbacks.
class RelayLoop::SessionEvent {
public:
    explicit SessionEvent(ssh_session s) : session_(s), event_(ssh_event_new()) {
        if (!event_) throw SshError("无法创建 SSH 事件");
        ssh_event_add_session(event_, session_);
    }
    ~SessionEvent() {
        ssh_event_remove_session(event_, session_);
        ssh_event_free(event_);
    }
    SessionEvent(const SessionEvent&) = delete;
    SessionEvent& operator=(const SessionEvent&) = delete;

    int poll_now() { return ssh_event_dopoll(event_, 0); }

private:
    ssh_session session_;
    ssh_event event_;
};

RelayLoop::RelayLoop(ssh_session session, const RelayTimeouts& timeouts, RelayCounters& counters, RelayInbox& inbox)
    : session_(session),
      timeouts_(timeouts),
      counters_(counters),
      inbox_(inbox),
      buf_(READ_SIZE),
      next_keepalive_(RelayClock::now() + seconds(timeouts.keepalive_s)) {
    ssh_set_blocking(session_, 0);
    event_ = std::make_unique<SessionEvent>(session_);
}

RelayLoop::~RelayLoop() {
    conns_.clear();  // the channels go before the event and the session
}

std::string RelayLoop::run(const std::atomic<bool>& stopping) {
    while (!stopping) {
        handle_commands();
        reap_closed();
        int timeout_ms = build_poll_set();
        if (auto failed = poll_all(fds_, timeout_ms)) return *failed;
        if (fds_[0].revents & POLLIN) inbox_.drain_wakeups();
        if (fds_[1].revents && !drain_session()) return session_error(session_);
        open_pending();
        pump_connections();
        expire_idle();
        if (!ssh_is_connected(session_) || !send_keepalive()) return session_error(session_);
    }
    return "中转已停止";
}

void RelayLoop::shut_down(const std::string& why) {
    for (auto& cmd : inbox_.take()) cmd->refuse(why);
    for (auto& [id, c] : conns_)
        if (c->phase() == RelayConnection::Phase::opening) c->fail_open(why);
    conns_.clear();
}

void RelayLoop::handle_commands() {
    for (auto& cmd : inbox_.take()) {
        if (cmd->kind == RelayCommand::Kind::open) open_connection(*cmd);
        else attach_connection(*cmd);
    }
}

void RelayLoop::open_connection(RelayCommand& cmd) {
    auto c = std::make_unique<RelayConnection>(cmd.id, session_, cmd.host, cmd.port,
                                               RelayClock::now() + seconds(timeouts_.channel_open_s),
                                               std::move(cmd.opened), counters_);
    if (!c->has_channel()) return c->fail_open(session_error(session_));
    // The request goes out now, not after the next wait: nothing else would
    // wake the loop for it.
    if (open_step(*c)) conns_.emplace(c->id(), std::move(c));
}

void RelayLoop::attach_connection(RelayCommand& cmd) {
    auto it = conns_.find(cmd.id);
    if (it == conns_.end() || it->second->phase() != RelayConnection::Phase::open) {
        // The far side went away first: the client still hears its dialogue
        // end, then the close.
        return cmd.refuse("");
    }
    // A client that reset before its grant leaves here, before anything
    // polls its channel.
    if (!it->second->attach(std::move(cmd.fd), std::move(cmd.first))) conns_.erase(it);
}

bool RelayLoop::open_step(RelayConnection& c) {
    switch (c.channel().open_forward(c.host(), c.port())) {
    case RelayChannel::Open::open: c.opened(); return true;
    case RelayChannel::Open::failed: c.fail_open(session_error(session_)); return false;
    case RelayChannel::Open::pending: break;
    }
    if (RelayClock::now() <= c.open_deadline()) return true;
    c.fail_open("等待服务器确认通道超时（" + std::to_string(static_cast<int>(timeouts_.channel_open_s)) + " 秒）");
    return false;
}

bool RelayLoop::session_write_pending() const {
    return ssh_get_poll_flags(session_) & SSH_WRITE_PENDING;
}

int RelayLoop::build_poll_set() {
    fds_.clear();
    polled_.clear();
    const bool write_pending = session_write_pending();
    fds_.push_back({inbox_.wake_fd(), POLLIN, 0});
    fds_.push_back({ssh_get_fd(session_), static_cast<short>(POLLIN | (write_pending ? POLLOUT : 0)), 0});
    auto wake_at = next_keepalive_;
    for (auto& [id, c] : conns_) {
        switch (c->phase()) {
        case RelayConnection::Phase::opening: wake_at = std::min(wake_at, c->open_deadline()); break;
        case RelayConnection::Phase::open: break;
        case RelayConnection::Phase::attached:
            fds_.push_back({c->fd(), c->poll_events(write_pending), 0});
            polled_.push_back(id);
            wake_at = std::min(wake_at, c->last_activity() + seconds(timeouts_.idle_s));
            break;
        }
    }
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - RelayClock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait_ms + 1, 0, 1000));
}

bool RelayLoop::drain_session() {
    // One pass takes what the socket holds before going back to poll.
    int rc = SSH_OK;
    for (int round = 0; round < DRAIN_ROUNDS && rc == SSH_OK; ++round) rc = event_->poll_now();
    // The server holds small packets (a channel's end) until what it sent
    // before is acknowledged; acknowledging at once spares the 40 ms a
    // delayed acknowledgement would cost. Made again each round, since Linux
    // forgets it.
    set_quickack(ssh_get_fd(session_));
    return rc != SSH_ERROR && ssh_is_connected(session_);
}

void RelayLoop::open_pending() {
    for (auto it = conns_.begin(); it != conns_.end();) {
        if (it->second->phase() == RelayConnection::Phase::opening && !open_step(*it->second)) it = conns_.erase(it);
        else ++it;
    }
}

void RelayLoop::pump_connections() {
    for (std::size_t i = 0; i < polled_.size(); ++i) {
        auto it = conns_.find(polled_[i]);
        if (it == conns_.end()) continue;
        if (!pump_connection(*it->second, fds_[i + 2].revents)) conns_.erase(it);
    }
}

// Data the channel delivered is in; move what the local socket takes, pull
// what was left in libssh, and forward the client's bytes.
bool RelayLoop::pump_connection(RelayConnection& c, short revents) {
    if (!c.pump_to_client(revents, buf_)) return false;
    if (!c.pump_to_channel(revents, session_write_pending(), buf_)) return false;
    return !c.finished();
}

void RelayLoop::expire_idle() {
    const auto now = RelayClock::now();
    for (auto it = conns_.begin(); it != conns_.end();) {
        const auto& c = *it->second;
        const auto quiet = now - c.last_activity();
        bool expired = false;
        switch (c.phase()) {
        case RelayConnection::Phase::opening:
            break;  // open_step keeps its deadline
        // A channel opened for a dialogue that never handed over its socket.
        case RelayConnection::Phase::open: expired = quiet > seconds(timeouts_.handshake_s); break;
        case RelayConnection::Phase::attached: expired = quiet > seconds(timeouts_.idle_s); break;
        }
        it = expired ? conns_.erase(it) : std::next(it);
    }
}

// Connections whose local client went away while libssh delivered data.
void RelayLoop::reap_closed() {
    std::erase_if(conns_, [](const auto& entry) { return entry.second->client_gone(); });
}

bool RelayLoop::send_keepalive() {
    const auto now = RelayClock::now();
    if (now < next_keepalive_) return true;
    if (ssh_send_keepalive(session_) == SSH_ERROR) return false;
    next_keepalive_ = now + seconds(timeouts_.keepalive_s);
    return true;
}

}  // namespace servers
