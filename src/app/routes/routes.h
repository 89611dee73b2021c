// The routes of every area, each file registering its own in the front's
// dispatch tables with the service context they work on, and the server
// that serves them. Routes run on connection threads, several at once.
#pragma once

#include "app/http/route_tables.h"
#include "app/http/server.h"

#include <memory>

namespace app {

struct Service;

// A route of an area: the request and the service context it works on.
using ServiceRoute = HttpResponse (*)(Handler&, Service&);

// Makes routes of an area's functions over one service context, as the
// front's tables take them: `const RouteBinder bind{service};` then
// `tables.get_session["/api/x"] = bind(x);`. The service outlives the tables.
struct RouteBinder {
    Service& service;
    Route operator()(ServiceRoute route) const {
        return [&svc = service, route](Handler& h) { return route(h, svc); };
    }
};

void register_account_routes(RouteTables& tables, Service& service);
void register_workbench_routes(RouteTables& tables, Service& service);
void register_ops_routes(RouteTables& tables, Service& service);
void register_gallery_routes(RouteTables& tables, Service& service);

// Every area's routes over `service`.
RouteTables all_routes(Service& service);

// The front of `service`: its sessions, pages, stored images, operations
// mode and routes.
FrontConfig front_of(Service& service);

// A server bound to 127.0.0.1:`port` (0: a port the system picks) serving
// `service`; not serving yet. Throws core::ConfigError when the bind fails.
std::unique_ptr<Server> create_server(Service& service, int port);

}  // namespace app
