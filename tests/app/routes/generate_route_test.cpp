// POST /api/generate over real HTTP: the checks in their order against a
// healthy and an unhealthy gateway, key-pool mode with and without a live key
// behind a relay that cannot come up, and the local tier against a ComfyUI
// stand-in; then how the request's members become the job's parameters, as
// the registry holds them and as /api/job shows them.
#include "app/channel/channel_messages.h"
#include "local_engine/engines.h"
#include "sandbox/comfy_service.h"
#include "workbench_fixture.h"

#include <optional>

namespace workbench_test {
namespace {

const std::string NO_KEY = "生成服务暂不可用，请稍后再试";
const std::string NO_PROMPT = "请先填写提示词";
const char* KEY = "sk-route-test-000000000001";

// Key-pool mode whose relay is required and cannot come up (no key file for
// its server), with `keys` as they stand in config/keys.json.
testing_support::Files key_pool_behind_a_dead_relay(const json::array& keys) {
    return {{"config/keys.json", core::to_json(json::object{{"base_url", "http://127.0.0.1:9/v1"}, {"keys", keys}})},
            {"config/tavrel.json", R"({"relay":{"auto_start":false}})"}};
}

// An installation of the qwen engine below `root`, served at `url`.
testing_support::Files local_install(const testing_support::TempDir& root, const std::string& url) {
    // The files are empty: the local tier accepts the installation by their presence, not by their
    // contents.
    for (auto f : local_engine::QWEN_FILES) root.write("runtime/qwen-image-2.1/ComfyUI/models/" + std::string(f), "");
    return {{"config/local_model.json",
             core::to_json(
                 json::object{{"engine", "qwen"}, {"tamselimage_root", root.path().string()}, {"qwen_url", url}})}};
}

struct Check {
    const char* body;
    int status;
    // Not looked at when the status is 200.
    std::optional<std::string> error;  // the exact message; nothing: any message
    const char* why;
};

class GenerateChecks : public WorkbenchRoutes {
protected:
    // Posts each body in turn and checks the answer together with its effect on the registry: an
    // accepted request adds exactly one job, a refused one adds none.
    void expect(const std::vector<Check>& cases) {
        for (const auto& c : cases) {
            // Counted afresh for each case, so jobs accepted by earlier rows do not matter.
            const std::size_t jobs_before = svc_->service().jobs.all().size();
            auto r = post("/api/generate", c.body);
            EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
            json::value v = parsed(r);
            if (c.status == 200) {
                EXPECT_TRUE(v.at("job_id").is_string()) << c.why;
                EXPECT_EQ(svc_->service().jobs.all().size(), jobs_before + 1) << c.why;
                continue;
            }
            // A known message is compared as the complete body, so an additional member would fail
            // too. Otherwise it is enough that some error text is there.
            if (c.error) EXPECT_EQ(r.body, error_body(*c.error)) << c.why;
            else EXPECT_FALSE(std::string(v.at("error").as_string()).empty()) << c.why << ": " << r.body;
            EXPECT_EQ(svc_->service().jobs.all().size(), jobs_before) << c.why << ": a refused request made a job";
        }
    }
};

TEST_F(GenerateChecks, AHealthyGateway) {
    start();
    // The row with an empty prompt, a bad count and the local tier is answered with 400, so the
    // prompt is looked at first. A bad count or budget gives 500, not 400.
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

TEST_F(GenerateChecks, AnUnhealthyGatewayNeverSaysThereIsNoKey) {
    // Set before start(), so the service never sees the gateway healthy.
    gateway_.set_health(false, "down");
    start();
    // Together with the healthy case this fixes the order prompt, count, channel, budget: an
    // unreadable count still gives 500 here, while an unreadable budget, 500 on a healthy gateway,
    // is now hidden behind the channel's 503.
    expect({
        {R"({"prompt":"p"})", 503, std::string(app::CHANNEL_ERR), "the channel is not usable"},
        {R"({"prompt":"p","quality":"max","count":1})", 503, std::string(app::CHANNEL_ERR), "any cloud tier"},
        {R"({"prompt":"p","count":[1]})", 500, std::nullopt, "the count before the channel"},
        {R"({"prompt":"p","budget":"abc"})", 503, std::string(app::CHANNEL_ERR), "the budget after the channel"},
        {R"({"prompt":"  "})", 400, NO_PROMPT, "the prompt before the channel"},
    });
}

TEST_F(GenerateChecks, KeyPoolModeWithNoLiveKey) {
    start(key_pool_behind_a_dead_relay({json::object{{"key", KEY}, {"enabled", false}}}));
    // A disabled key is in the pool but does not count as live.
    ASSERT_EQ(svc_->service().pool->live_count(), 0);
    // Both the key and the relay are unusable here, so the message about keys shows that the pool
    // is asked first. The local row fails for its own reason, as no engine is installed.
    expect({
        {R"({"prompt":"p"})", 503, NO_KEY, "no usable key, before the relay is tried"},
        {R"({"prompt":"p","count":"x"})", 500, std::nullopt, "the count before the key pool"},
        {R"({"prompt":"p","quality":"local"})", 503, std::string(app::LOCAL_NOT_READY), "the local tier asks no key"},
    });
}

TEST_F(GenerateChecks, KeyPoolModeWithARequiredRelayThatCannotComeUp) {
    // This key has no enabled member and still counts as live, so the request gets past the key
    // check and reaches the relay.
    start(key_pool_behind_a_dead_relay({json::object{{"key", KEY}}}));
    // Works because the service runs inside the test process and shares its standard output. The
    // capture begins after start(), so it holds what the requests print and not the start-up
    // messages.
    testing::internal::CaptureStdout();
    expect({
        {R"({"prompt":"p"})", 503, std::string(app::CHANNEL_ERR), "the relay cannot be brought up"},
        {R"({"prompt":"p","budget":"abc"})", 503, std::string(app::CHANNEL_ERR), "the budget after the channel"},
    });
    std::string out = testing::internal::GetCapturedStdout();
    // The client gets only the general message; the cause is left to the console.
    EXPECT_NE(out.find("  ! 生成通道连接失败："), std::string::npos) << "the reason goes to the console: " << out;
}

class GenerateLocal : public GenerateChecks {
protected:
    testing_support::TempDir install_;
    sandbox::ComfyService qwen_{{.engine = "qwen", .render_ms = 10, .image_scale = 16}};
};

TEST_F(GenerateLocal, TheLocalTierAsksAFreshStatusAndNothingOfTheCloud) {
    // The cloud is down for the whole test, so any accepted request shows that the local tier did
    // not depend on it.
    gateway_.set_health(false, "down");
    start(local_install(install_, qwen_.base_url()));
    expect({
        {R"({"prompt":"p","quality":"local"})", 200, std::nullopt, "the engine runs; the cloud is not asked"},
        {R"({"prompt":"p","quality":"LOCAL","count":"2.5"})", 500, std::nullopt, "the count before the status"},
    });
    // The service keeps running and the model files stay in place; only the engine stops
    // answering. A status remembered from the accepted request above would wrongly let this one
    // through, and the step after it checks that a failure is not remembered either.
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

    // Makes a job over HTTP and reads its parameters straight from the registry, so members the
    // job view leaves out, such as the model and the token, can be checked too.
    json::object params_of(const json::object& body) {
        std::string id = generate(body);
        auto job = record(id);
        if (!job) {
            ADD_FAILURE() << "no job for " << core::to_json(body);
            // With an empty object the caller's at() throws, so the test ends there after the
            // failure has been recorded.
            return {};
        }
        return job->params();
    }
};

TEST_F(GenerateParams, CountIsAWholeNumberHeldToOneToFour) {
    // Zero can stand for failure because an accepted count is at least 1. Falsy values take the
    // default of 1, numbers lose their fraction, and texts must hold an integer: 2.7 gives 2, but
    // "2.5" in quotes fails. Limits are applied after reading, so "1_0" is first 10 and then 4.
    struct Case {
        const char* count;  // the member's JSON text; "" leaves it out
        int expected;       // 0: the route fails with 500
        const char* why;
    } cases[] = {
        {"", 1, "missing"},
        {"null", 1, "null"},
        {"0", 1, "zero"},
        {"false", 1, "false is falsy"},
        {"[]", 1, "an empty list is falsy"},
        {"\"\"", 1, "an empty text is falsy"},
        {"3", 3, "in range"},
        {"9", 4, "above four"},
        {"-2", 1, "below one"},
        {"2.7", 2, "the fraction cut off"},
        {"3.99", 3, "cut, not rounded"},
        {"1e300", 4, "a huge number"},
        {"true", 1, "true is one"},
        {"\"3\"", 3, "a text holding an integer"},
        {"\" 3 \"", 3, "white space around it"},
        {"\"+3\"", 3, "a plus sign"},
        {"\"0\"", 1, "a text zero is held to one"},
        {"\"1_0\"", 4, "underscores between digits, as int() reads them: ten"},
        {"\"99999999999999999999999\"", 4, "beyond 64 bits"},
        {"\"2.5\"", 0, "a decimal fraction in a text"},
        {"\"3.0\"", 0, "even a whole one"},
        {"\"1__0\"", 0, "two underscores"},
        {"\"_1\"", 0, "a leading underscore"},
        {"\"1_\"", 0, "a trailing underscore"},
        {"\"- 3\"", 0, "a space after the sign"},
        {"\"three\"", 0, "words"},
        {"[1]", 0, "a list"},
        {"{\"n\":1}", 0, "an object"},
    };
    for (const auto& c : cases) {
        // The member is pasted in as raw text, so spellings such as 1e300 reach the service's
        // parser unchanged. An empty count gives {"prompt":"p"}, and [1] gives
        // {"prompt":"p","count":[1]}.
        std::string body =
            std::string(R"({"prompt":"p")") + (*c.count ? std::string(",\"count\":") + c.count : "") + "}";
        auto r = post("/api/generate", body);
        if (c.expected == 0) {
            EXPECT_EQ(r.status, 500) << c.why << ": " << r.body;
            continue;
        }
        // Fatal, because the lines below need the job_id of an accepted answer.
        ASSERT_EQ(r.status, 200) << c.why << ": " << r.body;
        std::string id(parsed(r).at("job_id").as_string());
        auto view = job_view(id);
        EXPECT_EQ(view.at("params").at("count"), c.expected) << c.why;
        // The limit has to hold for the work as well as for the parameter shown, hence the second
        // check.
        EXPECT_EQ(view.at("total"), c.expected) << c.why << ": the job makes that many images";
    }
}

TEST_F(GenerateParams, BudgetIsAWholeNumberOfSecondsHeldToSixtyTo1800) {
    // Zero and small numbers part ways here: 0 is falsy and takes the default of 600, while 10 and
    // -5 are real values and are raised to 60. By the same rule true is read as 1 and becomes 60.
    // Zero as the expected value is free to mean failure, as no accepted budget is below 60.
    struct Case {
        const char* budget;  // the member's JSON text; "" leaves it out
        int expected;        // 0: the route fails with 500
        const char* why;
    } cases[] = {
        {"", 600, "missing"},
        {"null", 600, "null"},
        {"0", 600, "zero"},
        {"10", 60, "below a minute"},
        {"-5", 60, "negative"},
        {"300", 300, "in range"},
        {"90.9", 90, "the fraction cut off"},
        {"1800", 1800, "the top"},
        {"1801", 1800, "above the top"},
        {"99999999", 1800, "far above"},
        {"\"120\"", 120, "a text holding an integer"},
        {"true", 60, "true is one second"},
        {"\"abc\"", 0, "words"},
        {"[5]", 0, "a list"},
    };
    for (const auto& c : cases) {
        std::string body =
            std::string(R"({"prompt":"p")") + (*c.budget ? std::string(",\"budget\":") + c.budget : "") + "}";
        auto r = post("/api/generate", body);
        if (c.expected == 0) {
            EXPECT_EQ(r.status, 500) << c.why << ": " << r.body;
            continue;
        }
        ASSERT_EQ(r.status, 200) << c.why << ": " << r.body;
        EXPECT_EQ(job_view(std::string(parsed(r).at("job_id").as_string())).at("params").at("budget"), c.expected)
            << c.why;
    }
}

TEST_F(GenerateParams, RefsDropEmptyEntriesThenKeepTheFirstSix) {
    // The order of the two steps shows in the second row: dropping "", null and false from ten
    // entries leaves a to g, and the first six of those are a to f. Cutting to six first would
    // leave only a, b, c and d.
    struct Case {
        json::array refs;
        json::array kept;
        const char* why;
    } cases[] = {
        {{"a", "", "b", "c", "", "d", "e", "f"}, {"a", "b", "c", "d", "e", "f"}, "eight with two empty: all six"},
        {{"", "a", "b", nullptr, "c", "d", false, "e", "f", "g"},
         {"a", "b", "c", "d", "e", "f"},
         "empties first, then the first six of the rest"},
        {{"a", "b"}, {"a", "b"}, "fewer than six"},
        {{}, {}, "none"},
    };
    for (const auto& c : cases) {
        auto p = params_of({{"prompt", "p"}, {"refs", c.refs}});
        EXPECT_EQ(p.at("refs"), c.kept) << c.why;
    }
    // The member is there as an empty list even when the request has none, so its readers need not
    // test for it.
    EXPECT_EQ(params_of({{"prompt", "p"}}).at("refs"), json::array()) << "missing";
}

TEST_F(GenerateParams, TitleIsCutToFortyCharacters) {
    std::string fifty, forty;
    // Puts 40 characters into forty and the other 10 into fifty; the next line joins them into the
    // full 50.
    for (int i = 0; i < 50; ++i) (i < 40 ? forty : fifty) += "雪";
    fifty = forty + fifty;
    // Each of these takes four bytes in UTF-8, so 40 characters are 160 bytes, the length cut out
    // in the table below. Counting in UTF-16 units would keep only 20 of them, and counting bytes
    // only 10.
    std::string emoji;
    for (int i = 0; i < 45; ++i) emoji += "\U0001F600";
    struct Case {
        json::value title;
        std::string shown;
        const char* why;
    } cases[] = {
        {json::value(fifty), forty, "fifty characters of three bytes each: the first forty characters"},
        {json::value(emoji), emoji.substr(0, 40 * 4), "characters beyond the first plane count as one each"},
        {json::value("短标题"), "短标题", "short"},
        {json::value(12345), "12345", "a number turned into text"},
        {json::value(nullptr), "", "null"},
    };
    for (const auto& c : cases) {
        // The title is checked in the job view because it is not among the job's parameters.
        std::string id = generate({{"prompt", "p"}, {"title", c.title}});
        EXPECT_EQ(job_view(id).at("title"), c.shown.c_str()) << c.why;
    }
    EXPECT_EQ(job_view(generate({{"prompt", "p"}})).at("title"), "") << "missing";
}

TEST_F(GenerateParams, SizeAndRatioArePassedOnAsGiven) {
    // The defaults 1K and 1:1 replace only what is missing, empty or null. A value the tables do
    // not know is neither refused nor replaced.
    struct Case {
        json::object body;
        const char* size;
        const char* ratio;
        const char* why;
    } cases[] = {
        {{{"prompt", "p"}, {"size", "7K"}, {"ratio", "5:7"}}, "7K", "5:7", "outside the tables, unchanged"},
        {{{"prompt", "p"}, {"size", "2K"}, {"ratio", "16:9"}}, "2K", "16:9", "from the tables"},
        {{{"prompt", "p"}}, "1K", "1:1", "missing"},
        {{{"prompt", "p"}, {"size", ""}, {"ratio", nullptr}}, "1K", "1:1", "empty and null"},
    };
    for (const auto& c : cases) {
        auto v = job_view(generate(c.body));
        EXPECT_EQ(v.at("params").at("size"), c.size) << c.why;
        EXPECT_EQ(v.at("params").at("ratio"), c.ratio) << c.why;
    }
}

TEST_F(GenerateParams, TheJobsParametersAndWhatTheJobViewShowsOfThem) {
    // Taken from the service's own session store, since the test needs the actual token to compare
    // with and to search for.
    auto session = svc_->service().sessions.get_session(sid_);
    ASSERT_TRUE(session);
    std::string id = generate({{"prompt", "  雪山上的小屋 \u3000"},
                               {"quality", "MEDIUM"},
                               {"size", "2K"},
                               {"ratio", "4:3"},
                               {"count", 2},
                               {"refs", {"a"}},
                               {"budget", 120},
                               {"title", "小屋"},
                               {"extra", "not a parameter"}});
    auto job = record(id);
    ASSERT_TRUE(job);
    // The complete set, compared as a whole, so an unexpected member fails as surely as a missing
    // one; the order of members does not matter. The title and the unknown member "extra" are
    // absent, the prompt is trimmed, MEDIUM in capitals has become the tier "high" with its model,
    // and a timeout has been added that the request did not send.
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
    EXPECT_EQ(job->params(), expected) << core::to_json(job->params());
    EXPECT_EQ(job->owner(), USER);
    EXPECT_EQ(job->lane(), "cloud");

    auto view = job_view(id);
    // Compared as a whole as well, so a parameter added to the job later fails here if it starts
    // to show in the view.
    EXPECT_EQ(view.at("params"), (json::object{{"prompt", "雪山上的小屋"},
                                               {"quality", "high"},
                                               {"size", "2K"},
                                               {"ratio", "4:3"},
                                               {"count", 2},
                                               {"budget", 120},
                                               {"timeout", 240}}))
        << "no token, e-mail, refs or model: " << core::to_json(view.at("params"));
    // Searches the raw answer, which catches the token in any member and not only among the
    // parameters.
    EXPECT_EQ(get("/api/job?id=" + id).body.find(session->token), std::string::npos) << "the token never leaves";
    // Covers the view's outermost members; those inside params are settled by the comparison
    // above.
    for (const auto& [key, value] : view) EXPECT_FALSE(key.starts_with("_")) << key;

    // A missing or unknown tier is the product's default one.
    EXPECT_EQ(params_of({{"prompt", "p"}}).at("quality"), "low");
    // An unknown tier is not refused: the job is made with the default tier's model.
    EXPECT_EQ(params_of({{"prompt", "p"}, {"quality", "platinum"}}).at("model"), "ovrin-image-2.0-flash");
}

}  // namespace
}  // namespace workbench_test
