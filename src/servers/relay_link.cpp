#include "servers/relay_link.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, which clients may send too
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <vector>

namespace servers {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_SIZE = 65536;            // one read from either side
constexpr std::size_t CLIENT_BUFFER_CAP = 1 << 20;  // kept for a slow local client; the rest waits in libssh

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string session_error(ssh_session s) {
    const char* e = ssh_get_error(s);
    return e && *e ? e : "SSH 连接已断开";
}

// One relayed connection, owned by the I/O thread.
struct Conn {
    enum class Phase { opening, open, attached } phase = Phase::opening;
    std::uint64_t id = 0;
    ssh_channel ch = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    RelayCounters* counters = nullptr;
    std::string host;
    int port = 0;
    Clock::time_point open_deadline;
    std::promise<std::string> opened;  // "" once open, else the reason

    int fd = -1;
    std::string to_client;  // waiting for the local socket
    std::size_t to_client_sent = 0;
    bool held_in_libssh = false;  // channel data left inside libssh for want of room
    std::string to_channel;       // read from the client, not yet taken by the channel
    bool remote_eof = false;
    bool dead = false;
    Clock::time_point last = Clock::now();

    std::size_t pending_to_client() const { return to_client.size() - to_client_sent; }

    // Sends what the local socket takes now; false when it is gone.
    bool flush_to_client() {
        while (pending_to_client() > 0) {
            ssize_t n = ::send(fd, to_client.data() + to_client_sent, pending_to_client(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return false;
            }
            to_client_sent += static_cast<std::size_t>(n);
            counters->down.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            last = Clock::now();
        }
        if (pending_to_client() == 0) {
            to_client.clear();
            to_client_sent = 0;
        }
        return true;
    }
};

// Channel data, delivered while libssh processes input on the I/O thread:
// straight to the local socket when it takes it, else kept up to the cap;
// what is not consumed stays in libssh.
int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
    auto& c = *static_cast<Conn*>(user);
    if (is_stderr || c.dead) return static_cast<int>(len);
    const char* p = static_cast<const char*>(data);
    std::size_t used = 0;
    if (c.fd >= 0 && c.pending_to_client() == 0) {
        while (used < len) {
            ssize_t n = ::send(c.fd, p + used, len - used, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                c.dead = true;  // the local client is gone
                return static_cast<int>(len);
            }
            used += static_cast<std::size_t>(n);
            c.counters->down.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        }
        c.last = Clock::now();
    }
    std::size_t room = CLIENT_BUFFER_CAP > c.to_client.size() ? CLIENT_BUFFER_CAP - c.to_client.size() : 0;
    std::size_t keep = std::min<std::size_t>(room, len - used);
    c.to_client.append(p + used, keep);
    used += keep;
    if (used < len) c.held_in_libssh = true;
    return static_cast<int>(used);
}

void on_eof(ssh_session, ssh_channel, void* user) {
    static_cast<Conn*>(user)->remote_eof = true;
}

}  // namespace

struct RelayLink::Command {
    enum class Kind { open, attach } kind;
    std::uint64_t id = 0;
    std::string host;
    int port = 0;
    std::promise<std::string> opened;
    int fd = -1;
    std::string first;
};

struct RelayLink::State {
    std::map<std::uint64_t, std::unique_ptr<Conn>> conns;
    std::atomic<std::uint64_t> next_id{1};
};

RelayLink::RelayLink(std::unique_ptr<Ssh> ssh, RelayTimeouts timeouts, RelayCounters& counters)
    : ssh_(std::move(ssh)), timeouts_(timeouts), counters_(counters), io_(std::make_unique<State>()) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw SshError("无法创建唤醒管道");
    thread_ = std::thread([this] { run(); });
}

RelayLink::~RelayLink() {
    stop();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void RelayLink::stop() {
    stopping_ = true;
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    if (thread_.joinable()) thread_.join();
}

void RelayLink::post(std::unique_ptr<Command> c) {
    {
        std::lock_guard lock(queue_lock_);
        if (!accepting_) {  // the I/O thread has ended
            if (c->kind == Command::Kind::open) c->opened.set_value("SSH 连接已断开");
            else ::close(c->fd);
            return;
        }
        queue_.push_back(std::move(c));
    }
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
}

std::uint64_t RelayLink::open(const std::string& host, int port) {
    if (!alive_) throw SshError("SSH 连接已断开");
    auto cmd = std::make_unique<Command>();
    cmd->kind = Command::Kind::open;
    cmd->id = io_->next_id.fetch_add(1);
    cmd->host = host;
    cmd->port = port;
    auto result = cmd->opened.get_future();
    std::uint64_t id = cmd->id;
    post(std::move(cmd));
    // The I/O thread keeps the deadline; this wait only guards against a
    // thread that is gone.
    if (result.wait_for(seconds(timeouts_.channel_open_s + 5)) != std::future_status::ready)
        throw SshError("等待通道确认超时");
    std::string error = result.get();
    if (!error.empty()) throw SshError(error);
    return id;
}

void RelayLink::attach(std::uint64_t id, int fd, std::string first) {
    auto cmd = std::make_unique<Command>();
    cmd->kind = Command::Kind::attach;
    cmd->id = id;
    cmd->fd = fd;
    cmd->first = std::move(first);
    post(std::move(cmd));
}

void RelayLink::run() {
    ssh_session s = ssh_->native();
    ssh_set_blocking(s, 0);
    ssh_event event = ssh_event_new();
    ssh_event_add_session(event, s);
    auto& conns = io_->conns;
    std::string dead_reason;
    auto next_keepalive = Clock::now() + seconds(timeouts_.keepalive_s);
    std::vector<pollfd> fds;
    std::vector<Conn*> polled;
    std::vector<char> buf(READ_SIZE);

    auto close_conn = [&](Conn& c) {
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
        if (c.ch) {
            // libssh keeps a freed channel until the far side confirms the
            // close; it must not call back into this Conn after it is gone.
            ssh_remove_channel_callbacks(c.ch, &c.callbacks);
            ssh_channel_close(c.ch);
            ssh_channel_free(c.ch);
            c.ch = nullptr;
        }
        c.dead = true;
    };
    auto fail_open = [&](Conn& c, const std::string& why) {
        c.opened.set_value(why.empty() ? std::string("通道打开失败") : why);
        if (c.ch) {
            ssh_remove_channel_callbacks(c.ch, &c.callbacks);
            ssh_channel_free(c.ch);
        }
        c.ch = nullptr;
        c.dead = true;
    };

    // Sends the open request, or sees whether the server has answered it.
    auto try_open = [&](Conn& c) {
        int rc = ssh_channel_open_forward(c.ch, c.host.c_str(), c.port, "127.0.0.1", 0);
        if (rc == SSH_OK) {
            c.phase = Conn::Phase::open;
            c.last = Clock::now();
            c.opened.set_value("");
        } else if (rc == SSH_ERROR) {
            fail_open(c, session_error(s));
        } else if (Clock::now() > c.open_deadline) {
            fail_open(
                c, "等待服务器确认通道超时（" + std::to_string(static_cast<int>(timeouts_.channel_open_s)) + " 秒）");
        }
    };

    auto handle_commands = [&] {
        std::deque<std::unique_ptr<Command>> batch;
        {
            std::lock_guard lock(queue_lock_);
            batch.swap(queue_);
        }
        for (auto& cmd : batch) {
            if (cmd->kind == Command::Kind::open) {
                auto c = std::make_unique<Conn>();
                c->id = cmd->id;
                c->counters = &counters_;
                c->host = cmd->host;
                c->port = cmd->port;
                c->open_deadline = Clock::now() + seconds(timeouts_.channel_open_s);
                c->opened = std::move(cmd->opened);
                c->ch = ssh_channel_new(s);
                if (!c->ch) {
                    fail_open(*c, session_error(s));
                    continue;
                }
                ssh_callbacks_init(&c->callbacks);
                c->callbacks.userdata = c.get();
                c->callbacks.channel_data_function = on_data;
                c->callbacks.channel_eof_function = on_eof;
                c->callbacks.channel_close_function = on_eof;
                ssh_set_channel_callbacks(c->ch, &c->callbacks);
                // The request goes out now, not after the next wait: nothing
                // else would wake the loop for it.
                try_open(*c);
                conns.emplace(c->id, std::move(c));
            } else {
                auto it = conns.find(cmd->id);
                if (it == conns.end() || it->second->dead) {
                    // The far side went away first: the client still hears
                    // its dialogue end, then the close.
                    [[maybe_unused]] ssize_t n = ::send(cmd->fd, cmd->first.data(), cmd->first.size(), MSG_NOSIGNAL);
                    ::close(cmd->fd);
                    continue;
                }
                Conn& c = *it->second;
                set_nonblocking(cmd->fd);
                c.fd = cmd->fd;
                c.to_client.insert(0, cmd->first);  // the reply before any channel data
                c.phase = Conn::Phase::attached;
                c.last = Clock::now();
                if (!c.flush_to_client()) {
                    // The client reset before its grant: the connection
                    // leaves the list now, before anything polls its channel.
                    close_conn(c);
                    conns.erase(it);
                }
            }
        }
    };

    // Data the channel delivered is in; move what the local socket takes,
    // pull what was left in libssh, and forward the client's bytes.
    auto pump = [&](Conn& c, short revents) {
        if (revents & (POLLERR | POLLNVAL)) return close_conn(c);
        if ((revents & POLLOUT) && !c.flush_to_client()) return close_conn(c);
        while (c.pending_to_client() == 0 && c.held_in_libssh && !c.dead) {
            int n = ssh_channel_read_nonblocking(c.ch, buf.data(), static_cast<uint32_t>(buf.size()), 0);
            if (n == SSH_ERROR) return close_conn(c);
            if (n == SSH_EOF) {
                c.remote_eof = true;
                c.held_in_libssh = false;
                break;
            }
            if (n == 0) {
                c.held_in_libssh = false;
                break;
            }
            c.to_client.append(buf.data(), static_cast<std::size_t>(n));
            if (!c.flush_to_client()) return close_conn(c);
        }
        if (c.dead) return close_conn(c);

        const bool write_pending = ssh_get_poll_flags(s) & SSH_WRITE_PENDING;
        if (!c.to_channel.empty() && ssh_channel_window_size(c.ch) > 0 && !write_pending) {
            int w = ssh_channel_write(c.ch, c.to_channel.data(), static_cast<uint32_t>(c.to_channel.size()));
            if (w == SSH_ERROR) return close_conn(c);
            c.to_channel.erase(0, static_cast<std::size_t>(w));
        }
        if ((revents & (POLLIN | POLLHUP)) && c.to_channel.empty()) {
            uint32_t window = ssh_channel_window_size(c.ch);
            if (window == 0 && !(revents & POLLIN)) return close_conn(c);  // hung up
            std::size_t want = std::min<std::size_t>(buf.size(), std::max<uint32_t>(window, 1));
            ssize_t n = ::recv(c.fd, buf.data(), want, 0);
            if (n == 0) return close_conn(c);  // the local client closed: the whole connection ends
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return close_conn(c);
            if (n > 0) {
                counters_.up.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
                c.last = Clock::now();
                int w = ssh_channel_write(c.ch, buf.data(), static_cast<uint32_t>(n));
                if (w == SSH_ERROR) return close_conn(c);
                if (w < n) c.to_channel.assign(buf.data() + w, static_cast<std::size_t>(n - w));
            }
        }
        // The far side closed: the connection ends once its last bytes are out.
        if (c.remote_eof && c.pending_to_client() == 0 && !c.held_in_libssh) return close_conn(c);
        if (Clock::now() - c.last > seconds(timeouts_.idle_s)) return close_conn(c);
    };

    while (!stopping_) {
        handle_commands();

        fds.clear();
        polled.clear();
        const bool write_pending = ssh_get_poll_flags(s) & SSH_WRITE_PENDING;
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({ssh_get_fd(s), static_cast<short>(POLLIN | (write_pending ? POLLOUT : 0)), 0});
        auto now = Clock::now();
        auto wake_at = next_keepalive;
        for (auto& [id, c] : conns) {
            if (c->phase == Conn::Phase::opening) {
                wake_at = std::min(wake_at, c->open_deadline);
                continue;
            }
            if (c->phase != Conn::Phase::attached || c->dead) continue;
            short want = 0;
            if (c->to_channel.empty() && ssh_channel_window_size(c->ch) > 0 && !write_pending) want |= POLLIN;
            if (c->pending_to_client() > 0) want |= POLLOUT;
            fds.push_back({c->fd, want, 0});
            polled.push_back(c.get());
            wake_at = std::min(wake_at, c->last + seconds(timeouts_.idle_s));
        }
        auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count();
        int timeout = static_cast<int>(std::clamp<long long>(wait_ms + 1, 0, 1000));
        int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            dead_reason = std::string("poll: ") + std::strerror(errno);
            break;
        }
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {}
        }
        if (fds[1].revents) {
            // libssh takes one 4 KiB read per round; drain what the socket
            // holds before going back to poll.
            int rc = SSH_OK;
            for (int round = 0; round < 64 && rc == SSH_OK; ++round) rc = ssh_event_dopoll(event, 0);
            // The server holds small packets (a channel's end) until what it
            // sent before is acknowledged; acknowledging at once spares the
            // 40 ms a delayed acknowledgement would cost. Linux forgets the
            // setting after a while, so it is made again each round.
            int one = 1;
            setsockopt(ssh_get_fd(s), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            if (rc == SSH_ERROR || !ssh_is_connected(s)) {
                dead_reason = session_error(s);
                break;
            }
        }
        for (auto& [id, c] : conns)
            if (c->phase == Conn::Phase::opening && !c->dead) try_open(*c);
        for (std::size_t i = 0; i < polled.size(); ++i) {
            Conn& c = *polled[i];
            if (!c.dead) pump(c, fds[i + 2].revents);
        }
        // A channel opened for a dialogue that never handed over its socket.
        for (auto& [id, c] : conns)
            if (c->phase == Conn::Phase::open && Clock::now() - c->last > seconds(timeouts_.handshake_s))
                close_conn(*c);
        for (auto it = conns.begin(); it != conns.end();) {
            if (it->second->dead) {
                if (it->second->ch) close_conn(*it->second);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
        if (!ssh_is_connected(s)) {
            dead_reason = session_error(s);
            break;
        }
        if (Clock::now() >= next_keepalive) {
            if (ssh_send_keepalive(s) == SSH_ERROR) {
                dead_reason = session_error(s);
                break;
            }
            next_keepalive = Clock::now() + seconds(timeouts_.keepalive_s);
        }
    }

    // The end, by stop or by a dead transport: every connection ends with it.
    alive_ = false;
    if (dead_reason.empty()) dead_reason = "中转已停止";
    handle_commands();  // opens and attaches that raced the end
    for (auto& [id, c] : conns) {
        if (c->phase == Conn::Phase::opening && !c->dead) fail_open(*c, dead_reason);
        close_conn(*c);
    }
    conns.clear();
    ssh_event_remove_session(event, s);
    ssh_event_free(event);
    ssh_->close();
    // Requests that arrive from now on find the link dead.
    std::lock_guard lock(queue_lock_);
    accepting_ = false;
    for (auto& cmd : queue_) {
        if (cmd->kind == Command::Kind::open) cmd->opened.set_value(dead_reason);
        else ::close(cmd->fd);
    }
    queue_.clear();
}

}  // namespace servers
