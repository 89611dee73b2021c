// Result downloads in key-pool mode: through the relay while it runs, and not
// at all when the relay is required but cannot be brought up.
#include "app/jobs/result_download.h"
#include "app/channel/channel_messages.h"
#include "app/channel/relay_guard.h"
#include "app/errors/user_error.h"
#include "app/store/image_store.h"
#include "core/json.h"
#include "sandbox/stub_server.h"
#include "support/sshd.h"
#include "support/test_service.h"

#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace {

namespace json = boost::json;

// Each test writes this as config/keys.json, so the service starts with a pool of one key.
const char* KEYS = R"({"keys":[{"key":"sk-download-test-0001"}]})";

// The routes capture `this`, so the object must stay where it was built for as long as the server
// can answer.
struct ImageServer {
    ImageServer() : server(routes()) {}
    sandbox::StubRoutes routes() {
        sandbox::StubRoutes r;
        r.on("GET", "/result.png", [this](const sandbox::StubRequest&) {
            ++hits;
            // The length is given by hand: 8 signature bytes plus the 10 of "not really" make the
            // 18 that the relay test expects in `r.bytes`. Change the text and both numbers must
            // follow.
            return sandbox::StubReply::text(200, std::string("\x89PNG\r\n\x1a\nnot really", 18), "image/png");
        });
        // This route leaves `hits` alone; the test using it judges by the error and the empty
        // output folder.
        r.on("GET", "/endless.png", [](const sandbox::StubRequest&) {
            sandbox::StubReply reply = sandbox::StubReply::text(200, "\x89PNG", "image/png");
            // 100u << 20 is 104,857,600 bytes, well past the 64 MB named in the refusal.
            reply.filler_bytes = 100u << 20;
            return reply;
        });
        return r;
    }
    // Declared before `server`, so the counter exists before a request can arrive and outlives the
    // server on destruction.
    std::atomic<int> hits{0};
    sandbox::StubServer server;
};

TEST(ResultDownload, GoesThroughTheRelayWhileItRuns) {
    testing_support::Sshd sshd;
    ImageServer images;
    auto cfg = sshd.tavrel_cfg();
    // Replaces the whole relay object and leaves `required` unset, so the default applies. Without
    // auto-start, the download itself has to bring the relay up.
    cfg["relay"] = json::object{{"auto_start", false}};
    testing_support::TestService svc({{"config/keys.json", KEYS}, {"config/tavrel.json", core::to_json(cfg)}});
    auto& s = svc.service();
    auto r = s.downloads.download_result(images.server.origin() + "/result.png", "t2i",
                                         platform::deadline_after(60));  // brings the relay up first
    EXPECT_TRUE(s.relay.active());
    EXPECT_EQ(images.hits, 1);
    EXPECT_EQ(r.bytes, 18u);
    auto stats = s.relay.status().at("stats").as_object();
    EXPECT_EQ(stats.at("conn"), 1);  // the request went through a relayed connection
    // A lower bound, since an HTTP response carries headers besides its 18 body bytes.
    EXPECT_GE(stats.at("down").as_int64(), 18);
}

TEST(ResultDownload, ARequiredRelayThatCannotComeUpStopsItBeforeAnyRequest) {
    testing_support::Sshd sshd;
    ImageServer images;
    auto cfg = sshd.tavrel_cfg();
    cfg["relay"] = json::object{{"auto_start", false}};
    // Stopped only after its configuration was taken and before the service exists, so the relay
    // is pointed at an sshd that no longer runs.
    sshd.stop();
    testing_support::TestService svc({{"config/keys.json", KEYS}, {"config/tavrel.json", core::to_json(cfg)}});
    try {
        svc.service().downloads.download_result(images.server.origin() + "/result.png", "t2i",
                                                platform::deadline_after(60));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), app::CHANNEL_ERR);
    }
    // Zero hits also rules out a silent fallback to a direct request.
    EXPECT_EQ(images.hits, 0);
    EXPECT_TRUE(std::filesystem::is_empty(svc.root() / "data/outputs"));
}

TEST(ResultDownload, WithTheRelayNotRequiredItGoesDirectly) {
    ImageServer images;
    testing_support::TestService svc(testing_support::Files{
        {"config/keys.json", KEYS}, {"config/tavrel.json", R"({"relay":{"required":false,"auto_start":false}})"}});
    auto r = svc.service().downloads.download_result(images.server.origin() + "/result.png", "out",
                                                     platform::deadline_after(60));
    EXPECT_EQ(images.hits, 1);
    EXPECT_FALSE(svc.service().relay.active());
    // The second argument of the download becomes part of the stored id, between underscores.
    EXPECT_TRUE(r.id.find("_out_") != std::string::npos);
}

// 100 MB of answer: cut off at the limit and refused, nothing stored.
TEST(ResultDownload, AnEndlessImageIsRefusedAtTheLimit) {
    ImageServer images;
    testing_support::TestService svc(testing_support::Files{
        {"config/keys.json", KEYS}, {"config/tavrel.json", R"({"relay":{"required":false,"auto_start":false}})"}});
    const std::string url = images.server.origin() + "/endless.png";
    try {
        svc.service().downloads.download_result(url, "out", platform::deadline_after(60));
        ADD_FAILURE() << "no failure";
    } catch (const app::UserError& e) {
        EXPECT_EQ(std::string(e.what()), "下载结果图片失败：图片超过 64 MB：" + url);
    }
    const auto outputs = svc.root() / "data/outputs";
    // `is_empty` throws on a missing path, so the existence check comes first; a folder never
    // created passes too.
    EXPECT_TRUE(!std::filesystem::exists(outputs) || std::filesystem::is_empty(outputs));
}

}  // namespace
