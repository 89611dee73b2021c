// Direct provider calls in key-pool mode, over real sockets against the
// provider's stand-in: one request on the wire, the rotation over the keys
// with its cool-downs, retirements, pauses and deadline, the events it
// emits, the error readers, gateway mode's hand-over, and the road through
// the real relay and a real sshd. No key may show in any message, event,
// status row or console line.
#include "app/provider_call.h"

#include "app/relay_glue.h"
#include "app/service.h"
#include "app/tables.h"
#include "core/json.h"
#include "sandbox/gateway_service.h"
#include "sandbox/provider_service.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

namespace json = boost::json;
using sandbox::ProviderBehaviour;
using testing_support::TempDir;
using Steady = std::chrono::steady_clock;

// The keys differ in their first seven and last four characters, so their masks differ too: KEY_A
// shows as sk-alph…a001 and KEY_B as sk-brav…6002. None contains another, so a text search for one
// cannot hit a second.
const std::string KEY_A = "sk-alpha-7f3c0e91d2b4a001";
const std::string KEY_B = "sk-bravo-5e8a1b7c3d9f6002";
const std::string KEY_C = "sk-charlie-a4b2c9d1e7f03";
const std::vector<std::string> ALL_KEYS = {KEY_A, KEY_B, KEY_C};

const std::string IMAGES = "/images/generations";
const std::string CHAT = "/chat/completions";

// The image payload the job runner builds, with text outside ASCII.
json::object image_payload() {
    // Member order matters here: OneRequestOnTheWire compares the body sent with a fixed text, so
    // a member moved, added or renamed must be changed there as well.
    return {{"model", "ovrin-image-1"},
            {"prompt", "一只红狐狸在雪地里"},
            {"size", "1K"},
            {"ratio", "16:9"},
            {"extra_body", {{"response_format", "url"}}}};
}

json::object chat_payload() {
    return {{"model", "ovrin-2.0-flash"},
            {"messages", json::array{json::object{{"role", "system"}, {"content", app::POLISH_SYSTEM}},
                                     json::object{{"role", "user"}, {"content", "猫"}}}},
            {"max_tokens", 300},
            {"temperature", 0.7}};
}

// Seconds as a double, the unit shared by the pool's clock, its sleeps and the deadline handed to
// call_with_rotation.
double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Measures real waiting. The steady clock knows nothing of JumpingClock's offset, so a skipped
// cool-down does not show in it, while a time-out on a socket does.
double seconds_since(Steady::time_point t) {
    return std::chrono::duration<double>(Steady::now() - t).count();
}

// Where a key could leak: fails the test when `text` holds any key.
void expect_no_key(std::string_view text, std::string_view where) {
    for (const auto& k : ALL_KEYS) EXPECT_EQ(text.find(k), std::string_view::npos) << where << ": " << text;
}

// A clock that runs with the wall clock but jumps forward when the code
// sleeps, so that waits of seconds cost nothing and are recorded exactly.
class JumpingClock {
public:
    // Both callbacks keep a pointer to this clock, so it must outlive the service they are given
    // to. Timings other than `now` and `sleep` keep their defaults, so the product's own
    // cool-downs are what the tests see.
    app::KeyPoolTimings timings() {
        app::KeyPoolTimings t;
        t.now = [this] { return now(); };
        // Returns at once and moves the clock forward by `s`. When several threads sleep, their
        // jumps add up instead of overlapping, so exact sleeps are worth checking only in tests
        // with one caller.
        t.sleep = [this](double s) {
            std::lock_guard guard(lock_);
            offset_ += s;
            sleeps_.push_back(s);
        };
        return t;
    }
    // Real time goes on passing underneath the jumps, which is why cool-downs and cut-off waits
    // are compared with a tolerance and not for equality.
    double now() const {
        std::lock_guard guard(lock_);
        return wall_now() + offset_;
    }
    std::vector<double> sleeps() const {
        std::lock_guard guard(lock_);
        return sleeps_;
    }

private:
    mutable std::mutex lock_;  // guards the members below
    double offset_ = 0;
    std::vector<double> sleeps_;
};

// Progress events as they come, from any thread.
class EventLog {
public:
    // The callback points at this log, which must therefore outlive the call it is passed to. The
    // lock is needed because ManyCallersShareThePool runs 24 calls that report here at the same
    // time.
    core::OnEvent callback() {
        return [this](const core::ProgressEvent& e) {
            std::lock_guard guard(lock_);
            events_.push_back(e);
        };
    }
    // As JSON text, members in their order, with `elapsed` shown as "*".
    std::vector<std::string> shapes() const {
        std::lock_guard guard(lock_);
        std::vector<std::string> out;
        // Each event is copied, so putting "*" in place of the time leaves the stored event alone
        // and events() can still give the real number.
        for (auto e : events_) {
            if (e.contains("elapsed")) {
                // The type is checked before the value is hidden; an elapsed time sent as an
                // integer would otherwise pass unnoticed behind the "*".
                EXPECT_TRUE(e.at("elapsed").is_double()) << core::to_json(e);
                e["elapsed"] = "*";
            }
            out.push_back(core::to_json(e));
        }
        return out;
    }
    std::vector<core::ProgressEvent> events() const {
        std::lock_guard guard(lock_);
        return events_;
    }

private:
    mutable std::mutex lock_;  // guards events_
    std::vector<core::ProgressEvent> events_;
};

// How a call ended, as callers tell endings apart.
struct Outcome {
    std::string kind;  // "ok", "OvrinAuth" or "error"
    std::string text;  // the answer as JSON, or the message
};

// A service in key-pool mode over a temporary root, pointed at the
// provider's stand-in, with a jumping clock unless a test wants the real one.
// Everything it prints is captured and checked for keys at the end.
class ProviderCallTest : public ::testing::Test {
protected:
    static constexpr const char* NO_RELAY = R"({"relay": {"required": false, "auto_start": false}})";

    ProviderCallTest() : provider(stand_in_options()) {}

    // Capture starts before a test builds its first service, so what the service prints while
    // loading is checked for keys as well.
    void SetUp() override {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }

    void TearDown() override {
        // The service goes first, so that whatever it prints on its way out is still captured.
        // Only then is the capture closed and the text, with the collected events, searched for
        // keys.
        service.reset();
        end_capture();
        expect_no_key(out_, "standard output");
        expect_no_key(err_, "standard error");
        for (const auto& e : log.events()) expect_no_key(core::to_json(e), "event");
    }

    // What the service printed so far; nothing is captured after this.
    const std::string& end_capture() {
        // A capture can be fetched only once. The flag lets a test close it early to read the
        // output, after which the call from TearDown leaves the kept text as it is.
        if (capturing_) {
            capturing_ = false;
            out_ = testing::internal::GetCapturedStdout();
            err_ = testing::internal::GetCapturedStderr();
            std::fputs(out_.c_str(), stdout);  // shown again, with any failure messages among them
            std::fputs(err_.c_str(), stderr);
        }
        return out_;
    }

    // Static because it supplies the initialiser of `provider`, the first member, at a time when
    // the fixture's other members do not exist yet.
    static sandbox::ProviderServiceOptions stand_in_options() {
        sandbox::ProviderServiceOptions o;
        o.image_scale = 16;
        return o;
    }

    // keys.json naming `keys` in order, with the stand-in as the base URL.
    std::string keys_file(const std::vector<std::string>& keys, std::string base = {}) const {
        json::array list;
        for (const auto& k : keys) list.push_back(json::object{{"key", k}});
        return core::to_json(json::object{{"base_url", base.empty() ? provider.base_url() : base}, {"keys", list}});
    }

    void load(const std::vector<std::string>& keys, const std::string& tavrel = NO_RELAY, bool real_clock = false,
              app::KeyPoolTimings timings = {}) {
        load_files({{"config/keys.json", keys_file(keys)}, {"config/tavrel.json", tavrel}}, real_clock,
                   std::move(timings));
    }

    // A fresh root each time; the previous service goes first.
    void load_files(const testing_support::Files& files, bool real_clock = false, app::KeyPoolTimings timings = {}) {
        service.reset();
        // Earlier roots stay in the vector until the fixture is destroyed, so loading again within
        // a test does not delete a directory that was used before.
        roots.push_back(std::make_unique<TempDir>());
        testing_support::prepare_root(*roots.back(), files);
        app::LoadOptions o;
        o.root = roots.back()->path();
        o.account_base = testing_support::NO_ACCOUNT_SERVICE;
        o.codec_module = std::filesystem::path(OVRIN_BUILD_DIR) / "libovrin-codec.so";
        // `timings` takes effect only together with `real_clock`; without it the argument is
        // ignored and the jumping clock is used.
        o.key_pool = real_clock ? std::move(timings) : clock.timings();
        service = std::make_unique<app::Service>(o);
    }

    app::Service& s() { return *service; }
    app::Pool& pool() { return *service->pool; }

    // In a test on the real clock nobody jumps this one, so its offset stays 0 and it reads plain
    // wall time. The same deadline arithmetic thus serves both kinds of test.
    double now() const { return clock.now(); }

    // The deadline passed on is an absolute time, so a negative `seconds_left` means one that is
    // already past. The OvrinAuth handler stands before the one for std::runtime_error, so an
    // authorisation failure cannot be reported as a plain error. Exceptions outside these two
    // kinds are not caught here.
    Outcome call(const std::string& path, const json::object& payload, double seconds_left = 60,
                 double attempt_timeout = 240) {
        try {
            json::object answer = app::call_with_rotation(s(), path, payload, now() + seconds_left, attempt_timeout,
                                                          log.callback());
            return {"ok", core::to_json(answer)};
        } catch (const core::OvrinAuth& e) {
            return {"OvrinAuth", e.what()};
        } catch (const std::runtime_error& e) {
            return {"error", e.what()};
        }
    }

    // The status row of the key at `place` (0-based), after checking that no
    // row carries a key.
    json::object row(std::size_t place) {
        json::array status = pool().status();
        expect_no_key(core::to_json(status), "status");
        // ASSERT_LT cannot be used in a function that returns a value. A place out of range is
        // therefore reported and answered with an empty object, on which at() throws, instead of
        // an access past the end of the array.
        EXPECT_LT(place, status.size());
        return place < status.size() ? status[place].as_object() : json::object{};
    }

    sandbox::ProviderService provider;
    std::vector<std::unique_ptr<TempDir>> roots;
    JumpingClock clock;
    EventLog log;
    std::unique_ptr<app::Service> service;

private:
    bool capturing_ = true;
    std::string out_, err_;
};

TEST_F(ProviderCallTest, OneRequestOnTheWire) {
    load({KEY_A});
    // Calls the single-request function directly, below the rotation, so the key is chosen by the
    // test and no retry can hide a wrong request.
    app::ProviderReply r = app::post_to_provider(s(), IMAGES, image_payload(), KEY_A, 10);
    ASSERT_EQ(r.status, 200) << r.body;
    auto seen = provider.received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, IMAGES);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + KEY_A);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    // Compact, members in their order, and the Chinese prompt as raw UTF-8.
    EXPECT_EQ(seen[0].body,
              R"({"model":"ovrin-image-1","prompt":"一只红狐狸在雪地里","size":"1K","ratio":"16:9","extra_body":{"response_format":"url"}})");
    EXPECT_EQ(seen[0].body.find("\\u"), std::string::npos);

    // Whatever the status, the answer's text comes back, invalid UTF-8 replaced.
    provider.behave(KEY_A, ProviderBehaviour::canned(418, "teapot \xff!", "text/plain"));
    r = app::post_to_provider(s(), CHAT, chat_payload(), KEY_A, 10);
    EXPECT_EQ(r.status, 418);
    // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, which is EF BF BD in UTF-8,
    // while the text on both sides stays as it was.
    EXPECT_EQ(r.body, "teapot \xEF\xBF\xBD!");
    EXPECT_EQ(provider.received().at(1).path, CHAT);
}

TEST_F(ProviderCallTest, RequestsThatDoNotComplete) {
    load({KEY_A});
    provider.behave(KEY_A, ProviderBehaviour::slow(3000));
    auto started = Steady::now();
    // A limit of 1 s against an answer due after 3 s. Status -1 marks a request that got no HTTP
    // answer, and the body then holds the reason in place of the provider's text.
    app::ProviderReply late = app::post_to_provider(s(), IMAGES, image_payload(), KEY_A, 1);
    EXPECT_EQ(late.status, -1);
    EXPECT_EQ(late.body, "本地读取超时（服务端可能仍在生成，可重试）");
    EXPECT_LT(seconds_since(started), 2.9) << "the read time-out, not the answer, ended the wait";

    provider.behave(KEY_A, ProviderBehaviour::drop());
    app::ProviderReply dropped = app::post_to_provider(s(), IMAGES, image_payload(), KEY_A, 5);
    EXPECT_EQ(dropped.status, -1);
    // Only the kind in front of the colon is fixed; what follows is left open, as the detail of a
    // broken connection may vary.
    EXPECT_TRUE(dropped.body.starts_with("HttpError: ")) << dropped.body;

    // Nothing listens on port 9: the failure is named by its kind.
    load_files({{"config/keys.json", keys_file({KEY_A}, "http://127.0.0.1:9/v1")}, {"config/tavrel.json", NO_RELAY}});
    app::ProviderReply r = app::post_to_provider(s(), IMAGES, image_payload(), KEY_A, 5);
    EXPECT_EQ(r.status, -1);
    EXPECT_TRUE(r.body.starts_with("ConnectError: ")) << r.body;
    expect_no_key(r.body, "failure text");
}

TEST_F(ProviderCallTest, SuccessesRotateOverTheKeys) {
    load(ALL_KEYS);
    for (int i = 0; i < 4; ++i) {
        Outcome o = call(IMAGES, image_payload());
        ASSERT_EQ(o.kind, "ok") << o.text;
        json::value answer = json::parse(o.text);
        EXPECT_TRUE(answer.at("data").at(0).at("url").as_string().starts_with(provider.origin() + "/files/"));
        EXPECT_EQ(answer.at("data").at(0).at("revised_prompt"), "一只红狐狸在雪地里");
    }
    // The fourth call shows the wrap: the turn goes on from one call to the next and returns to A
    // after C.
    EXPECT_EQ(provider.bearers(), (std::vector<std::string>{KEY_A, KEY_B, KEY_C, KEY_A}));
    // `n` counts the attempts within one call, not the requests overall, so it is 1 in all four
    // calls although the channel changes.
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
    EXPECT_TRUE(clock.sleeps().empty());

    // Text requests take the same road; base64 images come back as they are.
    Outcome text = call(CHAT, chat_payload());
    ASSERT_EQ(text.kind, "ok") << text.text;
    EXPECT_EQ(json::parse(text.text).at("choices").at(0).at("message").at("content"),
              "A detailed picture of 猫, soft light, fine detail.");
    // All three keys get the behaviour, so the test need not know whose turn is next.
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
    // A rejection sets `dead` and the error text but leaves `fail` at 0 and starts no cool-down.
    // The dead flag alone keeps the key out of the rotation.
    EXPECT_EQ(core::to_json(row(0)),
              R"({"mask":"sk-alph…a001","enabled":true,"dead":true,"cooling":0.0,"ok":0,"busy":0,"fail":0,"note":"","last_error":"invalid api key"})");

    // Time does not bring it back: only B and C are used from now on.
    clock.timings().sleep(3600);
    // Four calls go twice round the two keys that are left, so a returned KEY_A would have had its
    // turn. Its count stays at the one request that was rejected.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(call(CHAT, chat_payload()).kind, "ok");
    auto bearers = provider.bearers();
    EXPECT_EQ(std::count(bearers.begin(), bearers.end(), KEY_A), 1);

    // Reading the same unchanged file is enough to revive the key, and it starts the rows afresh:
    // C had at least one success before, and its count is 0 afterwards.
    pool().load();
    EXPECT_EQ(pool().live_count(), 3);
    EXPECT_EQ(core::to_json(row(0)),
              R"({"mask":"sk-alph…a001","enabled":true,"dead":false,"cooling":0.0,"ok":0,"busy":0,"fail":0,"note":"","last_error":""})");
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
    for (const auto& c : cases) {
        provider.clear_all();
        load({KEY_A, KEY_B});
        provider.behave(KEY_A, c.answer);
        ASSERT_EQ(call(IMAGES, image_payload()).kind, "ok") << c.why;
        EXPECT_TRUE(row(0).at("dead").as_bool()) << c.why;
        EXPECT_EQ(row(0).at("last_error"), c.last_error) << c.why;
        // This matters for the 503, which also counts as a busy status. Had the busy check come
        // first, the key would show busy 1 and merely cool down instead of being retired.
        EXPECT_EQ(row(0).at("busy"), 0) << c.why;
    }
}

TEST_F(ProviderCallTest, QueueFullMovesToTheNextKeyAtOnce) {
    load(ALL_KEYS);
    // Two different answers, a full queue for A and a rate limit for B, are handled alike and give
    // the same event text.
    provider.behave(KEY_A, ProviderBehaviour::queue_full());
    provider.behave(KEY_B, ProviderBehaviour::rate_limit());
    Outcome o = call(IMAGES, image_payload());
    ASSERT_EQ(o.kind, "ok") << o.text;
    EXPECT_EQ(log.shapes(), (std::vector<std::string>{
                                R"({"type":"attempt","n":1,"key":"通道 1"})",
                                R"({"type":"busy","n":1,"msg":"队列已满，换用下一把密钥","key":"通道 1"})",
                                R"({"type":"attempt","n":2,"key":"通道 2"})",
                                R"({"type":"busy","n":2,"msg":"队列已满，换用下一把密钥","key":"通道 2"})",
                                R"({"type":"attempt","n":3,"key":"通道 3"})",
                                R"({"type":"success","n":3,"key":"通道 3","elapsed":"*"})",
                            }));
    // A busy answer brings no 1.5 s pause, unlike an ordinary failure, as long as another key is
    // ready.
    EXPECT_TRUE(clock.sleeps().empty());
    json::object a = row(0);
    EXPECT_EQ(a.at("busy"), 1);
    EXPECT_EQ(a.at("last_error"), "") << "a queue-full answer leaves no error";
    // Nothing was slept, so almost the whole 6 s is left. The margin covers the real time the
    // three requests took.
    EXPECT_NEAR(a.at("cooling").as_double(), 6.0, 0.2);
}

// The product's own 6-second cool-down, measured on the jumping clock.
TEST_F(ProviderCallTest, QueueFullOnTheOnlyKeyWaitsOutItsCoolDown) {
    load({KEY_A});
    // Without a count the behaviour holds for one request, so the second request with the same key
    // gets the normal answer. Further down, -1 makes it hold for all that follow.
    provider.behave(KEY_A, ProviderBehaviour::queue_full());
    Outcome o = call(CHAT, chat_payload());
    ASSERT_EQ(o.kind, "ok") << o.text;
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
    Outcome busy = call(CHAT, chat_payload(), 2.5);
    EXPECT_EQ(busy.kind, "error");
    // The provider's own words go into the final error, followed by the number of attempts. It is
    // 1 because the 2.5 s left are shorter than the 6 s cool-down, so no second attempt fits in
    // before the deadline.
    EXPECT_EQ(busy.text, "服务排队中：queue is full, please retry later（已尝试 1 次）");
    sleeps = clock.sleeps();
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_NEAR(sleeps[1], 2.5, 0.2);
}

// The same road on the real clock, with cool-downs shortened: the wait is
// slept for real and is never shorter than 0.4 s.
TEST_F(ProviderCallTest, CoolDownsOnTheRealClock) {
    app::KeyPoolTimings t;
    // The cool-down is set below the smallest wait on purpose: of 0.1 s and 0.4 s the longer one
    // counts, which gives the lower bound checked below.
    t.queue_cooldown_s = 0.1;
    load({KEY_A}, NO_RELAY, true, t);
    provider.behave(KEY_A, ProviderBehaviour::queue_full());
    auto started = Steady::now();
    Outcome o = call(CHAT, chat_payload());
    double took = seconds_since(started);
    ASSERT_EQ(o.kind, "ok") << o.text;
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, 3.0);
    EXPECT_EQ(provider.bearers().size(), 2u);
}

TEST_F(ProviderCallTest, AReadTimeOutRestsTheKeyAndMovesOn) {
    load({KEY_A, KEY_B});
    provider.behave(KEY_A, ProviderBehaviour::slow(4000));
    auto started = Steady::now();
    // The answer would take 4 s and the attempt may take 1 s. The call must end within 3.5 s of
    // real time, which shows that it did not wait for A; the pause after the failure jumps the
    // clock and costs nothing here.
    Outcome o = call(IMAGES, image_payload(), 60, 1);
    ASSERT_EQ(o.kind, "ok") << o.text;
    EXPECT_LT(seconds_since(started), 3.5);
    EXPECT_EQ(provider.bearers(), (std::vector<std::string>{KEY_A, KEY_B}));
    EXPECT_EQ(log.shapes(),
              (std::vector<std::string>{
                  R"({"type":"attempt","n":1,"key":"通道 1"})",
                  R"({"type":"error","n":1,"key":"通道 1","msg":"HTTP -1：本地读取超时（服务端可能仍在生成，可重试）","elapsed":"*"})",
                  R"({"type":"attempt","n":2,"key":"通道 2"})",
                  R"({"type":"success","n":2,"key":"通道 2","elapsed":"*"})",
              }));
    // Event 1 is the error that ended the first attempt. Its time covers the wait of about 1 s;
    // with the 1.5 s pause included it would come to 2.5 s or more.
    double elapsed = log.events().at(1).at("elapsed").as_double();
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LE(elapsed, 2.5);
    EXPECT_EQ(clock.sleeps(), std::vector<double>{1.5}) << "the pause after an ordinary failure";
    json::object a = row(0);
    EXPECT_EQ(a.at("fail"), 1);
    EXPECT_EQ(a.at("last_error"), "本地读取超时（服务端可能仍在生成，可重试）");
    // The 15 s cool-down began when A failed, and the pause of 1.5 s has run on the same clock
    // since then, which leaves 13.5 s.
    EXPECT_NEAR(a.at("cooling").as_double(), 15.0 - 1.5, 0.3);
}

// The read time-out of an attempt is the attempt's limit, but never less
// than 5 s however close the deadline is, so a call may end after it.
TEST_F(ProviderCallTest, AnAttemptNearTheDeadlineStillWaitsFiveSeconds) {
    load({KEY_A});
    provider.behave(KEY_A, ProviderBehaviour::slow(2500));
    // One second is left and the attempt's limit is 240 s, so the smaller value would give a
    // time-out of 1 s. The floor raises it to 5 s, and the answer that comes after 2.5 s is still
    // accepted although the deadline has passed by then.
    double deadline_in = 1.0;
    auto started = Steady::now();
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
    // The message quotes at most 200 characters of the answer: here the 6 of the opening tag and
    // 194 of the 250 x.
    EXPECT_EQ(o.text, "接口返回了无法解析的内容：" + page.substr(0, 200));
    EXPECT_EQ(log.shapes(), (std::vector<std::string>{
                                R"({"type":"attempt","n":1,"key":"通道 1"})",
                                R"({"type":"success","n":1,"key":"通道 1","elapsed":"*"})",
                            }));
    EXPECT_EQ(row(0).at("ok"), 1) << "the key answered; it stays counted as successful";
    EXPECT_EQ(provider.bearers().size(), 1u) << "not retried";

    // Valid JSON is not enough. The caller is promised an object, so a list is refused with the
    // same message as a page of HTML.
    provider.behave(KEY_A, ProviderBehaviour::canned(200, R"(["a list"])"));
    EXPECT_EQ(call(IMAGES, image_payload()).text, R"(接口返回了无法解析的内容：["a list"])");
}

TEST_F(ProviderCallTest, AnErrorWithOnlyACode) {
    load({KEY_A, KEY_B});
    provider.behave(KEY_A, ProviderBehaviour::error_code(500, "E_UPSTREAM_4471"));
    Outcome o = call(IMAGES, image_payload());
    ASSERT_EQ(o.kind, "ok") << o.text;
    EXPECT_EQ(log.shapes(), (std::vector<std::string>{
                                R"({"type":"attempt","n":1,"key":"通道 1"})",
                                R"({"type":"error","n":1,"key":"通道 1","msg":"HTTP 500：E_UPSTREAM_4471","elapsed":"*"})",
                                R"({"type":"attempt","n":2,"key":"通道 2"})",
                                R"({"type":"success","n":2,"key":"通道 2","elapsed":"*"})",
                            }));
    EXPECT_EQ(clock.sleeps(), std::vector<double>{1.5});
    json::object a = row(0);
    // The status row keeps the bare text, while the event and the final message put the HTTP
    // status in front of it.
    EXPECT_EQ(a.at("last_error"), "E_UPSTREAM_4471");
    EXPECT_NEAR(a.at("cooling").as_double(), 13.5, 0.3);
}

TEST_F(ProviderCallTest, TheDeadlineEndsTheCallWithTheLastError) {
    load({KEY_A});
    provider.behave(KEY_A, ProviderBehaviour::error_code(500, "E1"), -1);
    // The attempts fall at about 0, 15 and 30 s on the jumping clock, each followed by a 1.5 s
    // pause and a wait for the rest of the 15 s cool-down. After the third, at 31.5 s, only 8.5 s
    // remain until the deadline at 40, so the last wait is cut to that and no fourth attempt is
    // made.
    Outcome o = call(IMAGES, image_payload(), 40);
    EXPECT_EQ(o.kind, "error");
    EXPECT_EQ(o.text, "HTTP 500：E1（已尝试 3 次）");
    // Pause, wait out the 15 s cool-down, ... and the last wait stops at the deadline.
    auto sleeps = clock.sleeps();
    ASSERT_EQ(sleeps.size(), 6u);
    const double expected[] = {1.5, 13.5, 1.5, 13.5, 1.5, 40 - 2 * 15 - 1.5};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(sleeps[i], expected[i], 0.3) << i;
    EXPECT_EQ(row(0).at("fail"), 3);

    // The deadline is a second in the past, so no request is sent. With no failure to quote, the
    // message falls back to an unknown error and a count of 0.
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
        // Uses load_files because the cases need their own keys text: load() can only write
        // entries that name a key and nothing else.
        load_files({{"config/keys.json", c.keys}, {"config/tavrel.json", NO_RELAY}});
        Outcome o = call(IMAGES, image_payload());
        EXPECT_EQ(o.kind, "OvrinAuth") << c.why;
        EXPECT_EQ(o.text, "生成服务暂不可用（所有通道已失效），请联系管理员") << c.why;
    }
    EXPECT_TRUE(provider.received().empty());

    // The last key retired during the call.
    load({KEY_A, KEY_B});
    // Both keys are usable when the call starts and each rejection retires one. With none left the
    // call ends as an authorisation failure at once; it does not wait for the deadline, and it
    // does not quote the provider's last text.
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
    // A's 401 retires it without a pause. B's 500 brings the 1.5 s pause and a cool-down that
    // outlasts the 5 s deadline, so the call ends after two attempts with B's text.
    Outcome o = call(IMAGES, image_payload(), 5);
    EXPECT_EQ(o.text, "HTTP 500：bad key sk-brav…6002（已尝试 2 次）");
    EXPECT_EQ(row(0).at("last_error"), "Incorrect API key provided: sk-alph…a001");
    EXPECT_EQ(row(1).at("last_error"), "bad key sk-brav…6002");

    provider.clear_all();
    load({KEY_A});
    provider.behave(KEY_A, ProviderBehaviour::not_json("<p>your key " + KEY_A + "</p>"));
    // Here the quoted page reaches the caller through the exception without being an HTTP error,
    // so this path needs the mask as well as the one for error answers.
    EXPECT_EQ(call(IMAGES, image_payload()).text, "接口返回了无法解析的内容：<p>your key sk-alph…a001</p>");
}

TEST_F(ProviderCallTest, GatewayModeNeverTouchesThePool) {
    sandbox::GatewayService gateway;
    gateway.add_token("gw-token");
    // keys.json exists, but the setting says gateway mode.
    load_files({{"config/keys.json", keys_file({KEY_A})},
                {"config/tavrel.json", core::to_json(json::object{{"gateway", {{"enabled", true}, {"base", gateway.base_url()}}}})}});
    ASSERT_TRUE(s().gateway_mode);
    // The keys file is still read in gateway mode, so the live count is 1, yet status() gives no
    // rows. A test that looks only at the rows cannot tell this from an empty pool.
    EXPECT_EQ(pool().live_count(), 1);
    EXPECT_TRUE(pool().status().empty());
    // The last argument is the session token the gateway knows from add_token. Neither the key nor
    // the provider plays a part in this call.
    json::object answer =
        app::call_with_rotation(s(), CHAT, chat_payload(), now() + 60, 60, log.callback(), "gw-token");
    EXPECT_TRUE(answer.contains("choices"));
    bool asked = false;
    // Searches the requests for the path and does not expect exactly one, so other requests to the
    // gateway do not break the test.
    for (const auto& r : gateway.received()) asked = asked || r.path == CHAT;
    EXPECT_TRUE(asked);
    EXPECT_TRUE(provider.received().empty());
    EXPECT_TRUE(log.events().empty()) << "no key-pool attempts";
    // Without a session token the gateway's own rule applies.
    EXPECT_THROW(app::call_with_rotation(s(), CHAT, chat_payload(), now() + 60, 60, {}, ""), core::OvrinAuth);
}

TEST_F(ProviderCallTest, ManyCallersShareThePool) {
    load(ALL_KEYS);
    // B is busy for its next three requests only. A and C stay free throughout, so each caller has
    // somewhere to go and all 24 calls can succeed.
    provider.behave(KEY_B, ProviderBehaviour::queue_full(), 3);
    constexpr int CALLS = 24;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < CALLS; ++i)
        threads.emplace_back([&, i] {
            // Calls alternate between images and chat. `i` is captured by value because the loop
            // goes on changing it while the threads run; `ok` is shared between them and so has to
            // be atomic.
            if (call(i % 2 ? CHAT : IMAGES, i % 2 ? chat_payload() : image_payload()).kind == "ok") ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, CALLS);
    json::array status = pool().status();
    std::int64_t oks = 0, busy = 0;
    for (const auto& r : status) {
        oks += r.at("ok").as_int64();
        busy += r.at("busy").as_int64();
    }
    // The sums come from the pool's own counters, so a success lost between two threads would show
    // here even if each caller got its answer.
    EXPECT_EQ(oks, CALLS);
    // Keys are not leased: callers that took B before its first busy answer
    // was reported get the next busy answers; later callers pass B over.
    EXPECT_GE(busy, 1);
    EXPECT_LE(busy, 3);
    EXPECT_EQ(provider.bearers().size(), std::size_t(CALLS + busy));
}

TEST(ErrMessage, ReadsTheProvidersErrorForms) {
    struct Case {
        std::string body;
        std::string text;
        const char* why;
    } cases[] = {
        {R"({"error": {"message": "m", "code": "c"}})", "m", "the error object's message"},
        {R"({"error": {"message": "", "code": "c"}})", "c", "an empty message gives way to the code"},
        {R"({"error": {"code": 500}})", "500", "a number, as text"},
        {R"({"error": {"type": "x"}})", R"({"error": {"type": "x"}})", "neither: the whole body"},
        {R"({"error": "plain text"})", "plain text", "error as text"},
        {R"({"error": null, "message": "top"})", "top", "the top-level message"},
        {R"({"detail": "x"})", R"({"detail": "x"})", "nothing known: the whole body"},
        {"  <html>502</html>\n", "<html>502</html>", "not JSON: the body trimmed"},
        {R"(["a", "b"])", R"(["a", "b"])", "JSON but not an object: the body trimmed"},
        {"", "", "an empty body"},
        {R"({"error": {"message": ")" + std::string(310, 'x') + R"("}})", std::string(300, 'x'), "cut to 300"},
        {std::string(301, 'y'), std::string(300, 'y'), "cut to 300 when not JSON either"},
        {R"({"error": {"message": ")" + std::string(299, 'x') + R"(队列"}})", std::string(299, 'x') + "队",
         "cut in characters"},
    };
    // The limit of 300 counts characters, as the last case shows: 299 x leave room for one more,
    // so the first Chinese character is kept whole and the second dropped. Counted in bytes, the
    // cut would fall inside the first one.
    for (const auto& c : cases) EXPECT_EQ(app::err_message(c.body), c.text) << c.why;
}

TEST(Classifiers, AuthorisationIsCheckedBeforeBusy) {
    struct Case {
        int status;
        const char* msg;
        bool auth;
        bool busy;
    } cases[] = {
        {401, "", true, false},
        {403, "whatever", true, false},
        {400, "无效的密钥", true, false},               // the exact Chinese text
        {400, "Invalid API Key", true, false},          // both words, any case
        {400, "the key is INVALID", true, false},       // in either order
        {400, "invalid request", false, false},         // "invalid" alone is not enough
        {400, "missing key", false, false},             // nor "key" alone
        {503, "invalid key", true, true},               // both true: the caller asks auth first and retires
        {429, "", false, true},
        {503, "", false, true},
        {500, "Queue Is Full", false, true},
        {500, "Rate limit reached", false, true},
        {500, "queue full", false, false},
        {-1, "本地读取超时（服务端可能仍在生成，可重试）", false, false},
        {200, "", false, false},
    };
    // Statuses 429 and 503 are busy with an empty message too, while the 500s depend on their
    // wording: "Queue Is Full" counts in any case, "queue full" does not. Where both answers are
    // false, as for the read time-out, the rotation treats the result as an ordinary failure, with
    // a pause and a longer cool-down.
    for (const auto& c : cases) {
        EXPECT_EQ(app::is_auth_error(c.status, c.msg), c.auth) << c.status << " " << c.msg;
        EXPECT_EQ(app::is_busy_error(c.status, c.msg), c.busy) << c.status << " " << c.msg;
    }
}

// The relay's own road: key-pool mode with the relay required, a real sshd.
class ProviderCallThroughRelayTest : public ProviderCallTest {
protected:
    // Servers and keys come from the running sshd, and the relay section is replaced as a whole.
    // The tests do not set "required" in it, so the one that needs direct proof asserts
    // relay_required() before it sends anything.
    std::string settings(json::object relay) const {
        auto cfg = sshd.tavrel_cfg();
        cfg["relay"] = std::move(relay);
        return core::to_json(cfg);
    }
    // Members of a derived class are destroyed before those of its base, so this sshd ends before
    // `service` would. TearDown has already reset the service by then, which lets the relay close
    // while its sshd is still running.
    testing_support::Sshd sshd;
};

TEST_F(ProviderCallThroughRelayTest, RequestsGoThroughTheRelay) {
    // With auto_start off the relay is down after loading, as asserted below, so finding it active
    // later proves that the request itself brought it up.
    load({KEY_A}, settings({{"auto_start", false}}));
    ASSERT_TRUE(app::relay_required(s()));
    ASSERT_FALSE(s().relay.active());
    Outcome o = call(IMAGES, image_payload());
    ASSERT_EQ(o.kind, "ok") << o.text;
    EXPECT_TRUE(s().relay.active()) << "brought up on demand";
    EXPECT_GE(s().relay.counters().conn.load(), 1u);
    EXPECT_GT(s().relay.counters().up.load(), 0u);
    EXPECT_GT(s().relay.counters().down.load(), 0u);
    ASSERT_EQ(provider.bearers(), std::vector<std::string>{KEY_A});
    // The count is taken after the first call, so the exact rise by one belongs to the second. It
    // also shows that each of these requests opens its own connection through the relay; a reused
    // one would leave the count unchanged.
    std::uint64_t conn = s().relay.counters().conn.load();
    ASSERT_EQ(call(CHAT, chat_payload()).kind, "ok");
    EXPECT_EQ(s().relay.counters().conn.load(), conn + 1) << "the second request took the relay too";
}

// The far side cannot be reached through the relay: the proxy says so, the
// relay is stopped, and the next attempt brings up a fresh one.
TEST_F(ProviderCallThroughRelayTest, AProxyFailureRestartsTheRelay) {
    load_files({{"config/keys.json", keys_file({KEY_A}, "http://127.0.0.1:9/v1")},
                {"config/tavrel.json", settings({{"auto_start", false}})}});
    // Brings the relay up beforehand, so that the first attempt fails at the far side and not
    // while connecting. This is also the first of the two connection lines counted below.
    ASSERT_TRUE(app::ensure_relay(s()));
    // Twenty seconds allow two attempts, at about 0 and 15 s: the first is followed by the 1.5 s
    // pause and the rest of the cool-down. After the second, the wait is cut off at the deadline,
    // and the relay it had brought up is already stopped again.
    Outcome o = call(IMAGES, image_payload(), 20);
    EXPECT_EQ(o.text, "HTTP -1：生成通道异常，正在重连（已尝试 2 次）");
    EXPECT_EQ(log.shapes()[1],
              R"({"type":"error","n":1,"key":"通道 1","msg":"HTTP -1：生成通道异常，正在重连","elapsed":"*"})");
    EXPECT_FALSE(s().relay.active()) << "stopped after the last failure";
    const std::string& out = end_capture();
    std::size_t ups = 0;
    // Counts how often the line appears by searching on from one byte after each hit.
    for (auto at = out.find("生成通道已连接"); at != std::string::npos; at = out.find("生成通道已连接", at + 1)) ++ups;
    EXPECT_EQ(ups, 2u) << "brought up by the test, then again by the second attempt";
    EXPECT_EQ(row(0).at("fail"), 2) << "an ordinary failure of the key";
    EXPECT_EQ(row(0).at("last_error"), "生成通道异常，正在重连");
}

TEST_F(ProviderCallTest, ARequiredRelayThatCannotComeUpSendsNothing) {
    // A backend on 127.0.0.1 where no sshd listens, with no key file.
    json::object cfg{
        {"servers", json::array{json::object{{"id", "backend"}, {"name", "后端"}, {"host", "127.0.0.1"}, {"port", 9},
                                             {"user", "nobody"}, {"key", "k"}, {"ssh", true}}}},
        {"keys", {{"k", "/nonexistent/ovrin-test-key"}}},
        {"relay", {{"auto_start", false}}},
    };
    load({KEY_A, KEY_B}, core::to_json(cfg));
    // Nothing in the settings above says "required"; a backend server with ssh is configured and
    // auto_start is off, and the relay is still required.
    ASSERT_TRUE(app::relay_required(s()));

    app::ProviderReply r = app::post_to_provider(s(), IMAGES, image_payload(), KEY_A, 10);
    // Status -2 is kept apart from -1: the channel itself could not be set up, so no request was
    // sent, whereas -1 means a request that failed on its way.
    EXPECT_EQ(r.status, -2);
    EXPECT_EQ(r.body, app::CHANNEL_ERR);

    // The call gives up after the first attempt although KEY_B is ready and time is left, since
    // another key would need the same channel. It ends as a plain error, not as an authorisation
    // failure, and its message carries no count of attempts.
    Outcome o = call(IMAGES, image_payload());
    EXPECT_EQ(o.kind, "error");
    EXPECT_EQ(o.text, "无法连接 Tavrel 生成通道，请检查网络后重试");
    // The attempt is announced before the channel is tried, and no error event follows it; the
    // failure reaches the caller only through the exception.
    EXPECT_EQ(log.shapes(), std::vector<std::string>{R"({"type":"attempt","n":1,"key":"通道 1"})"});
    EXPECT_TRUE(provider.received().empty()) << "never a direct connection";
    // Neither key is blamed for the missing channel: no counter moves and no cool-down starts, so
    // both are ready as soon as the relay can come up.
    for (std::size_t i = 0; i < 2; ++i) {
        json::object k = row(i);
        EXPECT_EQ(k.at("ok"), 0);
        EXPECT_EQ(k.at("busy"), 0);
        EXPECT_EQ(k.at("fail"), 0);
        EXPECT_EQ(k.at("cooling").as_double(), 0.0);
        EXPECT_FALSE(k.at("dead").as_bool());
    }
    EXPECT_FALSE(s().relay.active());
}

}  // namespace
