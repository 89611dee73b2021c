#include "support/test_service.h"

namespace testing_support {

namespace fs = std::filesystem;

void prepare_root(const TempDir& root, const Files& files) {
    fs::copy(fs::path(OVRIN_SOURCE_DIR) / "web", root.path() / "web", fs::copy_options::recursive);
    fs::create_directories(root.path() / "config");
    for (const auto& [rel, text] : files) root.write(rel, text);
}

std::unique_ptr<app::Service> load_service(const TempDir& root) {
    app::LoadOptions o;
    o.root = root.path();
    o.account_base = "http://127.0.0.1:9/api";
    o.codec_module = fs::path(OVRIN_BUILD_DIR) / "libovrin-codec.so";
    return std::make_unique<app::Service>(o);
}

TestService::TestService(const Files& files) {
    prepare_root(root_, files);
    service_ = load_service(root_);
    server_ = app::create_server(*service_, 0);
    serving_ = std::thread([this] { server_->serve_forever(); });
}

TestService::~TestService() {
    server_->shutdown();
    serving_.join();
    server_.reset();  // ends the connections still open before the service goes
}

std::string TestService::login(const std::string& email) {
    return service_->sessions.new_session("token-of-" + email,
                                          boost::json::object{{"email", email}, {"user", {{"name", "Test"}}}});
}

}  // namespace testing_support
