// The console entry: load, choose the port, print the banner, warm the
// channel up, open the browser after a second, serve until Ctrl+C.
#include "app/routes/routes.h"
#include "app/startup/banner.h"
#include "app/startup/service.h"
#include "app/startup/settings.h"
#include "core/config_file.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/stop_request.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

int main() {
    platform::ignore_broken_pipes();
    std::unique_ptr<app::Service> service;
    std::unique_ptr<app::Server> server;
    try {
        service = std::make_unique<app::Service>(app::LoadOptions{});
        int port = app::pick_port(app::port_from_env());
        server = app::create_server(*service, port);
        port = server->port();
        // Before the banner: a Ctrl+C as soon as it shows must stop cleanly.
        platform::watch_stop_requests([server = server.get()](platform::StopRequest why) {
            if (why == platform::StopRequest::interrupt) std::fputs("\n  已停止。\n", stdout);
            server->shutdown();
        });
        std::fputs(app::banner(*service, port).c_str(), stdout);
        std::fflush(stdout);

        service->start_background();
        if (platform::environment_variable("OVRIN_NO_BROWSER") != "1") {
            // A one-shot timer: the browser comes up once the server is listening.
            std::thread([url = app::login_address(port)] {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                platform::open_url(url);
            }).detach();
        }
    } catch (const core::ConfigError& e) {
        std::fprintf(stderr, "启动失败：%s\n", e.what());
        return 1;
    }

    server->serve_forever();
    service->relay_guard.stop();
    std::fflush(stdout);
    std::fflush(stderr);
    // Connection threads may still be at work on the service; they end with
    // the process rather than see it torn down under them.
    std::_Exit(0);
}
