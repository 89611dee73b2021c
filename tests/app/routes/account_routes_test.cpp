// Log-in, restore, expiry, refresh and log-out over real HTTP, against the
// running service, the account service's stand-in and a real Secret Service
// (run under support/secret_service.sh keyring).
#include "core/json.h"
#include "sandbox/account_service.h"
#include "support/http_client.h"
#include "support/program_copy.h"
#include "support/test_service.h"
#include "tavrel/account_client.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <array>
#include <cstdio>
#include <regex>
#include <thread>

namespace {

namespace json = boost::json;
using sandbox::Misbehaviour;
using testing_support::http_request;
using testing_support::RawResponse;
using testing_support::TestService;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Reads the keyring from outside the service, so a test sees what was really stored. A missing
// entry and a command that cannot be started both give an empty string; error output is dropped.
std::string secret_lookup(const std::string& email) {
    std::string cmd = "secret-tool lookup service ovrin-image-studio/tavrel account '" + email + "' 2>/dev/null";
    // The deleter closes the pipe on return and is not run for a null pointer, which the loop
    // below tests for as well.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    // fgets fills at most 255 characters at a time, so a longer secret arrives in pieces and is
    // joined in `out`.
    std::array<char, 256> buf;
    while (p && fgets(buf.data(), buf.size(), p.get())) out += buf.data();
    return out;
}

// The session id a Set-Cookie header sets, checking its exact form.
std::string cookie_set_by(const RawResponse& r) {
    // Matched against the whole value: one more attribute, another order or an id of another
    // length makes the check fail.
    static const std::regex form("tvl_session=([A-Za-z0-9_-]{43}); Path=/; HttpOnly; SameSite=Lax");
    std::smatch m;
    // An absent header becomes an empty value, which cannot match, so it is reported like a wrong
    // one.
    std::string value = r.header("Set-Cookie").value_or("");
    if (!std::regex_match(value, m, form)) {
        // A non-fatal failure, because the fatal macros need a function that returns void. The
        // caller goes on with an empty id, and get() and post() then send no cookie.
        ADD_FAILURE() << "not the set form: " << value;
        return {};
    }
    return m[1];
}

// The exact header expected after a log-out and after a refused refresh. Name and path are those
// of the set form, since a browser replaces a cookie with one of the same name and path; Max-Age=0
// makes it drop the cookie at once.
const char* CLEARED = "tvl_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";

class AccountRoutes : public ::testing::Test {
protected:
    AccountRoutes() { account_.add_account({"user@example.com", "correct horse", {{"id", 7}, {"name", "User"}}}); }
    // Has to run before port(), get(), post(), login() and state_file(), which all go through
    // svc_. `files` maps a path such as config/tavrel.json to its content.
    void start(testing_support::Files files = {}) { svc_ = std::make_unique<TestService>(files, account_.base_url()); }
    int port() const { return svc_->port(); }

    // An empty `sid` leaves the Cookie header out altogether, which is how a browser without a
    // session asks.
    RawResponse get(const std::string& target, const std::string& sid = {}) {
        Headers h;
        if (!sid.empty()) h.emplace_back("Cookie", "tvl_session=" + sid);
        return http_request(port(), "GET", target, h);
    }
    // Sends the JSON content type even with an empty body. The test of foreign pages needs
    // text/plain and so calls http_request itself.
    RawResponse post(const std::string& target, const std::string& body, const std::string& sid = {}) {
        Headers h{{"Content-Type", "application/json"}};
        if (!sid.empty()) h.emplace_back("Cookie", "tvl_session=" + sid);
        return http_request(port(), "POST", target, h, body);
    }
    // Returns the answer unchecked, so refused log-ins can use it too. The defaults are the
    // account the constructor adds.
    RawResponse login(bool remember, const std::string& email = "user@example.com",
                      const std::string& password = "correct horse") {
        json::object body{{"email", email}, {"password", password}, {"remember", remember}};
        return post("/api/tvl/login", core::to_json(body));
    }
    // Reads the file anew at each call, so it shows what is on disk at that moment. An empty text
    // gives an empty object, and at() on that throws, which fails the test.
    json::object state_file() {
        auto text = testing_support::read_file(svc_->root() / "data/tavrel_state.json");
        return text.empty() ? json::object() : json::parse(text).as_object();
    }

    sandbox::AccountService account_;
    std::unique_ptr<TestService> svc_;
};

TEST_F(AccountRoutes, LoginMakesASessionTheGatesAccept) {
    start();
    auto r = login(false);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string sid = cookie_set_by(r);
    auto body = json::parse(r.body).as_object();
    EXPECT_EQ(body.at("authenticated"), true);
    EXPECT_EQ(body.at("email"), "user@example.com");
    EXPECT_EQ(body.at("user").at("name"), "User");
    EXPECT_EQ(body.at("next"), "/");
    EXPECT_EQ(body.at("product").at("name"), "Lumaro");
    // is_double() is false for a number parsed as an integer, so the time has to be written with a
    // fraction or an exponent.
    EXPECT_TRUE(body.at("since").is_double());

    // The same page answers 302 once a session has expired or been logged out, so 200 shows that
    // the cookie was accepted.
    EXPECT_EQ(get("/", sid).status, 200);
    EXPECT_EQ(get("/api/nope", sid).status, 404);  // past the gate
    auto s = json::parse(get("/api/tvl/session", sid).body).as_object();
    EXPECT_EQ(s.at("authenticated"), true);
    // The flag belongs to a session made from a remembered login; this one came from the cookie.
    EXPECT_FALSE(s.contains("restored"));
}

TEST_F(AccountRoutes, LoginBodiesThatCannotBeUsed) {
    start();
    struct Case {
        const char* body;
        int status;
        const char* error;
    };
    // Missing, null and blank fields count as not filled in and give 422. A field of another type,
    // or a body that is no object, gives 400. The escapes stand in raw strings, so they travel as
    // JSON escapes and become characters in the service's parser.
    const Case cases[] = {
        {R"({})", 422, "请填写邮箱和密码"},
        {R"({"email":"   ","password":"x"})", 422, "请填写邮箱和密码"},
        {R"({"email":"\u3000","password":"x"})", 422, "请填写邮箱和密码"},  // an ideographic space is white space too
        {R"({"email":"\u00a0\t\u2003","password":"x"})", 422, "请填写邮箱和密码"},
        {R"({"email":"user@example.com","password":""})", 422, "请填写邮箱和密码"},
        {R"({"email":null,"password":null})", 422, "请填写邮箱和密码"},
        {R"({"email":42,"password":"x"})", 400, "邮箱和密码必须是文本"},
        {R"({"email":"user@example.com","password":{"a":1}})", 400, "邮箱和密码必须是文本"},
        {R"(["user@example.com","correct horse"])", 400, "请求体必须是 JSON 对象"},
        {R"("text")", 400, "请求体必须是 JSON 对象"},
    };
    for (const auto& c : cases) {
        auto r = post("/api/tvl/login", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(json::parse(r.body).at("error"), c.error) << c.body;
        // A refused body must not leave the browser with a session.
        EXPECT_FALSE(r.header("Set-Cookie")) << c.body;
    }
    auto broken = post("/api/tvl/login", "{\"email\":");
    EXPECT_EQ(broken.status, 400);
    // Just the fixed start is compared, because the message goes on with details of the parse
    // error.
    EXPECT_TRUE(std::string(json::parse(broken.body).at("error").as_string()).starts_with("请求体解析失败："));
}

TEST_F(AccountRoutes, TheAccountServiceRefusesOrFails) {
    start();
    struct Case {
        std::optional<Misbehaviour> canned;
        const char* password;
        int status;
        std::string error_start;
    };
    // 4xx answers keep their status, and empty ones get a message from the service. A 500 becomes
    // 502 but passes its detail on; a 200 without a token is a 502 too. The last entry's `true`
    // stands for a connection that fails.
    const Case cases[] = {
        {std::nullopt, "wrong", 401, "邮箱或密码错误"},
        {Misbehaviour{423, ""}, "x", 423, "账户已被锁定，请联系管理员"},
        {Misbehaviour{429, ""}, "x", 429, "请求过于频繁，稍后再试"},
        {Misbehaviour{500, R"({"detail":"维护中"})"}, "x", 502, "维护中"},  // not a 4xx: 502
        {Misbehaviour{200, R"({"user":{}})"}, "x", 502, "登录未返回 token"},
        {Misbehaviour{200, "", "", true}, "x", 502, "无法连接账户服务："},
    };
    for (const auto& c : cases) {
        // Drops what an earlier case may have left, so each case meets just its own answer.
        account_.clear_misbehaviour();
        if (c.canned) account_.misbehave("/auth/login", *c.canned, 1);
        auto r = login(false, "user@example.com", c.password);
        EXPECT_EQ(r.status, c.status) << c.error_start;
        EXPECT_TRUE(std::string(json::parse(r.body).at("error").as_string()).starts_with(c.error_start)) << r.body;
    }
}

TEST_F(AccountRoutes, ASessionLookUpThatFailsAfterLoginFallsBackToTheTypedEmail) {
    start();
    // The password is still accepted at /auth/login; it is the look-up following it that fails,
    // and that must not undo the log-in.
    account_.misbehave("/auth/session", {500, ""});
    // In an ordinary literal the escapes become the characters themselves, so white space beyond
    // ASCII really surrounds the address on both sides.
    auto r = login(false, "\u3000 user@example.com\u00a0");
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = json::parse(r.body).as_object();
    EXPECT_EQ(body.at("email"), "user@example.com");  // trimmed
    EXPECT_EQ(body.at("user").at("name"), "User");    // the login answer's user
}

TEST_F(AccountRoutes, RememberedLoginIsRestoredAtTheNextStart) {
    start();
    ASSERT_EQ(login(true).status, 200);
    // A remembered login lives in two places: the token in the keyring, the address and the flag
    // in the state file.
    EXPECT_FALSE(secret_lookup("user@example.com").empty());
    EXPECT_EQ(state_file().at("last_email"), "user@example.com");
    EXPECT_EQ(state_file().at("remember"), true);

    svc_->restart();  // sessions are gone, the remembered login is not
    // Asked without a cookie: the look-up itself restores the login and hands out a new session,
    // whose cookie is checked next.
    auto r = get("/api/tvl/session");
    ASSERT_EQ(r.status, 200);
    std::string sid = cookie_set_by(r);
    auto body = json::parse(r.body).as_object();
    EXPECT_EQ(body.at("authenticated"), true);
    EXPECT_EQ(body.at("restored"), true);
    EXPECT_EQ(body.at("email"), "user@example.com");
    EXPECT_EQ(get("/", sid).status, 200);
}

TEST_F(AccountRoutes, ARejectedTokenIsForgottenAndReportedExpired) {
    start();
    ASSERT_EQ(login(true).status, 200);
    svc_->restart();
    // Done after the restart, so the keyring still holds a token that the account service now
    // refuses.
    account_.expire_tokens();
    auto r = get("/api/tvl/session");
    EXPECT_FALSE(r.header("Set-Cookie"));
    // Comparing the whole text fixes the order of the fields as well. The address stays although
    // the token is dropped, so `last_email` is still filled in.
    EXPECT_EQ(r.body, R"({"authenticated":false,"last_email":"user@example.com","expired":true,"keyring":true})");
    EXPECT_EQ(secret_lookup("user@example.com"), "");
}

// A stored token with a line break in it (another program wrote the entry)
// would put headers of its own on every request: it is never sent, and the
// restore forgets it as it would an expired one.
TEST_F(AccountRoutes, AStoredTokenWithAControlCharacterIsForgottenUnsent) {
    start();
    ASSERT_EQ(login(true).status, 200);
    svc_->restart();
    // Put straight into the keyring under the remembered address, after the restart, so the next
    // look-up finds this token in place of the good one.
    ASSERT_TRUE(svc_->service().account.save_token("user@example.com", "tok\r\nX-Injected: yes"));
    // Counted after the log-in, whose own requests would otherwise blur the comparison at the end.
    const std::size_t before = account_.received().size();
    auto r = get("/api/tvl/session");
    EXPECT_FALSE(r.header("Set-Cookie"));
    EXPECT_EQ(r.body, R"({"authenticated":false,"last_email":"user@example.com","expired":true,"keyring":true})");
    EXPECT_EQ(secret_lookup("user@example.com"), "");
    EXPECT_EQ(account_.received().size(), before) << "nothing was sent with it";
}

// A token the account service hands out with a line break in it is refused
// at the log-in: no session, nothing remembered.
TEST_F(AccountRoutes, ALogInWhoseTokenHoldsAControlCharacterIsRefused) {
    start();
    // The raw string carries \r\n as JSON escapes; they turn into real control characters when the
    // service parses the answer.
    account_.misbehave("/auth/login", {200, R"({"access_token":"tok\r\nX-Injected: yes"})"}, 1);
    // Asks to be remembered, so a token kept by mistake would show up in the keyring look-up
    // below.
    auto r = login(true);
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(r.body, core::to_json(json::object{{"error", tavrel::BAD_LOGIN_TOKEN_MSG}}));
    EXPECT_FALSE(r.header("Set-Cookie"));
    EXPECT_EQ(secret_lookup("user@example.com"), "");
}

TEST_F(AccountRoutes, AnUnreachableServiceKeepsTheToken) {
    start();
    ASSERT_EQ(login(true).status, 200);
    std::string stored = secret_lookup("user@example.com");
    svc_->restart();
    account_.misbehave("/auth/session", {200, "", "", true});
    auto r = get("/api/tvl/session");
    // `expired` is false here and true for a rejected token: a failed connection says nothing
    // about whether the token is still good.
    EXPECT_EQ(r.body, R"({"authenticated":false,"last_email":"user@example.com","expired":false,"keyring":true})");
    // The very same token must remain, so that a later look-up can still restore the login.
    EXPECT_EQ(secret_lookup("user@example.com"), stored);
}

TEST_F(AccountRoutes, LoginWithoutRememberForgetsTheEarlierOne) {
    start();
    ASSERT_EQ(login(true).status, 200);
    // The second log-in succeeds without being remembered, and that has to remove the first one's
    // token and blank its address in the state file.
    ASSERT_EQ(login(false).status, 200);
    EXPECT_EQ(secret_lookup("user@example.com"), "");
    EXPECT_EQ(state_file().at("last_email"), "");
    EXPECT_EQ(state_file().at("remember"), false);
    // The restart drops the sessions, so an authenticated answer could come only from something
    // still remembered.
    svc_->restart();
    auto body = json::parse(get("/api/tvl/session").body).as_object();
    EXPECT_EQ(body.at("authenticated"), false);
    EXPECT_EQ(body.at("last_email"), "");
}

TEST_F(AccountRoutes, SessionsExpireAtTheFirstLookUpPastTheirLifetime) {
    start({{"config/tavrel.json", R"({"session_hours": 0.0002})"}});  // 0.72 s
    auto r = login(false);
    std::string sid = cookie_set_by(r);
    // Has to be reached within the 0.72 s after the log-in.
    EXPECT_EQ(get("/", sid).status, 200);
    // 900 ms exceeds the 720 ms lifetime counted from the log-in as well as from the page load
    // just above.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(get("/", sid).status, 302);
    // The login was not remembered, so there is no address and nothing to restore. `expired` stays
    // false because it speaks of a stored token, not of a session that ran out.
    EXPECT_EQ(get("/api/tvl/session", sid).body,
              R"({"authenticated":false,"last_email":"","expired":false,"keyring":true})");
}

TEST_F(AccountRoutes, Refresh) {
    start();
    std::string sid = cookie_set_by(login(false));
    EXPECT_EQ(post("/api/tvl/refresh", "", "").status, 401);  // behind the gate

    // Adding the same address again changes the user's name behind the running session, which
    // makes a real refresh visible.
    account_.add_account({"user@example.com", "correct horse", {{"id", 7}, {"name", "Renamed"}}});
    auto r = post("/api/tvl/refresh", "", sid);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body).at("user").at("name"), "Renamed");

    account_.misbehave("/auth/session", {200, "", "", true}, 1);  // the service is down
    r = post("/api/tvl/refresh", "", sid);
    EXPECT_EQ(r.status, 200);
    // With the service out of reach, the refresh answers with the user from the refresh before and
    // keeps the session.
    EXPECT_EQ(json::parse(r.body).at("user").at("name"), "Renamed");

    // A refusal, unlike a lost connection, ends the session: 401, the cookie cleared, and the page
    // behind the gate redirects again.
    account_.expire_tokens();
    r = post("/api/tvl/refresh", "", sid);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"login_required","next":"/login"})");
    EXPECT_EQ(r.header("Set-Cookie"), CLEARED);
    EXPECT_EQ(get("/", sid).status, 302);  // the session is gone
}

TEST_F(AccountRoutes, Logout) {
    start();
    // Remembered, so that the log-out has a token in the keyring and a flag in the state file to
    // clear.
    auto r = login(true);
    std::string sid = cookie_set_by(r);
    auto out = post("/api/tvl/logout", "", sid);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, R"({"authenticated":false,"next":"/login"})");
    EXPECT_EQ(out.header("Set-Cookie"), CLEARED);
    EXPECT_EQ(get("/", sid).status, 302);
    EXPECT_EQ(secret_lookup("user@example.com"), "");
    EXPECT_EQ(state_file().at("remember"), false);
    bool told = false;
    for (const auto& rec : account_.received()) told = told || rec.path == "/auth/logout";
    EXPECT_TRUE(told);

    auto again = post("/api/tvl/logout", "");  // no cookie at all
    // Logging out without a session is no error and clears the cookie all the same, so it can be
    // repeated.
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.header("Set-Cookie"), CLEARED);
}

TEST_F(AccountRoutes, LogoutForgetsTheTokenUnderTheNameItWasKeptUnder) {
    // The account service knows the address in another case than the one typed.
    account_.add_account({"User@Example.com", "pw", {{"id", 8}, {"email", "user@example.com"}}});
    start();
    auto r = login(true, "User@Example.com", "pw");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body).at("email"), "user@example.com");
    // The token is kept under the spelling typed at the log-in, while the answer above carries the
    // account service's spelling.
    ASSERT_FALSE(secret_lookup("User@Example.com").empty());
    // A log-out that looked for the token under the answered address would miss this entry, as the
    // two differ in case.
    ASSERT_EQ(post("/api/tvl/logout", "", cookie_set_by(r)).status, 200);
    EXPECT_EQ(secret_lookup("User@Example.com"), "");
    EXPECT_EQ(state_file().at("remember"), false);
    svc_->restart();
    EXPECT_EQ(json::parse(get("/api/tvl/session").body).at("authenticated"), false);  // nothing left to restore
}

TEST_F(AccountRoutes, AForeignPageCannotRestoreLogInOrLogOut) {
    start();
    ASSERT_EQ(login(true).status, 200);
    const std::string stored = secret_lookup("user@example.com");
    // Sessions are gone but the token is still stored, so a plain look-up of the session would log
    // the caller in.
    svc_->restart();
    // State, request count and stored token are noted before the foreign requests and compared
    // after them.
    const auto before = state_file();
    const std::size_t asked = account_.received().size();
    // Carries the real port, so the name alone tells it from the service's own address.
    const std::string evil_host = "attacker.example:" + std::to_string(port());

    // A page under a name that resolves to 127.0.0.1 asks for the remembered login.
    auto r = http_request(port(), "GET", "/api/tvl/session", {{"Host", evil_host}, {"Origin", "http://" + evil_host}});
    // 421 is the HTTP status for a request sent to a server that does not answer for that host.
    EXPECT_EQ(r.status, 421);
    EXPECT_FALSE(r.header("Set-Cookie"));
    EXPECT_EQ(r.body.find("authenticated"), std::string::npos);

    // Cross-site forms and fetches need no pre-flight as text/plain.
    for (const char* path : {"/api/tvl/login", "/api/tvl/logout"}) {
        auto p =
            http_request(port(), "POST", path, {{"Content-Type", "text/plain"}, {"Origin", "https://evil.example"}},
                         R"({"email":"other@example.com","password":"x","remember":false})");
        // The body is a well-formed log-in, so the refusal comes from where the request was sent
        // from and how, not from what it says.
        EXPECT_EQ(p.status, 403) << path;
        EXPECT_FALSE(p.header("Set-Cookie")) << path;
    }
    EXPECT_EQ(account_.received().size(), asked);  // the account service heard nothing
    EXPECT_EQ(state_file(), before);
    EXPECT_EQ(secret_lookup("user@example.com"), stored);

    // The service's own page still restores it.
    auto own =
        http_request(port(), "GET", "/api/tvl/session", {{"Origin", "http://127.0.0.1:" + std::to_string(port())}});
    // Also shows that the refusals above left the remembered login usable.
    EXPECT_EQ(json::parse(own.body).at("restored"), true);
}

TEST_F(AccountRoutes, Health) {
    start();
    // Asked without a cookie, so the health check works before any log-in.
    auto up = json::parse(get("/api/tvl/health").body).as_object();
    EXPECT_EQ(up.at("status"), "ok");
    EXPECT_EQ(up.at("base"), account_.base_url().c_str());
    account_.misbehave("/health", {200, "", "", true});
    auto r = get("/api/tvl/health");
    // The route itself answers 200 even when the account service is down; the trouble is told in
    // the body.
    EXPECT_EQ(r.status, 200);
    auto down = json::parse(r.body).as_object();
    EXPECT_EQ(down.at("status"), "error");
    EXPECT_TRUE(std::string(down.at("error").as_string()).starts_with("无法连接账户服务："));
    EXPECT_EQ(down.at("base"), account_.base_url().c_str());
}

TEST_F(AccountRoutes, ConcurrentLoginsLeaveAValidStateFile) {
    start();
    // All accounts exist before the first thread starts, so a refused log-in cannot come from a
    // missing account.
    for (int i = 0; i < 8; ++i) account_.add_account({"u" + std::to_string(i) + "@example.com", "pw", {}});
    std::vector<std::thread> threads;
    // Counted by all threads at once, hence atomic; the check follows after the joins.
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Rounds 0 and 2 are remembered and round 1 is not, so both kinds of write to the
            // state file meet.
            for (int k = 0; k < 3; ++k)
                if (login(k % 2 == 0, "u" + std::to_string(i) + "@example.com", "pw").status == 200) ++ok;
        });
    for (auto& t : threads) t.join();
    // 8 threads with 3 log-ins each.
    EXPECT_EQ(ok, 24);
    // Parsing throws on a half-written file. Which log-in wrote last is open, so just the types of
    // the fields are checked.
    auto state = state_file();
    EXPECT_TRUE(state.at("device_id").is_string());
    EXPECT_TRUE(state.at("remember").is_bool());
}

TEST_F(AccountRoutes, NeitherPasswordNorTokenLeaks) {
    start();
    const std::string password = "pw-that-must-never-leak-81f3";
    account_.add_account({"leak@example.com", password, {{"name", "L"}}});
    // Issued beforehand, so the test knows the exact token to search for; the canned log-in answer
    // then hands it out.
    const std::string token = account_.issue_token("leak@example.com");
    account_.misbehave("/auth/login", {200, R"({"access_token":")" + token + R"(","user":{"name":"L"}})"}, 1);

    // Gathers bodies and headers of the log-in, the pages, the refresh and the restore, to be
    // searched in one go.
    std::string answers;
    auto r = login(true, "leak@example.com", password);
    ASSERT_EQ(r.status, 200);
    std::string sid = cookie_set_by(r);
    answers += r.body;
    for (const char* path : {"/api/tvl/session", "/api/product", "/"}) answers += get(path, sid).body;
    answers += post("/api/tvl/refresh", "", sid).body;
    // Makes the next look-up read the token back from the keyring, a path the first session does
    // not take.
    svc_->restart();
    auto restored = get("/api/tvl/session");
    answers += restored.body;
    for (const auto& [k, v] : restored.headers) answers += k + v;
    for (const auto& [k, v] : r.headers) answers += k + v;

    for (const std::string& secret : {password, token}) {
        EXPECT_EQ(answers.find(secret), std::string::npos) << "an answer carries a secret";
        // Walks the whole data directory, so a secret in a log or a database there would be found
        // as well.
        for (const auto& f : std::filesystem::recursive_directory_iterator(svc_->root() / "data")) {
            if (f.is_regular_file()) {
                EXPECT_EQ(testing_support::read_file(f.path()).find(secret), std::string::npos) << f.path();
            }
        }
    }
    EXPECT_EQ(secret_lookup("leak@example.com"), token);  // the token is only where it belongs
}

}  // namespace

namespace {

// The program as a user starts it: nothing it prints carries the password or
// the token, whatever the log-in, refresh and log-out do.
TEST(AccountRoutesConsole, NeitherPasswordNorTokenInWhatTheProgramPrints) {
    sandbox::AccountService account;
    const std::string password = "console-password-never-printed-77";
    account.add_account({"print@example.com", password, {}});
    const std::string token = account.issue_token("print@example.com");
    account.misbehave("/auth/login", {200, R"({"access_token":")" + token + R"("})"}, 1);

    testing_support::ProgramCopy copy;
    auto p = copy.start({{"ACCOUNT_API_BASE", account.base_url()}});
    // The port is read from the program's output, so that line has to be printed first.
    ASSERT_TRUE(p->wait_for("登录地址")) << p->err();
    int port = testing_support::port_in(p->out());
    auto r = http_request(port, "POST", "/api/tvl/login", {},
                          R"({"email":"print@example.com","password":")" + password + R"(","remember":true})");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string sid = cookie_set_by(r);
    http_request(port, "POST", "/api/tvl/refresh", {{"Cookie", "tvl_session=" + sid}});
    // A wrong password takes the failing path, whose messages are searched too.
    http_request(port, "POST", "/api/tvl/login", {}, R"({"email":"print@example.com","password":"wrong"})");
    http_request(port, "POST", "/api/tvl/logout", {{"Cookie", "tvl_session=" + sid}});
    // The log-out is the last request, so the output is read after its line has appeared.
    ASSERT_TRUE(p->wait_for("  POST /api/tvl/logout", true)) << p->err();

    const std::string printed = p->out() + p->err();
    EXPECT_EQ(printed.find(password), std::string::npos) << printed;
    EXPECT_EQ(printed.find(token), std::string::npos) << printed;
    // Shows that requests are printed at all; without it, silence would pass the two checks above.
    EXPECT_NE(printed.find("  POST /api/tvl/login"), std::string::npos);
}

}  // namespace
