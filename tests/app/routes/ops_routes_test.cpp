// The operations routes over real HTTP: the gate in both modes with and
// without a session, the key list and its reload from a real keys file, the
// gateway mode's placeholder list, the server list, the inspection of a real
// sshd, and the relay started, switched and stopped over a real sshd.
#include "core/json.h"
#include "sandbox/account_service.h"
#include "support/http_client.h"
#include "support/sshd.h"
#include "support/test_service.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing_support::Files;
using testing_support::RawResponse;

// The same body answers an unknown path and a route that is switched off, so a signed-in user
// cannot tell the two apart.
const std::string NOT_FOUND = R"({"error":"not found"})";
const std::string LOGIN_REQUIRED = R"({"error":"login_required","next":"/login"})";

// On bad JSON the test is marked as failed and a null value comes back. A caller that wants a
// clean failure checks is_object() first, since at() on a null throws.
json::value parsed(const RawResponse& r) {
    try {
        return json::parse(r.body);
    } catch (const std::exception&) {
        ADD_FAILURE() << "not JSON: " << r.status << " " << r.body;
        return nullptr;
    }
}

std::string error_body(std::string_view message) {
    return core::to_json(json::object{{"error", message}});
}

// The relay's status record while nothing ever ran.
const std::string NEVER_RAN = core::to_json(json::object{
    {"active", false},
    {"server", nullptr},
    {"server_name", ""},
    {"host", nullptr},
    {"port", nullptr},
    {"since", nullptr},
    {"uptime_s", 0},
    {"ssh_alive", false},
    {"stats", {{"conn", 0}, {"up", 0}, {"down", 0}}},
    {"last_error", ""},
});

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool listening(int port) {
    // Makes one real connection attempt on the loopback address and closes it at once. Against a
    // running relay such a probe is a connection too, so it must not come before a check of the
    // relay's connection counter.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// curl as an independent SOCKS5 client (names resolved at the far side);
// the HTTP status, or -1.
int curl_through(int socks_port, const std::string& url) {
    // `-q` keeps a user's curl settings out of the run, and the time limit stops a dead relay from
    // hanging the test. Error output is joined to the status so that a failed run can say why.
    std::string cmd = "curl -q -s -S --max-time 30 --socks5-hostname 127.0.0.1:" + std::to_string(socks_port) +
                      " -o /dev/null -w '%{http_code}' '" + url + "' 2>&1";
    // pclose runs when the pointer goes out of scope, whichever return is taken. A failed popen
    // leaves it null, in which case the deleter is not called and the read loop is skipped.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::string got;
    std::array<char, 256> buf;
    while (p && fgets(buf.data(), buf.size(), p.get())) got += buf.data();
    try {
        // stoi reads the leading digits, so "200" gives 200, while empty output or text that
        // begins with a word throws and becomes -1.
        return std::stoi(got);
    } catch (const std::exception&) {
        ADD_FAILURE() << "curl: " << got;
        return -1;
    }
}

// A service over `files` and one signed-in user; requests carry that
// session unless told otherwise.
class OpsRoutes : public ::testing::Test {
protected:
    void start(const Files& files, app::LoadOptions o = {}) {
        // The new service is built before the assignment destroys the old one. A test that needs
        // the old one gone first, for instance to stop its relay, resets svc_ itself.
        svc_ = std::make_unique<testing_support::TestService>(files, testing_support::NO_ACCOUNT_SERVICE, o);
        sid_ = svc_->login();
    }

    app::Service& service() { return svc_->service(); }
    int port() const { return svc_->port(); }

    // With signed_in false no cookie is sent at all, so the service sees a visitor without a
    // session rather than one with an expired session.
    RawResponse get(const std::string& target, bool signed_in = true) {
        std::vector<std::pair<std::string, std::string>> h;
        if (signed_in) h.emplace_back("Cookie", "tvl_session=" + sid_);
        return testing_support::http_request(port(), "GET", target, h);
    }
    RawResponse post(const std::string& target, const std::string& body = "", bool signed_in = true) {
        std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"}};
        if (signed_in) h.emplace_back("Cookie", "tvl_session=" + sid_);
        return testing_support::http_request(port(), "POST", target, h, body);
    }
    // A GET drops `body`, and any other method name is sent as a POST. That is enough for the gate
    // table, which uses just these two.
    RawResponse request(const std::string& method, const std::string& target, const std::string& body, bool signed_in) {
        return method == "GET" ? get(target, signed_in) : post(target, body, signed_in);
    }

    std::unique_ptr<testing_support::TestService> svc_;
    std::string sid_;
};

// ---------------------------------------------------------------------------
// The gate

struct GateCase {
    const char* method;
    const char* target;
    int on_signed_in;  // status with operations mode on and a session
};

// The statuses are those for a signed-in user with operations mode on. The 404 rows matter as much
// as the others: without a session they must answer 401 too, so the gate has to act before the
// path or method is looked up.
const GateCase GATED[] = {
    {"GET", "/api/keys", 200},            // the key list
    {"GET", "/api/keys?verbose=1", 200},  // the prefix test ignores the query
    {"POST", "/api/reload-keys", 200},    // the reload
    {"GET", "/api/servers/list", 200},    // the server list
    {"GET", "/api/servers/status", 200},  // the inspection
    {"GET", "/api/relay/status", 200},    // the relay's status
    {"POST", "/api/relay/on", 502},       // there is no server to relay through
    {"POST", "/api/relay/off", 200},      // stopping a stopped relay
    {"GET", "/api/relay/nope", 404},      // an unknown path below a prefix
    {"POST", "/api/keys", 404},           // a GET route asked by POST
    {"GET", "/api/reload-keys", 404},     // a POST route asked by GET
    {"GET", "/api/keys-and-more", 404},   // a plain prefix test: gated like the rest
    {"POST", "/api/servers/list", 404},   // a GET route asked by POST
};

class OpsGate : public OpsRoutes, public ::testing::WithParamInterface<bool> {};

// Each route is asked twice in each mode. Without a session the answer is 401 whether the mode is
// on or off; with one it is 404 while off and the table's status while on. Checking the mode first
// would turn the 401 into a 404 in the "off" run.
TEST_P(OpsGate, SessionFirstThenOperationsMode) {
    const bool ops_mode = GetParam();
    // No server and an account probe that stays on this machine: the status
    // route answers at once.
    start({{"config/product.json", core::to_json(json::object{{"ops_mode", ops_mode}})},
           {"config/tavrel.json", R"({"servers":[],"account_health":"http://127.0.0.1:9/health",)"
                                  R"("relay":{"auto_start":false}})"}});
    // Makes sure the setting reached the service; otherwise both runs could test the same mode
    // without anyone noticing.
    ASSERT_EQ(service().product.ops_mode, ops_mode);

    for (const auto& c : GATED) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + (ops_mode ? " (ops on)" : " (ops off)"));
        auto out = request(c.method, c.target, "", false);
        EXPECT_EQ(out.status, 401);
        EXPECT_EQ(out.body, LOGIN_REQUIRED);

        auto in = request(c.method, c.target, "", true);
        // With the mode off even the working routes answer exactly like an unknown path, so the
        // table's status does not apply and the case ends here.
        if (!ops_mode) {
            EXPECT_EQ(in.status, 404);
            EXPECT_EQ(in.body, NOT_FOUND);
            continue;
        }
        EXPECT_EQ(in.status, c.on_signed_in) << in.body;
        EXPECT_EQ(in.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(in.header("Cache-Control"), "no-store");
        if (c.on_signed_in == 404) {
            EXPECT_EQ(in.body, NOT_FOUND);
        }
    }

    // The page: 404 while off whoever asks; while on, the login page first.
    auto page_out = get("/ops", false);
    // For the page the order is the reverse of the API's: the mode is looked at first. While off,
    // a visitor without a session gets 404 here, where an API route gives 401. The query string
    // must not keep the path from matching.
    auto page_in = get("/ops?tab=keys", true);
    if (!ops_mode) {
        EXPECT_EQ(page_out.status, 404);
        EXPECT_EQ(page_out.body, NOT_FOUND);
        EXPECT_EQ(page_in.status, 404);
        EXPECT_EQ(page_in.body, NOT_FOUND);
    } else {
        // A browser is sent to the login page by a redirect with an empty body, while the API
        // answers the same situation with JSON and 401.
        EXPECT_EQ(page_out.status, 302);
        EXPECT_EQ(page_out.header("Location"), "/login");
        EXPECT_EQ(page_out.body, "");
        EXPECT_EQ(page_in.status, 200);
        EXPECT_EQ(page_in.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(page_in.header("Cache-Control"), "no-store");
        // The page must be the file as it stands on disk, byte for byte.
        EXPECT_EQ(page_in.body, testing_support::read_file(service().paths.web_dir / "ops.html"));
    }
}

// Bool() runs the test for false and for true; the lambda makes the names end in "Off" and "On"
// instead of an index.
INSTANTIATE_TEST_SUITE_P(OpsMode, OpsGate, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// What the gate turns away does nothing: a running relay keeps its port and
// the keys in use stay, whether the session or the mode is missing.
TEST_F(OpsRoutes, TurnedAwayRequestsLeaveTheRelayAndTheKeysAlone) {
    testing_support::Sshd sshd;
    for (bool ops_mode : {false, true}) {
        SCOPED_TRACE(ops_mode ? "ops on, no session" : "ops off, with a session");
        // The settings name a reachable SSH server, so a request that slipped through the gate
        // could really restart or stop the relay.
        json::object cfg = sshd.tavrel_cfg();
        cfg["relay"] = json::object{{"auto_start", false}};
        start({{"config/tavrel.json", core::to_json(cfg)},
               {"config/product.json", core::to_json(json::object{{"ops_mode", ops_mode}})},
               {"config/keys.json", R"({"keys":[{"key":"sk-kept-000000000000001"}]})"}});
        // Each round lacks exactly one condition: a session without the mode, refused with 404,
        // then the mode without a session, refused with 401.
        const bool signed_in = !ops_mode;
        const int refused = ops_mode ? 401 : 404;
        // Started on the service object itself, because in these rounds the route would turn the
        // start away as well.
        auto running = service().relay.start("backend", service().tvl_cfg());
        const auto relay_port = running.at("port");
        // Taken before the file is changed. As the new file holds another key, a reload would
        // alter this status.
        const auto keys_before = core::to_json(service().pool->status());
        // A changed keys file that a reload would pick up.
        std::ofstream(service().paths.config_dir / "keys.json", std::ios::trunc)
            << R"({"keys":[{"key":"sk-other-00000000000002"}]})";

        // Each request would do visible harm if it got through: an unknown server stops the
        // running relay, an empty body restarts it, off stops it, and the reload swaps the key.
        for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
                 {"/api/relay/on", R"({"server":"nope"})"},
                 {"/api/relay/on", ""},
                 {"/api/relay/off", ""},
                 {"/api/reload-keys", ""},
             }) {
            auto r = post(target, body, signed_in);
            EXPECT_EQ(r.status, refused) << target << " " << body;
        }
        // Read from the service and not over HTTP, since the status route is closed by the same
        // gate.
        auto status = service().relay.status();
        EXPECT_TRUE(status.at("active").as_bool());
        EXPECT_EQ(status.at("port"), relay_port) << "the relay was restarted";
        EXPECT_EQ(core::to_json(service().pool->status()), keys_before) << "the keys were reloaded";
        // Ends this round's service and its relay before the next round builds a new one.
        svc_.reset();
    }
}

// ---------------------------------------------------------------------------
// The key list

const std::string LONG_KEY = "sk-live-0123456789abcdef0123456789abcdef";  // 40 characters: shown as 7 … 4
const std::string SHORT_KEY = "short-key";                                // 9: shown as a third, 3 …
const std::string OFF_KEY = "sk-off-99999999999999999999999999999999";    // disabled

// Builds a row as the service should print it. The defaults describe a key no request has used, so
// a test names only what has changed.
json::object key_row(std::string mask, bool enabled, std::string note, bool dead = false, int ok = 0, int fail = 0,
                     std::string last_error = "") {
    // The order of the members counts, because most tests compare serialized text. `cooling` is a
    // double and prints differently from an integer 0, so it must stay 0.0.
    return {{"mask", mask}, {"enabled", enabled}, {"dead", dead}, {"cooling", 0.0},          {"ok", ok},
            {"busy", 0},    {"fail", fail},       {"note", note}, {"last_error", last_error}};
}

class KeyRoutes : public OpsRoutes {
protected:
    // Five records go in and three keys come out: the blank one and the one without a key are
    // dropped, while the disabled one stays in the list. The padded short key has to be trimmed,
    // or its mask would not begin with "sho".
    void SetUp() override {
        start({{"config/tavrel.json", R"({"relay":{"auto_start":false,"required":false}})"},
               {"config/keys.json", core::to_json(json::object{
                                        {"keys",
                                         {
                                             json::object{{"key", LONG_KEY}, {"note", "主力"}},
                                             json::object{{"key", "  " + SHORT_KEY + "\t"}},
                                             json::object{{"key", OFF_KEY}, {"enabled", false}, {"note", "备用"}},
                                             json::object{{"key", "   "}, {"note", "blank: skipped"}},
                                             json::object{{"note", "no key: skipped"}},
                                         }},
                                    })}});
        // The keys file puts the service in key-pool mode. In gateway mode the list would be a
        // fixed placeholder and these tests would have nothing to look at.
        ASSERT_FALSE(service().gateway_mode());
        keys_file_ = service().paths.config_dir / "keys.json";
    }

    // Replaces the whole file. The service does not see the change until it is asked to reload.
    void write_keys(const std::string& text) { std::ofstream(keys_file_, std::ios::trunc) << text; }

    fs::path keys_file_;
};

TEST_F(KeyRoutes, TheListShowsMasksFlagsAndCountersNeverAKey) {
    auto r = get("/api/keys");
    ASSERT_EQ(r.status, 200);
    // Three keys are listed but only two are live, as the disabled one does not count. Its mask
    // keeps 7 characters in front and 4 behind, giving "sk-off-…9999" with nothing in between.
    EXPECT_EQ(r.body, core::to_json(json::object{{"keys",
                                                  {
                                                      key_row("sk-live…cdef", true, "主力"),
                                                      key_row("sho…", true, ""),
                                                      key_row("sk-off-…9999", false, "备用"),
                                                  }},
                                                 {"live", 2}}));
    for (const auto& key : {LONG_KEY, SHORT_KEY, OFF_KEY}) EXPECT_EQ(r.body.find(key), std::string::npos) << key;

    // What requests left on the keys shows; a retired key no longer counts.
    auto& pool = *service().pool;
    // The outcomes are reported straight to the pool, which shows what the list does with them
    // without a request having to reach a gateway.
    pool.report(LONG_KEY, app::KeyOutcome::ok);
    pool.report(SHORT_KEY, app::KeyOutcome::dead, "无效的密钥");
    auto after = parsed(get("/api/keys"));
    // One key is retired and one disabled, so of the three only the long one remains live.
    EXPECT_EQ(after.at("live"), 1);
    EXPECT_EQ(after.at("keys").at(0).at("ok"), 1);
    // Retiring sets `dead` and the reason but leaves the fail counter at 0, and `enabled` stays
    // true: that flag mirrors the file, while `dead` comes from use.
    EXPECT_EQ(after.at("keys").at(1), key_row("sho…", true, "", true, 0, 0, "无效的密钥"));
}

TEST_F(KeyRoutes, AReloadStartsEveryKeyAfreshAndFollowsTheFile) {
    // This reference is used again after both reloads, so the test relies on a reload refilling
    // the same pool object. Replacing the object would leave the reference dangling.
    auto& pool = *service().pool;
    // The long key gets one success and one failure and the short one is retired, so the reload
    // has a counter of each kind, an error text and a retirement to clear.
    pool.report(LONG_KEY, app::KeyOutcome::ok);
    pool.report(LONG_KEY, app::KeyOutcome::fail, "HTTP 500：boom");
    pool.report(SHORT_KEY, app::KeyOutcome::dead, "无效的密钥");
    // A failure does not take a key out of the live count and a retirement does: long key live,
    // short key dead, third key disabled, which makes 1.
    ASSERT_EQ(pool.live_count(), 1);

    // Same file: counters, cool-downs and retirements are gone.
    auto same = post("/api/reload-keys");
    ASSERT_EQ(same.status, 200) << same.body;
    // The expected rows are those of an unused pool. With the same file, the reload alone must
    // have cleared what was reported.
    EXPECT_EQ(same.body, core::to_json(json::object{{"keys",
                                                     {
                                                         key_row("sk-live…cdef", true, "主力"),
                                                         key_row("sho…", true, ""),
                                                         key_row("sk-off-…9999", false, "备用"),
                                                     }},
                                                    {"live", 2}}));
    EXPECT_EQ(get("/api/keys").body, same.body);

    // A changed file: the new list, in the file's order.
    write_keys(
        R"({"keys":[{"key":"sk-new-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","note":"新"},{"key":"sk-off-99999999999999999999999999999999"}]})");
    // The third key of the old file returns here without its `enabled` member and its note, so it
    // must come back enabled and without a note. Nothing may carry over from the earlier record.
    auto changed = post("/api/reload-keys");
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.body, core::to_json(json::object{{"keys",
                                                        {
                                                            key_row("sk-new-…aaaa", true, "新"),
                                                            key_row("sk-off-…9999", true, ""),
                                                        }},
                                                       {"live", 2}}));
    // Labels follow the position in the new file and start from 1, so a key the old file did not
    // have takes the first label.
    EXPECT_EQ(pool.channel_label("sk-new-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), "通道 1");
}

// One way of spoiling the keys file and the message it should bring. The message begins with the
// file's path, which is known only once the service runs, so the test puts it in front.
struct BadFile {
    const char* what;
    std::function<void(const fs::path&)> make;  // turns the keys file into the bad one
    std::string message;                        // after the file's path
    bool whole_message;                         // else the message only begins so
};

TEST_F(KeyRoutes, AFileThatCannotBeReadKeepsThePreviousKeys) {
    // Returns a function that writes the given text when it is called later. The text is captured
    // by copy because the parameter is gone by then.
    auto text = [](std::string t) { return [t](const fs::path& f) { std::ofstream(f, std::ios::trunc) << t; }; };
    const BadFile cases[] = {
        {"not JSON", text(R"({"keys":[{"key":"sk-half)"), ": 不是合法的 JSON（第 1 行第 ", false},
        {"empty", text(""), ": 不是合法的 JSON（", false},
        {"a list at the top", text(R"([{"key":"sk-listed-000000000001"}])"), ": 顶层必须是一个 JSON 对象", true},
        {"a base_url that is not text", text(R"({"base_url":5,"keys":[{"key":"sk-x-0000000000000001"}]})"),
         ": base_url 必须是文本，而不是 5", true},
        {"gone", [](const fs::path& f) { fs::remove(f); }, ": 找不到密钥文件", true},
    };
    const std::string before = get("/api/keys").body;
    // Without a live key to begin with, "the previous keys are still in use" would prove nothing.
    ASSERT_NE(parsed(get("/api/keys")).at("live"), 0);
    // Kept so that the file can be restored after each case, including the one that deletes it.
    const std::string good = testing_support::read_file(keys_file_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(keys_file_);
        auto r = post("/api/reload-keys");
        EXPECT_EQ(r.status, 500);
        json::value v = parsed(r);
        ASSERT_TRUE(v.is_object());
        std::string message(v.at("error").as_string());
        // For broken JSON only the beginning is fixed; what follows comes from the parser and is
        // not pinned down here. The other messages are compared in full.
        if (c.whole_message) {
            EXPECT_EQ(message, keys_file_.string() + c.message);
        } else {
            EXPECT_TRUE(message.starts_with(keys_file_.string() + c.message)) << message;
        }
        // The failed reload must not have touched the pool: same rows, same counters, same live
        // count. A reload that emptied the pool before reading the file would fail here.
        EXPECT_EQ(get("/api/keys").body, before) << "the previous keys are still in use";
        EXPECT_EQ(service().pool->live_count(), 2);
        // Each case starts from the readable file again. Opening it for writing also creates it
        // anew after the case that removed it.
        std::ofstream(keys_file_, std::ios::trunc) << good;
    }
    // A readable file again reloads as before.
    EXPECT_EQ(post("/api/reload-keys").body, before);
}

TEST_F(OpsRoutes, GatewayModeListsNoKeysAndReloadsNothing) {
    // The absence of keys.json at start decides the mode, and the mode then stays: the file
    // written further down does not change it.
    start({});  // no keys.json: gateway mode
    ASSERT_TRUE(service().gateway_mode());
    // No rows but `live` 1, so a page that asks whether a live key exists gets a yes in gateway
    // mode as well.
    const std::string placeholder = R"({"keys":[],"live":1})";
    auto r = get("/api/keys");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, placeholder);
    // A keys file that appears later is not read, however bad it is.
    std::ofstream(service().paths.config_dir / "keys.json") << "{ not json";
    // The answer is 200 although the file now holds broken JSON. In key-pool mode the same file
    // would give a 500, so this shows that the file was not opened.
    auto reloaded = post("/api/reload-keys");
    EXPECT_EQ(reloaded.status, 200);
    EXPECT_EQ(reloaded.body, placeholder);
    EXPECT_EQ(get("/api/keys").body, placeholder);
}

// ---------------------------------------------------------------------------
// The server list

TEST_F(OpsRoutes, TheServerListKeepsKeyAliasesBackAndSaysWhetherAKeyFileExists) {
    testing_support::TempDir keys;
    // The content is no valid key, and has_key must still be true, as the list checks only that
    // the file exists.
    const fs::path key_file = keys.write("id_present", "not checked here");
    fs::create_directories(keys.path() / "a-folder");
    // Each server has a different key situation: an existing file, a missing file, a folder, and
    // an alias that the `keys` table does not have. They also vary in which optional members they
    // give, so the defaults show as well.
    json::object cfg{
        {"servers",
         {
             json::object{{"id", "web"},
                          {"name", "前端"},
                          {"host", "web.example"},
                          {"user", "deploy"},
                          {"key", "present"},
                          {"release", "/srv/web/current"},
                          {"services", {"nginx", "web"}}},
             json::object{{"id", "api"},
                          {"name", "后端"},
                          {"host", "api.example"},
                          {"port", 2222},
                          {"user", "ops"},
                          {"key", "gone"},
                          {"services", json::array()}},
             json::object{{"id", "plot"}, {"name", "绘图"}, {"host", "plot.example"}, {"user", "u"}, {"key", "folder"}},
             json::object{{"id", "edge"},
                          {"name", "东京"},
                          {"host", "edge.example"},
                          {"user", "u"},
                          {"key", "unlisted"},
                          {"ssh", false},
                          {"health", "https://edge.example/health"}},
         }},
        {"keys",
         {{"present", key_file.string()},
          {"gone", (keys.path() / "no-such-file").string()},
          {"folder", (keys.path() / "a-folder").string()}}},
        {"relay", {{"auto_start", false}}},
    };
    start({{"config/tavrel.json", core::to_json(cfg)}});
    auto r = get("/api/servers/list");
    ASSERT_EQ(r.status, 200);
    // A server without a port gets 22, one without `ssh` gets true and one without services an
    // empty list, while `release` and `health` appear only where they were set. The `key` alias is
    // left out. Being compared as text, the order of members and servers counts too.
    EXPECT_EQ(r.body, core::to_json(json::object{
                          {"servers",
                           {
                               json::object{{"id", "web"},
                                            {"name", "前端"},
                                            {"host", "web.example"},
                                            {"port", 22},
                                            {"user", "deploy"},
                                            {"ssh", true},
                                            {"release", "/srv/web/current"},
                                            {"services", {"nginx", "web"}},
                                            {"has_key", true}},  // an existing file
                               json::object{{"id", "api"},
                                            {"name", "后端"},
                                            {"host", "api.example"},
                                            {"port", 2222},
                                            {"user", "ops"},
                                            {"ssh", true},
                                            {"services", json::array()},
                                            {"has_key", false}},  // the alias names a missing file
                               json::object{{"id", "plot"},
                                            {"name", "绘图"},
                                            {"host", "plot.example"},
                                            {"port", 22},
                                            {"user", "u"},
                                            {"ssh", true},
                                            {"services", json::array()},
                                            {"has_key", false}},  // a folder is no key file
                               json::object{{"id", "edge"},
                                            {"name", "东京"},
                                            {"host", "edge.example"},
                                            {"port", 22},
                                            {"user", "u"},
                                            {"ssh", false},
                                            {"services", json::array()},
                                            {"health", "https://edge.example/health"},
                                            {"has_key", false}},  // the alias is not among the keys
                           }},
                      }));
}

TEST_F(OpsRoutes, TheBuiltInServersAreListedInOrderWithoutTheirKeys) {
    // There is no `servers` member here, which brings in the built-in list. An empty list, as in
    // the gate test, means no servers instead.
    start({{"config/tavrel.json", R"({"relay":{"auto_start":false}})"}});
    auto v = parsed(get("/api/servers/list"));
    ASSERT_TRUE(v.is_object());
    std::vector<std::string> ids;
    for (const auto& s : v.at("servers").as_array()) {
        const auto& o = s.as_object();
        ids.emplace_back(o.at("id").as_string());
        EXPECT_FALSE(o.contains("key")) << ids.back();
        EXPECT_EQ(o.at("has_key"), false) << ids.back();
        // Boost.JSON keeps insertion order, so the element before end() is the member that was
        // added last.
        EXPECT_EQ((o.end() - 1)->key(), "has_key") << "has_key comes last";
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"frontend", "backend", "plotting", "tokyo"}));
}

// A port of 127.0.0.1 where nothing listens.
int closed_port() {
    // The address is left with port 0, which asks the kernel for a free port. The socket is bound
    // but does not listen, so after the close a connection to that port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname needs the size of the buffer going in, and it replaces the 0 in the address with
    // the port the kernel chose.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST_F(OpsRoutes, TheServerStatusProbesEveryServerAndTheAccountService) {
    testing_support::Sshd sshd;
    sandbox::AccountService account;
    json::object cfg = sshd.tavrel_cfg();
    json::object backend = cfg.at("servers").at(0).as_object();  // the sshd, with its key
    // A copy of the working server with another id, name and port, so its failure can come only
    // from the port and not from the user or the key.
    json::object refusing = backend;
    refusing["id"] = "refusing";
    refusing["name"] = "拒绝连接";
    refusing["port"] = closed_port();
    // Taken by position from the test server's settings, where entry 0 is the working server and
    // entry 2 the one without a key file.
    json::object keyless = cfg.at("servers").at(2).as_object();  // its key alias names no file
    cfg["servers"] = json::array{backend, refusing, keyless};
    cfg["account_health"] = account.base_url() + "/health";
    cfg["relay"] = json::object{{"auto_start", false}};
    app::LoadOptions o;
    // Set well above what a connection on this machine takes, yet low enough that a probe that
    // hangs ends the test soon.
    o.inspection.connect_s = 5;
    o.inspection.health_s = 5;
    start({{"config/tavrel.json", core::to_json(cfg)}}, o);

    auto r = get("/api/servers/status");
    ASSERT_EQ(r.status, 200);
    json::value v = parsed(r);
    ASSERT_TRUE(v.is_object());
    const json::object& result = v.get_object();
    // regex_match has to cover the entire string, so a time zone or a fraction of a second after
    // the time would fail.
    EXPECT_TRUE(std::regex_match(std::string(result.at("checked_at").as_string()),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << result.at("checked_at");
    EXPECT_EQ(result.at("account").at("ok"), true) << core::to_json(result.at("account"));
    EXPECT_EQ(result.at("account").at("status"), 200);
    const json::array& servers = result.at("servers").as_array();
    // The checks below address the servers by index, so a shorter list has to stop the test here.
    // The answer keeps the order of the settings.
    ASSERT_EQ(servers.size(), 3u) << r.body;

    // The sshd: logged in, the script run, its host name read.
    const json::object& up = servers[0].as_object();
    std::vector<std::string> keys;
    for (const auto& m : up) keys.emplace_back(m.key());
    // Parsed objects keep their order, so this fixes the names of the members and their sequence
    // at once.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "host", "user", "ok", "ssh", "facts", "services", "error",
                                              "latency_ms"}));
    EXPECT_EQ(up.at("id"), "backend");
    EXPECT_EQ(up.at("ok"), true) << core::to_json(up);
    std::array<char, 256> host{};
    ::gethostname(host.data(), host.size() - 1);
    // The sshd runs on this machine, so the host name read through SSH must be the one gethostname
    // gives. The array starts as zeros and its last byte is not handed out, which keeps the name
    // terminated.
    EXPECT_EQ(up.at("facts").at("hostname"), host.data());
    EXPECT_TRUE(up.at("error").is_null());
    EXPECT_TRUE(up.at("latency_ms").is_int64());

    // Nothing listens: the SSH client's reason, after a measured try.
    const json::object& down = servers[1].as_object();
    EXPECT_EQ(down.at("id"), "refusing");
    EXPECT_EQ(down.at("ok"), false);
    ASSERT_TRUE(down.at("error").is_string()) << core::to_json(down);
    EXPECT_FALSE(down.at("error").as_string().empty());
    EXPECT_TRUE(down.at("latency_ms").is_int64());

    // No key file: no try at all.
    const json::object& no_key = servers[2].as_object();
    EXPECT_EQ(no_key.at("id"), "keyless");
    EXPECT_EQ(no_key.at("ok"), false);
    // The message names the alias looked for, "missing", so that whoever reads it knows which
    // entry to fill in.
    EXPECT_EQ(no_key.at("error"), "未配置私钥路径（config/tavrel.json → keys.missing）");
    // The latency is null because no connection was tried. The refusing server above failed as
    // well, but it has a number since its attempt was timed.
    EXPECT_TRUE(no_key.at("latency_ms").is_null());
}

// Three inspections of a server whose status command prints a line every
// second and never ends by itself: each answers when its wait is over, and
// none leaves its probe or its SSH connection behind.
TEST_F(OpsRoutes, InspectionsOfATricklingServerLeaveNoConnectionBehind) {
    testing_support::Sshd sshd;
    json::object cfg = sshd.tavrel_cfg();
    json::object backend = cfg.at("servers").at(0).as_object();
    json::object slow = backend;
    slow["id"] = "slow";
    // Same server and account as the healthy one, but with a key of its own. The key decides which
    // command runs, so one sshd can play both servers.
    slow["key"] = "trickle";
    // A forced command runs in place of the one the client asks for. The steady output matters: a
    // reader that waited for silence or for the end of the output would never stop.
    cfg["keys"].as_object()["trickle"] = sshd.forced_key("trickle", "while :; do echo tick; sleep 1; done").string();
    cfg["servers"] = json::array{slow, backend};
    cfg["relay"] = json::object{{"auto_start", false}};
    app::LoadOptions o;
    // The loop never ends, so no choice of limits lets its script finish. They only decide how
    // soon the inspection gives up.
    o.inspection = {.connect_s = 2, .script_extra_s = 20, .wait_extra_s = 1, .health_s = 2};
    start({{"config/tavrel.json", core::to_json(cfg)}}, o);

    // Sized before the threads start, so the elements do not move while each thread writes its
    // own.
    std::vector<RawResponse> answers(3);
    std::vector<std::thread> pages;
    // `a` is a reference to an element, so the thread writes to that element even after the loop
    // has gone on. The three requests overlap, which puts several stuck probes in flight at once.
    for (auto& a : answers) pages.emplace_back([&] { a = get("/api/servers/status"); });
    for (auto& t : pages) t.join();
    for (const auto& a : answers) {
        ASSERT_EQ(a.status, 200) << a.body;
        json::value v = parsed(a);
        // The stuck server gets its timeout as the error, and the healthy one in the same answer
        // is still reported as ok, so one does not spoil the other.
        EXPECT_EQ(v.at("servers").at(0).at("error"), "超时") << a.body;
        EXPECT_EQ(v.at("servers").at(1).at("ok"), true) << a.body;
    }
    const auto answered = std::chrono::steady_clock::now();
    // The connections are counted at the sshd, which shows whether the SSH clients are really gone
    // and not just forgotten by the service.
    EXPECT_TRUE(testing_support::eventually([&] { return sshd.client_connections() == 0; }));
    // The clock starts once the answers are in. The command itself would run on for ever, so
    // connections that vanish this soon were ended by the service.
    EXPECT_LT(testing_support::seconds_since(answered), testing_support::scaled_seconds(3))
        << "connections outlived the answers";
    // Checked after the connections are gone, so a probe that still hangs on with its client
    // already dead is noticed too.
    EXPECT_EQ(service().inspector.probes_in_flight(), 0u);
}

// A record with nothing but its id is as far as a list that loads lets a
// record go: every route answers it with its defaults or its reason.
TEST_F(OpsRoutes, ARecordWithOnlyAnIdIsAnsweredEverywhere) {
    start({{"config/tavrel.json", R"({"servers":[{"id":"bare"}],"relay":{"auto_start":false}})"}});
    auto list = get("/api/servers/list");
    ASSERT_EQ(list.status, 200);
    // The missing name falls back to the id, the port to 22, and host and user to empty text. A
    // page can read these members without checking whether they are there.
    EXPECT_EQ(list.body, R"({"servers":[{"id":"bare","name":"bare","host":"","port":22,"user":"","ssh":true,)"
                         R"("services":[],"has_key":false}]})");
    auto on = post("/api/relay/on", R"({"server":"bare"})");
    EXPECT_EQ(on.status, 502);
    // The message shows the server's name, which is its id here because the record has no name.
    // The start fails on the missing key path.
    EXPECT_EQ(on.body, error_body("中转启动失败：未配置 bare 的私钥路径"));
    auto status = get("/api/servers/status");
    ASSERT_EQ(status.status, 200) << status.body;
    json::value v = parsed(status);
    // The record names no alias, so nothing follows "keys." in the message. The keyless server in
    // the test above has "missing" in that place.
    EXPECT_EQ(v.at("servers").at(0).at("error"), "未配置私钥路径（config/tavrel.json → keys.）") << status.body;
}

// ---------------------------------------------------------------------------
// The relay over a real sshd

class RelayRoutes : public OpsRoutes {
protected:
    // The sshd's settings plus "alt", a second exit on the same server;
    // `default_server` is `relay`.`default_server` when given.
    void start_relay_service(std::optional<std::string> default_server = std::nullopt) {
        // "alt" is a copy of the first server with another id and name, so both exits lead to the
        // same sshd with the same key. What differs in a status is then due to the choice of exit.
        json::object cfg = sshd_.tavrel_cfg();
        json::object alt = cfg.at("servers").at(0).as_object();
        alt["id"] = "alt";
        alt["name"] = "备用出口";
        cfg.at("servers").as_array().push_back(alt);
        json::object relay{{"auto_start", false}};
        // An empty string is a given value and is written to the settings, while nullopt leaves
        // the member out. The target table uses both.
        if (default_server) relay["default_server"] = *default_server;
        cfg["relay"] = relay;
        start({{"config/tavrel.json", core::to_json(cfg)},
               {"config/keys.json", R"({"keys":[{"key":"sk-relay-00000000000001"}]})"}});
    }

    // Posts the body, checks the status and returns the answer's object. If the answer is not an
    // object the result is empty, and the caller's at() then throws and fails the test.
    json::object relay_on(const std::string& body, int expect = 200) {
        auto r = post("/api/relay/on", body);
        EXPECT_EQ(r.status, expect) << body << ": " << r.body;
        json::value v = parsed(r);
        return v.is_object() ? v.get_object() : json::object();
    }

    json::object relay_status() {
        auto r = get("/api/relay/status");
        EXPECT_EQ(r.status, 200);
        json::value v = parsed(r);
        return v.is_object() ? v.get_object() : json::object();
    }

    testing_support::Sshd sshd_;
};

TEST_F(RelayRoutes, OnRelaysOffStopsAndStatusFollows) {
    start_relay_service();
    // auto_start is off in these settings, so nothing has run yet and the record can be compared
    // as a whole.
    EXPECT_EQ(get("/api/relay/status").body, NEVER_RAN);
    auto off = post("/api/relay/off");  // nothing runs: nothing to do
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(off.body, NEVER_RAN);

    // An empty body: the default exit, "backend".
    json::object on = relay_on("");
    EXPECT_EQ(on.at("active"), true);
    EXPECT_EQ(on.at("server"), "backend");
    EXPECT_EQ(on.at("server_name"), "测试后端");
    EXPECT_EQ(on.at("host"), "127.0.0.1");
    ASSERT_TRUE(on.at("port").is_int64());
    EXPECT_TRUE(on.at("since").is_double());
    EXPECT_EQ(on.at("ssh_alive"), true);
    EXPECT_EQ(on.at("stats"), (json::object{{"conn", 0}, {"up", 0}, {"down", 0}}));
    EXPECT_EQ(on.at("last_error"), "");
    json::object seen = relay_status();
    // Asking for the status must not start the relay anew: port and start time stay those that the
    // start answered with.
    EXPECT_EQ(seen.at("port"), on.at("port"));
    EXPECT_EQ(seen.at("since"), on.at("since"));
    const int first_port = static_cast<int>(on.at("port").as_int64());

    // Another exit: the old port closes, a new one opens with fresh counters,
    // and traffic goes through it.
    json::object alt = relay_on(R"({"server":"alt"})");
    EXPECT_EQ(alt.at("server"), "alt");
    EXPECT_EQ(alt.at("server_name"), "备用出口");
    const int alt_port = static_cast<int>(alt.at("port").as_int64());
    EXPECT_NE(alt_port, first_port);
    // Asked right after the switch has been answered, so the old relay must already be closed by
    // then and not some time later.
    EXPECT_FALSE(listening(first_port)) << "the first relay still listens";
    // The request goes into the relay's port, through the sshd and back to this very service, so
    // no outside host is needed. curl speaks SOCKS5 on its own and would notice a relay that only
    // our code understands.
    EXPECT_EQ(curl_through(alt_port, "http://127.0.0.1:" + std::to_string(port()) + "/api/product"), 200);
    json::object busy = relay_status();
    // Exactly one connection: the curl run above. The earlier probe went to the old port, and the
    // counters began afresh with the new one, so another connection to this port before this line
    // would break the count.
    EXPECT_EQ(busy.at("stats").at("conn"), 1);
    EXPECT_GT(busy.at("stats").at("up").as_int64(), 0);
    EXPECT_GT(busy.at("stats").at("down").as_int64(), 0);

    // Off: stopped, with the last run's counters.
    auto stopped = post("/api/relay/off");
    ASSERT_EQ(stopped.status, 200);
    json::object s = parsed(stopped).as_object();
    EXPECT_EQ(s.at("active"), false);
    EXPECT_TRUE(s.at("server").is_null());
    EXPECT_EQ(s.at("server_name"), "");
    EXPECT_TRUE(s.at("host").is_null());
    EXPECT_TRUE(s.at("port").is_null());
    EXPECT_TRUE(s.at("since").is_null());
    EXPECT_EQ(s.at("uptime_s"), 0);
    EXPECT_EQ(s.at("ssh_alive"), false);
    // The counters are those read just before stopping. Stopping clears the server, port and start
    // time but not the totals.
    EXPECT_EQ(s.at("stats"), busy.at("stats"));
    EXPECT_FALSE(listening(alt_port));
    // Nothing in a stopped record depends on the time, as `uptime_s` is 0, so two readings can be
    // compared as text.
    EXPECT_EQ(get("/api/relay/status").body, stopped.body);
}

struct TargetCase {
    std::optional<std::string> default_server;  // relay.default_server in the settings
    const char* body;
    const char* exit;  // the server the relay starts on
};

// The exit is chosen in three steps: the body's `server`, then the setting, then "backend", and an
// empty value passes to the next step. With the setting "alt", a body of null, "" or false gives
// "alt", and only {"server":"backend"} overrides it.
TEST_F(RelayRoutes, TheBodyNamesTheExitElseTheSettingsElseBackend) {
    const TargetCase cases[] = {
        {std::nullopt, "", "backend"},    // no body, no setting
        {std::nullopt, "{}", "backend"},  // no member
        {std::nullopt, R"({"server":"alt"})", "alt"},
        {"", R"({"server":""})", "backend"},            // an empty setting means backend too
        {"alt", "", "alt"},                             // the setting
        {"alt", R"({"server":null})", "alt"},           // null is no choice
        {"alt", R"({"server":""})", "alt"},             // nor is empty text
        {"alt", R"({"server":false})", "alt"},          // nor another empty value
        {"alt", R"({"server":"backend"})", "backend"},  // the body wins
        {"alt", R"({"other":"backend"})", "alt"},       // other members are ignored
    };
    // Needed beside started_with, which begins as nullopt just like the first case's setting.
    // Without the flag the first case would take the service for running when there is none.
    bool started = false;
    std::optional<std::string> started_with;  // the setting of the service that runs
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("default ") + c.default_server.value_or("(none)") + ", body " + c.body);
        // A service is built only when the setting changes. The cases are grouped by setting, so
        // the ten of them need three services; reordering the table would cost more starts but
        // change no result.
        if (!started || started_with != c.default_server) {
            // Ends the old service and its relay first, since start() would otherwise build the
            // new one while the old still runs.
            svc_.reset();
            start_relay_service(c.default_server);
            started = true;
            started_with = c.default_server;
        }
        json::object on = relay_on(c.body);
        EXPECT_EQ(on.at("server"), c.exit);
        EXPECT_EQ(on.at("active"), true);
        EXPECT_EQ(relay_status().at("server"), c.exit);
    }
}

// A body that asks for an exit which cannot be used, with the reason expected after the common
// beginning.
struct StartFailure {
    const char* body;
    const char* message;  // after "中转启动失败："
};

TEST_F(RelayRoutes, AStartThatFailsAnswers502AndLeavesTheRelayStopped) {
    start_relay_service();
    const StartFailure cases[] = {
        {R"({"server":"nope"})", "未知的服务器：nope"},
        {R"({"server":"plain"})", "该服务器未启用 SSH 中转"},     // HTTP-only server
        {R"({"server":"keyless"})", "未配置 无密钥 的私钥路径"},  // its key file is missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Each case first brings up the default exit, so that there is a running relay to lose.
        // Its port is kept to check afterwards that it is closed.
        const int before = static_cast<int>(relay_on("").at("port").as_int64());
        auto r = post("/api/relay/on", c.body);
        EXPECT_EQ(r.status, 502);
        // The third case is asked for by its id "keyless", but the message shows the server's
        // display name.
        EXPECT_EQ(r.body, error_body(std::string("中转启动失败：") + c.message));
        json::object s = relay_status();
        EXPECT_EQ(s.at("active"), false) << "the relay that ran before is stopped";
        EXPECT_TRUE(s.at("port").is_null());
        // The status could say "stopped" while the socket is still open, so the port itself is
        // tried as well.
        EXPECT_FALSE(listening(before));
    }

    // The server cannot be reached: the SSH client's reason, and the status
    // still names the chosen exit.
    relay_on("");
    // The relay comes up while the sshd is still there, and the server goes away only after that.
    // The request for "alt" then fails at connecting and not at a check of the settings.
    sshd_.stop();
    auto r = post("/api/relay/on", R"({"server":"alt"})");
    EXPECT_EQ(r.status, 502);
    json::value v = parsed(r);
    ASSERT_TRUE(v.is_object());
    std::string message(v.at("error").as_string());
    EXPECT_TRUE(message.starts_with("中转启动失败：")) << message;
    // The reason is the SSH client's own wording, so the test asks only that something follows the
    // common beginning.
    EXPECT_GT(message.size(), std::string("中转启动失败：").size()) << "no reason given";
    json::object s = relay_status();
    EXPECT_EQ(s.at("active"), false);
    // After a deliberate stop the server is null, but after a failed connection it stays, so the
    // page can show which exit failed. `active` is what tells that nothing runs.
    EXPECT_EQ(s.at("server"), "alt");
    EXPECT_EQ(s.at("server_name"), "备用出口");
    EXPECT_EQ(s.at("host"), "127.0.0.1");
    EXPECT_EQ(s.at("ssh_alive"), false);
}

// A body refused before the relay is touched, with its message. Such a request answers 400,
// whereas a start that was tried and failed answers 502.
struct BadBody {
    const char* body;
    const char* error;  // the whole message, or its beginning when `prefix`
    bool prefix;
};

// The counterpart of the failing starts: a 502 leaves the relay stopped, but a 400 must leave it
// running. The body therefore has to be judged in full before the old relay is closed.
TEST_F(RelayRoutes, ABodyItCannotUseIsRefusedAndTheRelayRunsOn) {
    start_relay_service();
    // The line runs between empty and wrong: null, "" and false count as no choice in the target
    // table, but true, a number, a list or an object is refused. In the same way an empty body is
    // accepted while the JSON text null is not.
    const BadBody cases[] = {
        {R"({"server":5})", "server 必须是服务器 id（文本）", false},
        {R"({"server":true})", "server 必须是服务器 id（文本）", false},
        {R"({"server":["alt"]})", "server 必须是服务器 id（文本）", false},
        {R"({"server":{"id":"alt"}})", "server 必须是服务器 id（文本）", false},
        {R"(["alt"])", "请求体必须是 JSON 对象", false},
        {R"("alt")", "请求体必须是 JSON 对象", false},
        {"null", "请求体必须是 JSON 对象", false},
        {R"({"server":"alt")", "请求体解析失败：", true},  // not JSON: the front's answer
        {"\xff\xfe", "请求体解析失败：", true},            // not UTF-8
    };
    // Started once for the whole table, so its port serves as a mark: a relay that was stopped and
    // started again in between would show another one.
    const json::object running = relay_on("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = post("/api/relay/on", c.body);
        EXPECT_EQ(r.status, 400);
        json::value v = parsed(r);
        ASSERT_TRUE(v.is_object());
        std::string message(v.at("error").as_string());
        // When the body cannot be parsed, the parser's detail follows the fixed beginning, so only
        // that beginning is compared.
        if (c.prefix) {
            EXPECT_TRUE(message.starts_with(c.error)) << message;
        } else {
            EXPECT_EQ(message, c.error);
        }
        json::object s = relay_status();
        EXPECT_EQ(s.at("active"), true);
        EXPECT_EQ(s.at("server"), "backend");
        EXPECT_EQ(s.at("port"), running.at("port")) << "the relay was restarted";
    }
}

}  // namespace
