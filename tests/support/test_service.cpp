/*
 * Builds a service over a temporary root and serves it from its own thread. TestService fills the
 * root once; start() then loads the service, creates the server and launches the thread, and
 * stop() takes them down in reverse. restart() therefore runs a new service over the files the old
 * one left. Each start asks for a free port again, so port() must be read anew after a restart.
 */
#include "support/test_service.h"

namespace testing_support {

namespace fs = std::filesystem;

void prepare_root(const TempDir& root, const Files& files) {
    fs::copy(fs::path(OVRIN_SOURCE_DIR) / "web", root.path() / "web", fs::copy_options::recursive);
    fs::create_directories(root.path() / "config");
    for (const auto& [rel, text] : files) root.write(rel, text);
}

std::unique_ptr<app::Service> load_service(const TempDir& root, const std::string& account_base, app::LoadOptions o) {
    o.root = root.path();
    o.account_base = account_base;
    if (o.codec_module.empty()) o.codec_module = fs::path(OVRIN_BUILD_DIR) / "libovrin-codec.so";
    return std::make_unique<app::Service>(o);
}

TestService::TestService(const Files& files, const std::string& account_base, app::LoadOptions options)
    : account_base_(account_base), options_(std::move(options)) {
    prepare_root(root_, files);
    start();
}

TestService::~TestService() {
    stop();
}

void TestService::start() {
    service_ = load_service(root_, account_base_, options_);
    server_ = app::create_server(*service_, 0);
    service_->gallery.start();  // as the entries start it; the relay stays down until a test asks
    serving_ = std::thread([this] { server_->serve_forever(); });
}

void TestService::stop() {
    // The join returns only once serve_forever() has ended, and the thread uses server_ until
    // then, so neither step can move.
    server_->shutdown();
    serving_.join();
    server_.reset();  // ends the connections still open before the service goes
    service_.reset();
}

void TestService::restart(const std::function<void()>& meanwhile) {
    stop();
    if (meanwhile) meanwhile();
    start();
}

std::string TestService::login(const std::string& email) {
    return service_->sessions.new_session("token-of-" + email,
                                          boost::json::object{{"email", email}, {"user", {{"name", "Test"}}}});
}

}  // namespace testing_support
