// One request to the provider (`post_to_provider`) and the readers of its
// answers: the request on the wire, requests that do not complete, the error
// texts and classifiers, and the road through the real relay of a real sshd,
// including a relay that fails mid-way and one that cannot come up at all.
#include "app/channel/provider_call_fixture.h"

#include "app/channel/channel_messages.h"
#include "app/channel/relay_guard.h"
#include "support/process_memory.h"
#include "support/sshd.h"
#include "support/wait.h"

namespace provider_test {
namespace {

TEST_F(ProviderCallTest, OneRequestOnTheWire) {
    load({KEY_A});
    app::ProviderReply r = s().provider.post_to_provider(IMAGES, image_payload(), KEY_A, 10);
    ASSERT_EQ(r.status, 200) << r.body;
    auto seen = provider.received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, IMAGES);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + KEY_A);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    // Compact, members in their order, and the Chinese prompt as raw UTF-8.
    EXPECT_EQ(
        seen[0].body,
        R"({"model":"ovrin-image-1","prompt":"一只红狐狸在雪地里","size":"1K","ratio":"16:9","extra_body":{"response_format":"url"}})");
    EXPECT_EQ(seen[0].body.find("\\u"), std::string::npos);

    // Whatever the status, the answer's text comes back, invalid UTF-8 replaced.
    provider.behave(KEY_A, ProviderBehaviour::canned(418, "teapot \xff!", "text/plain"));
    r = s().provider.post_to_provider(CHAT, chat_payload(), KEY_A, 10);
    EXPECT_EQ(r.status, 418);
    EXPECT_EQ(r.body, "teapot \xEF\xBF\xBD!");
    EXPECT_EQ(provider.received().at(1).path, CHAT);
}

TEST_F(ProviderCallTest, RequestsThatDoNotComplete) {
    load({KEY_A});
    provider.behave(KEY_A, ProviderBehaviour::slow(3000));
    auto started = Steady::now();
    app::ProviderReply late = s().provider.post_to_provider(IMAGES, image_payload(), KEY_A, 1);
    EXPECT_EQ(late.delivery, app::Delivery::not_completed);
    EXPECT_EQ(late.body, "本地读取超时（服务端可能仍在生成，可重试）");
    EXPECT_LT(seconds_since(started), 2.9) << "the read time-out, not the answer, ended the wait";

    provider.behave(KEY_A, ProviderBehaviour::drop());
    app::ProviderReply dropped = s().provider.post_to_provider(IMAGES, image_payload(), KEY_A, 5);
    EXPECT_EQ(dropped.delivery, app::Delivery::not_completed);
    EXPECT_TRUE(dropped.body.starts_with("HttpError: ")) << dropped.body;

    // Nothing listens on port 9: the failure is named by its kind.
    load_files({{"config/keys.json", keys_file({KEY_A}, "http://127.0.0.1:9/v1")}, {"config/tavrel.json", NO_RELAY}});
    app::ProviderReply r = s().provider.post_to_provider(IMAGES, image_payload(), KEY_A, 5);
    EXPECT_EQ(r.delivery, app::Delivery::not_completed);
    EXPECT_TRUE(r.body.starts_with("ConnectError: ")) << r.body;
    expect_no_key(r.body, "failure text");
}

// A failing peer: the answer broken off, trickled slower than the read
// time-out (0.3 s here), or endless. Each request ends within about its
// time-out (each case well under 3 s) with the client's text, and an endless
// text answer costs at most a few MB.
TEST_F(ProviderCallTest, FailingPeersEndTheRequestWithinItsLimits) {
    load({KEY_A});
    constexpr std::size_t huge = 100u << 20;
    ProviderBehaviour cut = ProviderBehaviour::image_b64(), trickle = ProviderBehaviour::image_url(),
                      endless = ProviderBehaviour::canned(200, R"({"choices": [{"message": {"content": ")"),
                      endless_error = ProviderBehaviour::canned(503, R"({"error": {"message": "queue is full)");
    cut.cut_after_body_bytes = 20;
    trickle.trickle_bytes = 1;
    trickle.trickle_every_ms = 1000;
    endless.filler_bytes = endless_error.filler_bytes = huge;
    struct Case {
        const char* what;
        ProviderBehaviour b;
        const std::string& path;
        app::Delivery delivery;
        int status;
        std::string body_start;
    } cases[] = {
        {"dropped mid-answer", cut, IMAGES, app::Delivery::not_completed, 0, "HttpError: "},
        {"a byte at a time, slower than the time-out", trickle, IMAGES, app::Delivery::not_completed, 0,
         std::string(app::READ_TIMEOUT_MSG)},
        {"100 MB of text answer", endless, CHAT, app::Delivery::not_completed, 0,
         std::string(app::ANSWER_TOO_LARGE_MSG)},
        // An error's text is read from its start; the status still counts.
        {"100 MB of error", endless_error, CHAT, app::Delivery::answered, 503, R"({"error": {"message": "queue)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        provider.behave(KEY_A, c.b);
        long before_kib = test_support::peak_resident_kib();
        auto started = Steady::now();
        app::ProviderReply r =
            s().provider.post_to_provider(c.path, c.path == IMAGES ? image_payload() : chat_payload(), KEY_A, 0.3);
        double took = seconds_since(started);
        long grown_kib = test_support::peak_resident_kib() - before_kib;
        EXPECT_EQ(r.delivery, c.delivery);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.body.starts_with(c.body_start)) << r.body.substr(0, 200);
        EXPECT_LE(r.body.size(), app::TEXT_ANSWER_MAX_BYTES);
        EXPECT_LT(took, 0.3 + testing_support::scaled_seconds(2.7));  // the 0.3 s deadline, and slack
        EXPECT_LT(grown_kib, 40 * 1024 * test_support::MEMORY_BOUND_FACTOR)
            << "peak resident set grew by " << grown_kib << " KiB";
    }
    EXPECT_EQ(s().provider.post_to_provider(IMAGES, image_payload(), KEY_A, 10).status, 200);  // still served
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
        {400, "无效的密钥", true, false},          // the exact Chinese text
        {400, "Invalid API Key", true, false},     // both words, any case
        {400, "the key is INVALID", true, false},  // in either order
        {400, "invalid request", false, false},    // "invalid" alone is not enough
        {400, "missing key", false, false},        // nor "key" alone
        {503, "invalid key", true, true},          // both true: the caller asks auth first and retires
        {429, "", false, true},
        {503, "", false, true},
        {500, "Queue Is Full", false, true},
        {500, "Rate limit reached", false, true},
        {500, "queue full", false, false},
        {-1, "本地读取超时（服务端可能仍在生成，可重试）", false, false},
        {200, "", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::is_auth_error(c.status, c.msg), c.auth) << c.status << " " << c.msg;
        EXPECT_EQ(app::is_busy_error(c.status, c.msg), c.busy) << c.status << " " << c.msg;
    }
}

// The relay's own road: key-pool mode with the relay required, a real sshd.
class ProviderCallThroughRelayTest : public ProviderCallTest {
protected:
    std::string settings(json::object relay) const {
        auto cfg = sshd.tavrel_cfg();
        cfg["relay"] = std::move(relay);
        return core::to_json(cfg);
    }
    testing_support::Sshd sshd;
};

TEST_F(ProviderCallThroughRelayTest, RequestsGoThroughTheRelay) {
    load({KEY_A}, settings({{"auto_start", false}}));
    ASSERT_TRUE(s().relay_guard.required());
    ASSERT_FALSE(s().relay.active());
    Outcome o = call(IMAGES, image_payload());
    ASSERT_EQ(o.kind, "ok") << o.text;
    EXPECT_TRUE(s().relay.active()) << "brought up on demand";
    EXPECT_GE(s().relay.counters().conn.load(), 1u);
    EXPECT_GT(s().relay.counters().up.load(), 0u);
    EXPECT_GT(s().relay.counters().down.load(), 0u);
    ASSERT_EQ(provider.bearers(), std::vector<std::string>{KEY_A});
    std::uint64_t conn = s().relay.counters().conn.load();
    ASSERT_EQ(call(CHAT, chat_payload()).kind, "ok");
    EXPECT_EQ(s().relay.counters().conn.load(), conn + 1) << "the second request took the relay too";
}

// The far side cannot be reached through the relay: the proxy says so, the
// relay is stopped, and the next attempt brings up a fresh one.
TEST_F(ProviderCallThroughRelayTest, AProxyFailureRestartsTheRelay) {
    load_files({{"config/keys.json", keys_file({KEY_A}, "http://127.0.0.1:9/v1")},
                {"config/tavrel.json", settings({{"auto_start", false}})}});
    ASSERT_TRUE(s().relay_guard.ensure());
    Outcome o = call(IMAGES, image_payload(), 20);
    EXPECT_EQ(o.text, "HTTP -1：生成通道异常，正在重连（已尝试 2 次）");
    EXPECT_EQ(log.shapes()[1],
              R"({"type":"error","n":1,"key":"通道 1","msg":"HTTP -1：生成通道异常，正在重连","elapsed":"*"})");
    EXPECT_FALSE(s().relay.active()) << "stopped after the last failure";
    const std::string& out = end_capture();
    std::size_t ups = 0;
    for (auto at = out.find("生成通道已连接"); at != std::string::npos; at = out.find("生成通道已连接", at + 1)) ++ups;
    EXPECT_EQ(ups, 2u) << "brought up by the test, then again by the second attempt";
    EXPECT_EQ(row(0).at("fail"), 2) << "an ordinary failure of the key";
    EXPECT_EQ(row(0).at("last_error"), "生成通道异常，正在重连");
}

TEST_F(ProviderCallTest, ARequiredRelayThatCannotComeUpSendsNothing) {
    // A backend on 127.0.0.1 where no sshd listens, with no key file.
    json::object cfg{
        {"servers", json::array{json::object{{"id", "backend"},
                                             {"name", "后端"},
                                             {"host", "127.0.0.1"},
                                             {"port", 9},
                                             {"user", "nobody"},
                                             {"key", "k"},
                                             {"ssh", true}}}},
        {"keys", {{"k", "/nonexistent/ovrin-test-key"}}},
        {"relay", {{"auto_start", false}}},
    };
    load({KEY_A, KEY_B}, core::to_json(cfg));
    ASSERT_TRUE(s().relay_guard.required());

    app::ProviderReply r = s().provider.post_to_provider(IMAGES, image_payload(), KEY_A, 10);
    EXPECT_EQ(r.delivery, app::Delivery::channel_down);
    EXPECT_EQ(r.body, app::CHANNEL_ERR);

    Outcome o = call(IMAGES, image_payload());
    EXPECT_EQ(o.kind, "error");
    EXPECT_EQ(o.text, "无法连接 Tavrel 生成通道，请检查网络后重试");
    EXPECT_EQ(log.shapes(), std::vector<std::string>{R"({"type":"attempt","n":1,"key":"通道 1"})"});
    EXPECT_TRUE(provider.received().empty()) << "never a direct connection";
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
}  // namespace provider_test
