// Bringing the channel up: the relay's glue against a real sshd in key-pool
// mode, and the gateway's health in gateway mode.
#include "app/channel/relay_guard.h"

#include "core/json.h"
#include "sandbox/gateway_service.h"
#include "support/http_client.h"
#include "support/sshd.h"
#include "support/test_service.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::Sshd;
using testing_support::TestService;

// tavrel.json for this sshd, with `relay` settings of the test's own.
std::string settings(const Sshd& sshd, json::object relay) {
    // The whole relay object is replaced, not merged: whatever tavrel_cfg() put under that key is
    // gone, and a test has to pass every relay setting it relies on.
    auto cfg = sshd.tavrel_cfg();
    cfg["relay"] = std::move(relay);
    return core::to_json(cfg);
}

// One key in config/keys.json is enough for key-pool mode. The tests that want gateway mode leave
// this file out.
const char* KEYS = R"({"keys":[{"key":"sk-test-0000000000000001"}]})";

bool eventually(const std::function<bool()>& what, std::chrono::milliseconds within = 5s) {
    return testing_support::eventually(what, within);
}

// required() is read without starting anything: it follows from the mode and the settings alone.
TEST(RelayGlue, RequiredUnlessGatewayModeOrSwitchedOff) {
    Sshd sshd;
    struct Case {
        testing_support::Files files;
        bool required;
        const char* why;
    };
    // The mode outranks the setting: the last case has no keys.json, so even an explicit required
    // of true gives false. The third case passes the number 0, which must not fall back to the
    // default of true.
    const Case cases[] = {
        {{{"config/keys.json", KEYS}, {"config/tavrel.json", settings(sshd, {{"auto_start", false}})}},
         true,
         "key-pool mode: required by default"},
        {{{"config/keys.json", KEYS},
          {"config/tavrel.json", settings(sshd, {{"required", false}, {"auto_start", false}})}},
         false,
         "switched off"},
        {{{"config/keys.json", KEYS}, {"config/tavrel.json", settings(sshd, {{"required", 0}, {"auto_start", false}})}},
         false,
         "0 counts as off"},
        {{{"config/tavrel.json", settings(sshd, {{"required", true}})}}, false, "gateway mode never uses the relay"},
    };
    for (const auto& c : cases) {
        TestService svc(c.files);
        EXPECT_EQ(svc.service().relay_guard.required(), c.required) << c.why;
    }
}

TEST(RelayGlue, ManyCallersStartTheRelayOnce) {
    Sshd sshd;
    TestService svc({{"config/keys.json", KEYS}, {"config/tavrel.json", settings(sshd, {{"auto_start", false}})}});
    auto& s = svc.service();
    EXPECT_FALSE(s.relay_guard.alive());
    std::vector<std::thread> threads;
    // Guards only the set of ports; the counter is atomic because it is raised outside this lock.
    std::mutex seen_lock;
    std::set<std::int64_t> ports;
    std::atomic<int> ok{0};
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&] {
            if (s.relay_guard.ensure()) ++ok;
            auto port = s.relay.status().at("port");
            std::lock_guard lock(seen_lock);
            // With no relay up the port is not an integer and is left out. Twelve callers that see
            // one port leave one entry, a second relay on another port would make it two, and no
            // relay at all zero.
            if (port.is_int64()) ports.insert(port.as_int64());
        });
    // After the joins no thread touches the set any more, so it is read below without the lock.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 12);
    EXPECT_EQ(ports.size(), 1u) << "started once, not once per caller";
    EXPECT_TRUE(s.relay_guard.alive());
    EXPECT_EQ(s.relay.status().at("server"), "backend");  // the default exit
}

TEST(RelayGlue, ADeadLinkIsReplacedByAFreshRelay) {
    Sshd sshd;
    TestService svc({{"config/keys.json", KEYS}, {"config/tavrel.json", settings(sshd, {{"auto_start", false}})}});
    auto& s = svc.service();
    ASSERT_TRUE(s.relay_guard.ensure());
    auto first = s.relay.status().at("port").as_int64();
    sshd.kill_sessions();
    // The loss of the link is noticed a little later, not inside kill_sessions(). Without this
    // wait ensure() could still find the old relay alive and keep it.
    ASSERT_TRUE(eventually([&] { return !s.relay_guard.alive(); }));
    EXPECT_TRUE(s.relay.active());  // still listening, its link down
    ASSERT_TRUE(s.relay_guard.ensure());
    // A new port shows that the old listener was not taken up again.
    EXPECT_NE(s.relay.status().at("port").as_int64(), first);
    EXPECT_TRUE(s.relay_guard.alive());
}

// Both failures come back as false from ensure(): a server that refuses SSH, and one that is no
// longer running.
TEST(RelayGlue, AServerThatCannotBeReachedIsReportedNotThrown) {
    Sshd sshd;
    TestService svc({{"config/keys.json", KEYS},
                     {"config/tavrel.json", settings(sshd, {{"auto_start", false}, {"default_server", "plain"}})}});
    EXPECT_FALSE(svc.service().relay_guard.ensure());  // a server that allows no SSH
    // A failed start must leave no listener behind.
    EXPECT_FALSE(svc.service().relay.active());
    sshd.stop();
    TestService down({{"config/keys.json", KEYS}, {"config/tavrel.json", settings(sshd, {{"auto_start", false}})}});
    EXPECT_FALSE(down.service().relay_guard.ensure());
}

TEST(RelayGlue, TheWarmUpBringsTheRelayUpUnlessToldNot) {
    Sshd sshd;
    {
        // With an empty relay object auto_start keeps its default, which is on.
        TestService svc({{"config/keys.json", KEYS}, {"config/tavrel.json", settings(sshd, {})}});
        svc.service().relay_guard.start_warm_up();
        EXPECT_TRUE(eventually([&] { return svc.service().relay_guard.alive(); }));
    }
    TestService quiet({{"config/keys.json", KEYS}, {"config/tavrel.json", settings(sshd, {{"auto_start", false}})}});
    quiet.service().relay_guard.start_warm_up();
    // An absence cannot be polled for, as eventually() would be content with the first look. The
    // pause gives an unwanted warm-up time to show itself.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(quiet.service().relay.active());
}

TEST(RelayGlue, GatewayModeAsksTheGatewayInstead) {
    sandbox::GatewayService gw;
    Sshd sshd;
    auto cfg = sshd.tavrel_cfg();
    // There is no keys.json here, so the service asks this base address for its health.
    cfg["gateway"] = json::object{{"base", gw.base_url()}};
    TestService svc({{"config/tavrel.json", core::to_json(cfg)}});
    auto& s = svc.service();
    s.relay_guard.start_warm_up();  // one health probe, no relay
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : gw.received())
            if (r.path == "/health") return true;
        return false;
    }));
    EXPECT_TRUE(s.relay_guard.ensure());
    EXPECT_FALSE(s.relay.active());

    sandbox::GatewayService down;
    // The gateway still answers but reports itself unhealthy, and that alone makes ensure() false.
    down.set_health(false, "maintenance");
    auto cfg2 = sshd.tavrel_cfg();
    cfg2["gateway"] = json::object{{"base", down.base_url()}};
    TestService svc2({{"config/tavrel.json", core::to_json(cfg2)}});
    EXPECT_FALSE(svc2.service().relay_guard.ensure());
}

TEST(RelayGlue, LogoutStopsTheRelay) {
    Sshd sshd;
    TestService svc({{"config/keys.json", KEYS}, {"config/tavrel.json", settings(sshd, {{"auto_start", false}})}});
    // The relay has to be up first, or the last check would hold without the logout doing
    // anything.
    ASSERT_TRUE(svc.service().relay_guard.ensure());
    auto r = testing_support::http_request(svc.port(), "POST", "/api/tvl/logout");
    EXPECT_EQ(r.status, 200);
    // Checked without waiting: the relay is already stopped when the logout's answer arrives.
    EXPECT_FALSE(svc.service().relay.active());
}

}  // namespace
