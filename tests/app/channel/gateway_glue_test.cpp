// The gateway glue against the gateway's stand-in over real sockets: how a
// provider-style payload becomes a `generate` or `chat` call, the read
// time-out of text requests, and the two kinds of failure callers see.
#include "app/channel/gateway_glue.h"
#include "app/errors/ovrin_auth.h"

#include "gateway/gateway_fixture.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace gateway_test {
namespace {

namespace json = boost::json;

class GatewayGlueTest : public GatewayFixture {
protected:
    json::object call(std::string_view path, const json::object& payload, double seconds_left = 60,
                      const std::string& token = TOKEN) {
        return app::gateway_call(gw, path, payload, wall_now() + seconds_left, log.callback(), token);
    }

    EventLog log;
};

// How `f` failed, as callers of the glue tell failures apart:
// "OvrinAuth: message" or "error: message". A GatewayError must not get past.
template <class F>
std::string failure_of(F&& f) {
    try {
        f();
    } catch (const gateway::GatewayError& e) {
        return std::string("GatewayError past the glue: ") + e.what();
    } catch (const app::OvrinAuth& e) {
        return std::string("OvrinAuth: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("error: ") + e.what();
    }
    return "no failure";
}

TEST_F(GatewayGlueTest, ImagePayloadsBecomeSubmissions) {
    struct Case {
        const char* payload;
        const char* submission;  // what the gateway receives
    } cases[] = {
        // everything given; `response_format` and `model` are not the gateway's business
        {R"({"tier": "max", "prompt": "一只红狐狸", "size": "2K", "ratio": "16:9", "model": "x",
             "extra_body": {"response_format": "url", "image": ["data:image/png;base64,AA==", "https://e.x/a.png"]}})",
         R"({"tier":"max","prompt":"一只红狐狸","size":"2K","ratio":"16:9","images":["data:image/png;base64,AA==","https://e.x/a.png"]})"},
        // only a prompt: tier, size, ratio and images take their defaults
        {R"({"prompt": "p"})", R"({"tier":"low","prompt":"p","size":"1K","ratio":"1:1","images":[]})"},
        // empty values count as missing
        {R"({"prompt": "p", "tier": "", "size": "", "ratio": "", "extra_body": {"response_format": "url"}})",
         R"({"tier":"low","prompt":"p","size":"1K","ratio":"1:1","images":[]})"},
        // extra_body of the wrong kind
        {R"({"prompt": "p", "extra_body": ["data:image/png;base64,AA=="]})",
         R"({"tier":"low","prompt":"p","size":"1K","ratio":"1:1","images":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        json::object r = call("/images/generations", json::parse(c.payload).as_object());
        auto got = service.received();
        auto submission = std::find_if(got.rbegin(), got.rend(), [](const auto& q) { return q.method == "POST"; });
        ASSERT_NE(submission, got.rend());
        EXPECT_EQ(submission->body, c.submission);
        EXPECT_EQ(r.at("task_id"), service.job_ids().back().c_str());
        EXPECT_FALSE(r.at("data").at(0).at("b64_json").as_string().empty());
    }
    // Events go straight to the caller's callback.
    auto shapes = log.shapes();
    ASSERT_EQ(shapes.size(), 8u);
    EXPECT_EQ(shapes[0], R"({"type":"attempt","n":1,"key":"Tavrel"})");
    EXPECT_EQ(shapes[1], R"({"type":"success","n":1,"key":"Tavrel","elapsed":"*"})");
}

TEST_F(GatewayGlueTest, AnImagePayloadWithoutPromptReachesTheGatewayEmpty) {
    // The stand-in's own answer to an empty prompt.
    EXPECT_EQ(failure_of([&] { call("/images/generations", {}); }), "error: 提示词不能为空");
    EXPECT_EQ(service.received().back().body, R"({"tier":"low","prompt":"","size":"1K","ratio":"1:1","images":[]})");
}

TEST_F(GatewayGlueTest, TextPayloadsBecomeChatRequests) {
    const std::string messages = R"([{"role":"system","content":"rewrite"},{"role":"user","content":"一只猫"}])";
    struct Case {
        std::string payload;
        std::string request;  // what the gateway receives
    } cases[] = {
        // the fallback model asks for the better text quality
        {R"({"model": "ovrin-2.5-flash", "messages": )" + messages + R"(, "max_tokens": 300, "temperature": 0.7})",
         R"({"messages":)" + messages + R"(,"max_tokens":300,"temperature":0.7,"quality":"quality"})"},
        // any other model: fast; max_tokens and temperature take their defaults
        {R"({"model": "ovrin-2.0-flash", "messages": )" + messages + "}",
         R"({"messages":)" + messages + R"(,"max_tokens":600,"temperature":0.3,"quality":"fast"})"},
        {R"({"messages": )" + messages + R"(, "temperature": 1, "max_tokens": 120.0})",
         R"({"messages":)" + messages + R"(,"max_tokens":120,"temperature":1.0,"quality":"fast"})"},
        {R"({"model": "OVRIN-2.5-FLASH", "messages": )" + messages + R"(, "max_tokens": 0})",
         R"({"messages":)" + messages + R"(,"max_tokens":600,"temperature":0.3,"quality":"fast"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        json::object r = call("/chat/completions", json::parse(c.payload).as_object());
        EXPECT_EQ(service.received().back().body, c.request);
        EXPECT_TRUE(r.at("choices").at(0).at("message").at("content").as_string().starts_with(
            c.request.ends_with(R"("quality"})") ? "A richly detailed image of 一只猫" : "An image of 一只猫"));
    }
    EXPECT_TRUE(log.shapes().empty());  // text requests report no progress
}

TEST_F(GatewayGlueTest, ATextPayloadWithoutMessagesSendsAnEmptyList) {
    // The stand-in's own answer to an empty list.
    EXPECT_EQ(failure_of([&] { call("/chat/completions", {}); }), "error: messages 必须是非空列表");
    EXPECT_EQ(service.received().back().body, R"({"messages":[],"max_tokens":600,"temperature":0.3,"quality":"fast"})");
}

TEST(ChatReadTimeout, WholeSecondsLeftHeldBetween30And120) {
    struct Case {
        double left;
        int timeout;
    } cases[] = {
        {200, 120},                                                   // plenty of time: capped
        {10, 30},                                                     // little time: still 30
        {45.9, 45},                                                   // the fraction is dropped
        {120.9, 120}, {30.5, 30}, {31.999, 31}, {0, 30}, {-7.5, 30},  // past the deadline
    };
    const double now = 1'700'000'000.25;
    for (const auto& c : cases) EXPECT_EQ(app::chat_read_timeout(now + c.left, now), c.timeout) << c.left;
}

TEST_F(GatewayGlueTest, NoTokenMeansTheLoginHasExpired) {
    for (const char* path : {"/images/generations", "/chat/completions", "/images/edits"}) {
        SCOPED_TRACE(path);
        json::object payload{{"prompt", "p"}, {"messages", json::array{}}};
        EXPECT_EQ(failure_of([&] { call(path, payload, 60, ""); }), "OvrinAuth: 登录已过期，请重新登录");
    }
    EXPECT_TRUE(service.received().empty());  // nothing was sent
}

TEST_F(GatewayGlueTest, UnknownPathsAreRefused) {
    for (const char* path : {"/images/edits", "/models", "", "/chat/completions/"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(failure_of([&] { call(path, {{"prompt", "p"}}); }), "error: 未知的通道请求");
    }
    EXPECT_TRUE(service.received().empty());
}

TEST_F(GatewayGlueTest, A401BecomesOvrinAuth) {
    const json::object image{{"prompt", "p"}};
    const json::object text{{"messages", json::array{json::object{{"role", "user"}, {"content", "x"}}}}};
    struct Case {
        const char* path;
        const json::object& payload;
        std::string token;
        const char* canned;  // a 401 body put in place of the answer; null: the stand-in's own 401
        const char* message;
    } cases[] = {
        {"/images/generations", image, "unknown-token", nullptr, "会话无效或已过期"},
        {"/chat/completions", text, "unknown-token", nullptr, "会话无效或已过期"},
        {"/images/generations", image, TOKEN, "{}", "登录已过期，请重新登录"},  // no message in the body
        {"/chat/completions", text, TOKEN, R"({"detail": {"code": "revoked", "message": "账号已在别处登录"}})",
         "账号已在别处登录"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + (c.canned ? c.canned : "stand-in"));
        if (c.canned) service.misbehave(c.path, canned(401, c.canned), 1);
        EXPECT_EQ(failure_of([&] { call(c.path, c.payload, 60, c.token); }), std::string("OvrinAuth: ") + c.message);
    }
}

TEST_F(GatewayGlueTest, OtherGatewayFailuresBecomeGeneralErrors) {
    std::string closed;
    {
        sandbox::GatewayService gone;
        closed = gone.base_url();
    }
    gateway::Gateway unreachable(closed, fast_options());
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"a job that failed",
         [&] {
             service.fail_jobs({"content_blocked", "内容不合规", false}, 1);
             call("/images/generations", {{"prompt", "p"}});
         },
         "内容不合规"},
        {"a busy gateway and no time to wait",
         [&] {
             service.misbehave("/images/generations", canned(429, R"({"detail": "排队已满"})"), 1);
             call("/images/generations", {{"prompt", "p"}}, 3);
         },
         "排队已满"},
        {"no gateway at all",
         [&] { app::gateway_call(unreachable, "/chat/completions", {}, wall_now() + 60, {}, TOKEN); },
         "无法连接 Tavrel 服务，请检查网络"},
        {"a lost job close to the deadline",
         [&] {
             service.misbehave("/images/jobs/*", canned(404, "{}"), 1);
             call("/images/generations", {{"prompt", "p"}}, 7);
         },
         "任务已过期，请重试"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failure_of(c.call), std::string("error: ") + c.message);
    }
}

}  // namespace
}  // namespace gateway_test
