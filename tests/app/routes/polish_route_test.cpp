// POST /api/polish over real HTTP: in gateway mode against the gateway's
// stand-in (the primary text model as its quality "fast", the fallback as
// "quality") and in key-pool mode against the provider's stand-in (the
// request as sent): the tag, the second try after any failure, answers
// without text, and both tries failing.
#include "app/channel/channel_messages.h"
#include "app/channel/cloud_channel.h"
#include "app/routes/workbench_tables.h"
#include "sandbox/provider_service.h"
#include "workbench_fixture.h"

#include <chrono>

namespace workbench_test {
namespace {

using sandbox::Misbehaviour;
using sandbox::ProviderBehaviour;

const std::string EDIT = "[EDIT an existing reference image] ";
const std::string NEW = "[NEW image] ";
const std::string NO_TEXT = R"({"error":"模型没有返回内容，请重试"})";

// What the gateway's stand-in writes for `asked` at each quality.
std::string fast_answer(const std::string& asked) {
    // `asked` is the whole user message, tag included: the new-image tag with 猫 gives "An image of
    // [NEW image] 猫, clear composition, natural lighting." A wrong tag or an untrimmed idea
    // therefore shows in the answer as well as in the request.
    return "An image of " + asked + ", clear composition, natural lighting.";
}
std::string quality_answer(const std::string& asked) {
    // The wording differs from the fast answer, so the body alone tells which of the two models
    // wrote it.
    return "A richly detailed image of " + asked +
           ", carefully composed, soft directional lighting, a harmonious colour palette and fine textures.";
}

json::array polish_messages(const std::string& user) {
    // Compared as a whole with what was sent: the system message comes first and nothing may
    // follow the user's. Boost.JSON ignores the order of members within an object but not the
    // order of array elements.
    return {json::object{{"role", "system"}, {"content", app::POLISH_SYSTEM}},
            json::object{{"role", "user"}, {"content", user}}};
}

std::string polished(const std::string& text) {
    // Answers are compared with this as text, so a further member beside "prompt" would fail the
    // test.
    return core::to_json(json::object{{"prompt", text}});
}

class PolishGateway : public WorkbenchRoutes {
protected:
    // Starting without files leaves the fixture to write config/tavrel.json, which is what puts
    // these tests in gateway mode.
    void SetUp() override { start(); }

    // The bodies of the text requests the gateway received, in order.
    std::vector<json::object> chats() const {
        std::vector<json::object> out;
        // The log holds requests to other paths too, so only the chat path is kept; a chat body
        // that is not a JSON object throws and fails the test.
        for (const auto& r : gateway_.received())
            if (r.path == "/chat/completions") out.push_back(json::parse(r.body).as_object());
        return out;
    }
    std::vector<std::string> qualities() const {
        std::vector<std::string> out;
        // at() throws when a request carries no "quality", so such a request cannot slip through
        // uncounted.
        for (const auto& c : chats()) out.emplace_back(c.at("quality").as_string());
        return out;
    }
};

TEST_F(PolishGateway, TheTagFollowsHasRef) {
    // has_ref counts by truthiness, not by type: true, a number other than zero and a non-empty
    // string, array or object choose EDIT, so even the string "false" does. False, zero, null,
    // empty values and a missing member choose NEW.
    struct Case {
        const char* has_ref;  // the member's JSON text; "" leaves it out
        const std::string& tag;
    } cases[] = {
        {"true", EDIT},      {"1", EDIT},    {"\"yes\"", EDIT}, {"[0]", EDIT}, {"{\"a\":1}", EDIT},
        {"\"false\"", EDIT}, {"false", NEW}, {"0", NEW},        {"\"\"", NEW}, {"null", NEW},
        {"[]", NEW},         {"{}", NEW},    {"", NEW},
    };
    for (const auto& c : cases) {
        std::string body = std::string(R"({"prompt":"  一只猫 \u3000")") +
                           (*c.has_ref ? std::string(",\"has_ref\":") + c.has_ref : "") + "}";
        auto r = post("/api/polish", body);
        EXPECT_EQ(r.status, 200) << body;
        EXPECT_EQ(r.body, polished(fast_answer(c.tag + "一只猫"))) << body;
        // The newest record belongs to this post, because the route can only answer once the
        // gateway has given it the text.
        const json::object sent = chats().back();
        EXPECT_EQ(sent.at("messages"), polish_messages(c.tag + "一只猫")) << body;
        EXPECT_EQ(sent.at("max_tokens"), 1200);
        EXPECT_EQ(sent.at("temperature"), 0.8);
        EXPECT_EQ(sent.at("quality"), "fast") << "the primary model";
    }
    // The cookie holds only a session id; the bearer sent to the gateway is the account token
    // stored under it, so it is looked up here for the comparison.
    auto session = svc_->service().sessions.get_session(sid_);
    EXPECT_EQ(gateway_.received().back().header("Authorization"), "Bearer " + session->token);
}

TEST_F(PolishGateway, NothingToPolish) {
    // Missing, empty, ASCII blanks, an ideographic space and null all count as no idea. The last
    // body also sets has_ref, which shows that the tag alone does not make a prompt.
    for (const char* body : {R"({})", R"({"prompt":""})", R"({"prompt":" \n\t"})", R"({"prompt":"\u3000"})",
                             R"({"prompt":null,"has_ref":true})"}) {
        auto r = post("/api/polish", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, error_body("请先写一句想法")) << body;
    }
    EXPECT_TRUE(chats().empty()) << "nothing was sent";
}

TEST_F(PolishGateway, AnyFailureOfTheFirstTryGivesASecondWithTheFallbackModel) {
    // The failures differ in kind so that the second try is seen not to depend on the status: a
    // 401 or a 400 leads to it just as a 500 or a closed connection does.
    struct Case {
        Misbehaviour first;
        const char* why;
    } cases[] = {
        {{500, R"({"detail":{"code":"upstream","message":"上游繁忙"}})"}, "a server error"},
        {{401, R"({"detail":{"code":"unauthorized","message":"登录已过期"}})"}, "an authorisation failure"},
        {{400, R"({"detail":"bad request"})"}, "a refusal"},
        {{.body = "", .drop_connection = true}, "no answer at all"},
    };
    for (const auto& c : cases) {
        gateway_.misbehave("/chat/completions", c.first, 1);
        // Requests of earlier cases stay in the log. In the second case `before` is 2, so its own
        // tries are at indexes 2 and 3.
        const std::size_t before = chats().size();
        auto r = post("/api/polish", R"({"prompt":"猫"})");
        EXPECT_EQ(r.status, 200) << c.why << ": " << r.body;
        EXPECT_EQ(r.body, polished(quality_answer(NEW + "猫"))) << c.why;
        auto q = qualities();
        // This has to be an ASSERT, since the lines below index up to before + 1.
        ASSERT_EQ(q.size(), before + 2) << c.why;
        EXPECT_EQ(q[before], "fast") << c.why;
        EXPECT_EQ(q[before + 1], "quality") << c.why << ": the fallback model";
        EXPECT_EQ(chats().back().at("messages"), polish_messages(NEW + "猫")) << c.why << ": the same request";
    }
}

TEST_F(PolishGateway, BothTriesFailing) {
    // The two failures differ in status and message, so the answer shows which try it was made
    // from.
    const Misbehaviour expired{401, R"({"detail":{"code":"token_expired","message":"登录已过期，请重新登录"}})"};
    const Misbehaviour busy{503, R"({"detail":{"code":"busy","message":"文本服务繁忙"}})"};
    struct Case {
        Misbehaviour first, second;
        int status;
        std::string error;
        const char* why;
    } cases[] = {
        {expired, expired, 401, "登录已过期，请重新登录", "authorisation both times: 401 with its message"},
        {busy, busy, 500, "文本服务繁忙", "any other failure: 500 with the channel's message"},
        {expired, busy, 500, "文本服务繁忙", "the second failure is the one answered"},
        {busy, expired, 401, "登录已过期，请重新登录", "the second failure is the one answered"},
    };
    for (const auto& c : cases) {
        // The exact path answers first; once it is used up, the pattern.
        gateway_.misbehave("/chat/completions", c.first, 1);
        gateway_.misbehave("/chat/*", c.second, 1);
        // Counting here and expecting two more shows that a failed second try is not followed by a
        // third.
        const std::size_t before = chats().size();
        auto r = post("/api/polish", R"({"prompt":"猫"})");
        EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
        EXPECT_EQ(r.body, error_body(c.error)) << c.why;
        EXPECT_EQ(chats().size(), before + 2) << c.why;
        // A failure left unspent would otherwise answer a request of the next case.
        gateway_.clear_misbehaviour();
    }
}

// A gateway that answers one byte every 2 s, without end: each try ends at
// its own 90 s deadline, so the route answers within the two of them.
TEST_F(PolishGateway, ATricklingGatewayEndsEachTryAtItsDeadline) {
    // Bytes keep arriving, so a limit on silence alone would not end the try; it takes a deadline
    // over the whole exchange. No count is given because both tries must meet this, and the JSON
    // opened here is never closed.
    gateway_.misbehave("/chat/*", {.body = R"({"choices":[)",
                                   .filler_bytes = std::size_t(1) << 40,
                                   .trickle_bytes = 1,
                                   .trickle_every_ms = 2000});
    const auto started = std::chrono::steady_clock::now();
    // The answer takes minutes: read with a limit past both tries.
    testing_support::HttpConnection c(svc_->port());
    const std::string body = R"({"prompt":"猫"})";
    // The request is written out by hand, so Content-Length must be the number of bytes: 猫 takes
    // three in UTF-8, which makes this body 16 bytes long.
    c.send("POST /api/polish HTTP/1.1\r\nHost: " + testing_support::host_for(svc_->port()) +
           "\r\nCookie: tvl_session=" + sid_ +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // Only the 30 s margin is scaled for a slow machine; the two 90 s deadlines are the service's
    // own and stay as they are.
    auto r = c.read_response(std::chrono::seconds(2 * 90) + testing_support::scaled(std::chrono::seconds(30)));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body, error_body("连接 Tavrel 服务超时"));
    EXPECT_EQ(qualities(), (std::vector<std::string>{"fast", "quality"}));
    // At least 178 s shows that the second try has a deadline of its own; one shared by both would
    // end near 90 s.
    EXPECT_GE(took, 2 * 90 - 2);
    EXPECT_LT(took, 2 * 90 + testing_support::scaled_seconds(10));
}

TEST_F(PolishGateway, AnAnswerWithoutTextIsNotRetried) {
    // In these cases the exchange itself succeeds with status 200. That is not a failed try, so
    // the fallback model is not asked and the route answers 502 after one request.
    struct Case {
        const char* answer;
        const char* why;
    } cases[] = {
        {R"({"choices":[{"message":{"role":"assistant","content":"  \n\u3000"}}]})", "white space only"},
        {R"({"choices":[{"message":{"content":null}}]})", "null content"},
        {R"({"choices":[{"message":{}}]})", "no content"},
        {R"({"choices":[{}]})", "no message"},
        {R"({"choices":[]})", "no choice"},
        {R"({})", "no choices"},
        {"<html>not json</html>", "not JSON: the gateway client reads it as an object without choices"},
    };
    for (const auto& c : cases) {
        gateway_.misbehave("/chat/completions", {200, c.answer}, 1);
        const std::size_t before = chats().size();
        auto r = post("/api/polish", R"({"prompt":"猫"})");
        EXPECT_EQ(r.status, 502) << c.why << ": " << r.body;
        EXPECT_EQ(r.body, NO_TEXT) << c.why;
        EXPECT_EQ(chats().size(), before + 1) << c.why;
    }
    gateway_.misbehave("/chat/completions", {200, R"({"choices":[{"message":{"content":"\n  好的提示词 \u3000"}}]})"},
                       1);
    auto r = post("/api/polish", R"({"prompt":"猫"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, polished("好的提示词")) << "white space around the text removed";
}

// Key-pool mode against the provider's stand-in, with no relay.
class PolishKeyPool : public WorkbenchRoutes {
protected:
    static constexpr const char* KEY = "sk-polish-test-00000000001";

    // Naming config/tavrel.json here keeps the fixture's try_emplace from adding its gateway
    // settings. The default turns the relay off so that requests go straight to provider_.
    void start_with(const std::string& tavrel = R"({"relay":{"required":false,"auto_start":false}})") {
        app::LoadOptions o;
        // The pool has a single key, so a pause after a failure would leave the second try without
        // one.
        o.key_pool.fail_pause_s = 0;
        start({{"config/keys.json", core::to_json(json::object{{"base_url", provider_.base_url()},
                                                               {"keys", {json::object{{"key", KEY}}}}})},
               {"config/tavrel.json", tavrel}},
              o);
    }
    std::vector<json::object> chats() const {
        std::vector<json::object> out;
        for (const auto& r : provider_.received())
            if (r.path == "/chat/completions") out.push_back(json::parse(r.body).as_object());
        return out;
    }

    sandbox::ProviderService provider_{{.image_scale = 16}};
};

TEST_F(PolishKeyPool, TheRequestAsSent) {
    start_with();
    auto r = post("/api/polish", R"({"prompt":" 雪山 ","has_ref":true})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, polished("A detailed picture of " + EDIT + "雪山, soft light, fine detail."));
    const auto sent = chats();
    ASSERT_EQ(sent.size(), 1u);
    // Comparing the whole object also shows what is not sent: there is no "quality" in this mode,
    // the model is named instead.
    EXPECT_EQ(sent[0], (json::object{{"model", "ovrin-2.0-flash"},
                                     {"messages", polish_messages(EDIT + "雪山")},
                                     {"max_tokens", 1200},
                                     {"temperature", 0.8}}))
        << core::to_json(sent[0]);
    // One entry means one request, made with the pool's key and not with the session's token.
    EXPECT_EQ(provider_.bearers(), std::vector<std::string>{KEY});
}

TEST_F(PolishKeyPool, TheFallbackModelAfterAFailureAndBothFailing) {
    start_with();
    // An answer that cannot be read ends the first try at once.
    provider_.behave(KEY, ProviderBehaviour::canned(200, "<html>oops</html>", "text/html"));
    auto r = post("/api/polish", R"({"prompt":"猫"})");
    EXPECT_EQ(r.status, 200) << r.body;
    auto sent = chats();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("model"), "ovrin-2.0-flash");
    EXPECT_EQ(sent[1].at("model"), "ovrin-2.5-flash");
    EXPECT_EQ(sent[1].at("messages"), polish_messages(NEW + "猫"));

    // The count of 2 makes both models meet the unreadable answer, whose text then ends the error
    // message.
    provider_.behave(KEY, ProviderBehaviour::canned(200, "<html>oops</html>", "text/html"), 2);
    r = post("/api/polish", R"({"prompt":"猫"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error_body(std::string(app::UNPARSABLE_ANSWER_MSG) + "<html>oops</html>"));
    // Two requests from the first post and two from this one.
    EXPECT_EQ(chats().size(), 4u);

    // The only key refused: the first try retires it, the second has none.
    provider_.behave(KEY, ProviderBehaviour::invalid_key());
    r = post("/api/polish", R"({"prompt":"猫"})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, error_body(app::NO_KEY_LEFT_MSG));
    // Four before and one now: the second try ends without reaching the provider.
    EXPECT_EQ(chats().size(), 5u);
}

TEST_F(PolishKeyPool, ARequiredRelayThatCannotComeUp) {
    // "required" is left out, which leaves the relay required, and with auto_start off nothing
    // brings it up.
    start_with(R"({"relay":{"auto_start":false}})");
    // Each capture has to be closed by GetCapturedStdout, as GoogleTest allows only one at a time.
    // The text is dropped here.
    testing::internal::CaptureStdout();
    auto r = post("/api/polish", R"({"prompt":"猫"})");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error_body(app::CHANNEL_ERR));
    EXPECT_TRUE(chats().empty()) << "nothing goes around the relay";
}

}  // namespace
}  // namespace workbench_test
