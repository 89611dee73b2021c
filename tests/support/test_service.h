// A real service in a temporary root, serving on an ephemeral port of
// 127.0.0.1 from a thread of its own, for tests that talk to it over sockets.
#pragma once

#include "app/routes/routes.h"
#include "app/startup/service.h"
#include "support/no_account_service.h"
#include "support/temp_dir.h"

#include <functional>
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

// Loads a service over `root` the way the entries do, with `account_base`
// as the account service.
// `options` gives what a test tunes (time-outs, poll intervals, a codec
// module other than the build's); the root and the account base are set here.
std::unique_ptr<app::Service> load_service(const TempDir& root, const std::string& account_base = NO_ACCOUNT_SERVICE,
                                           app::LoadOptions options = {});

class TestService {
public:
    explicit TestService(const Files& files = {}, const std::string& account_base = NO_ACCOUNT_SERVICE,
                         app::LoadOptions options = {});
    ~TestService();

    app::Service& service() { return *service_; }
    int port() const { return server_->port(); }
    const std::filesystem::path& root() const { return root_.path(); }

    // Stops and loads the service again over the same root, as a second start
    // of the program would (sessions are gone, files stay); `meanwhile` runs
    // while it is stopped.
    void restart(const std::function<void()>& meanwhile = {});

    // A valid session for `email`, as a login would leave it; returns its id.
    std::string login(const std::string& email = "user@example.com");

private:
    void start();
    void stop();

    TempDir root_;
    std::string account_base_;
    app::LoadOptions options_;
    std::unique_ptr<app::Service> service_;
    std::unique_ptr<app::Server> server_;
    std::thread serving_;
};

}  // namespace testing_support
