// Channel routing: the local status cache (in time, without a clock of the
// test's own), the ways of generation, the cloud channel's checks in gateway
// and key-pool mode, and image_call for the local tier against a real
// ComfyUI stand-in through a real service.
#include "app/channel/channel_routing.h"
#include "app/channel/local_status_cache.h"
#include "app/errors/user_error.h"

#include "core/base64.h"
#include "core/json.h"
#include "local_engine/engines.h"
#include "sandbox/comfy_service.h"
#include "sandbox/gateway_service.h"
#include "sandbox/png_image.h"
#include "support/test_service.h"

#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using testing_support::TestService;

// Wall-clock seconds since the epoch, the form in which these tests give image_call its deadline:
// now() plus an allowance.
double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The probe reports available on its odd runs only, so the value itself tells which run an answer
// came from: true from the first, false from the second. The clock is a variable moved by the
// test, which makes the ages exact and costs no waiting.
TEST(LocalStatusCache, AnswersFromTheCacheWithinItsAgeAndProbesWhenAskedFresh) {
    int probes = 0;
    double clock = 1000;
    app::LocalStatusCache cache(
        [&] {
            ++probes;
            return json::object{{"enabled", true},
                                {"installed", true},
                                {"available", probes % 2 == 1},
                                {"active", "qwen"},
                                {"engines", json::array()}};
        },
        true, [&] { return clock; });
    EXPECT_EQ(cache.local_status().at("available"), true);
    clock += 7.9;
    EXPECT_EQ(cache.local_status().at("available"), true);  // 7.9 s old: from the cache
    EXPECT_EQ(probes, 1);
    // The clock now stands at 1008.1, and the age counts from the probe at 1000. Had the read at
    // 1007.9 renewed the entry, its age would be 0.2 s and no second probe would run.
    clock += 0.2;
    EXPECT_EQ(cache.local_status().at("available"), false);  // 8.1 s old: probed again
    EXPECT_EQ(probes, 2);
    cache.local_status(0);
    // The clock has not moved since the call before, so even an entry of age zero must not satisfy
    // a max_age of 0.
    cache.local_status(0);
    EXPECT_EQ(probes, 4) << "a max_age of 0 always probes";
    // This call uses the default age and is answered from the fourth probe, an even one, hence
    // false. The public record leaves out "active" and "engines".
    EXPECT_EQ(core::to_json(cache.public_local_status()), R"({"enabled":true,"installed":true,"available":false})");
}

TEST(LocalStatusCache, AFailedProbeGivesTheFallBackRecordAndSaysSo) {
    // Both settings are tried because the fall-back record must repeat the configured "enabled"
    // even though the probe gave no answer.
    for (bool enabled : {true, false}) {
        app::LocalStatusCache cache([]() -> json::object { throw std::runtime_error("磁盘不可读"); }, enabled);
        testing::internal::CaptureStdout();
        auto s = cache.local_status(0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(core::to_json(s), std::string(R"({"enabled":)") + (enabled ? "true" : "false") +
                                        R"(,"installed":false,"available":false,"active":null,"engines":[]})");
        EXPECT_EQ(out, "  ! 本机模型探测失败： 磁盘不可读\n");
    }
}

// A service over a temporary installation folder served by two stand-ins.
class LocalTier : public ::testing::Test {
protected:
    LocalTier() {
        testing_support::TempDir& root = root_;
        // The model files are written empty: for these tests it is enough that they exist under
        // the expected names. Each engine has its own folder tree below the same root.
        for (auto f : local_engine::QWEN_FILES)
            root.write("runtime/qwen-image-2.1/ComfyUI/models/" + std::string(f), "");
        for (auto f : local_engine::TAMSEL_FILES) root.write("ComfyUI/models/" + std::string(f), "");
    }
    void start(const std::string& engine = "qwen") {
        json::object cfg{{"engine", engine},
                         {"tamselimage_root", root_.path().string()},
                         {"qwen_url", qwen_.base_url()},
                         {"tamsel_url", tamsel_.base_url()}};
        svc_ = std::make_unique<TestService>(testing_support::Files{{"config/local_model.json", core::to_json(cfg)}});
    }
    app::ChannelRouting& routing() { return svc_->service().routing; }

    testing_support::TempDir root_;
    sandbox::ComfyService qwen_{{.engine = "qwen", .render_ms = 10, .image_scale = 16}};
    sandbox::ComfyService tamsel_{{.engine = "tamsel", .render_ms = 10, .image_scale = 16}};
    std::unique_ptr<TestService> svc_;
};

TEST_F(LocalTier, TheLocalTierIsMadeOnTheCardAndAnsweredLikeAnyChannel) {
    start();
    std::vector<std::string> refs;
    // The references are 30, 31 and 32 pixels wide, so an uploaded picture can be recognised by
    // its width alone.
    for (int i = 0; i < 3; ++i)
        refs.push_back("data:image/png;base64," +
                       core::base64_encode(sandbox::draw_png("ref " + std::to_string(i), {30 + i, 20})));
    json::object payload{{"model", "local"},
                         {"prompt", "雪山上的小屋"},
                         {"size", "2K"},
                         {"ratio", "4:3"},
                         {"extra_body", {{"image", json::array{refs[0], refs[1], refs[2]}}}}};
    std::vector<std::string> events;
    // The tier is given in capitals here and in small letters in the next test; both must reach
    // the local engine.
    auto answer = routing().image_call("LOCAL", payload, now() + 60, 30,
                                       [&](const core::ProgressEvent& e) { events.push_back(core::to_json(e)); });
    ASSERT_EQ(answer.at("data").as_array().size(), 1u);
    const auto& image = answer.at("data").as_array()[0].as_object();
    EXPECT_EQ(image.at("url"), "");
    // The picture comes inline as base64 with an empty "url", so decoding it and finding a PNG
    // header shows that a real image came back.
    auto header = sandbox::png_header(core::base64_decode_lenient(image.at("b64_json").as_string()));
    ASSERT_TRUE(header);
    EXPECT_EQ(answer.at("task_id"), "");
    EXPECT_EQ(answer.at("local"), true);
    // Only the first reference went to the engine.
    auto uploads = qwen_.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    // A width of 30 identifies the first reference; 31 or 32 would mean that another one had been
    // sent.
    EXPECT_EQ(sandbox::png_header(uploads[0].bytes)->size.width, 30);
    EXPECT_EQ(events.size(), 3u);
    EXPECT_EQ(routing().engine_label("local"), "本机显卡");
    EXPECT_EQ(routing().engine_label("max"), "云端");
}

TEST_F(LocalTier, ALocalFailureIsTheImagesFailureWithTheEnginesWords) {
    start();
    qwen_.end_jobs(sandbox::ComfyJobEnd::error("显存不足"));
    try {
        routing().image_call("local", json::object{{"prompt", "p"}}, now() + 30, 30);
        // Without this line a call that returned normally would skip the handler and the test
        // would pass.
        ADD_FAILURE() << "no failure";
    } catch (const app::UserError& e) {
        EXPECT_STREQ(e.what(), "本机模型生成失败：显存不足");
    }
}

TEST_F(LocalTier, TheLocalStatusSeenByThePagesAndItsCache) {
    start("auto");
    // A max_age of 0 forces a probe, so the checks that follow start from a state read just now.
    EXPECT_EQ(core::to_json(routing().public_local_status(0)), R"({"enabled":true,"installed":true,"available":true})");
    auto s = routing().local_status(0);
    EXPECT_EQ(s.at("active"), "qwen");
    EXPECT_EQ(s.at("engines").as_array().size(), 2u);
    // Both engines go down, since under "auto" a remaining one could keep the tier available.
    qwen_.down();
    tamsel_.down();
    // This step runs on real time: it holds because far less than 8 s pass after the last forced
    // probe. The next line asks with 0 and sees the engines gone.
    EXPECT_EQ(routing().public_local_status().at("available"), true) << "within 8 s the cache answers";
    EXPECT_EQ(routing().public_local_status(0).at("available"), false);
}

TEST(ChannelChecks, GatewayModeAsksTheGatewaysHealth) {
    sandbox::GatewayService gw;
    TestService svc({{"config/tavrel.json", core::to_json(json::object{{"gateway", {{"base", gw.base_url()}}}})}});
    auto& routing = svc.service().routing;
    EXPECT_TRUE(routing.channel_ok());
    EXPECT_TRUE(routing.channel_connected());
    gw.set_health(false, "down");
    // The gateway's health is cached for 20 s; a fresh service asks anew.
    TestService again({{"config/tavrel.json", core::to_json(json::object{{"gateway", {{"base", gw.base_url()}}}})}});
    EXPECT_FALSE(again.service().routing.channel_ok());
    // Both checks must follow the gateway's health: a gateway that answers but reports itself down
    // counts as neither usable nor connected.
    EXPECT_FALSE(again.service().routing.channel_connected());
}

TEST(ChannelChecks, KeyPoolModeWithAndWithoutARequiredRelay) {
    const char* keys = R"({"keys":[{"key":"sk-test-0000000000000001"}]})";
    // Not required: the channel is usable, and shown as connected only with a live relay.
    TestService free(testing_support::Files{
        {"config/keys.json", keys}, {"config/tavrel.json", R"({"relay":{"required":false,"auto_start":false}})"}});
    EXPECT_TRUE(free.service().routing.channel_ok());
    EXPECT_FALSE(free.service().routing.channel_connected());
    // Required, with no key file for the relay's server: it cannot come up.
    TestService required(testing_support::Files{{"config/keys.json", keys},
                                                {"config/tavrel.json", R"({"relay":{"auto_start":false}})"}});
    testing::internal::CaptureStdout();
    // This configuration leaves "required" out, so the refusal also shows that a relay is required
    // unless the setting says otherwise.
    EXPECT_FALSE(required.service().routing.channel_ok());
    std::string out = testing::internal::GetCapturedStdout();
    // Only the start of the notice is compared, because the reason printed after it depends on
    // what failed.
    EXPECT_NE(out.find("  ! 生成通道连接失败："), std::string::npos) << out;
    EXPECT_FALSE(required.service().routing.channel_connected());
}

TEST(ChannelRoutingTables, TheWaysOfGeneration) {
    TestService svc(testing_support::Files{{"config/product.json", R"({"cloud_concurrency":3})"}});
    auto engines = svc.service().routing.public_engines();
    ASSERT_EQ(engines.size(), 2u);
    EXPECT_EQ(engines[0].at("id"), "cloud");
    EXPECT_EQ(engines[0].at("name"), "云端");
    EXPECT_EQ(engines[0].at("concurrency"), 3);
    // The description has to mention the configured number, so a text with a fixed count would
    // fail here.
    EXPECT_NE(std::string(engines[0].at("desc").as_string()).find("3"), std::string::npos);
    EXPECT_EQ(engines[1].at("id"), "local");
    EXPECT_EQ(engines[1].at("name"), "本地");
    // The local way stays at one job at a time, although the cloud's concurrency was set to 3.
    EXPECT_EQ(engines[1].at("concurrency"), 1);
}

}  // namespace
