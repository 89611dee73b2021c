#include "app/http/server.h"

#include "app/http/connection.h"
#include "core/config_file.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "netio/listener.h"
#include "platform/socket_wait.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

namespace app {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

using netio::TimedStream;

// Accept failed for want of a resource (descriptors, memory): waiting helps,
// retrying at once only spins.
bool out_of_resources(const error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

struct Server::Impl {
    Impl(FrontConfig config, const ServerLimits& l)
        : front(std::move(config)),
          io_timeout_ms(l.io_timeout_s * 1000),
          limits{.head_limit = HEAD_LIMIT,
                 .head_deadline = std::chrono::seconds(l.head_deadline_s),
                 .body_base = std::chrono::seconds(l.body_base_s),
                 .body_min_rate = l.min_rate},
          acceptor(ioc),
          retry(ioc) {}

    static constexpr std::size_t HEAD_LIMIT = 64 * 1024;  // request line and fields: past this, 431

    void accept_next();
    void starve(const std::string& why);  // back off until a connection ends or a second passes
    void serve_connection(tcp::socket socket);
    void drain();

    Front front;
    const int io_timeout_ms;
    const netio::ReaderLimits limits;  // of heads, bodies and answers
    int port = 0;                      // the bound port, set once before serving
    // Accepted sockets belong here, a context nobody runs: their threads do
    // blocking reads and writes of their own, and a socket registered with
    // the accept loop's reactor would wake that loop at every byte it gets.
    // Declared first, so that it outlives the accept loop's context, whose
    // end destroys an accept still pending with its socket of this one.
    net::io_context connections;
    net::io_context ioc;
    tcp::acceptor acceptor;
    net::steady_timer retry;  // the accept loop's back-off; touched on the serving thread only
    bool starved = false;     // accepting is paused for want of resources; serving thread only

    core::Mutex conn_lock;
    core::CondVar conns_empty;                            // signalled when a connection thread ends
    std::unordered_set<int> conns GUARDED_BY(conn_lock);  // sockets of the live connection threads
};

void Server::Impl::accept_next() {
    acceptor.async_accept(connections, [this](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (ec) {
            if (out_of_resources(ec)) return starve("accept: " + ec.message());
            core::warn("accept: " + ec.message());
            return accept_next();
        }
        int fd = socket.native_handle();
        {
            core::MutexLock lock(conn_lock);
            conns.insert(fd);
        }
        try {
            // Connection threads are left to end with their peer (or with
            // the process); the set above lets an owner end them earlier.
            std::thread([this, s = std::move(socket)]() mutable { serve_connection(std::move(s)); }).detach();
        } catch (const std::system_error& e) {
            core::MutexLock lock(conn_lock);
            conns.erase(fd);
            // The socket closed with the thread that never ran.
            return starve(std::string("无法为新连接创建线程：") + e.what());
        }
        if (starved) {
            starved = false;
            core::say("  已恢复接受新连接");
        }
        accept_next();
    });
}

void Server::Impl::starve(const std::string& why) {
    // Said once for each episode; the connections already open are served
    // on meanwhile, and the first of them to end wakes the accept loop.
    if (!starved) core::warn(why + "（暂停接受新连接，直到有连接结束）");
    starved = true;
    retry.expires_after(std::chrono::seconds(1));
    retry.async_wait([this](error_code ec) {
        if (ec != net::error::operation_aborted || starved) accept_next();
    });
}

void Server::Impl::serve_connection(tcp::socket socket) {
    const int fd = socket.native_handle();
    try {
        // An answer's last piece goes out at once, not held until the peer
        // acknowledges the piece before it (the head of a page sent from
        // its sealed file is held back by the sender itself until the body follows).
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        TimedStream stream(socket, io_timeout_ms);
        app::serve_requests(front, port, stream, limits);
    } catch (const std::exception& e) {
        // Nothing a peer sends may end the process: the connection ends.
        core::warn("连接处理失败：" + std::string(e.what()));
    } catch (...) {
        core::warn("连接处理失败");
    }
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    // Forgotten before it is closed, so a new connection that gets the same
    // descriptor number is never mistaken for this one. Nothing of the
    // server is touched once the lock is let go: `drain` may be waiting to
    // end it.
    core::MutexLock lock(conn_lock);
    conns.erase(fd);
    socket.close(ignored);
    // A descriptor is free again: an accept loop that waits for one may go on.
    net::post(ioc, [this] {
        if (starved) retry.cancel();
    });
    conns_empty.notify_all();
}

void Server::Impl::drain() {
    core::MutexLock lock(conn_lock);
    for (int fd : conns) platform::shutdown_socket(fd);
    conns_empty.wait(conn_lock, [this]() REQUIRES(conn_lock) { return conns.empty(); });
}

Server::Server(FrontConfig front, int port, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(front), limits)) {
    auto& a = impl_->acceptor;
    if (error_code ec = netio::listen_on_loopback(a, port))
        throw core::ConfigError("无法监听 127.0.0.1:" + std::to_string(port) + "：" + ec.message());
    impl_->port = a.local_endpoint().port();
    impl_->accept_next();
}

Server::~Server() {
    impl_->ioc.stop();
    error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->drain();
}

int Server::port() const {
    return impl_->port;
}

void Server::serve_forever() {
    impl_->ioc.run();
}

void Server::shutdown() {
    impl_->ioc.stop();
}

int pick_port(int preferred) {
    net::io_context ioc;
    for (int port = preferred; port < preferred + 20; ++port) {
        if (port < 0 || port > 65535) continue;
        tcp::acceptor probe(ioc);
        error_code ec;
        probe.open(tcp::v4(), ec);
        // As the listener binds: connections of an earlier run still closing
        // (TIME_WAIT after a kill or a quick restart) do not hold the port,
        // a listener does. Never SO_REUSEPORT, which would let two services
        // share a port.
        if (!ec) probe.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) probe.bind({net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
        probe.close();
        if (!ec) return port;
    }
    return preferred;
}

}  // namespace app
