/*
 * Serves HTTP/1.1 on loopback with one accept thread and one thread per connection. The accept
 * loop polls the listener together with a wake pipe and gives each new socket to a thread, which
 * reads a request, sends it through the filter and the routes, writes the answer and tells the
 * observer, until keep-alive ends. The threads share the connection list and the stopping flag
 * under one lock. A finishing thread only marks its entry; the accept loop or `stop` takes the
 * entry off the list and joins it.
 */
#include "sandbox/stub_server.h"

#include "core/json.h"
#include "core/text.h"
#include "netio/listener.h"
#include "netio/request_reader.h"
#include "netio/response_writer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse_query.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace sandbox {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

std::optional<std::string> StubRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (core::iequals(k, name)) return v;
    return std::nullopt;
}

// Names are compared after decoding, with "+" read as a space, so "a+b=1" is found under "a b". A
// parameter without "=" gives an empty string, which keeps it apart from an absent one; of
// duplicates the first wins.
std::optional<std::string> StubRequest::query_param(std::string_view name) const {
    auto params = boost::urls::parse_query(query);
    if (!params) return std::nullopt;
    boost::urls::encoding_opts plus_is_space(true, false, false);
    for (auto p : *params) {
        if (p.key.decode(plus_is_space) != name) continue;
        return p.has_value ? p.value.decode(plus_is_space) : std::string();
    }
    return std::nullopt;
}

StubReply StubReply::json(int status, const boost::json::value& body) {
    return text(status, core::to_json(body), "application/json");
}

StubReply StubReply::text(int status, std::string body, std::string content_type) {
    StubReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

StubReply StubReply::drop() {
    StubReply r;
    r.drop_connection = true;
    return r;
}

// Both fallbacks start out filled, so `route` can call them without a test.
StubRoutes::StubRoutes()
    : not_found_([](const StubRequest&) {
          return StubReply::json(404, {{"detail", "Not Found"}});
      }),
      wrong_method_([](const StubRequest&) {
          return StubReply::json(405, {{"detail", "Method Not Allowed"}});
      }) {}

StubRoutes& StubRoutes::on(std::string method, std::string path, StubHandler handler) {
    bool prefix = !path.empty() && path.back() == '*';
    if (prefix) path.pop_back();
    routes_.push_back({std::move(method), std::move(path), prefix, std::move(handler)});
    return *this;
}

StubRoutes& StubRoutes::filter(StubFilter f) {
    filter_ = std::move(f);
    return *this;
}

StubRoutes& StubRoutes::observe(StubObserver o) {
    observer_ = std::move(o);
    return *this;
}

StubRoutes& StubRoutes::not_found(StubHandler h) {
    not_found_ = std::move(h);
    return *this;
}

StubRoutes& StubRoutes::wrong_method(StubHandler h) {
    wrong_method_ = std::move(h);
    return *this;
}

StubReply StubRoutes::dispatch(const StubRequest& r) const {
    if (!filter_) return route(r);
    // The filter decides whether a route runs at all. The `next` it receives points at this table,
    // so it must not outlive it.
    return filter_(r, [this](const StubRequest& req) { return route(req); });
}

StubReply StubRoutes::route(const StubRequest& r) const {
    bool path_known = false;
    for (const auto& route : routes_) {
        bool match = route.prefix ? r.path.starts_with(route.path) : r.path == route.path;
        if (!match) continue;
        if (route.method == r.method) return route.handler(r);
        // A match with another method does not end the search, so GET and POST on one path can be
        // separate entries. If only POST is registered, a GET runs through the whole table and
        // ends in `wrong_method_`.
        path_known = true;
    }
    return path_known ? wrong_method_(r) : not_found_(r);
}

void StubRoutes::notify(const StubRequest& r, int status) const {
    if (observer_) observer_(r, status);
}

namespace {

// Copies the head's strings, because the same head object is filled again for the next request.
// The body is left empty for the caller to read. "/a?b=1?c" splits at the first "?" into "/a" and
// "b=1?c".
StubRequest request_from(const netio::RequestHead& h) {
    StubRequest r;
    r.method = std::string(h.method());
    std::string_view target = h.target();
    auto q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    r.headers.reserve(h.size());
    for (netio::HeaderField f : h) r.headers.emplace_back(std::string(f.name), std::string(f.value));
    return r;
}

// Lets a handler end the connection after its answer by setting the header itself.
bool asks_to_close(const HeaderList& headers) {
    for (const auto& [k, v] : headers)
        if (core::iequals(k, "Connection") && core::iequals(core::trim(v), "close")) return true;
    return false;
}

bool write_reply(netio::TimedStream& stream, StubReply&& a, bool keep_alive) {
    // The length is always the body's own, whatever a handler put in.
    std::erase_if(a.headers, [](const auto& h) { return core::iequals(h.first, "Content-Length"); });
    netio::Response res;
    // A status line needs three digits, so 99 and 1000 both go out as 500.
    res.status = a.status >= 100 && a.status <= 999 ? a.status : 500;
    res.server = "tavrel-sandbox";
    res.headers = a.headers;
    res.body = a.body;
    res.keep_alive = keep_alive;
    return netio::write_response(stream, res);
}

}  // namespace

struct StubServer::Impl {
    // One accepted connection and the thread that serves it.
    struct Connection {
        // Joined by whoever took the entry out of `conns`, after releasing the lock.
        std::thread thread;
        int fd = -1;        // -1 once the thread has closed its socket
        bool done = false;  // the thread has nothing left to do but return
    };

    Impl(StubRoutes r, int idle_s) : routes(std::move(r)), idle_ms(idle_s * 1000), acceptor(ioc) {}

    void accept_loop();
    void serve(tcp::socket socket, Connection* self);
    bool pause(int ms);  // false when the server stopped during the pause
    // Writes an answer with one of StubReply's faults; false when the
    // connection is to close (cut on purpose, peer gone, server stopping).
    bool write_faulty(netio::TimedStream& stream, StubReply&& a, bool keep_alive);
    void reap_finished();

    // Const, since connection threads read it without the lock.
    const StubRoutes routes;
    const int idle_ms;
    net::io_context ioc;  // only for the sockets' executor; nothing runs on it
    tcp::acceptor acceptor;
    int port = 0;
    int wake[2] = {-1, -1};  // a byte on wake[1] ends the accept loop
    std::thread accept_thread;
    std::once_flag stop_once;

    std::mutex lock;                  // guards stopping and conns
    std::condition_variable stop_cv;  // signalled when stopping becomes true
    bool stopping = false;
    std::list<Connection> conns;  // list: a connection's address stays put
};

void StubServer::Impl::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{acceptor.native_handle(), POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listener, so a stop wins over a client waiting to connect.
        if (fds[1].revents) return;
        tcp::socket socket(ioc);
        error_code ec;
        acceptor.accept(socket, ec);
        // A client can vanish between poll and accept. The listener is non-blocking, so that ends
        // here and not in a wait that the wake pipe could not interrupt.
        if (ec == net::error::would_block || ec == net::error::try_again) continue;
        if (ec) {
            // Out of descriptors or similar: give the system a moment rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // Finished threads are joined only when another client arrives; until then their entries
        // stay in the list.
        reap_finished();
        // Held until `c.thread` is assigned. The new thread needs this lock to mark itself done,
        // so its entry cannot be reaped before there is a thread to join.
        std::lock_guard guard(lock);
        if (stopping) return;
        Connection& c = conns.emplace_back();
        c.fd = socket.native_handle();
        try {
            c.thread = std::thread([this, s = std::move(socket), &c]() mutable { serve(std::move(s), &c); });
        } catch (const std::system_error&) {
            conns.pop_back();  // the socket closes with the lambda that never ran
        }
    }
}

void StubServer::Impl::reap_finished() {
    std::list<Connection> finished;
    {
        std::lock_guard guard(lock);
        for (auto it = conns.begin(); it != conns.end();) {
            // Taken first, because splicing moves `it` into the other list.
            auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), conns, it);
            it = next;
        }
    }
    // Joined without the lock, so no other connection waits for it; a done thread has only its
    // socket left to close.
    for (auto& c : finished) c.thread.join();
}

bool StubServer::Impl::pause(int ms) {
    std::unique_lock guard(lock);
    // Waiting on the condition variable lets `stop` cut the pause short. `wait_for` returns the
    // predicate's value, so a pause that ran its full time gives true.
    return !stop_cv.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stopping; });
}

bool StubServer::Impl::write_faulty(netio::TimedStream& stream, StubReply&& a, bool keep_alive) {
    std::erase_if(a.headers, [](const auto& h) { return core::iequals(h.first, "Content-Length"); });
    // The announced length counts filler and bytes that a cut holds back. With a body of 10,
    // filler of 100 and a cut at 30, the head says 110, and then 10 bytes of body and 20 of filler
    // follow.
    const std::size_t total = a.body.size() + a.filler_bytes;
    const int status = a.status >= 100 && a.status <= 999 ? a.status : 500;
    std::string head =
        "HTTP/1.1 " + std::to_string(status) + " " +
        std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status))) +
        "\r\nServer: tavrel-sandbox\r\nDate: " + netio::http_date() + "\r\n";
    for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
    // HTTP/1.1 connections persist by default, so only closing has to be stated.
    if (!keep_alive) head += "Connection: close\r\n";
    head += "Content-Length: " + std::to_string(total) + "\r\n\r\n";

    // Sends all the bytes, in pieces when trickling: 10 bytes at 4 a piece go out as 4, 4 and 2,
    // with a pause after the last as well. The head passes through here too, so it trickles like
    // the body.
    auto put = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            std::size_t n = a.trickle_bytes > 0 ? std::min<std::size_t>(bytes.size(), a.trickle_bytes) : bytes.size();
            error_code ec;
            net::write(stream, net::buffer(bytes.data(), n), ec);
            if (ec) return false;
            bytes.remove_prefix(n);
            if (a.trickle_bytes > 0 && a.trickle_every_ms > 0 && !pause(a.trickle_every_ms)) return false;
        }
        return true;
    };
    if (!put(head)) return false;
    // A cut beyond the end is brought down to the total, so the whole answer is sent, yet the
    // connection still closes.
    std::size_t left = a.cut_after_body_bytes ? std::min(*a.cut_after_body_bytes, total) : total;
    std::size_t from_body = std::min(left, a.body.size());
    if (!put(std::string_view(a.body).substr(0, from_body))) return false;
    left -= from_body;
    // One shared block is sent repeatedly, so memory stays at 64 KiB for any filler size: 150000
    // bytes go as 65536, 65536 and 18928.
    static const std::string filler(64 * 1024, 'x');
    while (left > 0) {
        std::size_t n = std::min(left, filler.size());
        if (!put(std::string_view(filler).substr(0, n))) return false;
        left -= n;
    }
    // After a cut the client may still be owed bytes and would take the next answer for them, so
    // the connection cannot be reused.
    return !a.cut_after_body_bytes;
}

// Owns the socket for the connection's whole life. `self` stays valid because only entries marked
// done are reaped, and `stop` joins the thread before its list goes. The inner block ends the
// reader and stream before the socket they use is closed.
void StubServer::Impl::serve(tcp::socket socket, Connection* self) {
    {
        netio::TimedStream stream(socket, idle_ms);
        netio::ReaderLimits limits;
        limits.head_deadline = std::chrono::milliseconds(idle_ms);  // a head gets one quiet spell in all
        limits.keep_chunked_bodies = true;                          // the services stood in for read chunked bodies
        netio::RequestReader reader(stream, limits);
        netio::RequestHead head;
        for (bool keep_alive = true; keep_alive;) {
            netio::HeadStatus got = reader.read_head(head);
            // A peer that closed or went quiet is simply let go; one that sent
            // something unreadable is told so.
            if (got == netio::HeadStatus::closed || got == netio::HeadStatus::deadline) break;
            if (got != netio::HeadStatus::request) {
                // With an unreadable head there is no telling where the next request starts, so
                // the connection ends. Neither the filter nor the observer hears of this one.
                write_reply(stream, StubReply::text(400, "Bad Request\n", "text/plain"), false);
                break;
            }
            StubRequest r = request_from(head);
            keep_alive = head.keep_alive();
            // The body never arrived whole: nothing to answer.
            if (reader.read_body(r.body) != netio::BodyStatus::complete) break;

            StubReply reply;
            try {
                // An exception leaving a thread's function would end the whole program, so a
                // failing handler or filter becomes a 500 carrying its message.
                reply = routes.dispatch(r);
            } catch (const std::exception& e) {
                reply = StubReply::json(500, {{"detail", e.what()}});
            }
            // The handler has already run, so its effects are in place before the client hears
            // anything. A stop during the delay leaves without an answer or a call to the
            // observer.
            if (reply.delay_ms > 0 && !pause(reply.delay_ms)) break;
            if (reply.drop_connection) {
                routes.notify(r, 0);
                break;
            }
            if (asks_to_close(reply.headers)) keep_alive = false;
            // Kept aside, because `reply` is moved into the writer before the observer is told.
            int status = reply.status;
            bool faulty = reply.cut_after_body_bytes || reply.filler_bytes > 0 || reply.trickle_bytes > 0;
            bool written = faulty ? write_faulty(stream, std::move(reply), keep_alive)
                                  : write_reply(stream, std::move(reply), keep_alive);
            // Called whether or not the write succeeded, so a cut answer is reported with its
            // status too.
            routes.notify(r, status);
            if (!written) break;
        }
    }
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    // Forgotten before it is closed, so that `stop` never shuts down a
    // descriptor number that has been handed out again.
    {
        std::lock_guard guard(lock);
        self->fd = -1;
        self->done = true;
    }
    socket.close(ignored);
}

StubServer::StubServer(StubRoutes routes, int port, int idle_timeout_s)
    : impl_(std::make_unique<Impl>(std::move(routes), idle_timeout_s)) {
    auto& a = impl_->acceptor;
    error_code ec = netio::listen_on_loopback(a, port);
    if (!ec) a.non_blocking(true, ec);
    if (ec) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    // Read back from the socket, since port 0 leaves the choice to the system.
    impl_->port = a.local_endpoint().port();
    if (::pipe2(impl_->wake, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    // Started last, because the loop polls both the listener and the pipe. The raw pointer holds
    // because the destructor joins this thread before `impl_` is freed.
    impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

StubServer::~StubServer() {
    // Comes before the closes, because `stop` writes to the pipe and the accept thread polls it
    // until joined.
    stop();
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

int StubServer::port() const {
    return impl_->port;
}

std::string StubServer::origin() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void StubServer::stop() {
    // A second caller blocks until the first has finished, so it too returns only after the
    // threads are joined.
    std::call_once(impl_->stop_once, [impl = impl_.get()] {
        {
            std::lock_guard guard(impl->lock);
            // Set under the lock, so a `pause` between its test and its wait cannot miss the
            // notification.
            impl->stopping = true;
        }
        impl->stop_cv.notify_all();
        char byte = 1;
        while (::write(impl->wake[1], &byte, 1) < 0 && errno == EINTR) {}
        // Once this thread is gone nobody adds or reaps connections, so the list walked below is
        // complete.
        impl->accept_thread.join();
        error_code ignored;
        impl->acceptor.close(ignored);

        std::list<Impl::Connection> all;
        {
            std::lock_guard guard(impl->lock);
            // Shutting down makes a blocked read or write return; closing is left to the thread
            // that owns the socket.
            for (auto& c : impl->conns)
                if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
            // Moved out so that the joins run without the lock, which each thread still needs to
            // mark itself done. Splicing keeps the entries' addresses, so every `self` stays
            // valid.
            all.splice(all.end(), impl->conns);
        }
        for (auto& c : all) c.thread.join();
    });
}

}  // namespace sandbox
