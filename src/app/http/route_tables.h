// The dispatch tables the routes of each area register themselves in. The
// front decides at which step of its dispatch each table is consulted; a
// route only turns a request into an answer.
#pragma once

#include "app/http/http_message.h"

#include <functional>
#include <string>
#include <unordered_map>

namespace app {

class Handler;
using Route = std::function<HttpResponse(Handler&)>;
using RouteMap = std::unordered_map<std::string, Route>;

struct RouteTables {
    RouteMap get_open;      // GET routes that need no session
    RouteMap get_session;   // GET routes behind the session gate
    RouteMap post_open;     // POST routes that need no session
    RouteMap post_session;  // POST routes behind the session gate
};

}  // namespace app
