// The dispatch tables the routes of each area register themselves in. The
// front decides at which step of its dispatch each table is consulted; a
// route only turns a request into an answer. A POST route also says how
// long a body it takes: a longer one is refused before the rest is read.
#pragma once

#include "app/http/http_message.h"

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace app {

class Handler;
using Route = std::function<HttpResponse(Handler&)>;
using RouteMap = std::unordered_map<std::string, Route>;

// The body a POST route takes unless it says otherwise, and the body a GET
// may carry (it is read and dropped).
inline constexpr std::uint64_t DEFAULT_BODY_LIMIT = 1 << 20;

struct PostRoute {
    PostRoute() = default;
    template <class F>
    requires std::is_invocable_r_v<HttpResponse, F&, Handler&> PostRoute(F f, std::uint64_t limit = DEFAULT_BODY_LIMIT)
        : run(std::move(f)), body_limit(limit) {}

    Route run;
    std::uint64_t body_limit = DEFAULT_BODY_LIMIT;  // bytes of body; past them, 413
};
using PostRouteMap = std::unordered_map<std::string, PostRoute>;

struct RouteTables {
    RouteMap get_open;          // GET routes that need no session
    RouteMap get_session;       // GET routes behind the session gate
    PostRouteMap post_open;     // POST routes that need no session
    PostRouteMap post_session;  // POST routes behind the session gate
};

}  // namespace app
