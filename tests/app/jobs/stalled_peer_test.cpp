// Jobs whose peer never goes quiet and never finishes: the gateway's job
// poll, the provider's answer, the result download and ComfyUI's history,
// each trickled one byte at a time. A job with the shortest budget (60 s)
// ends by its deadline plus a few seconds with the channel's time-out
// message, its lane slot (and the graphics card) free again for the next
// job; and the local engine's status probe, trickled or endless, answers
// within its 2 s without holding memory.
#include "job_http.h"

#include "local_engine/engines.h"
#include "sandbox/comfy_service.h"
#include "sandbox/gateway_service.h"
#include "sandbox/provider_service.h"
#include "sandbox/stub_server.h"
#include "support/process_memory.h"
#include "support/wait.h"

#include <iostream>

namespace {

using namespace job_http;
using Steady = std::chrono::steady_clock;

constexpr int BUDGET_S = 60;  // the least a job may ask for
// A job ends by its deadline plus this at most, whatever its peer does.
constexpr double AFTER_DEADLINE_S = 10;

using testing_support::scaled_seconds;
using testing_support::seconds_since;

// One byte every 2 s, as the reviews measured it, of an answer that never ends.
sandbox::Misbehaviour trickle_forever() {
    return {
        .body = R"({"status":")", .filler_bytes = std::size_t(1) << 40, .trickle_bytes = 1, .trickle_every_ms = 2000};
}

// Starts a one-image job of `quality` with the shortest budget, waits for
// its end and checks that it came by the deadline; the view at the end.
json::object run_out_of_time(Workbench& wb, const std::string& quality) {
    const long before_kib = test_support::peak_resident_kib();
    const auto started = Steady::now();
    std::string id = wb.generate({{"prompt", "p"}, {"quality", quality}, {"count", 1}, {"budget", BUDGET_S}});
    auto v = wb.until_ended(id, std::chrono::seconds(BUDGET_S + 60));
    const double took = seconds_since(started);
    EXPECT_LT(took, BUDGET_S + scaled_seconds(AFTER_DEADLINE_S)) << core::to_json(v);
    EXPECT_GE(took, BUDGET_S - 1) << "ended before its deadline: " << core::to_json(v);
    EXPECT_EQ(v.at("status"), "error") << core::to_json(v);
    const long grown_kib = test_support::peak_resident_kib() - before_kib;
    EXPECT_LT(grown_kib, test_support::memory_bound_kib(32 * 1024))
        << "peak resident set grew by " << grown_kib << " KiB";
    std::cout << "[ figures  ] ended after " << took << " s; peak resident set grew by " << grown_kib << " KiB\n";
    return v;
}

std::string error_of(const json::object& view) {
    return view.at("error").is_string() ? std::string(view.at("error").as_string()) : "";
}

TEST(StalledPeers, AGatewayPollThatTricklesEndsTheImageAtItsDeadline) {
    Workbench wb;
    sandbox::GatewayService gateway{{.job_seconds = 0.1, .image_scale = 16}};
    gateway.set_token_validator([&](const std::string& t) { return wb.account().token_valid(t); });
    app::LoadOptions o;
    o.gateway.poll_s = 0.05;
    wb.start({{"config/tavrel.json", core::to_json(json::object{{"gateway", {{"base", gateway.base_url()}}}})},
              {"config/product.json", R"({"cloud_concurrency": 1})"}},
             o);
    gateway.misbehave("/images/jobs/*", trickle_forever());

    auto v = run_out_of_time(wb, "high");
    EXPECT_EQ(error_of(v), "生成超时，请稍后重试");

    // The one cloud slot is free again: the next job runs and is done.
    gateway.clear_misbehaviour();
    std::string next = wb.generate({{"prompt", "p"}, {"quality", "high"}, {"count", 1}});
    EXPECT_EQ(wb.until_ended(next).at("status"), "done");
}

class KeyPoolStalls : public ::testing::Test {
protected:
    KeyPoolStalls() {
        json::object cfg{{"relay", {{"required", false}, {"auto_start", false}}}};
        json::object keys{{"base_url", provider_.base_url()}, {"keys", json::array{json::object{{"key", KEY}}}}};
        wb_.start({{"config/tavrel.json", core::to_json(cfg)},
                   {"config/keys.json", core::to_json(keys)},
                   {"config/product.json", R"({"cloud_concurrency": 1})"}});
    }

    static constexpr const char* KEY = "sk-stalls-5b2e8d0c7a1f4e93";
    sandbox::ProviderService provider_{{.image_scale = 16}};
    Workbench wb_;
};

TEST_F(KeyPoolStalls, AProviderAnswerThatTricklesEndsTheImageAtItsDeadline) {
    sandbox::ProviderBehaviour b = sandbox::ProviderBehaviour::canned(200, R"({"data":[{"b64_json":")");
    b.filler_bytes = std::size_t(1) << 40;
    b.trickle_bytes = 1;
    b.trickle_every_ms = 2000;
    provider_.behave(KEY, b, 1);

    auto v = run_out_of_time(wb_, "high");
    EXPECT_EQ(error_of(v), "HTTP -1：本地读取超时（服务端可能仍在生成，可重试）（已尝试 1 次）");

    std::string next = wb_.generate({{"prompt", "p"}, {"quality", "high"}, {"count", 1}});
    EXPECT_EQ(wb_.until_ended(next).at("status"), "done");
}

TEST_F(KeyPoolStalls, AResultDownloadThatTricklesEndsTheImageAtItsDeadline) {
    // The provider names a result that is served one byte every 2 s, forever.
    sandbox::StubRoutes routes;
    routes.on("GET", "/result.png", [](const sandbox::StubRequest&) {
        sandbox::StubReply r = sandbox::StubReply::text(200, "\x89PNG", "image/png");
        r.filler_bytes = std::size_t(1) << 40;
        r.trickle_bytes = 1;
        r.trickle_every_ms = 2000;
        return r;
    });
    sandbox::StubServer images(std::move(routes));
    // The answer comes 55 s into the 60 s budget; the download is then all
    // that holds the image.
    sandbox::ProviderBehaviour b = sandbox::ProviderBehaviour::canned(
        200,
        core::to_json(json::object{{"data", json::array{json::object{{"url", images.origin() + "/result.png"}}}}}));
    b.delay_ms = 55'000;
    provider_.behave(KEY, b, 1);

    auto v = run_out_of_time(wb_, "high");
    EXPECT_TRUE(error_of(v).starts_with("下载结果图片失败：Timed out")) << error_of(v);
    EXPECT_TRUE(std::filesystem::is_empty(wb_.root() / "data/outputs")) << "nothing half-downloaded stays";
}

class LocalStalls : public ::testing::Test {
protected:
    LocalStalls() {
        for (auto f : local_engine::QWEN_FILES)
            engines_root_.write("runtime/qwen-image-2.1/ComfyUI/models/" + std::string(f), "");
        json::object cfg{{"engine", "qwen"},
                         {"tamselimage_root", engines_root_.path().string()},
                         {"qwen_url", qwen_.base_url()},
                         {"tamsel_url", "http://127.0.0.1:9"}};
        wb_.start({{"config/local_model.json", core::to_json(cfg)}});
    }

    testing_support::TempDir engines_root_;
    sandbox::ComfyService qwen_{{.engine = "qwen", .render_ms = 0, .image_scale = 16}};
    Workbench wb_;
};

TEST_F(LocalStalls, AHistoryPollThatTricklesEndsTheImageAndFreesTheCard) {
    qwen_.misbehave("/history/*", trickle_forever());
    auto v = run_out_of_time(wb_, "local");
    EXPECT_EQ(error_of(v), "本机模型生成超时");

    // The local slot and the graphics card are free: the next image is made.
    qwen_.misbehave("/history/*", {}, 0);
    std::string next = wb_.generate({{"prompt", "p"}, {"quality", "local"}, {"count", 1}});
    EXPECT_EQ(wb_.until_ended(next).at("status"), "done");
}

// The status probe of the pages' every open: trickled, it ends within its
// 2 s; endless, it reads a few KB and no more.
TEST_F(LocalStalls, TheStatusProbeEndsInTimeAndReadsLittle) {
    struct Case {
        const char* what;
        sandbox::Misbehaviour m;
    };
    const Case cases[] = {
        {"one byte a second",
         {.body = "{", .filler_bytes = std::size_t(1) << 40, .trickle_bytes = 1, .trickle_every_ms = 1000}},
        {"an endless answer, fast",
         {.body = "{", .filler_bytes = std::size_t(1) << 40, .trickle_bytes = 1 << 20, .trickle_every_ms = 0}},
    };
    for (const auto& c : cases) {
        qwen_.misbehave("/system_stats", c.m);
        const long before_kib = test_support::peak_resident_kib();
        // The probe itself, as every status asks it...
        auto started = Steady::now();
        local_engine::status(wb_.service().local);
        EXPECT_LT(seconds_since(started), 2 + scaled_seconds(2)) << c.what;  // its 2 s deadline, and slack
        // ... and the routes the pages ask at every open (each probes at most once).
        for (const char* route : {"/api/local/status", "/api/config"}) {
            started = Steady::now();
            auto r = wb_.get(route);
            EXPECT_EQ(r.status, 200) << c.what << " " << route << ": " << r.body;
            EXPECT_LT(seconds_since(started), 2 + scaled_seconds(4)) << c.what << " " << route;
        }
        const long grown_kib = test_support::peak_resident_kib() - before_kib;
        EXPECT_LT(grown_kib, test_support::memory_bound_kib(32 * 1024))
            << c.what << ": peak resident set grew by " << grown_kib << " KiB";
        std::cout << "[ figures  ] " << c.what << ": peak resident set grew by " << grown_kib << " KiB\n";
    }
}

}  // namespace
