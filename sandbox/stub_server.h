// The HTTP/1.1 server every stand-in is built on: a listener on 127.0.0.1 and
// one thread per connection (read, handle, write, keep-alive), dispatching by
// method and path to the callbacks of a `StubRoutes` table fixed at start.
// The server owns its accept thread and every connection thread; `stop` (and
// the destructor) ends them all and joins them. Callbacks run on connection
// threads, several at once.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sandbox {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct StubRequest {
    std::string method;  // as sent ("GET", "POST", or any other token)
    std::string path;    // the target up to "?", undecoded
    std::string query;   // the target after "?", undecoded; empty when there is none
    HeaderList headers;  // in the order received, names as sent
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // first, case-insensitive
    // The decoded value of the query parameter `name`, if present.
    std::optional<std::string> query_param(std::string_view name) const;
};

struct StubReply {
    int status = 200;
    HeaderList headers;  // Content-Length, Date and Server are added by the server
    std::string body;
    bool drop_connection = false;  // close the socket without answering
    int delay_ms = 0;              // wait this long before answering (or dropping)
    // Faults of the answer itself. Content-Length always announces the whole
    // body, `body` followed by `filler_bytes`.
    std::optional<std::size_t> cut_after_body_bytes;  // send the head and this much body, then close
    std::size_t filler_bytes = 0;  // after `body`, this many bytes of "x", written piece by piece, never held whole
    int trickle_bytes = 0;         // > 0: the answer goes out this many bytes at a time ...
    int trickle_every_ms = 0;      // ... with this pause after each piece

    // A JSON body written by core::to_json, with Content-Type application/json.
    static StubReply json(int status, const boost::json::value& body);
    static StubReply text(int status, std::string body, std::string content_type);
    static StubReply drop();
};

using StubHandler = std::function<StubReply(const StubRequest&)>;
// Wraps the dispatch of every request: it may record the request, answer in
// place of the routes, or call `next` (the routes) and change what they said.
using StubFilter = std::function<StubReply(const StubRequest&, const StubHandler& next)>;
// Told of every request once it has been answered; `status` is 0 when the
// connection was dropped instead.
using StubObserver = std::function<void(const StubRequest&, int status)>;

// The dispatch table. Built before the server starts and read-only after.
class StubRoutes {
public:
    StubRoutes();

    // `path` matches the request path exactly, or every path that starts with
    // it when it ends in "*" ("/view/*"). The first matching route wins.
    StubRoutes& on(std::string method, std::string path, StubHandler handler);
    StubRoutes& filter(StubFilter f);
    StubRoutes& observe(StubObserver o);
    StubRoutes& not_found(StubHandler h);     // default: 404 {"detail": "Not Found"}
    StubRoutes& wrong_method(StubHandler h);  // default: 405 {"detail": "Method Not Allowed"}

    StubReply dispatch(const StubRequest& r) const;  // through the filter to the routes
    void notify(const StubRequest& r, int status) const;

private:
    struct Route {
        std::string method;
        std::string path;
        bool prefix = false;
        StubHandler handler;
    };
    StubReply route(const StubRequest& r) const;

    std::vector<Route> routes_;
    StubFilter filter_;
    StubObserver observer_;
    StubHandler not_found_;
    StubHandler wrong_method_;
};

class StubServer {
public:
    // Seconds a connection may sit without a byte in or out before it is
    // closed; also the most a request's head may take to arrive in all.
    static constexpr int IDLE_TIMEOUT_S = 60;

    // Binds 127.0.0.1:`port` (0: a port the system picks) and starts serving.
    // Throws std::runtime_error naming the address when the bind fails.
    explicit StubServer(StubRoutes routes, int port = 0, int idle_timeout_s = IDLE_TIMEOUT_S);
    ~StubServer();  // stop()
    StubServer(const StubServer&) = delete;
    StubServer& operator=(const StubServer&) = delete;

    int port() const;
    std::string origin() const;  // "http://127.0.0.1:PORT"

    // Stops accepting, shuts down every open connection (answers being
    // delayed are dropped) and joins every thread. Idempotent; any thread but
    // a connection thread of this server.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sandbox
