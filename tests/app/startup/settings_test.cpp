// Loading the service over its settings files: merges, derived values and
// the failures that stop start-up.
#include "app/startup/settings.h"
#include "app/routes/routes.h"
#include "app/startup/service.h"
#include "core/config_file.h"
#include "core/json.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/test_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace json = boost::json;
using testing_support::Files;
using testing_support::PortHolder;
using testing_support::TempDir;

// Gives a JSON string's bare characters, without the quotes that to_json would put round them, so
// the result compares with a path's text. The is_string test must come first because get_string
// does not check the kind it is called on. Other kinds come out serialised, so a wrong one shows
// in the failure message.
std::string text(const json::value& v) {
    return v.is_string() ? std::string(v.get_string()) : core::to_json(v);
}

// Writes the files before loading, since loading reads them. The caller owns the returned service
// and keeps the TempDir alive longer than it, because the service's paths lie below that root.
// Exceptions pass through, which the failing cases further down rely on.
std::unique_ptr<app::Service> load(const TempDir& root, const Files& files) {
    testing_support::prepare_root(root, files);
    return testing_support::load_service(root);
}

TEST(ServiceLoad, NoSettingsFilesGiveTheDefaults) {
    TempDir root;
    auto s = load(root, {});
    EXPECT_TRUE(s->gateway_mode());
    // The gateway address is the account base with "/predict/v1" added, and here that base is the
    // one the test support passes in.
    EXPECT_EQ(s->gw.base_url(), "http://127.0.0.1:9/api/predict/v1");
    // The default of 12 hours in seconds: 12 × 3600 = 43200.
    EXPECT_EQ(s->sessions.ttl(), 43200.0);
    EXPECT_EQ(s->product.cloud_concurrency, 4);
    EXPECT_EQ(s->lanes.cloud.slots(), 4);
    EXPECT_EQ(s->lanes.local.slots(), 1);
    EXPECT_TRUE(s->product.ops_mode);
    EXPECT_EQ(s->pool->live_count(), 1);  // the gateway placeholder
    // In gateway mode a text that is no configured key still gets a label, the vendor's name.
    EXPECT_EQ(s->pool->channel_label("anything"), "Tavrel");
    // Compares serialised text because equality of two JSON objects ignores member order, and the
    // order is part of what is checked here.
    EXPECT_EQ(core::to_json(s->product_info().at("quality_tiers").as_array()[0]),
              R"({"id":"low","label":"Low","name":"Tavrel model · Low","desc":"速度最快、排队最少，日常出图"})");
    EXPECT_EQ(s->product_info().at("default_quality"), "low");
    EXPECT_EQ(text(s->tvl_cfg().at("known_hosts")), (root.path() / "config/known_hosts").string());
    EXPECT_EQ(s->tvl_cfg().at("relay"), json::object());
    EXPECT_EQ(s->local.merged.at("engine"), "qwen");
    EXPECT_EQ(s->quality.cloud_tier(), "high");
    // the account service's built-in health URL, not the (test's) overridden base
    EXPECT_EQ(s->inspector.account_health(), tavrel::default_account_base() + "/health");
    // the data directories exist after every load
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "data/uploads"));
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "data/outputs"));
}

// One row of the table: the files to put below the root and the checks to run on the service
// loaded from them. A row fails inside its own lambda, so expectations there report their own
// lines.
struct LoadCase {
    const char* what;
    Files files;
    // Receives the root too, because a path derived from it differs from run to run and cannot be
    // written into the table.
    std::function<void(const app::Service&, const std::filesystem::path& root)> check;
};

// Four entries for the key pool: a live key, one of blanks, a disabled one and another live one.
// That makes two live keys, and the gaps between them show how positions are counted.
const std::string KEYS =
    R"({"keys":[{"key":"sk-aaaaaaaaaaaaaaaa"},{"key":"  "},{"key":"sk-b","enabled":false},{"key":"sk-c"}]})";

// GoogleTest finds this overload through the argument's type and prints the description. Without
// it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.what;
}

class ServiceLoadCases : public ::testing::TestWithParam<LoadCase> {};

// A fresh root for the case, so no settings file carries over from another. The service is
// declared after the root and is therefore destroyed before the directory goes.
TEST_P(ServiceLoadCases, Derives) {
    TempDir root;
    auto s = load(root, GetParam().files);
    GetParam().check(*s, root.path());
}

// The names are built from the index because GoogleTest accepts only letters, digits and
// underscores in them, while the descriptions hold spaces and punctuation. Inserting a row
// renumbers those after it, which matters to a filter that names a case by number.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceLoadCases,
    ::testing::Values(
        LoadCase{"keys.json present, no gateway member: key-pool mode",
                 {{"config/keys.json", KEYS}},
                 [](const app::Service& s, auto&) {
                     EXPECT_FALSE(s.gateway_mode());
                     EXPECT_EQ(s.pool->live_count(), 2);  // blank key skipped, disabled key not live
                     // The blank entry takes no position but the disabled one does: the first key
                     // is 1, sk-b is 2 and sk-c is 3. Counting the blank would give 4, and
                     // dropping the disabled key would give 2.
                     EXPECT_EQ(s.pool->channel_label("sk-c"), "通道 3");
                 }},
        LoadCase{"keys.json present and gateway enabled: gateway mode",
                 {{"config/keys.json", KEYS}, {"config/tavrel.json", R"({"gateway":{"enabled":true}})"}},
                 [](const app::Service& s, auto&) { EXPECT_TRUE(s.gateway_mode()); }},
        LoadCase{"no keys.json but gateway disabled: key-pool mode over the key file",
                 {{"config/tavrel.json", R"({"gateway":{"enabled":0}})"}, {"config/keys.json", R"({"keys":[]})"}},
                 [](const app::Service& s, auto&) {
                     // The number 0 reads as false here. An empty key list is a valid file and
                     // gives a pool with nothing live, whereas a missing file in this mode stops
                     // the load.
                     EXPECT_FALSE(s.gateway_mode());
                     EXPECT_EQ(s.pool->live_count(), 0);
                 }},
        LoadCase{"a non-empty text counts as true",
                 {{"config/keys.json", KEYS}, {"config/tavrel.json", R"({"gateway":{"enabled":"no"}})"}},
                 [](const app::Service& s, auto&) { EXPECT_TRUE(s.gateway_mode()); }},
        LoadCase{"null counts as false",
                 {{"config/tavrel.json", R"({"gateway":{"enabled":null}})"}, {"config/keys.json", KEYS}},
                 [](const app::Service& s, auto&) { EXPECT_FALSE(s.gateway_mode()); }},
        LoadCase{"a gateway member without enabled falls back to the key file's presence",
                 {{"config/tavrel.json", R"({"gateway":{"base":"http://127.0.0.1:1/gw"}})"}},
                 [](const app::Service& s, auto&) {
                     // With no "enabled" member the absence of keys.json decides, and that means
                     // gateway mode. The base address in the same object is still used as written.
                     EXPECT_TRUE(s.gateway_mode());
                     EXPECT_EQ(s.gw.base_url(), "http://127.0.0.1:1/gw");
                 }},
        LoadCase{"account_api_base overrides, trailing slashes go, the gateway follows",
                 {{"config/tavrel.json", R"({"account_api_base":"http://127.0.0.1:7/acct//"})"}},
                 [](const app::Service& s, auto&) {
                     EXPECT_EQ(s.account.base_url(), "http://127.0.0.1:7/acct");
                     // Built from the trimmed base: "/acct//" becomes "/acct", then "/predict/v1"
                     // follows. Joining before trimming would leave doubled slashes in the middle.
                     EXPECT_EQ(s.gw.base_url(), "http://127.0.0.1:7/acct/predict/v1");
                 }},
        LoadCase{"relay object replaces the default whole; unknown members are kept",
                 {{"config/tavrel.json", R"({"relay":{"auto_start":false},"extra":[1]})"}},
                 [](const app::Service& s, auto&) {
                     // The settings object keeps what the file wrote and gains no defaults inside
                     // "relay". Defaults for absent relay members appear in the typed settings
                     // instead, as SettingsAreTypedOnceAtLoad checks.
                     EXPECT_EQ(core::to_json(s.tvl_cfg().at("relay")), R"({"auto_start":false})");
                     EXPECT_EQ(core::to_json(s.tvl_cfg().at("extra")), "[1]");
                     // A member the file leaves out still exists after the merge, so at() finds an
                     // empty object instead of throwing.
                     EXPECT_EQ(s.tvl_cfg().at("keys"), json::object());
                 }},
        LoadCase{"relative known_hosts resolves below ROOT",
                 {{"config/tavrel.json", R"({"known_hosts":"etc/kh"})"}},
                 [](const app::Service& s, const std::filesystem::path& root) {
                     EXPECT_EQ(text(s.tvl_cfg().at("known_hosts")), (root / "etc/kh").string());
                 }},
        LoadCase{"absolute known_hosts stays",
                 {{"config/tavrel.json", R"({"known_hosts":"/etc/ssh/kh"})"}},
                 [](const app::Service& s, auto&) { EXPECT_EQ(text(s.tvl_cfg().at("known_hosts")), "/etc/ssh/kh"); }},
        LoadCase{"empty known_hosts means config/known_hosts",
                 {{"config/tavrel.json", R"({"known_hosts":""})"}},
                 [](const app::Service& s, const std::filesystem::path& root) {
                     // Empty text counts as absent. Resolving it like other relative paths would
                     // give the root directory itself and not a file.
                     EXPECT_EQ(text(s.tvl_cfg().at("known_hosts")), (root / "config/known_hosts").string());
                 }},
        LoadCase{"ACCOUNT_HEALTH follows neither the environment nor account_api_base",
                 {{"config/tavrel.json", R"({"account_api_base":"http://127.0.0.1:7/acct"})"}},
                 [](const app::Service& s, auto&) {
                     EXPECT_EQ(s.account.base_url(), "http://127.0.0.1:7/acct");
                     // The account client moves to the file's base while the health address stays
                     // at its built-in value, so the two are separate settings and changing one
                     // does not move the other.
                     EXPECT_EQ(s.inspector.account_health(), "https://account.tavrel.example/api/health");
                 }},
        LoadCase{"account_health sets ACCOUNT_HEALTH as written",
                 {{"config/tavrel.json", R"({"account_health":"http://127.0.0.1:7/status/"})"}},
                 [](const app::Service& s, auto&) {
                     // The closing slash survives here, unlike in account_api_base, where trailing
                     // slashes are trimmed.
                     EXPECT_EQ(s.inspector.account_health(), "http://127.0.0.1:7/status/");
                     EXPECT_EQ(s.account.base_url(), "http://127.0.0.1:9/api");  // the account client is untouched
                 }},
        LoadCase{"session_hours 0 means 12",
                 {{"config/tavrel.json", R"({"session_hours":0})"}},
                 [](const app::Service& s, auto&) { EXPECT_EQ(s.sessions.ttl(), 43200.0); }},
        LoadCase{"session_hours 0.5 is 1800 seconds",
                 {{"config/tavrel.json", R"({"session_hours":0.5})"}},
                 [](const app::Service& s, auto&) { EXPECT_EQ(s.sessions.ttl(), 1800.0); }},
        LoadCase{"session_hours as numeric text",
                 {{"config/tavrel.json", R"({"session_hours":" 2 "})"}},
                 [](const app::Service& s, auto&) { EXPECT_EQ(s.sessions.ttl(), 7200.0); }},
        LoadCase{"product.json with only a vendor keeps every other default",
                 {{"config/product.json", R"({"vendor":"Acme"})"}},
                 [](const app::Service& s, auto&) {
                     EXPECT_EQ(s.product_info().at("vendor"), "Acme");
                     EXPECT_EQ(s.product_info().at("name"), "Lumaro");
                     // The three default tiers remain because product.json is merged member by
                     // member and this one names just the vendor.
                     EXPECT_EQ(s.product_info().at("quality_tiers").as_array().size(), 3u);
                     EXPECT_EQ(s.product_info().at("ops_mode"), true);
                 }},
        LoadCase{"a quality_tiers list replaces the default list",
                 {{"config/product.json", R"({"quality_tiers":[{"id":"max","label":"M"}],"ops_mode":0})"}},
                 [](const app::Service& s, auto&) {
                     // The list is taken whole: one tier in the file gives one tier, not the three
                     // defaults plus one or a merge by id.
                     EXPECT_EQ(core::to_json(s.product_info().at("quality_tiers")), R"([{"id":"max","label":"M"}])");
                     // The file wrote the number 0, but the product information carries a real
                     // JSON boolean.
                     EXPECT_EQ(s.product_info().at("ops_mode"), false);
                     EXPECT_FALSE(s.product.ops_mode);
                 }},
        LoadCase{"empty default_quality shows as low",
                 {{"config/product.json", R"({"default_quality":""})"}},
                 [](const app::Service& s, auto&) { EXPECT_EQ(s.product_info().at("default_quality"), "low"); }},
        LoadCase{"cloud_concurrency 0 gives 4",
                 {{"config/product.json", R"({"cloud_concurrency":0})"}},
                 [](const app::Service& s, auto&) { EXPECT_EQ(s.product.cloud_concurrency, 4); }},
        LoadCase{"cloud_concurrency -3 gives 1",
                 {{"config/product.json", R"({"cloud_concurrency":-3})"}},
                 [](const app::Service& s, auto&) {
                     // Zero and negative numbers part ways: 0 counts as not set and gives the
                     // default 4, while -3 is raised to the least allowed, 1. The lane takes its
                     // slots from the corrected number.
                     EXPECT_EQ(s.product.cloud_concurrency, 1);
                     EXPECT_EQ(s.lanes.cloud.slots(), 1);
                 }},
        LoadCase{"cloud_concurrency 2.7 gives 2",
                 {{"config/product.json", R"({"cloud_concurrency":2.7})"}},
                 [](const app::Service& s, auto&) { EXPECT_EQ(s.product.cloud_concurrency, 2); }},
        LoadCase{"cloud_tier MAX gives max",
                 {{"config/product.json", R"({"cloud_tier":"MAX"})"}},
                 [](const app::Service& s, auto&) { EXPECT_EQ(s.quality.cloud_tier(), "max"); }},
        LoadCase{"an unknown cloud_tier gives high",
                 {{"config/product.json", R"({"cloud_tier":"ultra"})"}},
                 [](const app::Service& s, auto&) { EXPECT_EQ(s.quality.cloud_tier(), "high"); }},
        LoadCase{"local_model.json beside the program wins over the shipped one",
                 {{"config/local_model.json", R"({"engine":"tamsel","qwen":{"steps":8}})"}},
                 [](const app::Service& s, auto&) {
                     EXPECT_EQ(s.local.merged.at("engine"), "tamsel");
                     // The merge goes one level into a nested object: steps comes from the file
                     // and cfg keeps its default of 1.0.
                     EXPECT_EQ(core::to_json(s.local.merged.at("qwen")), R"({"steps":8,"cfg":1.0})");
                 }}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Calls the settings loader directly, without building a service. A full load would stop at the
// missing key file in the five rows that switch the gateway off. Empty lists and objects count as
// true, unlike empty text.
TEST(ServiceSettings, GatewayEnabledIsFalseOnlyForFalseNullZeroAndEmptyText) {
    struct Case {
        // Pasted unquoted into the document, so a text value has to bring its own quotes, as
        // "\"no\"" does.
        const char* enabled;  // the member's JSON
        bool gateway_mode;
    };
    const Case cases[] = {
        {"null", false}, {"false", false}, {"0", false},     {"0.0", false}, {"\"\"", false},
        {"true", true},  {"1", true},      {"\"no\"", true}, {"[]", true},   {"{}", true},
    };
    // Without the member, an absent keys.json would mean gateway mode, so the false rows are the
    // ones that show the value is really read.
    for (const auto& c : cases) {
        TempDir root;
        root.write("config/tavrel.json", std::string(R"({"gateway":{"enabled":)") + c.enabled + "}}");
        auto paths = app::make_paths(root.path());
        // keys.json is absent, so the member alone decides.
        EXPECT_EQ(app::load_service_settings(paths, "http://127.0.0.1:9/api").gateway_mode, c.gateway_mode)
            << c.enabled;
    }
}

TEST(ServiceLoad, SettingsAreTypedOnceAtLoad) {
    TempDir root;
    // The values are written in kinds other than those they end up as: 0 and empty text for
    // booleans, mixed case for a tier, and text for a number.
    auto s = load(root, {
                            {"config/tavrel.json", R"({"relay":{"required":0,"default_server":"tokyo"}})"},
                            {"config/product.json", R"({"name":"Acme Studio","ops_mode":"","cloud_tier":"Max"})"},
                            {"config/local_model.json",
                             R"({"engine":"auto","max_edge":"768","tamsel_edit":{"steps":30},"extra":1})"},
                        });
    EXPECT_FALSE(s->settings.relay.required);
    EXPECT_TRUE(s->settings.relay.auto_start);  // absent: on
    EXPECT_EQ(s->settings.relay.default_server, "tokyo");
    EXPECT_EQ(s->product.name, "Acme Studio");
    EXPECT_EQ(s->product.vendor, "Tavrel");
    EXPECT_FALSE(s->product.ops_mode);
    // The typed value is already in lower case, so code that reads it can compare without folding.
    EXPECT_EQ(s->product.cloud_tier, "max");
    EXPECT_EQ(s->local.engine, "auto");
    EXPECT_EQ(s->local.max_edge, 768);  // numeric text reads as the number
    EXPECT_EQ(s->local.tamsel_edit.steps, 30);
    EXPECT_EQ(s->local.tamsel_edit.cfg, 3.5);  // merged one level deep
    // The file does not mention qwen, so its default steps survive although the neighbouring
    // tamsel_edit object was merged.
    EXPECT_EQ(s->local.qwen.steps, 25);
    EXPECT_EQ(s->local.qwen_url, "http://127.0.0.1:8189");
    EXPECT_EQ(s->local.merged.at("extra"), 1);  // kept, unread

    // A value that cannot be its setting stops start-up, naming file and member.
    TempDir bad;
    // A try block and not EXPECT_THROW, because the text of the message is what matters here.
    try {
        load(bad, {{"config/local_model.json", R"({"qwen":{"steps":"many"}})"}});
        ADD_FAILURE() << "loaded a sampler of \"many\" steps";
    } catch (const core::ConfigError& e) {
        // The message leads from the file to the section and then the member, so the value can be
        // found without searching the other settings files.
        EXPECT_NE(std::string(e.what()).find("local_model.json: qwen: steps 不是数字"), std::string::npos) << e.what();
    }
}

// Two separate directories: root stands for the place the program writes to, res for the resources
// shipped with it. The local model settings exist just in the second, so a value of 512 can come
// from nowhere else.
TEST(ServiceLoad, ShippedLocalSettingsAreUsedWhenNoneBesideTheProgram) {
    TempDir root, res;
    testing_support::prepare_root(root, {});
    res.write("web/login.html", "x");
    res.write("config/local_model.json", R"({"max_edge": 512})");
    // Builds the service from options directly because the load helper takes no resource
    // directory.
    app::LoadOptions o;
    o.root = root.path();
    o.res_dir = res.path();
    o.account_base = "http://127.0.0.1:9/api";
    app::Service s(o);
    EXPECT_EQ(s.local.merged.at("max_edge"), 512);
    EXPECT_EQ(s.paths.web_dir, res.path() / "web");
    EXPECT_EQ(s.paths.data_dir, root.path() / "data");  // written below ROOT, not RES_DIR
}

// The second lookup runs with both web directories in place, so it proves that resources beside
// the program win over the "resources" folder and not merely that either is found.
TEST(ServiceLoad, InstalledLayoutFindsItsResources) {
    TempDir root;
    root.write("resources/web/login.html", "x");
    auto p = app::make_paths(root.path());
    EXPECT_EQ(p.res_dir, root.path() / "resources");
    root.write("web/login.html", "x");  // a development tree: resources beside the program
    EXPECT_EQ(app::make_paths(root.path()).res_dir, root.path());
}

struct FailCase {
    Files files;
    // A fragment and not the whole text, since the rest of the message may come from a parser or
    // hold a path that changes between runs.
    const char* expected;  // in the message
};

TEST(ServiceLoad, BadSettingsStopStartUpWithAOneLineMessage) {
    const FailCase cases[] = {
        {{{"config/tavrel.json", "{not json"}}, "tavrel.json: 不是合法的 JSON"},
        {{{"config/tavrel.json", "[]"}}, "tavrel.json: 顶层必须是一个 JSON 对象"},
        {{{"config/product.json", "{\"name\": }"}}, "product.json: 不是合法的 JSON"},
        {{{"config/product.json", "42"}}, "product.json: 顶层必须是一个 JSON 对象"},
        {{{"config/tavrel.json", R"({"session_hours":"twelve"})"}}, "session_hours 不是数字：\"twelve\""},
        {{{"config/tavrel.json", R"({"session_hours":[3]})"}}, "session_hours 不是数字"},
        {{{"config/tavrel.json", R"({"account_health":["http://x"]})"}}, "account_health"},
        {{{"config/product.json", R"({"cloud_concurrency":"many"})"}}, "cloud_concurrency 不是数字"},
        {{{"config/tavrel.json", R"({"gateway":{"enabled":false}})"}}, "keys.json: 找不到密钥文件"},
        {{{"config/tavrel.json", R"({"servers":{"id":"backend"}})"}}, "servers 必须是列表"},
        {{{"config/tavrel.json", R"({"servers":[{"id":"a","port":"22x"}]})"}}, "port 不是有效端口"},
        {{{"config/keys.json", "{\"keys\": [}"}}, "keys.json: 不是合法的 JSON"},
        {{{"config/local_model.json", "nope"}}, "local_model.json: 不是合法的 JSON"},
    };
    for (const auto& c : cases) {
        TempDir root;
        // Only ConfigError is caught. Another type of exception leaves the loop and fails the
        // test, so a bad file reported in some other way is not taken for a pass.
        try {
            load(root, c.files);
            ADD_FAILURE() << "loaded despite " << c.expected;
        } catch (const core::ConfigError& e) {
            std::string msg = e.what();
            EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
            // A line break anywhere in the message fails the case, including one brought in by
            // quoting the file's content.
            EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
        }
    }
}

TEST(PortFromEnv, DecimalIntegersOnly) {
    struct Case {
        const char* value;  // nullptr: unset
        int port;           // -1: fails
    };
    // Surrounding blanks and a plus sign are accepted, and 0 is a valid answer. A variable set to
    // empty text is an error, not a request for the default 8765. 70000 is refused because ports
    // end at 65535.
    const Case cases[] = {
        {nullptr, 8765}, {"9000", 9000}, {" 9001 ", 9001}, {"+9002", 9002}, {"0", 0},   {"", -1},
        {"80a", -1},     {"8.5", -1},    {"0x1F", -1},     {"70000", -1},   {"-1", -1},
    };
    for (const auto& c : cases) {
        // The third argument makes setenv replace the value left by the row before it; with 0 the
        // old value would stay.
        if (c.value) setenv("OVRIN_PORT", c.value, 1);
        else unsetenv("OVRIN_PORT");
        if (c.port >= 0) {
            EXPECT_EQ(app::port_from_env(), c.port) << (c.value ? c.value : "unset");
        } else {
            try {
                app::port_from_env();
                ADD_FAILURE() << "accepted " << c.value;
            } catch (const core::ConfigError& e) {
                EXPECT_NE(std::string(e.what()).find("OVRIN_PORT"), std::string::npos);
            }
        }
    }
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run in it.
    unsetenv("OVRIN_PORT");
}

TEST(PickPort, SkipsTakenPortsUpToNineteenAhead) {
    // Asks for 25 ports in a row because the search covers twenty, from base to base + 19. A
    // result of 0 means no such run was found.
    int base = testing_support::free_port_run(25);
    ASSERT_NE(base, 0);
    EXPECT_EQ(app::pick_port(base), base);
    {
        // The holders keep both ports until the end of this block, so the next block starts with
        // the whole run free again.
        PortHolder a(base), b(base + 1);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(app::pick_port(base), base + 2);
    }
    {
        std::vector<std::unique_ptr<PortHolder>> all;
        // Takes base to base + 18, nineteen ports, which leaves base + 19 as the one remaining
        // candidate.
        for (int p = base; p < base + 19; ++p) all.push_back(std::make_unique<PortHolder>(p));
        EXPECT_EQ(app::pick_port(base), base + 19);  // the last of the twenty
        all.push_back(std::make_unique<PortHolder>(base + 19));
        EXPECT_EQ(app::pick_port(base), base);  // none free: the preferred port, unchanged
    }
}

// A socket of 127.0.0.1:port: listening, or left in TIME_WAIT by a
// connection its side closed first.
int listener_on(int port, bool reuse) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Must be set before bind to have an effect. On Linux it lets bind take a port whose old
    // connections are in TIME_WAIT, but not one that another socket is listening on.
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        // The descriptor is closed before this return, so a failed call leaves nothing to release.
        // After a successful call the caller closes it.
        return -1;
    }
    return fd;
}

// TCP puts the side that closes first into TIME_WAIT, so the order of the closes below is the
// point of this helper. Were the client to close first, the state would sit on its own temporary
// port instead.
void leave_time_wait_on(int port) {
    int l = listener_on(port, true);
    // ASSERT macros return from the function they stand in, which is why this helper returns void.
    // A failure here ends the helper but not the calling test.
    ASSERT_GE(l, 0);
    // The kernel completes the connection through the listen backlog, so a single thread can
    // connect first and accept afterwards.
    testing_support::HttpConnection client(port);
    int served = ::accept(l, nullptr, nullptr);
    ASSERT_GE(served, 0);
    ::close(served);  // the port's side closes first: TIME_WAIT there
    ::close(l);
    EXPECT_TRUE(client.closed_by_peer());
}

TEST(PickPort, APortHeldOnlyByClosingConnectionsIsTakenAgain) {
    int base = testing_support::free_port_run(3);
    ASSERT_NE(base, 0);
    leave_time_wait_on(base);
    EXPECT_EQ(app::pick_port(base), base) << "a connection in TIME_WAIT moved the service on";
    // And the server binds it as the probe did.
    TempDir root;
    auto s = load(root, {});
    // Checks the real bind as well as the probe: if the two used different socket options,
    // pick_port could return a port that the server then fails to take.
    EXPECT_EQ(app::create_server(*s, base)->port(), base);
}

// The counterpart of the TIME_WAIT test: tolerating closing connections must not go so far that a
// port in use looks free.
TEST(PickPort, APortAnotherProgramListensOnStillMovesTheServiceOn) {
    // The second row matters because both sides then ask for address reuse, and the listening
    // socket must still make the probe move on.
    struct Case {
        bool reuse;
        const char* why;
    } cases[] = {
        {false, "a plain listener"},
        {true, "a listener that reuses addresses itself"},
    };
    for (const auto& c : cases) {
        int base = testing_support::free_port_run(3);
        ASSERT_NE(base, 0);
        int l = listener_on(base, c.reuse);
        ASSERT_GE(l, 0) << c.why;
        EXPECT_EQ(app::pick_port(base), base + 1) << c.why;
        ::close(l);
    }
}

TEST(CreateServer, ABindFailureNamesTheAddress) {
    TempDir root;
    auto s = load(root, {});
    // Port 0 lets the system choose a free port. The first server stays alive to the end of the
    // test, so the second bind meets a port that is really taken.
    auto first = app::create_server(*s, 0);
    try {
        app::create_server(*s, first->port());
        ADD_FAILURE() << "bound a taken port";
    } catch (const core::ConfigError& e) {
        // The address and port must both be in the message, so that whoever starts the service can
        // tell which port is taken.
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(first->port())), std::string::npos);
    }
}

}  // namespace
