#include "servers/relay_link.h"

#include "servers/relay_loop.h"

#include <chrono>
#include <future>

namespace servers {

RelayLink::RelayLink(std::unique_ptr<Ssh> ssh, RelayTimeouts timeouts, RelayCounters& counters)
    : ssh_(std::move(ssh)), timeouts_(timeouts), counters_(counters) {
    thread_ = std::thread([this] { run(); });
}

RelayLink::~RelayLink() {
    stop();
}

void RelayLink::stop() {
    stopping_ = true;
    inbox_.wake();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t RelayLink::open(const std::string& host, int port) {
    if (!alive_) throw SshError("SSH 连接已断开");
    auto cmd = std::make_unique<RelayCommand>();
    cmd->kind = RelayCommand::Kind::open;
    cmd->id = next_id_.fetch_add(1);
    cmd->host = host;
    cmd->port = port;
    auto result = cmd->opened.get_future();
    std::uint64_t id = cmd->id;
    inbox_.post(std::move(cmd));
    // The I/O thread keeps the deadline; this wait only guards against a
    // thread that is gone.
    auto limit = std::chrono::duration<double>(timeouts_.channel_open_s + 5);
    if (result.wait_for(limit) != std::future_status::ready) throw SshError("等待通道确认超时");
    std::string error = result.get();
    if (!error.empty()) throw SshError(error);
    return id;
}

void RelayLink::attach(std::uint64_t id, int fd, std::string first) {
    auto cmd = std::make_unique<RelayCommand>();
    cmd->kind = RelayCommand::Kind::attach;
    cmd->id = id;
    cmd->fd.reset(fd);
    cmd->first = std::move(first);
    inbox_.post(std::move(cmd));
}

void RelayLink::run() {
    std::string why;
    try {
        RelayLoop loop(ssh_->native(), timeouts_, counters_, inbox_);
        why = loop.run(stopping_);
        // The end, by stop or by a dead transport: every connection ends with it.
        alive_ = false;
        loop.shut_down(why);
    } catch (const std::exception& e) {
        // Out of memory or out of handles: the link dies like a transport,
        // never the process.
        why = e.what();
    }
    alive_ = false;
    ssh_->close();  // after the loop, whose channels belong to the session
    // Requests that arrive from now on find the link dead.
    inbox_.close(why);
}

}  // namespace servers
