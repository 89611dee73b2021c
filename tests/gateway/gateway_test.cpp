// The gateway client's exchange and health probe against the gateway's
// stand-in over real sockets: the wire contract, every rule of the answer
// handling, failures to exchange, the health cache, and the back-off ranges.
#include "gateway/gateway.h"

#include "gateway/gateway_answer.h"
#include "gateway_fixture.h"
#include "support/process_memory.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

namespace gateway_test {
namespace {

namespace json = boost::json;
using gateway::Gateway;
using gateway::GatewayError;
using Steady = std::chrono::steady_clock;

class GatewayTest : public GatewayFixture {};

TEST_F(GatewayTest, WireContractOfEveryRequest) {
    json::array messages{json::object{{"role", "user"}, {"content", "画一只猫"}}};
    gw.chat(TOKEN, messages, 200, 0.5, "quality", 20);
    gw.health(0);

    auto got = service.received();
    ASSERT_EQ(got.size(), 2u);
    const auto& chat = got[0];
    EXPECT_EQ(chat.method, "POST");
    EXPECT_EQ(chat.path, "/chat/completions");
    EXPECT_EQ(chat.header("Accept"), "application/json");
    EXPECT_EQ(chat.header("Content-Type"), "application/json");
    EXPECT_EQ(chat.header("User-Agent"), "Tavrel-Predict/1.0");
    EXPECT_EQ(chat.header("Authorization"), std::string("Bearer ") + TOKEN);
    // Members in order, numbers as written, characters outside ASCII as they are.
    EXPECT_EQ(
        chat.body,
        R"({"messages":[{"role":"user","content":"画一只猫"}],"max_tokens":200,"temperature":0.5,"quality":"quality"})");

    const auto& health = got[1];
    EXPECT_EQ(health.method, "GET");
    EXPECT_EQ(health.path, "/health");
    EXPECT_FALSE(health.header("Authorization"));  // no token, no header
    EXPECT_EQ(health.header("User-Agent"), "Tavrel-Predict/1.0");
    EXPECT_EQ(health.body, "");  // no payload, no body
}

TEST_F(GatewayTest, ChatDefaultsAndTheAnswerUnchanged) {
    json::array messages{json::object{{"role", "user"}, {"content", "a fox"}}};
    json::object answer = gw.chat(TOKEN, messages, 0);  // 0 stands for the default
    EXPECT_EQ(
        service.received().back().body,
        R"({"messages":[{"role":"user","content":"a fox"}],"max_tokens":600,"temperature":0.3,"quality":"fast"})");
    EXPECT_EQ(answer.at("choices").at(0).at("message").at("content"),
              "An image of a fox, clear composition, natural lighting.");
    EXPECT_TRUE(answer.contains("usage"));  // everything the gateway said
}

TEST_F(GatewayTest, BaseLosesItsTrailingSlash) {
    Gateway slashed(service.base_url() + "/", fast_options());
    EXPECT_EQ(slashed.base_url(), service.base_url());
    EXPECT_TRUE(slashed.health(0));
    EXPECT_EQ(service.received().back().path, "/health");
}

TEST_F(GatewayTest, AnswerHandling) {
    struct Case {
        int status;
        std::string body;
        std::string content_type;
        // For a status below 400 the object returned; otherwise empty, and the error.
        std::string returned;
        const char* code = "";
        const char* message = "";
        bool retryable = false;
        const char* extra = "";
    };
    const std::string long_text = std::string(299, 'x') + "猫猫猫";  // 302 characters, not JSON
    const Case cases[] = {
        {200, R"({"a": 1, "b": [true]})", "application/json", R"({"a":1,"b":[true]})"},
        {200, "", "application/json", "{}"},                        // empty body
        {200, "[1, 2]", "application/json", R"({"items":[1,2]})"},  // JSON but not an object
        {201, R"("text")", "application/json", R"({"items":"text"})"},
        {200, "null", "application/json", R"({"items":null})"},
        {200, "not json", "text/plain", R"({"raw":"not json"})"},
        {200, long_text, "text/plain", R"({"raw":")" + std::string(299, 'x') + R"(猫"})"},  // 300 characters
        {200, "\xff\xfe{", "text/plain", "{\"raw\":\"\xEF\xBF\xBD\xEF\xBF\xBD{\"}"},        // bad UTF-8 replaced
        // detail objects: code and message from it, the rest into extra
        {400, R"({"detail": {"code": "bad_ratio", "message": "比例不对", "allowed": ["1:1"], "hint": 2}})",
         "application/json", "", "bad_ratio", "比例不对", false, R"({"allowed":["1:1"],"hint":2})"},
        {429, R"({"detail": {"code": "busy", "message": "排队已满", "retry_after": 5}})", "application/json", "",
         "busy", "排队已满", true, R"({"retry_after":5})"},
        {500, R"({"detail": {"code": "boom"}})", "application/json", "", "boom", "Tavrel 服务返回错误（500）", true,
         "{}"},
        {400, R"({"detail": {"code": "", "message": ""}})", "application/json", "", "http_400",
         "Tavrel 服务返回错误（400）", false, "{}"},
        // detail text: the message; the code from the status
        {422, R"({"detail": "提示词太长"})", "application/json", "", "http_422", "提示词太长", false, "{}"},
        // detail a list: the body's error, else its message, else the default
        {400, R"({"detail": [{"loc": ["body"]}], "error": "格式错误", "message": "ignored"})", "application/json", "",
         "http_400", "格式错误", false, "{}"},
        {400, R"({"detail": [{"loc": ["body"]}], "message": "消息字段"})", "application/json", "", "http_400",
         "消息字段", false, "{}"},
        {400, R"({"detail": [{"loc": ["body"]}]})", "application/json", "", "http_400", "Tavrel 服务返回错误（400）",
         false, "{}"},
        {409, R"(["a", "b"])", "application/json", "", "http_409", "Tavrel 服务返回错误（409）", false, "{}"},
        // 401: the body's message, else the login has expired
        {401, "", "application/json", "", "http_401", "登录已过期，请重新登录", false, "{}"},
        {401, R"({"detail": "token revoked"})", "application/json", "", "http_401", "token revoked", false, "{}"},
        {401, R"({"detail": {"code": "expired"}})", "application/json", "", "expired", "登录已过期，请重新登录", false,
         "{}"},
        // an HTML error page
        {502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html", "", "http_502",
         "Tavrel 服务返回错误（502）", true, "{}"},
        // which statuses are worth another try
        {408, "", "application/json", "", "http_408", "Tavrel 服务返回错误（408）", true, "{}"},
        {425, "", "application/json", "", "http_425", "Tavrel 服务返回错误（425）", true, "{}"},
        {503, "", "application/json", "", "http_503", "Tavrel 服务返回错误（503）", true, "{}"},
        {504, "", "application/json", "", "http_504", "Tavrel 服务返回错误（504）", true, "{}"},
        {403, "", "application/json", "", "http_403", "Tavrel 服务返回错误（403）", false, "{}"},
        {404, "", "application/json", "", "http_404", "Tavrel 服务返回错误（404）", false, "{}"},
        {501, "", "application/json", "", "http_501", "Tavrel 服务返回错误（501）", false, "{}"},
        {505, "", "application/json", "", "http_505", "Tavrel 服务返回错误（505）", false, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        service.misbehave("/images/jobs/*", canned(c.status, c.body, c.content_type), 1);
        if (!c.returned.empty()) {
            EXPECT_EQ(core::to_json(gw.req("GET", "/images/jobs/abc", TOKEN)), c.returned);
            continue;
        }
        GatewayError e = error_of([&] { gw.req("GET", "/images/jobs/abc", TOKEN); });
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_EQ(e.retryable(), c.retryable);
        EXPECT_EQ(core::to_json(e.extra()), c.extra);
    }
}

TEST_F(GatewayTest, FailuresToExchange) {
    // A port nobody listens on: the stand-in's, after it stopped.
    std::string closed;
    {
        sandbox::GatewayService gone;
        closed = gone.base_url();
    }
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* code;
        const char* message;
    } cases[] = {
        {"refused", [&] { Gateway(closed, fast_options()).req("GET", "/health"); }, "network",
         "无法连接 Tavrel 服务，请检查网络"},
        {"dropped",
         [&] {
             service.misbehave("/chat/completions", dropped(), 1);
             gw.chat(TOKEN, {});
         },
         "network", "无法连接 Tavrel 服务，请检查网络"},
        {"no answer within the read time-out",
         [&] {
             service.misbehave("/chat/completions", late(4000), 1);
             gw.chat(TOKEN, {}, 600, {}, "fast", 0.3);
         },
         "timeout", "连接 Tavrel 服务超时"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto started = Steady::now();
        GatewayError e = error_of(c.call);
        EXPECT_EQ(e.status(), 0);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_TRUE(e.retryable());
        EXPECT_TRUE(e.extra().empty());
        // Did not wait for the late answer (the read time-out is checked about once a second).
        EXPECT_LT(std::chrono::duration<double>(Steady::now() - started).count(), 2.5);
    }
}

TEST_F(GatewayTest, JobIdIsOnePathSegment) {
    struct Case {
        const char* job_id;  // as the submission answered it (JSON)
        const char* path;    // what the poll asked for
        const char* task_id;
    } cases[] = {
        {R"("4f2a9c")", "/images/jobs/4f2a9c", "4f2a9c"},   {R"("a/b?c#d")", "/images/jobs/a%2Fb%3Fc%23d", "a/b?c#d"},
        {R"("..")", "/images/jobs/%2E%2E", ".."},                                                // no dot segment
        {R"("v1.2 x")", "/images/jobs/v1.2%20x", "v1.2 x"}, {"123", "/images/jobs/123", "123"},  // a number, as text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job_id);
        service.misbehave("/images/generations", canned(200, std::string(R"({"job_id": )") + c.job_id + "}"), 1);
        service.misbehave("/images/jobs/*", canned(200, R"({"status": "done", "b64_json": "QUJD"})"), 1);
        json::object r = gw.generate(TOKEN, "low", "p", "1K", "1:1", {}, wall_now() + 30);
        EXPECT_EQ(service.received().back().path, c.path);
        EXPECT_EQ(r.at("task_id"), c.task_id);
    }
}

// The health probe with a clock the test moves.
class HealthTest : public GatewayFixture {
protected:
    static gateway::GatewayOptions with_clock(std::atomic<double>& t) {
        gateway::GatewayOptions o = fast_options();
        o.clock = [&t] { return t.load(); };
        return o;
    }
    HealthTest() : clocked(service.base_url(), with_clock(now)) {}

    int probes() const { return count("GET", "/health"); }

    std::atomic<double> now{1'700'000'000.0};
    Gateway clocked;
};

TEST_F(HealthTest, ProbesAreCachedForTwentySeconds) {
    EXPECT_EQ(clocked.upstream(), "unknown");  // before any probe
    EXPECT_TRUE(clocked.health());
    EXPECT_EQ(clocked.upstream(), "sandbox-engine");
    now = now + 5;
    EXPECT_TRUE(clocked.health());
    EXPECT_EQ(probes(), 1);  // two calls 5 s apart, one request
    now = now + 14.9;
    EXPECT_TRUE(clocked.health());
    EXPECT_EQ(probes(), 1);
    now = now + 0.1;  // 20 s after the probe
    EXPECT_TRUE(clocked.health());
    EXPECT_EQ(probes(), 2);
    EXPECT_TRUE(clocked.health(0));
    EXPECT_TRUE(clocked.health(0));
    EXPECT_EQ(probes(), 4);  // max_age 0 always probes
}

TEST_F(HealthTest, AFailedProbeIsCachedToo) {
    service.misbehave("/health", canned(503, "{}"), 1);
    EXPECT_FALSE(clocked.health());
    EXPECT_EQ(clocked.upstream(), "unknown");
    now = now + 19;
    EXPECT_FALSE(clocked.health());  // the gateway is back, but the channel still counts as down
    EXPECT_EQ(probes(), 1);
    EXPECT_TRUE(clocked.health(0));  // until someone forces a probe
    EXPECT_EQ(probes(), 2);
}

TEST_F(HealthTest, WhatCountsAsHealthy) {
    struct Case {
        sandbox::Misbehaviour answer;
        bool ok;
        const char* upstream;
    } cases[] = {
        {canned(200, R"({"ok": true, "upstream": "engine-7"})"), true, "engine-7"},
        {canned(200, R"({"ok": 1})"), true, "unknown"},  // truthy, no upstream
        {canned(200, R"({"ok": "yes", "upstream": ""})"), true, "unknown"},
        {canned(200, R"({"ok": false, "upstream": "engine-7"})"), false, "engine-7"},
        {canned(200, R"({"ok": 0, "upstream": 42})"), false, "42"},       // upstream as text
        {canned(200, R"({"upstream": "engine-7"})"), false, "engine-7"},  // no ok
        {canned(200, "[true]"), false, "unknown"},
        {canned(200, "<html>ok</html>", "text/html"), false, "unknown"},
        {canned(500, R"({"ok": true, "upstream": "engine-7"})"), false, "unknown"},  // an error status
        {dropped(), false, "unknown"},                                               // never throws
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.body);
        service.misbehave("/health", c.answer, 1);
        EXPECT_EQ(clocked.health(0), c.ok);
        EXPECT_EQ(clocked.upstream(), c.upstream);
    }
}

TEST_F(HealthTest, NoLockIsHeldWhileAProbeWaits) {
    service.misbehave("/health", late(800), 1);
    std::thread slow([&] { EXPECT_TRUE(clocked.health(0)); });
    EXPECT_TRUE(testing_support::eventually([&] { return probes() == 1; })) << "the probe never came";
    auto started = Steady::now();
    EXPECT_EQ(clocked.upstream(), "unknown");
    service.misbehave("/health", late(0), 1);
    EXPECT_TRUE(clocked.health(0));  // a second caller probes beside the first
    EXPECT_LT(std::chrono::duration<double>(Steady::now() - started).count(), 0.5);
    slow.join();
    EXPECT_EQ(probes(), 2);
}

TEST(Backoff, RangesOfTheRealWaits) {
    const Gateway gw("http://127.0.0.1:9");  // never contacted
    struct Case {
        int n;
        double low, high;
    } cases[] = {
        {1, 3.75, 6.25}, {2, 7.5, 12.5}, {3, 15, 25}, {4, 30, 50}, {7, 30, 50},  // no higher after the fourth
    };
    constexpr int SAMPLES = 4000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        double min = 1e9, max = 0, sum = 0;
        int lower_half = 0;
        for (int i = 0; i < SAMPLES; ++i) {
            double w = gw.backoff(c.n);
            ASSERT_GE(w, c.low);
            ASSERT_LT(w, c.high);
            min = std::min(min, w);
            max = std::max(max, w);
            sum += w;
            lower_half += w < (c.low + c.high) / 2;
        }
        const double span = c.high - c.low;
        // Uniform over the whole range: both ends reached, centred, evenly split.
        EXPECT_LT(min, c.low + 0.01 * span);
        EXPECT_GT(max, c.high - 0.01 * span);
        EXPECT_NEAR(sum / SAMPLES, (c.low + c.high) / 2, 0.02 * span);
        EXPECT_NEAR(lower_half, SAMPLES / 2, SAMPLES / 20);
    }
    EXPECT_NE(gw.backoff(1), gw.backoff(1));  // not one fixed value
}

TEST(Backoff, BaseAndJitterAreOptions) {
    gateway::GatewayOptions o;
    o.backoff_base_s = 0.1;
    o.jitter_low = 1.0;
    o.jitter_high = 1.0 + 1e-12;
    const Gateway gw("http://127.0.0.1:9", o);
    const double expected[] = {0.1, 0.2, 0.4, 0.8, 0.8};
    for (int n = 1; n <= 5; ++n) EXPECT_NEAR(gw.backoff(n), expected[n - 1], 1e-9) << n;
}

// A failing peer: the answer broken off, trickled slower than the read
// time-out (0.3 s here), or endless. Each call ends within about its
// time-out (each case well under 3 s) with the client's message, and reads
// at most a few MB of an answer of 100 MB.
TEST_F(GatewayFixture, FailingPeersEndTheCallWithinItsLimits) {
    constexpr std::size_t huge = 100u << 20;
    sandbox::Misbehaviour cut = late(0), trickle = late(0), endless = canned(200, R"({"choices": [")");
    cut.cut_after_body_bytes = 5;
    trickle.trickle_bytes = 1;
    trickle.trickle_every_ms = 1000;
    endless.filler_bytes = huge;
    struct Case {
        const char* what;
        sandbox::Misbehaviour m;
        const char* code;
        std::string message;
        bool retryable;
    } cases[] = {
        {"dropped mid-answer", cut, "network", std::string(gateway::NETWORK_MSG), true},
        {"a byte at a time, slower than the time-out", trickle, "timeout", std::string(gateway::TIMEOUT_MSG), true},
        {"100 MB of answer", endless, "network", std::string(gateway::ANSWER_TOO_LARGE_MSG), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.misbehave("/chat/completions", c.m, 1);
        long before_kib = test_support::peak_resident_kib();
        auto started = Steady::now();
        GatewayError e = error_of([&] { gw.chat(TOKEN, {}, 600, {}, "fast", 0.3); });
        double took = std::chrono::duration<double>(Steady::now() - started).count();
        long grown_kib = test_support::peak_resident_kib() - before_kib;
        EXPECT_EQ(e.status(), 0);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.retryable(), c.retryable);
        EXPECT_LT(took, 0.3 + testing_support::scaled_seconds(2.7));  // the 0.3 s deadline, and slack
        EXPECT_LT(grown_kib, 24 * 1024 * test_support::MEMORY_BOUND_FACTOR)
            << "peak resident set grew by " << grown_kib << " KiB";
    }
    EXPECT_TRUE(gw.health(0));  // the gateway is still reached
}

}  // namespace
}  // namespace gateway_test
