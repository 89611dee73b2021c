// POST /api/generate over real HTTP: the checks in their order against a
// healthy and an unhealthy gateway, key-pool mode with and without a live key
// behind a relay that cannot come up, and the local tier against a ComfyUI
// stand-in; then one request's job parameters, as the registry holds them and
// as /api/job shows them (each conversion has its table in job_params_test).
#include "app/channel/channel_messages.h"
#include "app/jobs/sample_request.h"
#include "local_engine/engines.h"
#include "sandbox/comfy_service.h"
#include "workbench_fixture.h"

#include <optional>

namespace workbench_test {
namespace {

// This is the whole text a page receives, because expect() compares the complete body built from
// it. It also differs from app::CHANNEL_ERR, which is how the key-pool tests tell a missing key
// from a relay that is down.
const std::string NO_KEY = "生成服务暂不可用，请稍后再试";
const std::string NO_PROMPT = "请先填写提示词";
const char* KEY = "sk-route-test-000000000001";

// Key-pool mode whose relay is required and cannot come up (no key file for
// its server), with `keys` as they stand in config/keys.json.
testing_support::Files key_pool_behind_a_dead_relay(const json::array& keys) {
    // Having a keys file is what selects key-pool mode. With auto_start off, the relay is not
    // brought up at start, so the first attempt happens inside a request, where the tests can see
    // its answer.
    return {{"config/keys.json", core::to_json(json::object{{"base_url", "http://127.0.0.1:9/v1"}, {"keys", keys}})},
            {"config/tavrel.json", R"({"relay":{"auto_start":false}})"}};
}

// An installation of the qwen engine below `root`, served at `url`.
testing_support::Files local_install(const testing_support::TempDir& root, const std::string& url) {
    // Empty files are enough: the local-tier test gets its 200 with them, so a model's content
    // plays no part in that answer.
    for (auto f : local_engine::QWEN_FILES) root.write("runtime/qwen-image-2.1/ComfyUI/models/" + std::string(f), "");
    return {{"config/local_model.json",
             core::to_json(
                 json::object{{"engine", "qwen"}, {"tamselimage_root", root.path().string()}, {"qwen_url", url}})}};
}

// One request with its expected answer. With status 200 the `error` member is not looked at, since
// expect() moves on before it reaches the message.
struct Check {
    const char* body;
    int status;
    std::optional<std::string> error;  // the exact message; nothing: any message
    const char* why;
};

class GenerateChecks : public WorkbenchRoutes {
protected:
    // Posts the cases in order to the one running service and checks both the answer and the
    // registry. An accepted request must add exactly one job and a refused one none, so a check
    // that runs only after the job is created fails here even if its answer is right.
    void expect(const std::vector<Check>& cases) {
        for (const auto& c : cases) {
            // Counted anew for each case, because jobs accepted earlier in the table stay in the
            // registry.
            const std::size_t jobs_before = svc_->service().jobs.all().size();
            auto r = post("/api/generate", c.body);
            EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
            json::value v = parsed(r);
            if (c.status == 200) {
                EXPECT_TRUE(v.at("job_id").is_string()) << c.why;
                EXPECT_EQ(svc_->service().jobs.all().size(), jobs_before + 1) << c.why;
                continue;
            }
            // Comparing the whole body also fails on an extra member beside `error`; without an
            // exact message it is enough that the text is not empty.
            if (c.error) EXPECT_EQ(r.body, error_body(*c.error)) << c.why;
            else EXPECT_FALSE(std::string(v.at("error").as_string()).empty()) << c.why << ": " << r.body;
            EXPECT_EQ(svc_->service().jobs.all().size(), jobs_before) << c.why << ": a refused request made a job";
        }
    }
};

// The fifth case carries a bad count and the local tier as well as an empty prompt, and still gets
// the prompt's 400. The two 500 cases have a good prompt, so the number alone is at fault.
TEST_F(GenerateChecks, AHealthyGateway) {
    start();
    expect({
        {R"({})", 400, NO_PROMPT, "no prompt"},
        {R"({"prompt":" \t\n"})", 400, NO_PROMPT, "white space only"},
        {R"({"prompt":"\u3000\u00a0"})", 400, NO_PROMPT, "Unicode white space only"},
        {R"({"prompt":null})", 400, NO_PROMPT, "null"},
        {R"({"prompt":"","count":"abc","quality":"local"})", 400, NO_PROMPT, "the prompt before everything"},
        {R"({"prompt":"p","count":"2.5"})", 500, std::nullopt, "a count that is not a whole number"},
        {R"({"prompt":"p","budget":[60]})", 500, std::nullopt, "a budget that is not a whole number"},
        {R"({"prompt":"p"})", 200, std::nullopt, "accepted"},
    });
}

// Two faults in one request show which check comes first. A bad count with the channel down gives
// 500, so the count is read earlier; a bad budget gives 503 here but 500 against the healthy
// gateway, so it is read later.
TEST_F(GenerateChecks, AnUnhealthyGatewayNeverSaysThereIsNoKey) {
    gateway_.set_health(false, "down");
    start();
    expect({
        {R"({"prompt":"p"})", 503, std::string(app::CHANNEL_ERR), "the channel is not usable"},
        {R"({"prompt":"p","quality":"max","count":1})", 503, std::string(app::CHANNEL_ERR), "any cloud tier"},
        {R"({"prompt":"p","count":[1]})", 500, std::nullopt, "the count before the channel"},
        {R"({"prompt":"p","budget":"abc"})", 503, std::string(app::CHANNEL_ERR), "the budget after the channel"},
        {R"({"prompt":"  "})", 400, NO_PROMPT, "the prompt before the channel"},
    });
}

TEST_F(GenerateChecks, KeyPoolModeWithNoLiveKey) {
    // The key is disabled and the relay is dead, so both faults are present at once. Getting
    // NO_KEY rather than CHANNEL_ERR proves that the key check comes first.
    start(key_pool_behind_a_dead_relay({json::object{{"key", KEY}, {"enabled", false}}}));
    ASSERT_EQ(svc_->service().pool->live_count(), 0);
    expect({
        {R"({"prompt":"p"})", 503, NO_KEY, "no usable key, before the relay is tried"},
        {R"({"prompt":"p","count":"x"})", 500, std::nullopt, "the count before the key pool"},
        {R"({"prompt":"p","quality":"local"})", 503, std::string(app::LOCAL_NOT_READY), "the local tier asks no key"},
    });
}

TEST_F(GenerateChecks, KeyPoolModeWithARequiredRelayThatCannotComeUp) {
    // Without an `enabled` member the key counts as live, so the request passes the key check and
    // fails at the relay.
    start(key_pool_behind_a_dead_relay({json::object{{"key", KEY}}}));
    // The capture must begin before the requests, as the reason is printed while they are handled.
    // GoogleTest redirects the process's standard output, so lines from the service's own threads
    // are caught too.
    testing::internal::CaptureStdout();
    expect({
        {R"({"prompt":"p"})", 503, std::string(app::CHANNEL_ERR), "the relay cannot be brought up"},
        {R"({"prompt":"p","budget":"abc"})", 503, std::string(app::CHANNEL_ERR), "the budget after the channel"},
    });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("  ! 生成通道连接失败："), std::string::npos) << "the reason goes to the console: " << out;
}

class GenerateLocal : public GenerateChecks {
protected:
    testing_support::TempDir install_;
    sandbox::ComfyService qwen_{{.engine = "qwen", .render_ms = 10, .image_scale = 16}};
};

// The gateway is down throughout, so a 200 for the local tier can only mean that the cloud channel
// was not consulted.
TEST_F(GenerateLocal, TheLocalTierAsksAFreshStatusAndNothingOfTheCloud) {
    gateway_.set_health(false, "down");
    start(local_install(install_, qwen_.base_url()));
    expect({
        {R"({"prompt":"p","quality":"local"})", 200, std::nullopt, "the engine runs; the cloud is not asked"},
        {R"({"prompt":"p","quality":"LOCAL","count":"2.5"})", 500, std::nullopt, "the count before the status"},
    });
    // The engine was running for the request just before this, so an answer from a remembered
    // status would be 200 instead of 503.
    qwen_.down();
    expect({{R"({"prompt":"p","quality":"local"})", 503, std::string(app::LOCAL_NOT_READY),
             "installed but stopped: a fresh probe, not the status of a moment ago"}});
    qwen_.up();
    expect({{R"({"prompt":"p","quality":"local"})", 200, std::nullopt, "running again"}});
}

// The parameters of the job the request made, as the registry holds them.
class GenerateParams : public WorkbenchRoutes {
protected:
    void SetUp() override { start({{"config/product.json", R"({"cloud_concurrency":8})"}}); }

    // Sends the body through the real route, then reads the job from the registry rather than from
    // the job view, which leaves some parameters out. If the job is missing, the empty result
    // makes a caller's at() throw, which also fails the test.
    json::object params_of(const json::object& body) {
        std::string id = generate(body);
        auto job = record(id);
        if (!job) {
            ADD_FAILURE() << "no job for " << core::to_json(body);
            return {};
        }
        return job->params().to_json();
    }
};

TEST_F(GenerateParams, TheJobsParametersAndWhatTheJobViewShowsOfThem) {
    // The job must carry this session's token, so the session is read from the service first to
    // have something to compare with.
    auto session = svc_->service().sessions.get_session(sid_);
    ASSERT_TRUE(session);
    std::string id = generate(testing_support::sample_generation_request());
    auto job = record(id);
    ASSERT_TRUE(job);
    json::object expected{
        {"prompt", "雪山上的小屋"},
        {"quality", "high"},
        {"model", "ovrin-image-2.1-flash"},
        {"_token", session->token},
        {"_email", USER},
        {"size", "2K"},
        {"ratio", "4:3"},
        {"count", 2},
        {"refs", {"a"}},
        {"budget", 120},
        {"timeout", 240},
    };
    // Boost.JSON compares objects by their members and not by their order, but one member too many
    // or too few makes them unequal.
    EXPECT_EQ(job->params().to_json(), expected) << core::to_json(job->params().to_json());
    EXPECT_EQ(job->owner(), USER);
    EXPECT_EQ(job->lane(), app::JobLane::cloud);
    EXPECT_EQ(job->title(), "小屋");
    EXPECT_EQ(job->total(), 2) << "the job makes `count` images";

    auto view = job_view(id);
    EXPECT_EQ(view.at("title"), "小屋");
    EXPECT_EQ(view.at("total"), 2);
    // Of the eleven parameters in the registry eight are shown: `model`, `_token` and `_email` are
    // held back. Adding an internal parameter to the job without hiding it from the view breaks
    // this comparison.
    EXPECT_EQ(view.at("params"), (json::object{{"prompt", "雪山上的小屋"},
                                               {"quality", "high"},
                                               {"size", "2K"},
                                               {"ratio", "4:3"},
                                               {"count", 2},
                                               {"refs", json::array{"a"}},
                                               {"budget", 120},
                                               {"timeout", 240}}))
        << "no token, e-mail or model; the references, for the page to restore the job whole: "
        << core::to_json(view.at("params"));
    // The raw body is searched, so the token is found under whatever name or depth it appears; the
    // loop after it looks at the view's top-level names.
    EXPECT_EQ(get("/api/job?id=" + id).body.find(session->token), std::string::npos) << "the token never leaves";
    for (const auto& [key, value] : view) EXPECT_FALSE(key.starts_with("_")) << key;

    // A missing or unknown tier is the product's default one.
    EXPECT_EQ(params_of({{"prompt", "p"}}).at("quality"), "low");
    // An unknown tier is judged by the model it leads to. The "high" request above got the 2.1
    // model, so the 2.0 name shows that "platinum" did not end up there.
    EXPECT_EQ(params_of({{"prompt", "p"}, {"quality", "platinum"}}).at("model"), "ovrin-image-2.0-flash");
}

}  // namespace
}  // namespace workbench_test
