// The desktop entry: the service in the background and its pages in a window.
#include "app/routes/routes.h"
#include "app/startup/banner.h"
#include "app/startup/service.h"
#include "app/startup/settings.h"
#include "core/config_file.h"
#include "desktop/window.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/system_info.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    platform::ignore_broken_pipes();
    const fs::path root = platform::executable_path().parent_path();
    std::error_code ec;
    fs::current_path(root, ec);
    platform::set_environment_variable("OVRIN_NO_BROWSER", "1");
    if (!platform::has_stdio()) {
        fs::create_directories(root / "data", ec);
        platform::redirect_stdio(root / "data" / "desktop.log");
    }
    bool debug = false;
    for (int i = 1; i < argc; ++i) debug = debug || std::strcmp(argv[i], "--debug") == 0;

    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("启动失败：无法打开窗口（没有可用的图形显示）\n", stderr);
        return 1;
    }

    std::unique_ptr<app::Service> service;
    std::unique_ptr<app::Server> server;
    int port = 0;
    try {
        app::LoadOptions options;
        options.root = root;
        service = std::make_unique<app::Service>(options);
        server = app::create_server(*service, app::pick_port(app::port_from_env()));
        port = server->port();
    } catch (const core::ConfigError& e) {
        std::fprintf(stderr, "启动失败：%s\n", e.what());
        return 1;
    }
    std::printf("  本地服务 %s\n", app::login_address(port).c_str());
    std::fflush(stdout);

    // The serving loop's owner is this function: it is stopped by the close
    // handler and joined once the window is gone.
    std::thread serving([&] { server->serve_forever(); });
    service->start_background();

    desktop::open_window({
        .title = service->product.vendor + " · " + service->product.name,
        .url = app::login_address(port),
        .storage_dir = service->paths.data_dir / "webview",
        .developer_tools = debug,
        .on_close =
            [&] {
                service->relay_guard.stop();
                server->shutdown();
            },
    });
    desktop::run_event_loop();
    serving.join();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);  // connection threads end with the process, not with the service
}
