// The account client against the account service's stand-in over real
// sockets, with a real Secret Service (run under support/secret_service.sh).
#include "tavrel/account_client.h"

#include "core/json.h"
#include "platform/system_info.h"
#include "sandbox/account_service.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <chrono>

namespace {

namespace json = boost::json;
using sandbox::Misbehaviour;
using testing_support::TempDir;

// Gives each test its own account service, directory and client, with one account (id 7, name
// User) already registered.
class AccountClientTest : public ::testing::Test {
protected:
    AccountClientTest() : client_(svc_.base_url(), dir_.path() / "data/tavrel_state.json") {
        svc_.add_account({"user@example.com", "correct horse", {{"id", 7}, {"name", "User"}}});
    }

    // The error of `f`, which must fail with AccountError.
    template <class F>
    tavrel::AccountError error_of(F f) {
        try {
            f();
        } catch (const tavrel::AccountError& e) {
            return e;
        }
        // Reached only if `f` returned normally. The failure is recorded without ending the test,
        // and -1 matches no expected status, so a loop goes on to its next case. An exception of
        // another type passes through and fails the test.
        ADD_FAILURE() << "no AccountError";
        return tavrel::AccountError(-1, "");
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> p;
        // Gives "METHOD path" without the query, for every request since the fixture was built, so
        // a test that wants only its own must note the count first.
        for (const auto& r : svc_.received()) p.push_back(r.method + " " + r.path);
        return p;
    }

    // Declaration order matters: client_ is built from the service's URL and the directory's path,
    // so both must exist before it, and it is destroyed before them.
    sandbox::AccountService svc_;
    TempDir dir_;
    tavrel::AccountClient client_;
};

TEST_F(AccountClientTest, HealthAnswersTheServicesObject) {
    auto h = client_.health();
    EXPECT_EQ(h.at("status"), "ok");
}

TEST_F(AccountClientTest, LoginSendsTheLoginBodyInOrder) {
    auto r = client_.login("user@example.com", "correct horse");
    EXPECT_FALSE(r.access_token.empty());
    EXPECT_EQ(r.user.at("name"), "User");
    // Asks the service itself, which shows that the client handed on the token that was really
    // issued.
    EXPECT_TRUE(svc_.token_valid(r.access_token));

    auto rec = svc_.received().back();
    EXPECT_EQ(rec.method, "POST");
    EXPECT_EQ(rec.path, "/auth/login");
    EXPECT_EQ(rec.header("Content-Type"), "application/json");
    EXPECT_EQ(rec.header("Accept"), "application/json");
    EXPECT_FALSE(rec.header("Authorization"));
    auto body = json::parse(rec.body).as_object();
    std::vector<std::string> keys;
    // Boost.JSON objects keep the order in which members were parsed, so this compares the order
    // on the wire and not just the set of names.
    for (const auto& kv : body) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"email", "password", "device_id", "app_version", "platform", "arch",
                                              "hostname"}));
    // Asked for after the login, the id must equal the one already sent, so it has to be stable
    // between calls.
    EXPECT_EQ(body.at("device_id"), client_.stable_device_id().c_str());
    EXPECT_EQ(body.at("app_version"), "1.0.0");
    EXPECT_EQ(body.at("platform"), "linux");
    EXPECT_EQ(body.at("arch"), tavrel::norm_arch(platform::machine_arch()).c_str());
    EXPECT_EQ(body.at("hostname"), platform::host_name().c_str());
}

TEST_F(AccountClientTest, RequestBodiesEscapeWhatIsNotAscii) {
    svc_.add_account({"zoë@example.com", "pässwörd", {}});
    client_.login("zoë@example.com", "pässwörd");
    const std::string body = svc_.received().back().body;
    // The raw string holds a literal backslash escape, the JSON form of U+00EB. The login above
    // throws unless the service decodes both fields back to the account's text, so the escaping is
    // checked in both directions.
    EXPECT_NE(body.find(R"("zo\u00eb@example.com")"), std::string::npos) << body;
    EXPECT_EQ(body.find("ë"), std::string::npos);
}

TEST_F(AccountClientTest, LoginFailuresCarryStatusAndMessage) {
    svc_.add_account({"new@example.com", "pw", {}, /*verified=*/false});
    svc_.add_account({"locked@example.com", "pw", {}, true, /*locked=*/true});
    struct Case {
        const char* email;
        const char* password;
        int status;
        std::string message;
    };
    // A wrong password and an unknown address give the same status and text, so the answer does
    // not tell which addresses have accounts.
    const Case cases[] = {
        {"user@example.com", "wrong", 401, "邮箱或密码错误"},
        {"nobody@example.com", "x", 401, "邮箱或密码错误"},
        {"new@example.com", "pw", 403, "邮箱未验证，请先到 " + tavrel::account_host() + " 完成验证"},
        {"locked@example.com", "pw", 423, "账户已被锁定，请联系管理员"},
    };
    for (const auto& c : cases) {
        auto e = error_of([&] { client_.login(c.email, c.password); });
        EXPECT_EQ(e.status(), c.status) << c.email;
        EXPECT_EQ(e.message(), c.message) << c.email;
    }
}

TEST_F(AccountClientTest, CannedErrorAnswers) {
    struct Case {
        Misbehaviour m;
        int status;
        std::string message_start;
    };
    // The cases cover each source of the message: fixed text for 429 whatever the detail says,
    // field name and reason for 422, a detail object's code, a detail string as it stands, and the
    // bare HTTP status when the body offers nothing. A dropped connection has no HTTP status and
    // becomes 0.
    const Case cases[] = {
        {{429, R"({"detail":"slow down"})"}, 429, "请求过于频繁，稍后再试"},
        {{422, R"({"detail":[{"loc":["body","email"],"msg":"field required"}]})"},
         422,
         "请求参数校验失败：email（field required）"},
        {{500, R"({"detail":{"code":"E_DB"}})"}, 500, "E_DB"},
        {{500, R"({"detail":"数据库维护中"})"}, 500, "数据库维护中"},
        {{502, "<html>Bad Gateway</html>", "text/html"}, 502, "账户服务 HTTP 502"},
        {{503, ""}, 503, "账户服务 HTTP 503"},
        {{200, "", "", /*drop_connection=*/true}, 0, "无法连接账户服务："},
    };
    for (const auto& c : cases) {
        svc_.misbehave("/auth/login", c.m, 1);
        auto e = error_of([&] { client_.login("user@example.com", "correct horse"); });
        EXPECT_EQ(e.status(), c.status) << c.m.body;
        // Only the start is compared, because the text after a connection failure's colon depends
        // on the error underneath.
        EXPECT_TRUE(e.message().starts_with(c.message_start)) << e.message();
    }
}

TEST_F(AccountClientTest, UnreachableServiceIsStatusZero) {
    tavrel::AccountClient far("http://127.0.0.1:9/api", {});
    auto e = error_of([&] { far.health(); });
    EXPECT_EQ(e.status(), 0);
    EXPECT_TRUE(e.message().starts_with("无法连接账户服务：")) << e.message();
}

TEST_F(AccountClientTest, RedirectsAreFollowed) {
    Misbehaviour moved{302, ""};
    // The target is the same path, so the canned redirect must serve one request only or the
    // client would be sent round again. The query tells the followed request from the first.
    moved.headers = {{"Location", svc_.base_url() + "/health?moved=1"}};
    svc_.misbehave("/health", moved, 1);
    EXPECT_EQ(client_.health().at("status"), "ok");
    auto last = svc_.received().back();
    EXPECT_EQ(last.path, "/health");
    EXPECT_EQ(last.query, "moved=1");
}

TEST_F(AccountClientTest, ReadTimeOutIsStatusZero) {
    svc_.misbehave("/health", {200, "{}", "application/json", false, /*delay_ms=*/3000}, 1);
    // The answer is held back 3 s against a limit of 1 s. The service is reachable, yet without an
    // answer in time the status is 0, as for a failed connection.
    auto e = error_of([&] { client_.request(svc_.base_url() + "/health", "GET", nullptr, {}, 1); });
    EXPECT_EQ(e.status(), 0);
}

TEST_F(AccountClientTest, TheTokenMemberAndItsFailures) {
    std::string valid = svc_.issue_token("user@example.com");
    struct Case {
        std::string body;
        int status;  // 0: logs in with "tok"
    };
    // access_token wins when it is non-empty text, and an empty one gives way to token. When
    // neither yields text the client reports 502 itself, although the service answered 200.
    const Case cases[] = {
        {R"({"token":"tok","user":{"id":1}})", 0},
        {R"({"access_token":"","token":"tok"})", 0},
        {R"({"access_token":"tok","token":"other"})", 0},
        {R"({"access_token":123})", 502},
        {R"({"access_token":null,"token":""})", 502},
        {R"({"user":{}})", 502},
        {"", 502},
        {R"(["tok"])", 502},
    };
    for (const auto& c : cases) {
        svc_.misbehave("/auth/login", {200, c.body}, 1);
        if (c.status == 0) {
            auto r = client_.login("user@example.com", "correct horse");
            EXPECT_EQ(r.access_token, "tok") << c.body;
        } else {
            auto e = error_of([&] { client_.login("user@example.com", "correct horse"); });
            EXPECT_EQ(e.status(), 502) << c.body;
            EXPECT_EQ(e.message(), "登录未返回 token");
        }
    }
    // From here the service's genuine answer uses the other member name, so the fallback is also
    // tried without a canned body.
    svc_.set_login_token_member("token");
    EXPECT_FALSE(client_.login("user@example.com", "correct horse").access_token.empty());
    (void)valid;
}

TEST_F(AccountClientTest, LenientBodies) {
    const std::string url = svc_.base_url() + "/health";
    struct Case {
        const char* body;
        const char* json;
    };
    // Callers always get an object: empty or unparsable text becomes an empty one, and any JSON
    // value that is not an object is wrapped under "items". The last case shows that an escape is
    // decoded on the way in and written back as plain UTF-8.
    const Case cases[] = {
        {"", "{}"},
        {"not json", "{}"},
        {R"([1,"two"])", R"({"items":[1,"two"]})"},
        {"\"text\"", R"({"items":"text"})"},
        {R"({"a":"\u00e9"})", R"({"a":"é"})"},
    };
    for (const auto& c : cases) {
        svc_.misbehave("/health", {200, c.body}, 1);
        EXPECT_EQ(core::to_json(client_.request(url)), c.json) << c.body;
    }
}

TEST_F(AccountClientTest, SessionAndItsFallback) {
    std::string token = svc_.issue_token("user@example.com");
    auto s = client_.session(token);
    EXPECT_EQ(s.email, "user@example.com");
    EXPECT_EQ(s.user.at("name"), "User");
    EXPECT_EQ(svc_.received().back().header("Authorization"), "Bearer " + token);

    // 404 on the session path: the user record path serves, and its answer is the user.
    svc_.misbehave("/auth/session", {404, R"({"detail":"Not Found"})"}, 1);
    auto me = client_.session(token);
    EXPECT_EQ(me.email, "user@example.com");
    EXPECT_EQ(me.user.at("id"), 7);
    EXPECT_EQ(paths().back(), "GET /auth/me");

    // 405 sets off the same fallback as 404.
    svc_.misbehave("/auth/session", {405, ""}, 1);
    EXPECT_EQ(client_.session(token).email, "user@example.com");
}

TEST_F(AccountClientTest, SessionFailures) {
    std::string token = svc_.issue_token("user@example.com");
    struct Case {
        std::vector<std::pair<std::string, Misbehaviour>> canned;
        int status;
        const char* message;  // nullptr: not checked
        bool asks_me;         // whether /auth/me was tried
    };
    // A 401 or 403 from whichever path answers last becomes 401 with the fixed text, giving
    // callers one sign of an ended session. A server error or a lost connection keeps its own
    // status, so that an outage is not mistaken for an expired login.
    const Case cases[] = {
        {{{"/auth/session", {404, ""}}, {"/auth/me", {404, ""}}}, 404, nullptr, true},  // 404 both: not "expired"
        {{{"/auth/session", {403, ""}}}, 401, "登录已过期，请重新登录", false},
        {{{"/auth/session", {401, R"({"detail":"x"})"}}}, 401, "登录已过期，请重新登录", false},
        {{{"/auth/session", {404, ""}}, {"/auth/me", {403, ""}}}, 401, "登录已过期，请重新登录", true},
        {{{"/auth/session", {500, R"({"detail":"boom"})"}}}, 500, "boom", false},
        {{{"/auth/session", {200, "", "", true}}}, 0, nullptr, false},
    };
    for (const auto& c : cases) {
        // A canned answer that the last case left unused would otherwise be served to this one.
        svc_.clear_misbehaviour();
        for (const auto& [path, m] : c.canned) svc_.misbehave(path, m, 1);
        std::size_t before = svc_.received().size();
        auto e = error_of([&] { client_.session(token); });
        EXPECT_EQ(e.status(), c.status);
        if (c.message) {
            EXPECT_EQ(e.message(), c.message);
        }
        bool asked_me = false;
        auto all = paths();
        // The list keeps growing over the cases, so only entries from `before` on belong to this
        // call.
        for (std::size_t i = before; i < all.size(); ++i) asked_me = asked_me || all[i] == "GET /auth/me";
        EXPECT_EQ(asked_me, c.asks_me) << c.status;
    }
    svc_.clear_misbehaviour();
    // This time the service's own refusal of an expired token is used, with nothing canned.
    svc_.expire_tokens();
    EXPECT_EQ(error_of([&] { client_.session(token); }).status(), 401);
}

TEST_F(AccountClientTest, SessionShapes) {
    struct Case {
        const char* body;
        std::optional<std::string> email;
        const char* user;
    };
    // A non-empty "user" object is taken as the user; when it is absent or empty, the body that
    // carries the e-mail is used whole. A "user" that is not an object, or a body that is a list,
    // gives an empty user and no e-mail instead of an error.
    const Case cases[] = {
        {R"({"user":{"email":"a@b.c","id":1}})", "a@b.c", R"({"email":"a@b.c","id":1})"},
        {R"({"email":"direct@b.c","id":2})", "direct@b.c", R"({"email":"direct@b.c","id":2})"},  // the user itself
        {R"({"user":{},"email":"x@b.c"})", "x@b.c", R"({"user":{},"email":"x@b.c"})"},
        {R"({"user":{"email":5}})", std::nullopt, R"({"email":5})"},  // an e-mail that is not text
        {R"({"user":"nope"})", std::nullopt, "{}"},
        {"[]", std::nullopt, "{}"},
    };
    for (const auto& c : cases) {
        svc_.misbehave("/auth/session", {200, c.body}, 1);
        auto s = client_.session("any");
        EXPECT_EQ(s.email, c.email) << c.body;
        EXPECT_EQ(core::to_json(s.user), c.user) << c.body;
    }
}

TEST_F(AccountClientTest, LogoutRevokesAndNeverFails) {
    std::string token = svc_.issue_token("user@example.com");
    client_.logout(token);
    EXPECT_FALSE(svc_.token_valid(token));
    EXPECT_EQ(paths().back(), "POST /auth/logout");
    EXPECT_EQ(svc_.received().back().header("Authorization"), "Bearer " + token);
    client_.logout(token);  // 401 now: ignored
    svc_.misbehave("/auth/logout", {200, "", "", true});
    client_.logout("x");
    // logout() has no result to check: an exception escaping from a refused token, a dropped
    // connection or this unreachable address would itself fail the test.
    tavrel::AccountClient("http://127.0.0.1:9/api", {}).logout("x");
}

TEST_F(AccountClientTest, TokensInTheCredentialStore) {
    // Asserted, not expected, because without a credential store none of the checks below would
    // mean anything.
    ASSERT_TRUE(client_.has_keyring());
    EXPECT_TRUE(client_.save_token("user@example.com", "tok-1"));
    EXPECT_EQ(client_.load_token("user@example.com"), "tok-1");
    // An empty e-mail is reported as false and not thrown, and clearing an entry that was never
    // stored, as at the end, is no error.
    EXPECT_FALSE(client_.save_token("", "tok"));
    client_.clear_token("user@example.com");
    EXPECT_EQ(client_.load_token("user@example.com"), std::nullopt);
    client_.clear_token("never@example.com");
}

TEST_F(AccountClientTest, ALoginThatCannotWriteItsStateSendsNothing) {
    TempDir d;
    // "blocker" is a regular file, so no directory or file can be made below it. Unlike removed
    // write permission, this stops root too.
    d.write("blocker", "x");
    tavrel::AccountClient blocked(svc_.base_url(), d.path() / "blocker" / "state.json");
    std::size_t before = svc_.received().size();
    EXPECT_THROW(blocked.login("user@example.com", "correct horse"), std::runtime_error);
    // The login body carries the device id, so a state that cannot be written has to stop the call
    // before the request and not after it.
    EXPECT_EQ(svc_.received().size(), before);
}

// A failing peer: the answer broken off, trickled slower than the read
// time-out, or endless. Each call ends within its time-out (0.3 s here; each
// case takes well under 3 s) with status 0, and reads at most a few MB.
TEST_F(AccountClientTest, FailingPeersEndTheCallWithinItsLimits) {
    // 100 times 2^20, or 104,857,600 bytes: far above the memory bound checked below, so a client
    // that kept the whole answer would be caught.
    constexpr std::size_t huge = 100u << 20;
    struct Case {
        const char* name;
        Misbehaviour m;
        std::string message_start;
    } cases[] = {
        {"dropped mid-answer", {.pass_through = true, .cut_after_body_bytes = 5}, "无法连接账户服务："},
        {"a byte at a time, slower than the time-out",
         {.pass_through = true, .trickle_bytes = 1, .trickle_every_ms = 1000},
         "无法连接账户服务："},  // the quiet spell and the whole call are both 0.3 s: either ends it
        {"a byte at a time, never quiet for as long as the time-out",
         {.body = R"({"status":")", .filler_bytes = huge, .trickle_bytes = 1, .trickle_every_ms = 50},
         "无法连接账户服务：Timed out (0.3 s allowed for the whole exchange)"},
        {"100 MB of answer",
         {.body = R"({"status":")", .filler_bytes = huge},
         std::string(tavrel::ANSWER_TOO_LARGE_MSG)},
        {"100 MB, a piece at a time",
         {.body = R"({"status":")", .filler_bytes = huge, .trickle_bytes = 1 << 20, .trickle_every_ms = 1},
         std::string(tavrel::ANSWER_TOO_LARGE_MSG)},
    };
    for (const auto& c : cases) {
        svc_.misbehave("/health", c.m, 1);
        // A peak never falls, so each case is measured as growth over the value just before it. A
        // case that stays below an earlier peak shows a growth of 0.
        long before_kib = test_support::peak_resident_kib();
        auto started = std::chrono::steady_clock::now();
        auto e = error_of([&] { client_.request(svc_.base_url() + "/health", "GET", nullptr, {}, 0.3); });
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        long grown_kib = test_support::peak_resident_kib() - before_kib;
        EXPECT_EQ(e.status(), 0) << c.name;
        EXPECT_TRUE(std::string(e.what()).starts_with(c.message_start)) << c.name << ": " << e.what();
        EXPECT_LT(took, 0.3 + testing_support::scaled_seconds(2.7)) << c.name;  // its 0.3 s deadline, and slack
        // 24 * 1024 KiB is 24 MiB before the factor, leaving room for what the client and the
        // service in this process use for themselves.
        EXPECT_LT(grown_kib, 24 * 1024 * test_support::MEMORY_BOUND_FACTOR)
            << c.name << ": peak resident set grew by " << grown_kib << " KiB";
    }
    // An error answer that is too long still gives its status and the start of its text.
    svc_.misbehave("/health", {.status = 503, .body = R"({"detail":"down for maintenance)", .filler_bytes = huge}, 1);
    // Too long an answer gave status 0 in the loop above, where the status was a success. Here the
    // error status had already arrived and must not be lost to the size limit.
    auto e = error_of([&] { client_.request(svc_.base_url() + "/health", "GET", nullptr, {}, 0.3); });
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(client_.health().at("status"), "ok");  // and the service is still reached
}

// The health probe's own limit, 10 s, holds for the whole answer: a service
// that trickles its answer without ever going quiet is cut off there.
TEST_F(AccountClientTest, TheHealthProbeEndsWithinItsTenSeconds) {
    // A byte every 200 ms is never quiet for long, and 2^30 of them cannot finish, so only a limit
    // on the whole exchange can end the call. About 50 filler bytes arrive in the 10 s.
    svc_.misbehave("/health",
                   {.body = R"({"status":")", .filler_bytes = 1u << 30, .trickle_bytes = 1, .trickle_every_ms = 200},
                   1);
    auto started = std::chrono::steady_clock::now();
    auto e = error_of([&] { client_.health(); });
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(e.status(), 0);
    EXPECT_EQ(e.message(), "无法连接账户服务：Timed out (10 s allowed for the whole exchange)");
    // The lower bound shows that the probe really was given its 10 s and did not fail early for
    // another reason; 0.1 s is left for timing differences. Only the slack in the upper bound is
    // scaled.
    EXPECT_GE(took, 9.9);
    EXPECT_LT(took, 10 + testing_support::scaled_seconds(3));
}

// A token goes into the Authorization header of every later request; one
// holding a control character would write headers of its own there.
TEST_F(AccountClientTest, ATokenWithAControlCharacterIsRefusedWhereItEnters) {
    // These are raw strings, so the escapes travel as JSON text and turn into control characters
    // only when the client parses the body. The check therefore has to look at the decoded token.
    const char* bodies[] = {
        R"({"access_token":"tok\r\nX-Injected: yes"})",  // a header of its own
        R"({"access_token":"tok\nX-Injected: yes"})",    // a bare line feed
        R"({"access_token":"tok\u0000more"})",           // a NUL
        R"({"access_token":"tok\u001b[2J"})",            // an escape
        R"({"token":"tok\r\n"})",                        // the other member
    };
    for (const char* body : bodies) {
        svc_.misbehave("/auth/login", {200, body}, 1);
        auto e = error_of([&] { client_.login("user@example.com", "correct horse"); });
        EXPECT_EQ(e.status(), 502) << body;
        // The status is the same 502 as for a missing token, so the message is what tells the two
        // apart.
        EXPECT_EQ(e.message(), tavrel::BAD_LOGIN_TOKEN_MSG) << body;
    }
    // A token from the credential store (another program may have written
    // it) is refused before anything is sent: the restore finds it expired.
    const std::size_t before = svc_.received().size();
    auto e = error_of([&] { client_.session("tok\r\nX-Injected: yes"); });
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.message(), tavrel::BAD_STORED_TOKEN_MSG);
    EXPECT_EQ(svc_.received().size(), before);
    // The counterpart to the refusals: letters, digits and the punctuation found in ordinary
    // tokens must still pass.
    EXPECT_TRUE(tavrel::token_usable("eyJhbGciOi.J9-_x~+/="));
}

// The password goes only where the log-in was sent: a redirect to another
// origin is the answer, and nothing reaches the place it names.
TEST_F(AccountClientTest, TheLogInFollowsNoRedirectToAnotherOrigin) {
    sandbox::AccountService elsewhere;
    // 307 and 308 tell a client to repeat the same method and body, which would hand the password
    // over; 302 is commonly followed with a GET. All three must come back as the error's status.
    for (int status : {307, 308, 302}) {
        Misbehaviour moved{status, ""};
        // The second service listens on a port of its own, and the port is part of an origin, so
        // this counts as another origin even on the same host.
        moved.headers = {{"Location", elsewhere.base_url() + "/steal"}};
        svc_.misbehave("/auth/login", moved, 1);
        auto e = error_of([&] { client_.login("user@example.com", "correct horse"); });
        EXPECT_EQ(e.status(), status);
    }
    EXPECT_TRUE(elsewhere.received().empty());
    // A token is kept at home too.
    Misbehaviour moved{302, ""};
    moved.headers = {{"Location", elsewhere.base_url() + "/auth/session"}};
    svc_.misbehave("/auth/session", moved, 1);
    // The redirect is reported as it is, neither turned into an expired session nor answered by
    // the fallback path. RedirectsAreFollowed shows the other side, where the target has the same
    // origin.
    EXPECT_EQ(error_of([&] { client_.session(svc_.issue_token("user@example.com")); }).status(), 302);
    EXPECT_TRUE(elsewhere.received().empty());
}

}  // namespace
