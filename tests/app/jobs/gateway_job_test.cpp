// A job end to end in gateway mode over HTTP: a user signed in at the
// account service's stand-in uploads two references, asks for three images
// and polls the job until it is done, against the gateway's stand-in.
#include "core/base64.h"
#include "core/json.h"
#include "sandbox/account_service.h"
#include "sandbox/gateway_service.h"
#include "sandbox/png_image.h"
#include "support/http_client.h"
#include "support/test_service.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <regex>
#include <thread>

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::http_request;
using testing_support::RawResponse;

class GatewayJob : public ::testing::Test {
protected:
    GatewayJob() {
        account_.add_account({"user@example.com", "pw", {{"id", 1}, {"name", "User"}}});
        gateway_.set_token_validator([this](const std::string& t) { return account_.token_valid(t); });
        app::LoadOptions o;
        o.gateway.poll_s = 0.05;
        o.gateway.backoff_base_s = 0.05;
        svc_ = std::make_unique<testing_support::TestService>(
            testing_support::Files{
                {"config/tavrel.json", core::to_json(json::object{{"gateway", {{"base", gateway_.base_url()}}}})}},
            account_.base_url(), o);
        auto r = post("/api/tvl/login", R"({"email":"user@example.com","password":"pw"})");
        std::smatch m;
        std::string cookie = r.header("Set-Cookie").value_or("");
        if (std::regex_search(cookie, m, std::regex("tvl_session=([^;]+)"))) sid_ = m[1];
    }
    RawResponse post(const std::string& path, const std::string& body) {
        std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"}};
        if (!sid_.empty()) h.emplace_back("Cookie", "tvl_session=" + sid_);
        return http_request(svc_->port(), "POST", path, h, body);
    }
    RawResponse get(const std::string& target) {
        return http_request(svc_->port(), "GET", target, {{"Cookie", "tvl_session=" + sid_}});
    }
    json::object job_until_ended(const std::string& id) {
        for (int i = 0; i < 300; ++i) {
            auto v = json::parse(get("/api/job?id=" + id).body).as_object();
            std::string status(v.at("status").as_string());
            if (status != "queued" && status != "running") return v;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the job never ended";
        return {};
    }

    sandbox::AccountService account_;
    sandbox::GatewayService gateway_{{.job_seconds = 0.2, .image_scale = 16}};
    std::unique_ptr<testing_support::TestService> svc_;
    std::string sid_;
};

TEST_F(GatewayJob, ThreeImagesWithTwoReferences) {
    ASSERT_FALSE(sid_.empty());
    json::array images;
    for (int i = 0; i < 2; ++i)
        images.emplace_back("data:image/png;base64," + core::base64_encode(sandbox::draw_png("ref", {32, 24})));
    auto up = post("/api/upload", core::to_json(json::object{{"images", images}}));
    ASSERT_EQ(up.status, 200) << up.body;
    auto files = json::parse(up.body).at("files").as_array();
    ASSERT_EQ(files.size(), 2u);
    json::array refs{files[0].at("id"), "", files[1].at("id")};
    auto gen = post("/api/generate", core::to_json(json::object{
                                         {"prompt", " 雪山上的小屋 "}, {"quality", "high"}, {"count", 3}, {"refs", refs},
                                         {"size", "2K"}, {"ratio", "16:9"}, {"title", "小屋"}}));
    ASSERT_EQ(gen.status, 200) << gen.body;
    std::string id(json::parse(gen.body).at("job_id").as_string());
    EXPECT_EQ(id.size(), 12u);
    auto v = job_until_ended(id);
    EXPECT_EQ(v.at("status"), "done") << core::to_json(v);
    EXPECT_EQ(v.at("progress"), 3);
    EXPECT_EQ(v.at("results").as_array().size(), 3u);
    EXPECT_EQ(v.at("mode"), "图生图");
    EXPECT_EQ(v.at("params").as_object().contains("_token"), false);
    EXPECT_EQ(v.at("params").as_object().contains("refs"), false);
    std::string log = core::to_json(v.at("log"));
    EXPECT_NE(log.find("经 Tavrel 通道发出"), std::string::npos) << log;
    EXPECT_NE(log.find("模式 图生图｜云端｜2K 16:9｜共 3 张"), std::string::npos) << log;
    EXPECT_NE(log.find("已载入 2 张参考图"), std::string::npos) << log;
    EXPECT_NE(log.find("#1 生成完成"), std::string::npos) << log;
    auto history = json::parse(get("/api/history").body).at("items").as_array();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].at("job").as_string(), id);
    EXPECT_EQ(history[0].at("refs").as_array().size(), 2u);
}

}  // namespace
