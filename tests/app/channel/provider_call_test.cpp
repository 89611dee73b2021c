// call_with_rotation over real sockets against the provider's stand-in:
// rotation over the keys, retirement until a reload, busy keys and their
// 6-second cool-down, failing keys with their 15-second cool-down and pause,
// read time-outs, answers that are not JSON, the deadline, no usable key,
// keys quoted back by the provider, many callers at once, and gateway mode's
// hand-over. The exact events of each road are checked member by member.
#include "app/channel/provider_call_fixture.h"
#include "app/errors/ovrin_auth.h"

#include "sandbox/gateway_service.h"
#include "support/wait.h"

#include <algorithm>
#include <atomic>

namespace provider_test {
namespace {

// The same four calls are checked from three sides: the bearers the provider received, the events
// reported to the caller, and the counts in the pool's status rows. An error in one of these
// records shows up as a disagreement with the others.
TEST_F(ProviderCallTest, SuccessesRotateOverTheKeys) {
    load(ALL_KEYS);
    for (int i = 0; i < 4; ++i) {
        Outcome o = call(IMAGES, image_payload());
        ASSERT_EQ(o.kind, "ok") << o.text;
        json::value answer = json::parse(o.text);
        EXPECT_TRUE(answer.at("data").at(0).at("url").as_string().starts_with(provider.origin() + "/files/"));
        EXPECT_EQ(answer.at("data").at(0).at("revised_prompt"), "一只红狐狸在雪地里");
    }
    // Four calls over three keys make the cursor wrap, so the fourth goes back to A. That is also
    // why the first row counts two successes below and the second row one.
    EXPECT_EQ(provider.bearers(), (std::vector<std::string>{KEY_A, KEY_B, KEY_C, KEY_A}));
    EXPECT_EQ(log.shapes(), (std::vector<std::string>{
                                R"({"type":"attempt","n":1,"key":"通道 1"})",
                                R"({"type":"success","n":1,"key":"通道 1","elapsed":"*"})",
                                R"({"type":"attempt","n":1,"key":"通道 2"})",
                                R"({"type":"success","n":1,"key":"通道 2","elapsed":"*"})",
                                R"({"type":"attempt","n":1,"key":"通道 3"})",
                                R"({"type":"success","n":1,"key":"通道 3","elapsed":"*"})",
                                R"({"type":"attempt","n":1,"key":"通道 1"})",
                                R"({"type":"success","n":1,"key":"通道 1","elapsed":"*"})",
                            }));
    EXPECT_EQ(row(0).at("ok"), 2);
    EXPECT_EQ(row(1).at("ok"), 1);
    // A success is followed by no pause, so the next call can start at once.
    EXPECT_TRUE(clock.sleeps().empty());

    // Text requests take the same road; base64 images come back as they are.
    Outcome text = call(CHAT, chat_payload());
    ASSERT_EQ(text.kind, "ok") << text.text;
    EXPECT_EQ(json::parse(text.text).at("choices").at(0).at("message").at("content"),
              "A detailed picture of 猫, soft light, fine detail.");
    // The cursor carries on from the calls above, so the new answer is given to every key and the
    // check does not depend on whose turn it is.
    for (const auto& k : ALL_KEYS) provider.behave(k, ProviderBehaviour::image_b64());
    Outcome b64 = call(IMAGES, image_payload());
    ASSERT_EQ(b64.kind, "ok") << b64.text;
    EXPECT_TRUE(json::parse(b64.text).at("data").at(0).as_object().contains("b64_json"));
}

TEST_F(ProviderCallTest, ARejectedKeyIsRetiredUntilTheKeysAreReloaded) {
    load(ALL_KEYS);
    provider.behave(KEY_A, ProviderBehaviour::invalid_key());
    Outcome o = call(IMAGES, image_payload());
    ASSERT_EQ(o.kind, "ok") << o.text;
    // The cursor (1 after A) now indexes the usable list [B, C]: C comes next.
    EXPECT_EQ(log.shapes(), (std::vector<std::string>{
                                R"({"type":"attempt","n":1,"key":"通道 1"})",
                                R"({"type":"error","n":1,"key":"通道 1","msg":"密钥失效，已停用","elapsed":"*"})",
                                R"({"type":"attempt","n":2,"key":"通道 3"})",
                                R"({"type":"success","n":2,"key":"通道 3","elapsed":"*"})",
                            }));
    EXPECT_TRUE(clock.sleeps().empty()) << "straight to the next key";
    EXPECT_EQ(pool().live_count(), 2);
    EXPECT_EQ(
        core::to_json(row(0)),
        R"({"mask":"sk-alp…01","enabled":true,"dead":true,"cooling":0.0,"ok":0,"busy":0,"fail":0,"note":"","last_error":"invalid api key"})");

    // Time does not bring it back: only B and C are used from now on.
    clock.timings().sleep(3600);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(call(CHAT, chat_payload()).kind, "ok");
    auto bearers = provider.bearers();
    EXPECT_EQ(std::count(bearers.begin(), bearers.end(), KEY_A), 1);

    pool().load();
    EXPECT_EQ(pool().live_count(), 3);
    EXPECT_EQ(
        core::to_json(row(0)),
        R"({"mask":"sk-alp…01","enabled":true,"dead":false,"cooling":0.0,"ok":0,"busy":0,"fail":0,"note":"","last_error":""})");
    EXPECT_EQ(row(2).at("ok"), 0);
}

TEST_F(ProviderCallTest, WhatRetiresAKey) {
    struct Case {
        ProviderBehaviour answer;
        const char* last_error;  // in the key's status row
        const char* why;
    } cases[] = {
        {ProviderBehaviour::error_message(403, "forbidden"), "forbidden", "403"},
        {ProviderBehaviour::error_message(400, "无效的密钥"), "无效的密钥", "the provider's Chinese text"},
        {ProviderBehaviour::error_message(400, "Invalid API Key provided"), "Invalid API Key provided", "any case"},
        {ProviderBehaviour::error_message(503, "invalid key"), "invalid key", "a 503 speaking of an invalid key"},
    };
    // Each round loads the keys anew, because A would otherwise still be retired from the round
    // before and the cursor would not start at A. B is there so that the call can still succeed
    // once A is refused.
    for (const auto& c : cases) {
        provider.clear_all();
        load({KEY_A, KEY_B});
        provider.behave(KEY_A, c.answer);
        ASSERT_EQ(call(IMAGES, image_payload()).kind, "ok") << c.why;
        EXPECT_TRUE(row(0).at("dead").as_bool()) << c.why;
        EXPECT_EQ(row(0).at("last_error"), c.last_error) << c.why;
        // This matters most for the 503 case: by its status alone it would be a busy answer, so a
        // zero shows that the check for a refused key comes first.
        EXPECT_EQ(row(0).at("busy"), 0) << c.why;
    }
}

TEST_F(ProviderCallTest, QueueFullMovesToTheNextKeyAtOnce) {
    load(ALL_KEYS);
    provider.behave(KEY_A, ProviderBehaviour::queue_full());
    provider.behave(KEY_B, ProviderBehaviour::rate_limit());
    Outcome o = call(IMAGES, image_payload());
    ASSERT_EQ(o.kind, "ok") << o.text;
    // Both kinds of busy answer give the same event. A cooling key keeps its place in the list
    // that the cursor indexes, so key 2 follows key 1 here, whereas a retired key drops out of the
    // list and shifts the ones behind it.
    EXPECT_EQ(log.shapes(), (std::vector<std::string>{
                                R"({"type":"attempt","n":1,"key":"通道 1"})",
                                R"({"type":"busy","n":1,"msg":"队列已满，换用下一把密钥","key":"通道 1"})",
                                R"({"type":"attempt","n":2,"key":"通道 2"})",
                                R"({"type":"busy","n":2,"msg":"队列已满，换用下一把密钥","key":"通道 2"})",
                                R"({"type":"attempt","n":3,"key":"通道 3"})",
                                R"({"type":"success","n":3,"key":"通道 3","elapsed":"*"})",
                            }));
    // A cool-down is waited out only when no other key is ready; here the next key was ready each
    // time.
    EXPECT_TRUE(clock.sleeps().empty());
    json::object a = row(0);
    EXPECT_EQ(a.at("busy"), 1);
    EXPECT_EQ(a.at("last_error"), "") << "a queue-full answer leaves no error";
    // Nothing slept after A's busy answer, so nearly all of its 6 seconds are still to run.
    EXPECT_NEAR(a.at("cooling").as_double(), 6.0, 0.2);
}

// The product's own 6-second cool-down, measured on the jumping clock.
TEST_F(ProviderCallTest, QueueFullOnTheOnlyKeyWaitsOutItsCoolDown) {
    load({KEY_A});
    provider.behave(KEY_A, ProviderBehaviour::queue_full());
    Outcome o = call(CHAT, chat_payload());
    ASSERT_EQ(o.kind, "ok") << o.text;
    // Both requests carry the same key: with no other key to turn to, the call waits and tries
    // again instead of failing.
    EXPECT_EQ(provider.bearers(), (std::vector<std::string>{KEY_A, KEY_A}));
    auto sleeps = clock.sleeps();
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_NEAR(sleeps[0], 6.0, 0.2);
    EXPECT_EQ(log.shapes(), (std::vector<std::string>{
                                R"({"type":"attempt","n":1,"key":"通道 1"})",
                                R"({"type":"busy","n":1,"msg":"队列已满，换用下一把密钥","key":"通道 1"})",
                                R"({"type":"attempt","n":2,"key":"通道 1"})",
                                R"({"type":"success","n":2,"key":"通道 1","elapsed":"*"})",
                            }));

    // With less time left than the cool-down, the wait stops at the deadline.
    provider.behave(KEY_A, ProviderBehaviour::queue_full(), -1);
    // The behaviour now has no end (-1), so only the deadline can finish the call. The wait is the
    // smaller of the 6 s cool-down and the 2.5 s left, and no second attempt follows it, hence the
    // count of one in the text.
    Outcome busy = call(CHAT, chat_payload(), 2.5);
    EXPECT_EQ(busy.kind, "error");
    EXPECT_EQ(busy.text, "服务排队中：queue is full, please retry later（已尝试 1 次）");
    sleeps = clock.sleeps();
    // The clock keeps the sleeps of both calls, so the new one is at index 1.
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_NEAR(sleeps[1], 2.5, 0.2);
}

// The same road on the real clock, with cool-downs shortened: the wait is
// slept for real and is never shorter than 0.4 s.
TEST_F(ProviderCallTest, CoolDownsOnTheRealClock) {
    app::KeyPoolTimings t;
    t.queue_cooldown_s = 0.1;
    load({KEY_A}, NO_RELAY, true, t);
    provider.behave(KEY_A, ProviderBehaviour::queue_full());
    auto started = Steady::now();
    Outcome o = call(CHAT, chat_payload());
    double took = seconds_since(started);
    ASSERT_EQ(o.kind, "ok") << o.text;
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, testing_support::scaled_seconds(3));
    EXPECT_EQ(provider.bearers().size(), 2u);
}

TEST_F(ProviderCallTest, AReadTimeOutRestsTheKeyAndMovesOn) {
    load({KEY_A, KEY_B});
    provider.behave(KEY_A, ProviderBehaviour::slow(4000));
    auto started = Steady::now();
    // The last argument limits the attempt to 1 s and is taken as it stands: the 5 s minimum
    // applies to the time left until the deadline, not to this limit. The answer would take 4 s,
    // so finishing within 3.5 s shows that the time-out ended the first attempt.
    Outcome o = call(IMAGES, image_payload(), 60, 1);
    ASSERT_EQ(o.kind, "ok") << o.text;
    EXPECT_LT(seconds_since(started), 3.5);
    EXPECT_EQ(provider.bearers(), (std::vector<std::string>{KEY_A, KEY_B}));
    EXPECT_EQ(
        log.shapes(),
        (std::vector<std::string>{
            R"({"type":"attempt","n":1,"key":"通道 1"})",
            R"({"type":"error","n":1,"key":"通道 1","msg":"HTTP -1：本地读取超时（服务端可能仍在生成，可重试）","elapsed":"*"})",
            R"({"type":"attempt","n":2,"key":"通道 2"})",
            R"({"type":"success","n":2,"key":"通道 2","elapsed":"*"})",
        }));
    // The event shapes replace the elapsed time with "*", so its real value is checked here on the
    // error event, the second in the list.
    double elapsed = log.events().at(1).at("elapsed").as_double();
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LE(elapsed, 2.5);
    // The pause comes even though B is ready, unlike after a busy or refused key, where the call
    // moves on at once.
    EXPECT_EQ(clock.sleeps(), std::vector<double>{1.5}) << "the pause after an ordinary failure";
    json::object a = row(0);
    EXPECT_EQ(a.at("fail"), 1);
    EXPECT_EQ(a.at("last_error"), "本地读取超时（服务端可能仍在生成，可重试）");
    // The 15 s cool-down starts at the failure and runs during the pause, so 13.5 s remain.
    EXPECT_NEAR(a.at("cooling").as_double(), 15.0 - 1.5, 0.3);
}

// The read time-out of an attempt is the attempt's limit, but never less
// than 5 s however close the deadline is, so a call may end after it.
TEST_F(ProviderCallTest, AnAttemptNearTheDeadlineStillWaitsFiveSeconds) {
    load({KEY_A});
    provider.behave(KEY_A, ProviderBehaviour::slow(2500));
    double deadline_in = 1.0;
    auto started = Steady::now();
    // One second is left and the attempt's limit is 240 s, so the read time-out becomes the 5 s
    // minimum. That outlasts the 2.5 s answer, and the call succeeds about 1.5 s after its
    // deadline.
    Outcome o = call(CHAT, chat_payload(), deadline_in, 240);
    EXPECT_EQ(o.kind, "ok") << o.text;
    EXPECT_GE(seconds_since(started), 2.4);
}

TEST_F(ProviderCallTest, ASuccessThatIsNotJson) {
    load({KEY_A});
    std::string page = "<html>" + std::string(250, 'x') + "</html>";
    provider.behave(KEY_A, ProviderBehaviour::not_json(page));
    Outcome o = call(IMAGES, image_payload());
    EXPECT_EQ(o.kind, "error");
    // The page has 6 + 250 + 7 = 263 characters and only the first 200 are quoted: the opening tag
    // and 194 of the x's.
    EXPECT_EQ(o.text, "接口返回了无法解析的内容：" + page.substr(0, 200));
    // The success is reported before the body is read as JSON, so the caller sees a success event
    // and then an error as the result.
    EXPECT_EQ(log.shapes(), (std::vector<std::string>{
                                R"({"type":"attempt","n":1,"key":"通道 1"})",
                                R"({"type":"success","n":1,"key":"通道 1","elapsed":"*"})",
                            }));
    EXPECT_EQ(row(0).at("ok"), 1) << "the key answered; it stays counted as successful";
    EXPECT_EQ(provider.bearers().size(), 1u) << "not retried";

    // Valid JSON is not enough: the answer must be an object. A text shorter than 200 characters
    // is quoted whole.
    provider.behave(KEY_A, ProviderBehaviour::canned(200, R"(["a list"])"));
    EXPECT_EQ(call(IMAGES, image_payload()).text, R"(接口返回了无法解析的内容：["a list"])");
}

TEST_F(ProviderCallTest, AnErrorWithOnlyACode) {
    load({KEY_A, KEY_B});
    // With no message in the answer, its code takes the message's place in the event and in the
    // key's row. A 500 with such a text is neither a refusal nor a busy answer, so it takes the
    // road of an ordinary failure.
    provider.behave(KEY_A, ProviderBehaviour::error_code(500, "E_UPSTREAM_4471"));
    Outcome o = call(IMAGES, image_payload());
    ASSERT_EQ(o.kind, "ok") << o.text;
    EXPECT_EQ(log.shapes(),
              (std::vector<std::string>{
                  R"({"type":"attempt","n":1,"key":"通道 1"})",
                  R"({"type":"error","n":1,"key":"通道 1","msg":"HTTP 500：E_UPSTREAM_4471","elapsed":"*"})",
                  R"({"type":"attempt","n":2,"key":"通道 2"})",
                  R"({"type":"success","n":2,"key":"通道 2","elapsed":"*"})",
              }));
    EXPECT_EQ(clock.sleeps(), std::vector<double>{1.5});
    json::object a = row(0);
    EXPECT_EQ(a.at("last_error"), "E_UPSTREAM_4471");
    EXPECT_NEAR(a.at("cooling").as_double(), 13.5, 0.3);
}

TEST_F(ProviderCallTest, TheDeadlineEndsTheCallWithTheLastError) {
    load({KEY_A});
    provider.behave(KEY_A, ProviderBehaviour::error_code(500, "E1"), -1);
    Outcome o = call(IMAGES, image_payload(), 40);
    EXPECT_EQ(o.kind, "error");
    EXPECT_EQ(o.text, "HTTP 500：E1（已尝试 3 次）");
    // Pause, wait out the 15 s cool-down, ... and the last wait stops at the deadline.
    auto sleeps = clock.sleeps();
    // The attempts fall at about 0, 15 and 30 s, each followed by the 1.5 s pause and the rest of
    // the cool-down. The third pause ends at 31.5 s, so the last wait is cut from 13.5 to 8.5 s; a
    // fourth attempt would have come at 45 s, past the deadline of 40.
    ASSERT_EQ(sleeps.size(), 6u);
    const double expected[] = {1.5, 13.5, 1.5, 13.5, 1.5, 40 - 2 * 15 - 1.5};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(sleeps[i], expected[i], 0.3) << i;
    EXPECT_EQ(row(0).at("fail"), 3);

    // A deadline already past allows no attempt, so there is no last error to report and the text
    // falls back to the unknown one.
    Outcome none = call(IMAGES, image_payload(), -1);
    EXPECT_EQ(none.text, "未知错误（已尝试 0 次）");
}

TEST_F(ProviderCallTest, NoUsableKeyIsAnAuthorisationFailure) {
    struct Case {
        std::string keys;
        const char* why;
    } cases[] = {
        {R"({"keys": []})", "an empty list"},
        {R"({"keys": [{"key": "sk-a", "enabled": false}]})", "every key disabled"},
    };
    for (const auto& c : cases) {
        load_files({{"config/keys.json", c.keys}, {"config/tavrel.json", NO_RELAY}});
        Outcome o = call(IMAGES, image_payload());
        // This kind is distinct from "error", so a caller can tell a lack of usable keys from a
        // request that failed.
        EXPECT_EQ(o.kind, "OvrinAuth") << c.why;
        EXPECT_EQ(o.text, "生成服务暂不可用（所有通道已失效），请联系管理员") << c.why;
    }
    EXPECT_TRUE(provider.received().empty());

    // The last key retired during the call.
    load({KEY_A, KEY_B});
    // Each key is refused once within one call. When the second one goes, no key is left to wait
    // for, so the call ends there and not at its deadline.
    provider.behave(KEY_A, ProviderBehaviour::invalid_key());
    provider.behave(KEY_B, ProviderBehaviour::error_message(401, "无效的密钥"));
    Outcome o = call(IMAGES, image_payload());
    EXPECT_EQ(o.kind, "OvrinAuth");
    EXPECT_EQ(o.text, "生成服务暂不可用（所有通道已失效），请联系管理员");
    EXPECT_EQ(pool().live_count(), 0);
}

// A provider that quotes the key back is shown the mask, wherever its text goes.
TEST_F(ProviderCallTest, KeysQuotedByTheProviderAreMasked) {
    load({KEY_A, KEY_B});
    provider.behave(KEY_A, ProviderBehaviour::error_message(401, "Incorrect API key provided: " + KEY_A));
    provider.behave(KEY_B, ProviderBehaviour::error_code(500, "bad key " + KEY_B), -1);
    Outcome o = call(IMAGES, image_payload(), 5);
    EXPECT_EQ(o.text, "HTTP 500：bad key sk-bra…02（已尝试 2 次）");
    EXPECT_EQ(row(0).at("last_error"), "Incorrect API key provided: sk-alp…01");
    EXPECT_EQ(row(1).at("last_error"), "bad key sk-bra…02");

    provider.clear_all();
    load({KEY_A});
    provider.behave(KEY_A, ProviderBehaviour::not_json("<p>your key " + KEY_A + "</p>"));
    EXPECT_EQ(call(IMAGES, image_payload()).text, "接口返回了无法解析的内容：<p>your key sk-alp…01</p>");
}

TEST_F(ProviderCallTest, GatewayModeNeverTouchesThePool) {
    sandbox::GatewayService gateway;
    gateway.add_token("gw-token");
    // keys.json exists, but the setting says gateway mode.
    load_files({{"config/keys.json", keys_file({KEY_A})},
                {"config/tavrel.json",
                 core::to_json(json::object{{"gateway", {{"enabled", true}, {"base", gateway.base_url()}}}})}});
    ASSERT_TRUE(s().gateway_mode());
    // The key was read from the file, so the empty status and the missing attempts come from the
    // mode and not from an empty pool.
    EXPECT_EQ(pool().live_count(), 1);
    EXPECT_TRUE(pool().status().empty());
    json::object answer =
        s().cloud.call_with_rotation(CHAT, chat_payload(), now() + 60, 60, log.callback(), "gw-token");
    EXPECT_TRUE(answer.contains("choices"));
    bool asked = false;
    // The gateway may have received other requests as well, so the whole list is searched for the
    // path.
    for (const auto& r : gateway.received()) asked = asked || r.path == CHAT;
    EXPECT_TRUE(asked);
    EXPECT_TRUE(provider.received().empty());
    EXPECT_TRUE(log.events().empty()) << "no key-pool attempts";
    // Without a session token the gateway's own rule applies.
    EXPECT_THROW(s().cloud.call_with_rotation(CHAT, chat_payload(), now() + 60, 60, {}, ""), app::OvrinAuth);
}

TEST_F(ProviderCallTest, ManyCallersShareThePool) {
    load(ALL_KEYS);
    // B is busy for its first three requests, which is where the upper bound on the busy count
    // below comes from.
    provider.behave(KEY_B, ProviderBehaviour::queue_full(), 3);
    constexpr int CALLS = 24;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < CALLS; ++i)
        threads.emplace_back([&, i] {
            // The index is captured by value, since the loop goes on changing it while the thread
            // runs; the counter is shared by all threads and is therefore atomic.
            if (call(i % 2 ? CHAT : IMAGES, i % 2 ? chat_payload() : image_payload()).kind == "ok") ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, CALLS);
    // The rows are read after every thread has joined, so the counts no longer change.
    json::array status = pool().status();
    std::int64_t oks = 0, busy = 0;
    for (const auto& r : status) {
        oks += r.at("ok").as_int64();
        busy += r.at("busy").as_int64();
    }
    EXPECT_EQ(oks, CALLS);
    // Keys are not leased: callers that took B before its first busy answer
    // was reported get the next busy answers; later callers pass B over.
    EXPECT_GE(busy, 1);
    EXPECT_LE(busy, 3);
    // Each call ends with one successful request, and each busy answer costs one more: with 2 busy
    // answers the provider sees 26 requests. A lost or doubled count in the pool would break this
    // sum.
    EXPECT_EQ(provider.bearers().size(), std::size_t(CALLS + busy));
}

}  // namespace
}  // namespace provider_test
