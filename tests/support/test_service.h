// A real service in a temporary root, serving on an ephemeral port of
// 127.0.0.1 from a thread of its own, for tests that talk to it over sockets.
#pragma once

#include "app/http_server.h"
#include "app/service.h"
#include "support/temp_dir.h"

#include <map>
#include <memory>
#include <string>
#include <thread>

namespace testing_support {

// Files to place below the root before the service loads, by relative path
// ("config/tavrel.json" -> its text).
using Files = std::map<std::string, std::string>;

// A root holding a copy of the shipped pages in web/ plus `files`.
void prepare_root(const TempDir& root, const Files& files);

// Loads a service over `root` the way the entries do, pointed away from any
// outside service.
std::unique_ptr<app::Service> load_service(const TempDir& root);

class TestService {
public:
    explicit TestService(const Files& files = {});
    ~TestService();

    app::Service& service() { return *service_; }
    int port() const { return server_->port(); }
    const std::filesystem::path& root() const { return root_.path(); }

    // A valid session for `email`, as a login would leave it; returns its id.
    std::string login(const std::string& email = "user@example.com");

private:
    TempDir root_;
    std::unique_ptr<app::Service> service_;
    std::unique_ptr<app::Server> server_;
    std::thread serving_;
};

}  // namespace testing_support
