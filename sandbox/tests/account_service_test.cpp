// The account stand-in over real sockets, with curl as the client: the
// log-in, session, user record and log-out paths with every error status,
// token lifetimes, canned misbehaviour, the request record, many log-ins at
// once, and a stop with connections still open.
#include "sandbox/account_service.h"

#include "core/json.h"
#include "curl_runner.h"
#include "raw_connection.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <ctime>
#include <set>
#include <thread>

namespace sandbox {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using sandbox_test::CurlResult;
using Clock = std::chrono::steady_clock;

// Each test starts a new AccountService with three accounts, sends it real HTTP requests and
// compares the replies with what the service object itself reports, such as `token_valid` and
// `received`. The helpers form a chain: `login_body` makes the JSON, `login` posts it, `token_for`
// takes the token out of the reply and `session` presents that token. Tests also steer the service
// directly, by changing token lifetimes or planting canned answers. These act on later log-ins and
// requests, so they have to be set before the request they are meant for.
constexpr const char* DEVICE = "0b8f5c1e-2f4a-4c1d-9a7e-5d6c3b2a1f00";  // 36 characters

// Holds more members than a log-in needs, so a successful log-in also shows that unknown ones are
// ignored. `device` can be overridden because its length is checked: `LoginErrors` passes 40 and
// 35 characters.
std::string login_body(std::string_view email, std::string_view password, std::string_view device = DEVICE) {
    return core::to_json(json::object{{"email", email},
                                      {"password", password},
                                      {"device_id", device},
                                      {"app_version", "1.0.0"},
                                      {"platform", "linux"},
                                      {"arch", "x86_64"},
                                      {"hostname", "test-host"}});
}

// An empty string passes, since there is nothing in it to find, so a caller has to check the
// length as well.
bool url_safe(const std::string& s) {
    return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

std::int64_t now_epoch() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// GoogleTest builds a new fixture for each test, so tokens, planted misbehaviour and recorded
// requests do not carry over from one test to the next.
class AccountServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order is e-mail, password, user data, then two flags. The user data leaves the
        // e-mail out, and the replies add it.
        service.add_account({"user@example.com", "pw-1", {{"name", "User One"}, {"plan", "pro"}}});
        // With the first flag false, the right password answers 403 and gives no token; a test
        // that needs one for this account calls `issue_token`. The second flag, set on the next
        // account, makes it 423.
        service.add_account({"unverified@example.com", "pw-2", {}, false, false});
        service.add_account({"locked@example.com", "pw-3", {}, true, true});
    }

    std::string url(std::string_view path) const { return service.base_url() + std::string(path); }
    // Returns the reply whatever its status, so tests can look at refusals too. It holds no
    // assertion, and `ManyLoginsAtOnce` calls it from several threads.
    CurlResult login(std::string_view email, std::string_view password) {
        return sandbox_test::post_json(url("/auth/login"), login_body(email, password));
    }
    // For log-ins that must succeed. GoogleTest's ASSERT macros cannot be used in a function that
    // returns a value, so a wrong status is only recorded here; a reply without the member then
    // makes `at` throw, which ends the test.
    std::string token_for(std::string_view email, std::string_view password) {
        CurlResult r = login(email, password);
        EXPECT_EQ(r.status, 200) << r.body;
        return std::string(r.json().at("access_token").as_string());
    }
    CurlResult session(const std::string& token) { return sandbox_test::get(url("/auth/session"), token); }

    AccountService service;
};

TEST_F(AccountServiceTest, LoginSessionMeLogout) {
    CurlResult in = login("user@example.com", "pw-1");
    ASSERT_EQ(in.status, 200) << in.body;
    EXPECT_EQ(in.header("content-type"), "application/json");
    json::object reply = in.json().as_object();
    std::string token(reply.at("access_token").as_string());
    EXPECT_EQ(token.size(), 43u);
    EXPECT_TRUE(url_safe(token)) << token;
    EXPECT_EQ(reply.at("token_type"), "bearer");
    EXPECT_TRUE(reply.at("refresh_token").is_string());
    EXPECT_NE(reply.at("refresh_token"), reply.at("access_token"));
    // The account's user data with the e-mail added. Boost.JSON compares objects without regard to
    // member order, so the order in the reply does not matter.
    json::value user = json::parse(R"({"name": "User One", "plan": "pro", "email": "user@example.com"})");
    EXPECT_EQ(reply.at("user"), user);
    EXPECT_TRUE(service.token_valid(token));

    CurlResult s = session(token);
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.json().at("user"), user);
    std::int64_t expires = s.json().at("expires_at").to_number<std::int64_t>();
    // 86400 seconds, one day, is the default lifetime. The 5 seconds cover rounding to whole
    // seconds and the time between the log-in and this line.
    EXPECT_NEAR(static_cast<double>(expires - now_epoch()), 24 * 3600.0, 5.0);

    CurlResult me = sandbox_test::get(url("/auth/me"), token);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.json(), user);  // the user itself, no wrapper

    CurlResult out = sandbox_test::post_json(url("/auth/logout"), "", token);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.json(), json::parse(R"({"ok": true})"));
    EXPECT_FALSE(service.token_valid(token));

    CurlResult after = session(token);
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.json(), json::parse(R"({"detail": "session expired"})"));
    EXPECT_EQ(sandbox_test::post_json(url("/auth/logout"), "", token).status, 401);  // already gone
}

TEST_F(AccountServiceTest, EveryLoginGivesItsOwnToken) {
    std::string a = token_for("user@example.com", "pw-1");
    // Same account and password as `a`: a log-in must neither reuse nor end the session before it.
    std::string b = token_for("user@example.com", "pw-1");
    EXPECT_NE(a, b);
    EXPECT_EQ(sandbox_test::post_json(url("/auth/logout"), "", a).status, 200);
    EXPECT_EQ(session(b).status, 200);  // logging one out leaves the other
}

TEST_F(AccountServiceTest, LoginErrors) {
    // Longer than 36 characters and still accepted in the first case, which shows that 36 is the
    // least length and not the exact one.
    const std::string long_device(40, 'd');
    // The cases also fix the order of the checks: the shape of the body and its members first
    // (422), then the password (401), and only then the state of the account (403 or 423). A wrong
    // password for the locked account therefore gets 401 and not 423.
    struct Case {
        std::string body;
        int status;
        const char* detail;  // the whole expected "detail" member
    } cases[] = {
        // what the client sends, with unknown members beside them
        {login_body("user@example.com", "pw-1", long_device), 200, nullptr},
        {R"({"password": "pw-1", "device_id": ")" + long_device + R"("})", 422,
         R"([{"loc": ["body", "email"], "msg": "field required", "type": "value_error.missing"}])"},
        {login_body("user@example.com", ""), 422,  // empty counts as missing
         R"([{"loc": ["body", "password"], "msg": "ensure this value has at least 1 characters",
              "type": "value_error.any_str.min_length", "ctx": {"limit_value": 1}}])"},
        {login_body("user@example.com", "pw-1", std::string(35, 'd')), 422,  // one short of a UUID
         R"([{"loc": ["body", "device_id"], "msg": "ensure this value has at least 36 characters",
              "type": "value_error.any_str.min_length", "ctx": {"limit_value": 36}}])"},
        {R"({"email": 5, "password": null})", 422,  // every problem is listed, in field order
         R"([{"loc": ["body", "email"], "msg": "str type expected", "type": "type_error.str"},
             {"loc": ["body", "password"], "msg": "field required", "type": "value_error.missing"},
             {"loc": ["body", "device_id"], "msg": "field required", "type": "value_error.missing"}])"},
        {"email=user@example.com", 422,  // a form body, not JSON
         R"([{"loc": ["body"], "msg": "invalid JSON body", "type": "value_error.jsondecode"}])"},
        {"", 422, R"([{"loc": ["body"], "msg": "invalid JSON body", "type": "value_error.jsondecode"}])"},
        {R"(["user@example.com", "pw-1"])", 422,  // JSON, but not an object
         R"([{"loc": ["body"], "msg": "value is not a valid dict", "type": "type_error.dict"}])"},
        {login_body("nobody@example.com", "pw-1"), 401, R"("invalid credentials")"},
        {login_body("user@example.com", "pw-2"), 401, R"("invalid credentials")"},   // another account's password
        {login_body("User@example.com", "pw-1"), 401, R"("invalid credentials")"},   // e-mail is case-sensitive
        {login_body(" user@example.com", "pw-1"), 401, R"("invalid credentials")"},  // and not trimmed
        {login_body("unverified@example.com", "pw-2"), 403,
         R"({"code": "email_not_verified", "message": "email not verified"})"},
        {login_body("unverified@example.com", "wrong"), 401, R"("invalid credentials")"},  // password first
        {login_body("locked@example.com", "pw-3"), 423, R"("account locked")"},
        {login_body("locked@example.com", "wrong"), 401, R"("invalid credentials")"},
    };
    for (const auto& c : cases) {
        CurlResult r = sandbox_test::post_json(url("/auth/login"), c.body);
        ASSERT_EQ(r.status, c.status) << c.body << " -> " << r.body;
        EXPECT_EQ(r.header("content-type"), "application/json") << c.body;
        if (c.detail) {
            // Both sides are compared as parsed JSON, so white space and member order in the table
            // are free. The order of the listed problems does count, as arrays compare in order.
            json::value want = json::object{{"detail", json::parse(c.detail)}};
            EXPECT_EQ(r.json(), want) << c.body << " -> " << r.body;
        }
    }
}

TEST_F(AccountServiceTest, BearerIsRequiredOnSessionMeAndLogout) {
    const std::string token = service.issue_token("user@example.com");
    struct Case {
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {{"Authorization: Bearer " + token}, 200},
        {{"Authorization: bearer " + token}, 200},        // the scheme is case-insensitive
        {{"Authorization:  Bearer  " + token}, 200},      // and spaces around the token are not part of it
        {{}, 401},                                        // no header
        {{"Authorization: Bearer"}, 401},                 // scheme without token
        {{"Authorization: Basic " + token}, 401},         // another scheme
        {{"Authorization: " + token}, 401},               // no scheme
        {{"Authorization: Bearer " + token + "x"}, 401},  // unknown token
    };
    // Only the two routes that leave the session alone can share one token over all the cases;
    // log-out would end it at the first good one.
    for (const char* path : {"/auth/session", "/auth/me"}) {
        for (const auto& c : cases) {
            std::vector<std::string> args;
            for (const auto& h : c.headers) args.insert(args.end(), {"-H", h});
            CurlResult r = sandbox_test::curl(url(path), args);
            EXPECT_EQ(r.status, c.status) << path << " " << (c.headers.empty() ? "-" : c.headers[0]);
            if (c.status == 401) {
                // Compared as raw text, so the reply must also be compact JSON. The answer is the
                // same for a missing header, a wrong scheme and an unknown token.
                EXPECT_EQ(r.body, R"({"detail":"session expired"})");
            }
        }
    }
    // Log-out last, as it ends the session the others look up.
    EXPECT_EQ(sandbox_test::post_json(url("/auth/logout"), "").status, 401);
    // A refused log-out must leave the real session in place, which the next line checks before
    // the token is used up.
    EXPECT_EQ(sandbox_test::post_json(url("/auth/logout"), "", token + "x").status, 401);
    EXPECT_TRUE(service.token_valid(token));
    EXPECT_EQ(sandbox_test::post_json(url("/auth/logout"), "", token).status, 200);
}

TEST_F(AccountServiceTest, HealthAndUnknownPathsAndMethods) {
    CurlResult h = sandbox_test::get(url("/health"));
    ASSERT_EQ(h.status, 200);
    json::object health = h.json().as_object();
    EXPECT_EQ(health.at("status"), "ok");
    EXPECT_EQ(health.at("service"), "tavrel-account");
    ASSERT_TRUE(health.at("time").is_int64());
    EXPECT_NEAR(static_cast<double>(health.at("time").as_int64() - now_epoch()), 0.0, 5.0);

    // The cases separate an unknown path, 404, from a known one asked with the wrong method, 405.
    struct Case {
        const char* method;
        std::string target;
        int status;
        // Raw text to match, or null where only the status matters, as the body of a real health
        // answer changes with the time.
        const char* body;
    } cases[] = {
        {"GET", url("/auth/refresh"), 404, R"({"detail":"Not Found"})"},
        {"GET", url(""), 404, R"({"detail":"Not Found"})"},
        {"GET", service.base_url() + "x/health", 404, R"({"detail":"Not Found"})"},     // "/apix" is not under /api
        {"GET", "http://127.0.0.1:" + std::to_string(service.port()) + "/health", 404,  // outside /api
         R"({"detail":"Not Found"})"},
        {"GET", url("/auth/login"), 405, R"({"detail":"Method Not Allowed"})"},
        {"POST", url("/health"), 405, R"({"detail":"Method Not Allowed"})"},
        {"DELETE", url("/auth/session"), 405, R"({"detail":"Method Not Allowed"})"},
        {"GET", url("/auth/logout"), 405, R"({"detail":"Method Not Allowed"})"},
        {"GET", url("/health?probe=1"), 200, nullptr},  // a query does not change the path
    };
    for (const auto& c : cases) {
        CurlResult r = sandbox_test::curl(c.target, {"-X", c.method});
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
        }
    }
}

TEST_F(AccountServiceTest, TokenMemberCanBeCalledToken) {
    // Changes the name of the member and not what it holds: the value is still an ordinary token,
    // as the session call shows.
    service.set_login_token_member("token");
    CurlResult r = login("user@example.com", "pw-1");
    ASSERT_EQ(r.status, 200);
    json::object reply = r.json().as_object();
    EXPECT_FALSE(reply.contains("access_token"));
    std::string token(reply.at("token").as_string());
    EXPECT_EQ(session(token).status, 200);
}

TEST_F(AccountServiceTest, IssuedTokenWorksLikeALoggedInOne) {
    std::string token = service.issue_token("user@example.com");
    EXPECT_EQ(token.size(), 43u);
    EXPECT_TRUE(service.token_valid(token));
    CurlResult s = session(token);
    ASSERT_EQ(s.status, 200);
    EXPECT_EQ(s.json().at("user").at("email"), "user@example.com");
    // An unknown e-mail throws, while an unknown or empty token is an ordinary false.
    EXPECT_THROW(service.issue_token("nobody@example.com"), std::invalid_argument);
    EXPECT_FALSE(service.token_valid(""));
    EXPECT_FALSE(service.token_valid("not-a-token"));
}

TEST_F(AccountServiceTest, TokensExpireWithTheirLifetime) {
    std::string long_lived = service.issue_token("user@example.com");  // before the change: one day
    // The lifetime is fixed when a token is made: this change reaches `short_lived` but not
    // `long_lived`, which must still work at the end.
    service.set_token_ttl(0.6);
    auto issued = Clock::now();
    std::string short_lived = token_for("user@example.com", "pw-1");
    EXPECT_EQ(session(short_lived).status, 200);
    // 600 ms of life plus 100 ms for the time from `issued`, read before the log-in, to the making
    // of the token. Sleeping until a point in time keeps the session request above from adding to
    // the wait.
    std::this_thread::sleep_until(issued + 700ms);
    EXPECT_FALSE(service.token_valid(short_lived));
    EXPECT_EQ(session(short_lived).status, 401);
    EXPECT_EQ(sandbox_test::get(url("/auth/me"), short_lived).status, 401);
    EXPECT_EQ(sandbox_test::post_json(url("/auth/logout"), "", short_lived).status, 401);
    EXPECT_EQ(session(long_lived).status, 200);
}

TEST_F(AccountServiceTest, ExpireTokensEndsEverySessionSoFar) {
    std::string a = token_for("user@example.com", "pw-1");
    // `issue_token` does not look at the flag that makes this account's log-in answer 403, so even
    // this account can have a session.
    std::string b = service.issue_token("unverified@example.com");
    service.expire_tokens();
    for (const auto& t : {a, b}) {
        EXPECT_FALSE(service.token_valid(t));
        EXPECT_EQ(session(t).status, 401);
        EXPECT_EQ(sandbox_test::get(url("/auth/me"), t).status, 401);
    }
    std::string fresh = token_for("user@example.com", "pw-1");  // new log-ins work again
    EXPECT_EQ(session(fresh).status, 200);
}

TEST_F(AccountServiceTest, MisbehaviourReplacesTheAnswer) {
    const std::string token = service.issue_token("user@example.com");
    // The session cases send a valid token and the log-in cases the right password, so a canned
    // answer cannot be mistaken for a real refusal.
    struct Case {
        const char* path;
        Misbehaviour m;
        int status;
        const char* body;
        const char* content_type;
    } cases[] = {
        {"/auth/session", {404, R"({"detail":"Not Found"})"}, 404, R"({"detail":"Not Found"})", "application/json"},
        {"/auth/session", {500, ""}, 500, "", "application/json"},  // empty body
        {"/auth/login", {200, "<html>busy</html>", "text/html"}, 200, "<html>busy</html>", "text/html"},
        {"/auth/login", {200, R"({"access_token": 42})"}, 200, R"({"access_token": 42})", "application/json"},
        {"/health", {503, "not json at all", "text/plain"}, 503, "not json at all", "text/plain"},
        {"/auth/refresh", {200, R"({"ok":1})"}, 200, R"({"ok":1})", "application/json"},  // a path with no route
    };
    for (const auto& c : cases) {
        service.misbehave(c.path, c.m);
        // Log-in needs a POST with a body. The path is a `const char*`, and the string_view makes
        // this compare the text and not the pointers.
        CurlResult r = std::string_view(c.path) == "/auth/login" ? login("user@example.com", "pw-1")
                                                                 : sandbox_test::get(url(c.path), token);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_EQ(r.header("content-type"), c.content_type) << c.path;
        // Without this the empty 500 planted for /auth/session would still answer the check after
        // the loop.
        service.clear_misbehaviour();
    }
    EXPECT_EQ(session(token).status, 200);  // cleared: real answers again
}

TEST_F(AccountServiceTest, MisbehaviourCountsItsTimes) {
    const std::string token = service.issue_token("user@example.com");
    service.misbehave("/auth/session", {503, R"({"detail":"busy"})"}, 2);
    EXPECT_EQ(sandbox_test::get(url("/auth/me"), token).status, 200);  // another path is untouched
    EXPECT_EQ(session(token).status, 503);
    // A real POST here would be 405. Getting 503 shows that the canned answer comes before the
    // method check, and it uses up the second of the two.
    EXPECT_EQ(sandbox_test::curl(url("/auth/session"), {"-X", "POST"}).status, 503);  // any method counts
    EXPECT_EQ(session(token).status, 200);

    service.misbehave("/auth/session", {502, ""});  // -1: until cleared
    for (int i = 0; i < 4; ++i) EXPECT_EQ(session(token).status, 502) << i;
    service.misbehave("/auth/session", {418, ""}, 1);  // a later call replaces the earlier one
    EXPECT_EQ(session(token).status, 418);
    // Had the unlimited 502 only been covered over by the 418, it would show again here.
    EXPECT_EQ(session(token).status, 200);

    service.misbehave("/health", {500, ""});
    service.misbehave("/health", {500, ""}, 0);  // zero times: nothing, and the earlier one is gone
    EXPECT_EQ(sandbox_test::get(url("/health")).status, 200);
}

TEST_F(AccountServiceTest, MisbehaviourDropsOrDelays) {
    Misbehaviour drop;
    drop.drop_connection = true;
    service.misbehave("/auth/login", drop, 1);
    CurlResult dropped = login("user@example.com", "pw-1");
    // 52 is curl's code for an empty reply: the connection closed without a byte of an answer,
    // which is why the status is 0.
    EXPECT_EQ(dropped.exit_code, 52) << dropped.error;
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(login("user@example.com", "pw-1").status, 200);

    Misbehaviour slow{503, R"({"detail":"later"})"};
    slow.delay_ms = 400;
    service.misbehave("/health", slow, 1);
    CurlResult late = sandbox_test::get(url("/health"));
    EXPECT_EQ(late.status, 503);
    EXPECT_GE(late.seconds, 0.4);

    // A client that gives up first sees a time-out; its request used up the one time.
    service.misbehave("/health", slow, 1);
    CurlResult gave_up = sandbox_test::curl(url("/health"), {"--max-time", "0.2"});
    EXPECT_EQ(gave_up.exit_code, 28) << gave_up.error;
    EXPECT_EQ(sandbox_test::get(url("/health")).status, 200);

    // pass_through: the real answer, late.
    Misbehaviour slow_real;
    // With this set, no canned status or body is sent; the request goes on to its real handler
    // after the delay.
    slow_real.pass_through = true;
    slow_real.delay_ms = 300;
    service.misbehave("/auth/login", slow_real, 1);
    CurlResult real = login("user@example.com", "pw-1");
    EXPECT_EQ(real.status, 200);
    EXPECT_TRUE(real.json().as_object().contains("access_token"));
    EXPECT_GE(real.seconds, 0.3);
}

TEST_F(AccountServiceTest, ReceivedRecordsEveryRequestInOrder) {
    const std::string token = service.issue_token("user@example.com");
    Misbehaviour drop;
    drop.drop_connection = true;
    service.misbehave("/auth/me", drop, 1);
    std::string body = login_body("user@example.com", "pw-1");

    sandbox_test::post_json(url("/auth/login"), body);
    session(token);
    sandbox_test::get(url("/auth/me"), token);  // dropped, still recorded
    sandbox_test::get(url("/nowhere?x=1"));     // unknown, still recorded
    sandbox_test::curl("http://127.0.0.1:" + std::to_string(service.port()) + "/outside");

    std::vector<Received> got = service.received();
    // Asserted, as the loop below uses the size of `got` to index `want`, which has five entries.
    ASSERT_EQ(got.size(), 5u);
    // Paths are recorded without the /api prefix, and the query is split off without its question
    // mark: /api/nowhere?x=1 becomes /nowhere and x=1.
    struct Want {
        const char* method;
        const char* path;
        const char* query;
    } want[] = {
        {"POST", "/auth/login", ""}, {"GET", "/auth/session", ""}, {"GET", "/auth/me", ""},
        {"GET", "/nowhere", "x=1"},  {"GET", "/outside", ""},  // not under /api: the path as it came
    };
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].method, want[i].method) << i;
        EXPECT_EQ(got[i].path, want[i].path) << i;
        EXPECT_EQ(got[i].query, want[i].query) << i;
    }
    EXPECT_EQ(got[0].body, body);
    EXPECT_EQ(got[0].header("content-type"), "application/json");
    // A log-in carries no token, and a header that was not sent reads as nullopt and not as an
    // empty string.
    EXPECT_EQ(got[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(got[1].header("authorization"), "Bearer " + token);
    EXPECT_EQ(got[1].body, "");
}

TEST_F(AccountServiceTest, ManyLoginsAtOnce) {
    constexpr int THREADS = 12, EACH = 5;
    // Sized before the threads start, so each one appends to its own inner vector while the outer
    // one stays as it is; no lock is needed.
    std::vector<std::vector<CurlResult>> results(THREADS);
    std::vector<std::thread> clients;
    std::atomic<bool> go = false;
    for (int t = 0; t < THREADS; ++t) {
        // `t` is captured by value because the loop goes on changing it. The rest is shared by
        // reference and outlives the threads, which are joined below.
        clients.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < EACH; ++i) results[t].push_back(login("user@example.com", "pw-1"));
        });
    }
    go = true;
    // The test thread keeps steering the service while the logins run.
    for (int i = 0; i < 50; ++i) {
        service.add_account({"extra" + std::to_string(i) + "@example.com", "x", {}});
        // Nothing in this test asks for /health, so the planted answer is not used and cannot
        // disturb the log-ins or the counts.
        service.misbehave("/health", {500, ""}, 1);
        // Reading the record does not empty it: all 60 log-ins are still there at the end.
        service.received();
    }
    // After the joins the results can be read without a lock. The assertions wait until here
    // because a failed ASSERT in a client thread would only leave that thread's function.
    for (auto& c : clients) c.join();

    std::set<std::string> tokens;
    for (const auto& per_thread : results) {
        for (const auto& r : per_thread) {
            ASSERT_EQ(r.status, 200) << r.exit_code << " " << r.error;
            std::string token(r.json().at("access_token").as_string());
            EXPECT_TRUE(service.token_valid(token));
            tokens.insert(token);
        }
    }
    // 12 threads with 5 log-ins each make 60. A set drops duplicates, so 60 entries mean that no
    // token was given twice.
    EXPECT_EQ(tokens.size(), static_cast<std::size_t>(THREADS * EACH));
    EXPECT_EQ(service.received().size(), static_cast<std::size_t>(THREADS * EACH));
}

TEST_F(AccountServiceTest, StopsWithConnectionsStillOpen) {
    std::thread([] {}).join();  // a sanitizer starts its own thread at the first thread made
    // Taken while the fixture's own service is running, so its threads are in both counts and a
    // difference can only come from `stand_in` and its clients.
    const int threads_before = sandbox_test::settled_thread_count();
    auto stand_in = std::make_unique<AccountService>();
    stand_in->add_account({"user@example.com", "pw-1", {}});
    Misbehaviour hang{200, "{}"};
    // A minute, far over the 2 seconds allowed below: the stop has to break into the delay and not
    // wait for it.
    hang.delay_ms = 60000;
    stand_in->misbehave("/auth/session", hang);

    sandbox_test::RawConnection idle(stand_in->port());
    idle.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    idle.read_answers(1);
    sandbox_test::RawConnection half(stand_in->port());
    // Promises 500 bytes of body and sends 9, so the service is left in the middle of reading a
    // request.
    half.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n{\"email\":");
    CurlResult waiting;
    // Copied out first, so the client thread does not touch `stand_in` while it is being
    // destroyed.
    const std::string session_url = stand_in->base_url() + "/auth/session";
    std::thread client([&] { waiting = sandbox_test::get(session_url, "t"); });
    // Waits, at most 5 seconds, until the health and the session request are on record, so that
    // the stop meets the session request during its delay and not before it has arrived.
    auto until = Clock::now() + 5s;
    while (stand_in->received().size() < 2 && Clock::now() < until) std::this_thread::sleep_for(10ms);

    auto start = Clock::now();
    stand_in.reset();
    EXPECT_LT(Clock::now() - start, 2s);
    // Has to come before `waiting` is read, as the client thread writes it.
    client.join();
    EXPECT_EQ(waiting.exit_code, 52) << waiting.error;
    EXPECT_TRUE(idle.closed_by_peer(1s));
    EXPECT_TRUE(half.closed_by_peer(1s));
    EXPECT_EQ(sandbox_test::settled_thread_count(), threads_before);
}

}  // namespace
}  // namespace sandbox
