/*
 * Gathers the routes of the four areas into one set of tables and builds the server over them:
 * create_server takes its configuration from front_of, which fills the tables through all_routes.
 */
#include "app/routes/routes.h"

#include "app/startup/service.h"

namespace app {

RouteTables all_routes(Service& service) {
    RouteTables t;
    register_account_routes(t, service);
    register_workbench_routes(t, service);
    register_ops_routes(t, service);
    register_gallery_routes(t, service);
    return t;
}

// `thumbs` points into the service, so the service has to outlive the front.
FrontConfig front_of(Service& s) {
    return FrontConfig{
        .sessions = s.sessions,
        .web_dir = s.paths.web_dir,
        .upload_dir = s.paths.upload_dir,
        .output_dir = s.paths.output_dir,
        .thumbs = &s.thumbs,
        .ops_mode = s.product.ops_mode,
        .routes = all_routes(s),
    };
}

std::unique_ptr<Server> create_server(Service& service, int port) {
    return std::make_unique<Server>(front_of(service), port);
}

}  // namespace app
