#include "servers/socks_relay.h"

#include "core/clock.h"
#include "core/utf8.h"
#include "servers/socks5.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace servers {

namespace json = boost::json;

namespace {

void set_io_timeout(int fd, double seconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads exactly n bytes; false when the client closed, fell silent or failed.
bool recv_exact(int fd, std::size_t n, std::string* out) {
    out->resize(n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, out->data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;  // "socks client closed", or the time-out
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

SocksRelay::SocksRelay(const ServerList& servers, RelayTimeouts timeouts) : servers_(servers), timeouts_(timeouts) {}

SocksRelay::~SocksRelay() {
    stop();
    std::unique_lock lock(dialogues_lock_);
    for (int fd : dialogues_) ::shutdown(fd, SHUT_RDWR);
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
        std::lock_guard f(fields_);
        if (port_ != 0 && link_ && link_->alive()) return false;
    }
    start_locked(server_id, cfg);
    return true;
}

void SocksRelay::start_locked(const std::string& server_id, const json::object& cfg) {
    stop_locked();
    const ServerRecord* server = servers_.find(server_id);
    if (!server) throw std::runtime_error("未知的服务器：" + server_id);
    if (!server->ssh) throw std::runtime_error("该服务器未启用 SSH 中转");
    auto key = key_path_for(*server, cfg);
    if (!key) throw std::runtime_error("未配置 " + server->name + " 的私钥路径");
    std::optional<std::filesystem::path> known;
    if (auto it = cfg.find("known_hosts");
        it != cfg.end() && it->value().is_string() && !it->value().get_string().empty())
        known = std::string(it->value().get_string());
    {
        std::lock_guard f(fields_);
        server_ = *server;
        cfg_ = cfg;
        key_path_ = key;
    }

    auto ssh = std::make_unique<Ssh>(*server, *key, known);
    ssh->connect(timeouts_.connect_s);  // a failure leaves the server named, the relay stopped

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // the system picks a free port
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::string why = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("无法创建本地 SOCKS 端口：" + why);
    }

    auto link = std::make_shared<RelayLink>(std::move(ssh), timeouts_, counters_);
    counters_.conn = 0;
    counters_.up = 0;
    counters_.down = 0;
    {
        std::lock_guard f(fields_);
        link_ = std::move(link);
        listen_fd_ = fd;
        port_ = ntohs(addr.sin_port);
        since_ = core::wall_now();
        last_error_.clear();
    }
    accept_thread_ = std::thread([this, fd] { accept_loop(fd); });
}

void SocksRelay::stop() {
    std::lock_guard big(lock_);
    stop_locked();
}

void SocksRelay::stop_locked() {
    int fd;
    std::shared_ptr<RelayLink> link;
    {
        std::lock_guard f(fields_);
        fd = listen_fd_;
        link = std::move(link_);
        listen_fd_ = -1;
        port_ = 0;
        since_.reset();
        server_.reset();
    }
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes the accept loop
    if (accept_thread_.joinable()) accept_thread_.join();
    if (fd >= 0) ::close(fd);
    // Ends every pump; dialogues waiting for this lock in open_channel will
    // find the relay stopped. No connection thread is waited for here.
    if (link) link->stop();
}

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
                if (auto it = cfg_.find("known_hosts"); it != cfg_.end() && it->value().is_string())
                    known = std::string(it->value().get_string());
            }
        }
        if (!link || !link->alive()) {
            // The transport died: connect again in place, on the same port.
            if (link) link->stop();
            {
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
    return "socks5h://127.0.0.1:" + std::to_string(port_);
}

json::object SocksRelay::status() const {
    std::lock_guard f(fields_);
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
    while (true) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;  // the listener was shut down
        }
        {
            std::lock_guard lock(dialogues_lock_);
            dialogues_.insert(fd);
        }
        // A dialogue thread ends once it has handed its socket to the link
        // (or given up); the set lets the destructor wait for the stragglers.
        std::thread([this, fd] { serve_client(fd); }).detach();
    }
}

void SocksRelay::serve_client(int fd) {
    auto forget = [&](bool close_it) {
        std::lock_guard lock(dialogues_lock_);
        dialogues_.erase(fd);
        if (close_it) ::close(fd);  // closed under the lock: never shut down by mistake once reused
        dialogues_done_.notify_all();
    };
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
        send_all(fd, SOCKS_REFUSED);
        return forget(true);
    }
    set_io_timeout(fd, 0);  // the pump keeps its own idle limit
    counters_.conn.fetch_add(1);
    forget(false);
    opened.link->attach(opened.id, fd, std::string(SOCKS_GRANTED));
}

}  // namespace servers
