/*
 * Runs a local SOCKS5 port whose clients leave through one SSH link, which is replaced in place
 * when it dies. start_locked connects first and listens second; the accept loop then gives each
 * client a detached thread, which plays the handshake, calls open_channel and passes the socket to
 * the link. A non-zero port_ is what counts as running, in status as in open_channel. lock_ is
 * taken before fields_ where both are held, and dialogues_lock_ is taken with neither of them.
 */
#include "servers/socks_relay.h"

#include "core/clock.h"
#include "core/json.h"
#include "core/utf8.h"
#include "servers/socket_io.h"
#include "servers/socks5.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace servers {

namespace json = boost::json;

SocksRelay::SocksRelay(const ServerList& servers, RelayTimeouts timeouts) : servers_(servers), timeouts_(timeouts) {}

// stop() joins the accept thread, so no dialogue can be added afterwards. The shutdowns wake
// threads blocked on a client's socket, and the wait is needed because those detached threads
// still use this object.
SocksRelay::~SocksRelay() {
    stop();
    std::unique_lock lock(dialogues_lock_);
    for (int fd : dialogues_) shutdown_both(fd);
    dialogues_done_.wait(lock, [this] { return dialogues_.empty(); });
}

json::object SocksRelay::start(const std::string& server_id, const json::object& cfg) {
    std::lock_guard big(lock_);
    start_locked(server_id, cfg);
    return status();
}

bool SocksRelay::start_unless_alive(const std::string& server_id, const json::object& cfg) {
    std::lock_guard big(lock_);
    {
        // This scope must end before start_locked, which locks fields_ again through stop_locked;
        // std::mutex is not recursive.
        std::lock_guard f(fields_);
        if (port_ != 0 && link_ && link_->alive()) return false;
    }
    start_locked(server_id, cfg);
    return true;
}

void SocksRelay::start_locked(const std::string& server_id, const json::object& cfg) {
    // Stopping comes first, so whichever check or connect below throws, the relay is left stopped
    // and not running on its former server.
    stop_locked();
    const ServerRecord* server = servers_.find(server_id);
    if (!server) throw std::runtime_error("未知的服务器：" + server_id);
    if (!server->ssh) throw std::runtime_error("该服务器未启用 SSH 中转");
    auto key = key_path_for(*server, cfg);
    if (!key) throw std::runtime_error("未配置 " + server->name + " 的私钥路径");
    std::optional<std::filesystem::path> known;
    if (std::string k = core::json_string(cfg, "known_hosts"); !k.empty()) known = k;
    {
        std::lock_guard f(fields_);
        server_ = *server;
        cfg_ = cfg;
        key_path_ = key;
    }

    auto ssh = std::make_unique<Ssh>(*server, *key, known);
    ssh->connect(timeouts_.connect_s);  // a failure leaves the server named, the relay stopped

    int port = 0;
    Fd listener;
    try {
        listener = listen_on_loopback(&port);
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("无法创建本地 SOCKS 端口：") + std::strerror(e.code().value()));
    }

    auto link = std::make_shared<RelayLink>(std::move(ssh), timeouts_, counters_);
    // Zeroed only by a start. A reconnect in open_channel keeps counting, so the totals cover the
    // links of one run together.
    counters_.conn = 0;
    counters_.up = 0;
    counters_.down = 0;
    {
        std::lock_guard f(fields_);
        link_ = std::move(link);
        port_ = port;
        since_ = core::wall_now();
        last_error_.clear();
    }
    listener_ = std::move(listener);
    // The descriptor is captured by value, so the loop never reads listener_, which stop_locked
    // resets under lock_.
    accept_thread_ = std::thread([this, fd = listener_.get()] { accept_loop(fd); });
}

void SocksRelay::stop() {
    std::lock_guard big(lock_);
    stop_locked();
}

// Clearing port_ first makes open_channel refuse dialogues that get the lock later. The listener
// is closed only after the join, or its number could be reused while the loop still accepts on it.
// Joining under lock_ works because the accept loop never takes that lock; dialogue threads do, so
// waiting for them here could deadlock.
void SocksRelay::stop_locked() {
    std::shared_ptr<RelayLink> link;
    {
        std::lock_guard f(fields_);
        link = std::move(link_);
        port_ = 0;
        since_.reset();
        server_.reset();
    }
    if (listener_) shutdown_both(listener_.get());  // wakes the accept loop
    if (accept_thread_.joinable()) accept_thread_.join();
    listener_.reset();
    // Ends every pump; dialogues waiting for this lock in open_channel will
    // find the relay stopped. No connection thread is waited for here.
    if (link) link->stop();
}

// Holding lock_ across the reconnect means that several clients meeting a dead link cause one new
// connection: the first makes it and the next ones find link_ alive.
SocksRelay::Opened SocksRelay::open_channel(const std::string& dst, int port) {
    std::shared_ptr<RelayLink> link;
    {
        std::lock_guard big(lock_);
        ServerRecord server;
        std::optional<std::filesystem::path> key, known;
        {
            std::lock_guard f(fields_);
            if (port_ == 0) throw std::runtime_error("relay not running");
            link = link_;
            if (!link || !link->alive()) {
                server = *server_;
                key = key_path_;
                if (const json::string* k = core::string_member(cfg_, "known_hosts")) known = std::string(*k);
            }
        }
        if (!link || !link->alive()) {
            // The transport died: connect again in place, on the same port.
            if (link) link->stop();
            {
                // Cleared before connecting: if that throws, port_ is still set and link_ null, so
                // the next client tries again.
                std::lock_guard f(fields_);
                link_.reset();
            }
            auto ssh = std::make_unique<Ssh>(server, *key, known);
            ssh->connect(timeouts_.connect_s);
            link = std::make_shared<RelayLink>(std::move(ssh), timeouts_, counters_);
            std::lock_guard f(fields_);
            link_ = link;
        }
    }
    // Channels open in parallel: only the check above is serialised.
    return {link, link->open(dst, port)};
}

void SocksRelay::note_error(const std::string& msg) {
    std::lock_guard f(fields_);
    // Only the latest message is kept. A start that succeeds clears it; a channel that opens later
    // does not.
    last_error_ = core::utf8_prefix(msg, 200);
}

bool SocksRelay::active() const {
    std::lock_guard f(fields_);
    return port_ != 0;
}

std::string SocksRelay::label() const {
    std::lock_guard f(fields_);
    return server_ ? server_->name : std::string();
}

std::optional<std::string> SocksRelay::proxies() const {
    std::lock_guard f(fields_);
    if (port_ == 0) return std::nullopt;
    // With socks5h the client sends host names through the proxy instead of resolving them itself,
    // so they reach the handshake as domain addresses.
    return "socks5h://127.0.0.1:" + std::to_string(port_);
}

json::object SocksRelay::status() const {
    std::lock_guard f(fields_);
    // Wall time can be set back, which would make the difference negative; it is held at 0.
    double uptime = since_ ? std::max(0.0, core::wall_now() - *since_) : 0.0;
    return {
        {"active", port_ != 0},
        {"server", server_ ? json::value(server_->id) : json::value(nullptr)},
        {"server_name", server_ ? server_->name : std::string()},
        {"host", server_ ? json::value(server_->host) : json::value(nullptr)},
        {"port", port_ ? json::value(port_) : json::value(nullptr)},
        {"since", since_ ? json::value(*since_) : json::value(nullptr)},
        {"uptime_s", static_cast<std::int64_t>(std::floor(uptime))},
        {"ssh_alive", link_ && link_->alive()},
        {"stats",
         {{"conn", static_cast<std::int64_t>(counters_.conn.load())},
          {"up", static_cast<std::int64_t>(counters_.up.load())},
          {"down", static_cast<std::int64_t>(counters_.down.load())}}},
        {"last_error", last_error_},
    };
}

void SocksRelay::accept_loop(int listen_fd) {
    // Out of descriptors or threads, the loop waits (longer each time, until
    // something is free again) instead of spinning on the backlog.
    constexpr std::chrono::milliseconds FIRST_WAIT(10), LONGEST_WAIT(1000);
    auto wait = FIRST_WAIT;
    // The waits run 10, 20, 40 and so on to 640, then 1000 ms, as 1280 is over the limit. They
    // fall back to 10 only when a dialogue thread has started, not on a mere accept.
    auto wait_longer = [&] {
        wait_for_room(wait);
        wait = std::min(wait * 2, LONGEST_WAIT);
    };
    while (true) {
        int fd = accept_client(listen_fd);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                wait_longer();
                continue;
            }
            return;  // the listener was shut down
        }
        {
            // Entered before the thread exists, so that end_dialogue finds the entry however
            // quickly the dialogue ends.
            std::lock_guard lock(dialogues_lock_);
            dialogues_.insert(fd);
        }
        // A dialogue thread ends once it has handed its socket to the link
        // (or given up); the set lets the destructor wait for the stragglers.
        try {
            std::thread([this, fd] { serve_client(fd); }).detach();
            wait = FIRST_WAIT;
        } catch (const std::system_error&) {
            end_dialogue(fd, true);  // no thread to be had: this client is turned away
            wait_longer();
        }
    }
}

// Only the accept thread inserts, and it is the one waiting here, so the set can only shrink: from
// 5 dialogues, the wait ends at 4. With none under way the condition cannot hold and the full time
// passes.
void SocksRelay::wait_for_room(std::chrono::milliseconds at_most) {
    std::unique_lock lock(dialogues_lock_);
    const std::size_t before = dialogues_.size();
    dialogues_done_.wait_for(lock, at_most, [&] { return dialogues_.size() < before; });
}

void SocksRelay::end_dialogue(int fd, bool close_it) {
    std::lock_guard lock(dialogues_lock_);
    dialogues_.erase(fd);
    if (close_it) close_fd(fd);  // closed under the lock: never shut down by mistake once reused
    // Notified with the lock held, so the destructor cannot see the empty set and destroy the
    // condition variable before this call is done.
    dialogues_done_.notify_all();
}

// Every path out calls forget exactly once, closing the socket unless it goes to the link. A
// refusal from the handshake is sent before the loop sees the closed state.
void SocksRelay::serve_client(int fd) {
    auto forget = [&](bool close_it) { end_dialogue(fd, close_it); };
    set_io_timeout(fd, timeouts_.handshake_s);
    Socks5Handshake hs;
    std::string bytes;
    while (hs.state() != Socks5Handshake::State::connect && hs.state() != Socks5Handshake::State::closed) {
        if (!recv_exact(fd, hs.need(), &bytes)) return forget(true);
        auto step = hs.feed(bytes);
        if (!step.reply.empty() && !send_all(fd, step.reply)) return forget(true);
    }
    if (hs.state() == Socks5Handshake::State::closed) return forget(true);

    Opened opened;
    try {
        opened = open_channel(hs.host(), hs.port());
    } catch (const std::exception& e) {
        note_error(hs.host() + ":" + std::to_string(hs.port()) + " " + e.what());
        // The client gets the same refusal whatever the reason; the detail goes to last_error_. A
        // failed send needs no handling, as the socket is closed next.
        send_all(fd, SOCKS_REFUSED);
        return forget(true);
    }
    set_io_timeout(fd, 0);  // the pump keeps its own idle limit
    counters_.conn.fetch_add(1);
    // Must precede attach: once the link has the socket, its number could be closed and given to a
    // new client, whose entry a late erase would remove. The destructor may also finish from here
    // on, so the last line uses only locals.
    forget(false);
    opened.link->attach(opened.id, fd, std::string(SOCKS_GRANTED));
}

}  // namespace servers
