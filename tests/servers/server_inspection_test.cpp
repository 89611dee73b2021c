// Server inspection against a real sshd on 127.0.0.1, whose status script
// runs for real on this machine, beside servers that refuse, servers that
// never send a banner, a login whose command hangs, and health endpoints of
// the sandbox's stub server.
#include "servers/server_inspection.h"

#include "core/json.h"
#include "sandbox/account_service.h"
#include "sandbox/stub_server.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/process_memory.h"
#include "support/program_copy.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "support/wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using servers::InspectionLimits;
using servers::ServerInspector;
using servers::ServerList;
using testing_support::read_file;
using testing_support::Sshd;
using testing_support::TempDir;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using testing_support::eventually;
using testing_support::scaled;
using testing_support::scaled_seconds;
using testing_support::seconds_since;

// Standard output of a shell command on this machine, trailing line break off.
std::string sh(const std::string& cmd) {
    std::FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::vector<std::string> keys_of(const json::object& o) {
    std::vector<std::string> k;
    for (const auto& m : o) k.emplace_back(m.key());
    return k;
}

std::string text(const json::value& v) {
    return v.is_string() ? std::string(v.get_string()) : core::to_json(v);
}

// A port of 127.0.0.1 bound but not listening: connections are refused.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port of 127.0.0.1 that takes connections and never says a word.
class SilentPort {
public:
    SilentPort() : port_(testing_support::free_port()), holder_(port_) {}
    int port() const { return port_; }

private:
    int port_;
    testing_support::PortHolder holder_;
};

const std::vector<std::string> PROBE_KEYS = {"id",  "name",  "host",     "user",  "ok",
                                             "ssh", "facts", "services", "error", "latency_ms"};

class InspectionTest : public ::testing::Test {
protected:
    // A server record on the test's sshd, with the key alias "test".
    json::object on_sshd(const std::string& id) const {
        return {{"id", id},
                {"name", "服务器 " + id},
                {"host", "127.0.0.1"},
                {"port", sshd_.port()},
                {"user", sshd_.user()},
                {"key", "test"},
                {"ssh", true},
                {"services", json::array()}};
    }
    json::object at_port(const std::string& id, int port) const {
        json::object r = on_sshd(id);
        r["port"] = port;
        return r;
    }
    // `keys` and `known_hosts` for the sshd, with the list of servers.
    json::object cfg(json::array list) const {
        return {{"servers", std::move(list)},
                {"keys", {{"test", sshd_.key("ed25519").string()}, {"hang", hang_key_.string()}}},
                {"known_hosts", known_hosts_.string()}};
    }
    // A client key whose logins run `command` whatever was asked.
    void authorize_forced_command(const std::string& command) {
        ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + hang_key_.string() + " >/dev/null 2>&1").c_str()),
                  0);
        std::ofstream(sshd_.dir() / "authorized_keys", std::ios::app)
            << "command=\"" << command << "\" " << read_file(hang_key_.string() + ".pub");
    }

    Sshd sshd_;
    TempDir dir_;
    fs::path known_hosts_ = dir_.path() / "kh" / "known_hosts";
    fs::path hang_key_ = dir_.path() / "id_hang";
};

TEST_F(InspectionTest, TheStatusScriptReportsThisMachine) {
    // The release link made here, resolved on the "server" (this machine).
    fs::create_directories(dir_.path() / "releases" / "2024-05-01");
    fs::create_directory_symlink(dir_.path() / "releases" / "2024-05-01", dir_.path() / "current");
    json::object rec = on_sshd("backend");
    rec["release"] = (dir_.path() / "current").string();
    rec["services"] = json::array{"no-such-unit-4711.service", "ssh"};
    const json::object c = cfg({rec});
    ServerList list(c);
    ServerInspector inspector(list, "http://127.0.0.1:9/health");

    json::object r = inspector.probe_server(list.all()[0], c);
    ASSERT_EQ(r["ok"], true) << core::to_json(r);
    EXPECT_EQ(keys_of(r), PROBE_KEYS);
    EXPECT_EQ(r["id"], "backend");
    EXPECT_EQ(r["name"], "服务器 backend");
    EXPECT_EQ(r["host"], "127.0.0.1");
    EXPECT_EQ(text(r["user"]), sshd_.user());
    EXPECT_EQ(r["ssh"], true);
    EXPECT_TRUE(r["error"].is_null());
    ASSERT_TRUE(r["latency_ms"].is_int64());
    EXPECT_GE(r["latency_ms"].as_int64(), 0);

    json::object& facts = r["facts"].as_object();
    EXPECT_EQ(keys_of(facts),
              (std::vector<std::string>{"hostname", "uptime", "load", "mem_used_pct", "mem_total_gb", "disk_used_pct",
                                        "disk_total_gb", "cpus", "kernel", "release"}));
    // What this machine says of itself, computed here.
    EXPECT_EQ(text(facts["hostname"]), sh("hostname"));
    EXPECT_EQ(text(facts["cpus"]), sh("nproc"));
    EXPECT_EQ(text(facts["kernel"]), sh("uname -r"));
    double mem_kb = std::stod(sh("awk '$1==\"MemTotal:\"{print $2}' /proc/meminfo"));
    EXPECT_EQ(text(facts["mem_total_gb"]), fixed(mem_kb / 1048576, 1));
    double disk_kb = std::stod(sh("df -P / | awk 'NR==2{print $2}'"));
    EXPECT_EQ(text(facts["disk_total_gb"]), fixed(disk_kb / 1048576, 0));
    EXPECT_EQ(text(facts["release"]), fs::canonical(dir_.path() / "releases" / "2024-05-01").string());
    // Values that move between two readings: their form.
    EXPECT_TRUE(std::regex_match(text(facts["load"]), std::regex(R"(\d+\.\d\d \d+\.\d\d \d+\.\d\d)"))) << facts["load"];
    EXPECT_TRUE(std::regex_match(text(facts["mem_used_pct"]), std::regex(R"(\d{1,3})"))) << facts["mem_used_pct"];
    EXPECT_TRUE(std::regex_match(text(facts["disk_used_pct"]), std::regex(R"(\d{1,3})"))) << facts["disk_used_pct"];
    std::string uptime = text(facts["uptime"]);
    EXPECT_FALSE(uptime.empty());
    EXPECT_FALSE(uptime.starts_with("up ")) << uptime;

    // Each unit as `systemctl is-active` reports it here; nothing printed
    // (no systemd, or a unit it does not know) reads "unknown".
    json::object& services = r["services"].as_object();
    EXPECT_EQ(keys_of(services), (std::vector<std::string>{"no-such-unit-4711.service", "ssh"}));
    for (const char* unit : {"no-such-unit-4711.service", "ssh"}) {
        std::string said = sh(std::string("systemctl is-active ") + unit + " 2>/dev/null");
        EXPECT_EQ(text(services[unit]), said.empty() ? "unknown" : said) << unit;
    }
    EXPECT_NE(text(services["no-such-unit-4711.service"]), "active");
}

TEST_F(InspectionTest, AMarkerInARecordRunsNothingOnTheServer) {
    // The status script as the server's shell runs it: a unit name that a
    // marker in the path would pull inside the quotes runs nothing there.
    const fs::path pwned = dir_.path() / "pwned";
    json::object rec = on_sshd("backend");
    rec["release"] = "/opt/app{services}";
    rec["services"] = json::array{"x;id>" + pwned.string() + ";"};
    json::object other = on_sshd("plotting");
    other["release"] = "/opt/x;id>" + pwned.string() + ";";
    other["services"] = json::array{"u{release}"};
    const json::object c = cfg({rec, other});
    ServerList list(c);
    ServerInspector inspector(list, "http://127.0.0.1:9/health");
    for (const auto& s : list.all()) {
        json::object r = inspector.probe_server(s, c);
        EXPECT_EQ(r["ok"], true) << core::to_json(r);
        EXPECT_FALSE(fs::exists(pwned)) << s.id << ": the server ran a command of the record: " << core::to_json(r);
        json::object& services = r["services"].as_object();
        EXPECT_EQ(services.size(), 1u) << s.id << ": " << core::to_json(services);
        EXPECT_TRUE(services.contains(s.services[0])) << s.id << ": " << core::to_json(services);
        // readlink -f keeps a missing last component and gives nothing
        // when more is missing: the path, never a piece of the script.
        const std::string release = text(r["facts"].at("release"));
        EXPECT_TRUE(release == s.release || release.empty()) << s.id << ": " << release;
    }
}

TEST_F(InspectionTest, ServersProbedOverHttpOnlyOrWithoutAKey) {
    sandbox::StubRoutes routes;
    routes
        .on("GET", "/health",
            [](const sandbox::StubRequest&) { return sandbox::StubReply::text(200, "ok", "text/plain"); })
        .on("GET", "/sick",
            [](const sandbox::StubRequest&) { return sandbox::StubReply::text(503, "", "text/plain"); });
    sandbox::StubServer web(std::move(routes));

    json::object tokyo{{"id", "tokyo"},   {"name", "东京"}, {"host", "tokyo.example"},           {"user", "deploy"},
                       {"key", "deploy"}, {"ssh", false},   {"health", web.origin() + "/health"}};
    json::object sick = tokyo;
    sick["id"] = "sick";
    sick["health"] = web.origin() + "/sick";
    json::object bare = tokyo;
    bare["id"] = "bare";
    bare.erase("health");
    json::object keyless = on_sshd("frontend");
    keyless["key"] = "frontend-key";
    json::object missing_file = on_sshd("plotting");
    missing_file["key"] = "gone";
    json::object both = on_sshd("both");
    both["health"] = web.origin() + "/health";
    json::object both_keyless = both;
    both_keyless["id"] = "both-keyless";
    both_keyless["key"] = "nobody";

    json::object c = cfg({tokyo, sick, bare, keyless, missing_file, both, both_keyless});
    c["keys"].as_object()["gone"] = (dir_.path() / "no-such-key").string();
    ServerList list(c);
    ServerInspector inspector(list, "http://127.0.0.1:9/health");
    auto probe = [&](const std::string& id) { return inspector.probe_server(*list.find(id), c); };

    // No SSH, a health URL answering 200: the health record decides.
    json::object t = probe("tokyo");
    std::vector<std::string> with_health = PROBE_KEYS;
    with_health.push_back("health");
    EXPECT_EQ(keys_of(t), with_health);
    EXPECT_EQ(t["ok"], true);
    EXPECT_EQ(t["ssh"], false);
    EXPECT_EQ(t["facts"], json::object());
    EXPECT_EQ(t["services"], json::object());
    EXPECT_TRUE(t["error"].is_null());
    EXPECT_EQ(t["health"].at("status"), 200);
    EXPECT_EQ(t["health"].at("body"), "ok");
    EXPECT_EQ(t["latency_ms"], t["health"].at("latency_ms"));

    // An endpoint answering 503: not ok; the failure stays inside `health`.
    json::object s = probe("sick");
    EXPECT_EQ(s["ok"], false);
    EXPECT_TRUE(s["error"].is_null());
    EXPECT_EQ(s["health"].at("status"), 0);
    EXPECT_EQ(text(s["health"].at("error")).substr(0, 8), "HTTP 503");

    // Neither SSH nor a health URL: nothing is probed.
    json::object b = probe("bare");
    EXPECT_EQ(keys_of(b), PROBE_KEYS);
    EXPECT_EQ(b["ok"], false);
    EXPECT_TRUE(b["latency_ms"].is_null());

    // SSH without a key: the message names the alias, and no time is given.
    for (auto [id, alias] : {std::pair{"frontend", "frontend-key"}, std::pair{"plotting", "gone"}}) {
        json::object k = probe(id);
        EXPECT_EQ(k["ok"], false) << id;
        EXPECT_EQ(k["ssh"], true) << id;
        EXPECT_EQ(text(k["error"]), std::string("未配置私钥路径（config/tavrel.json → keys.") + alias + "）") << id;
        EXPECT_TRUE(k["latency_ms"].is_null()) << id;
    }

    // SSH and a health URL: both are reported; the SSH probe decides.
    json::object bo = probe("both");
    EXPECT_EQ(keys_of(bo), with_health);
    EXPECT_EQ(bo["ok"], true) << core::to_json(bo);
    EXPECT_EQ(bo["health"].at("ok"), true);
    EXPECT_FALSE(bo["facts"].at("hostname").as_string().empty());
    json::object bk = probe("both-keyless");
    EXPECT_EQ(bk["ok"], false);
    EXPECT_EQ(bk["health"].at("ok"), true);
    EXPECT_TRUE(bk["latency_ms"].is_null());
    EXPECT_EQ(text(bk["error"]), "未配置私钥路径（config/tavrel.json → keys.nobody）");
}

TEST_F(InspectionTest, SshFailuresAreReportedWithTheirKind) {
    RefusingPort refusing;
    SilentPort silent;
    TempDir keys;
    auto garbage = keys.write("garbage", "not a key\n");

    json::object stranger = on_sshd("stranger");
    stranger["key"] = "stranger";
    json::object bad_key = on_sshd("bad-key");
    bad_key["key"] = "garbage";
    json::object c = cfg({at_port("refused", refusing.port()), at_port("silent", silent.port()), stranger, bad_key});
    c["keys"].as_object()["stranger"] = sshd_.unauthorized_key().string();
    c["keys"].as_object()["garbage"] = garbage.string();
    ServerList list(c);
    InspectionLimits limits;
    limits.connect_s = 2;
    ServerInspector inspector(list, "http://127.0.0.1:9/health", limits);

    struct Case {
        const char* id;
        const char* says;  // a part of the error after "SshError: "
    };
    const Case cases[] = {
        {"refused", "无法连接 127.0.0.1:"},  // nothing listens on the port
        {"silent", "无法连接 127.0.0.1:"},   // a listener that never sends a banner: the connect limit
        {"stranger", "SSH 认证失败"},        // the server does not know the key
        {"bad-key", "无法读取私钥"},         // the key file is no key
    };
    for (const auto& k : cases) {
        json::object r = inspector.probe_server(*list.find(k.id), c);
        EXPECT_EQ(keys_of(r), PROBE_KEYS) << k.id;
        EXPECT_EQ(r["ok"], false) << k.id;
        std::string e = text(r["error"]);
        EXPECT_TRUE(e.starts_with("SshError: ")) << k.id << ": " << e;
        EXPECT_NE(e.find(k.says), std::string::npos) << k.id << ": " << e;
        EXPECT_TRUE(r["latency_ms"].is_int64()) << k.id;
        EXPECT_EQ(r["facts"], json::object()) << k.id;
    }

    // A host key other than the recorded one.
    json::object ok_cfg = cfg({on_sshd("backend")});
    ServerList one(ok_cfg);
    EXPECT_EQ(inspector.probe_server(one.all()[0], ok_cfg)["ok"], true);
    sshd_.stop();
    sshd_.new_host_key();
    sshd_.start();
    std::string changed = text(inspector.probe_server(one.all()[0], ok_cfg)["error"]);
    EXPECT_NE(changed.find("主机密钥与记录不符"), std::string::npos) << changed;
}

TEST_F(InspectionTest, ProbeAllKeepsTheListOrderAndDropsWhatCameTooLate) {
    authorize_forced_command("sleep 20");  // a login whose script never finishes in time
    RefusingPort refusing;
    SilentPort silent;
    sandbox::StubRoutes routes;
    routes.on("GET", "/api/health", [](const sandbox::StubRequest&) {
        return sandbox::StubReply::json(200, {{"status", "ok"}});
    });
    routes.on("GET", "/tokyo",
              [](const sandbox::StubRequest&) { return sandbox::StubReply::text(200, "up", "text/plain"); });
    sandbox::StubServer web(std::move(routes));

    json::object hung = on_sshd("hung");
    hung["key"] = "hang";
    json::object tokyo{{"id", "tokyo"},   {"name", "东京"}, {"host", "tokyo.example"},          {"user", "deploy"},
                       {"key", "deploy"}, {"ssh", false},   {"health", web.origin() + "/tokyo"}};
    json::object keyless = on_sshd("keyless");
    keyless["key"] = "none";
    json::object c = cfg({hung, on_sshd("backend"), at_port("refused", refusing.port()),
                          at_port("silent", silent.port()), tokyo, keyless, on_sshd("plotting")});
    auto list = std::make_unique<ServerList>(c);
    // The hung login's script may run 2 + 4 s, but each wait lasts 2 + 1 s.
    InspectionLimits limits{.connect_s = 2, .script_extra_s = 4, .wait_extra_s = 1, .health_s = 5};
    ServerInspector inspector(*list, web.origin() + "/api/health", limits);

    auto result = std::make_unique<json::object>(inspector.probe_all(c));
    json::object& r = *result;
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"checked_at", "account", "servers"}));
    EXPECT_TRUE(std::regex_match(text(r["checked_at"]), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << r["checked_at"];
    EXPECT_EQ(r["account"].at("ok"), true);
    EXPECT_EQ(r["account"].at("body"), R"({"status":"ok"})");

    json::array& got = r["servers"].as_array();
    std::vector<std::string> ids;
    for (auto& s : got) ids.emplace_back(s.at("id").as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"hung", "backend", "refused", "silent", "tokyo", "keyless", "plotting"}));

    json::object& late = got[0].as_object();
    EXPECT_EQ(core::to_json(late),
              R"({"id":"hung","name":"服务器 hung","host":"127.0.0.1","ok":false,"error":"超时"})");
    EXPECT_EQ(got[1].at("ok"), true) << core::to_json(got[1]);
    EXPECT_EQ(got[6].at("ok"), true) << core::to_json(got[6]);
    EXPECT_TRUE(text(got[2].at("error")).starts_with("SshError: ")) << core::to_json(got[2]);
    EXPECT_TRUE(text(got[3].at("error")).starts_with("SshError: ")) << core::to_json(got[3]);
    EXPECT_EQ(got[4].at("ok"), true);
    EXPECT_EQ(text(got[5].at("error")), "未配置私钥路径（config/tavrel.json → keys.none）");

    // The late probe was told to stop when its wait ended; the caller's
    // table and the server list may go before it has ended, and its record
    // must land in neither (AddressSanitizer watches the late store).
    result.reset();
    list.reset();
    EXPECT_TRUE(eventually([&] { return inspector.probes_in_flight() == 0; })) << "the late probe never ended";
}

// A status command that keeps printing never lets a probe end by itself:
// the probe ends at its deadline, and as soon as its caller gives up, with
// its SSH connection.
TEST_F(InspectionTest, NoProbeOrConnectionOutlivesItsCaller) {
    const auto trickle = sshd_.forced_key("trickle", "for i in $(seq 60); do echo tick=$i; sleep 1; done");
    json::object slow = on_sshd("slow");
    slow["key"] = "trickle";
    json::object c = cfg({slow, on_sshd("backend")});
    c["keys"].as_object()["trickle"] = trickle.string();
    ServerList list(c);

    // Alone, the probe ends when its script's time is up, a line a second
    // notwithstanding.
    {
        InspectionLimits limits{.connect_s = 2, .script_extra_s = 1, .wait_extra_s = 30, .health_s = 5};
        ServerInspector inspector(list, "http://127.0.0.1:9/health", limits);
        const auto started = Clock::now();
        json::object r = inspector.probe_server(*list.find("slow"), c);
        EXPECT_LT(seconds_since(started), 3 + scaled_seconds(3)) << core::to_json(r);
        EXPECT_EQ(r["ok"], false);
        EXPECT_NE(text(r["error"]).find("远程命令超时"), std::string::npos) << core::to_json(r);
        EXPECT_EQ(sshd_.client_connections(), 0);
    }

    // Three inspections at once, as three page loads make them, each giving
    // the slow server up after 2 + 1 s while its script may run 2 + 20 s.
    InspectionLimits limits{.connect_s = 2, .script_extra_s = 20, .wait_extra_s = 1, .health_s = 5};
    ServerInspector inspector(list, "http://127.0.0.1:9/health", limits);
    std::vector<json::object> results(3);
    std::vector<std::thread> pages;
    const auto started = Clock::now();
    for (auto& r : results) pages.emplace_back([&] { r = inspector.probe_all(c); });
    for (auto& t : pages) t.join();
    EXPECT_LT(seconds_since(started), 3 + scaled_seconds(5));
    for (auto& r : results) {
        EXPECT_EQ(text(r["servers"].at(0).at("error")), "超时") << core::to_json(r);
        EXPECT_EQ(r["servers"].at(1).at("ok"), true) << core::to_json(r);
    }
    const auto answered = Clock::now();
    EXPECT_TRUE(eventually([&] { return inspector.probes_in_flight() == 0 && sshd_.client_connections() == 0; }))
        << inspector.probes_in_flight() << " probes and " << sshd_.client_connections() << " connections left";
    EXPECT_LT(seconds_since(answered), scaled_seconds(3)) << "the given-up probes took long to end";
}

// The resident-set high-water mark of process `pid` in KiB (VmHWM), 0
// when it cannot be read.
long peak_resident_kib_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
}

// The program itself, as a user runs it, beside servers whose status
// command never stops writing, on either stream: it stays small, answers
// the inspection within its deadline, and answers everything else meanwhile.
TEST_F(InspectionTest, TheProgramStaysSmallBesideServersThatNeverStopWriting) {
    const auto zero = sshd_.forced_key("zero", "cat /dev/zero");
    const auto zero_err = sshd_.forced_key("zero_err", "cat /dev/zero >&2");
    sandbox::AccountService account;
    account.add_account({"ops@example.com", "pw-ops-7f3a", {}});
    json::object flood = on_sshd("flood");
    flood["key"] = "zero";
    json::object flood_err = on_sshd("flood-err");
    flood_err["key"] = "zero_err";
    json::object settings = cfg({flood, flood_err, on_sshd("backend")});
    settings["keys"].as_object()["zero"] = zero.string();
    settings["keys"].as_object()["zero_err"] = zero_err.string();
    settings["account_health"] = account.base_url() + "/health";
    testing_support::ProgramCopy copy;
    copy.write("config/tavrel.json", core::to_json(settings));
    auto program = copy.start({{"ACCOUNT_API_BASE", account.base_url()}});
    ASSERT_TRUE(program->wait_for("登录地址")) << program->err();
    const int port = testing_support::port_in(program->out());

    auto login = testing_support::http_request(port, "POST", "/api/tvl/login", {{"Content-Type", "application/json"}},
                                               R"({"email":"ops@example.com","password":"pw-ops-7f3a"})");
    ASSERT_EQ(login.status, 200) << login.body;
    std::smatch m;
    const std::string cookie = login.header("Set-Cookie").value_or("");
    ASSERT_TRUE(std::regex_search(cookie, m, std::regex("tvl_session=([^;]+)"))) << cookie;
    const std::vector<std::pair<std::string, std::string>> session{{"Cookie", "tvl_session=" + m[1].str()}};

    // The inspection's own deadline is its 35 s wait; it may take 10 s more.
    std::atomic<bool> answered{false};
    testing_support::RawResponse status;
    const auto started = Clock::now();
    std::thread page([&] {
        try {
            testing_support::HttpConnection c(port);
            c.send("GET /api/servers/status HTTP/1.1\r\nHost: " + testing_support::host_for(port) +
                   "\r\nCookie: tvl_session=" + m[1].str() + "\r\n\r\n");
            status = c.read_response(35s + scaled(10s));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no answer: " << e.what();
        }
        answered = true;
    });
    // Other requests are answered meanwhile, each at once.
    int others = 0;
    while (!answered || others < 3) {
        const auto asked = Clock::now();
        auto r = testing_support::http_request(port, "GET", "/api/tvl/session", session);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_LT(seconds_since(asked), scaled_seconds(2)) << "a request waited behind the inspection";
        ++others;
        std::this_thread::sleep_for(100ms);
    }
    page.join();
    const double took = seconds_since(started);
    EXPECT_LT(took, 35 + scaled_seconds(10));
    ASSERT_EQ(status.status, 200) << status.body;
    json::object result = json::parse(status.body).as_object();
    json::array& servers = result["servers"].as_array();
    ASSERT_EQ(servers.size(), 3u);
    for (std::size_t i : {0u, 1u}) {
        EXPECT_EQ(servers[i].at("ok"), false) << core::to_json(servers[i]);
        EXPECT_NE(text(servers[i].at("error")).find("64 KB"), std::string::npos) << core::to_json(servers[i]);
    }
    EXPECT_EQ(servers[2].at("ok"), true) << core::to_json(servers[2]);

    // Nothing goes on growing once the answer is out.
    EXPECT_TRUE(eventually([&] { return sshd_.client_connections() == 0; })) << sshd_.client_connections();
    std::this_thread::sleep_for(1s);
    const long peak_kib = peak_resident_kib_of(program->pid());
    std::printf("inspection beside two endless writers: %.1f s, program peak resident %ld KiB\n", took, peak_kib);
    EXPECT_GT(peak_kib, 0);
    EXPECT_LT(peak_kib, 300 * 1024 * test_support::MEMORY_BOUND_FACTOR);
}

TEST_F(InspectionTest, ParallelProbesRecordTheHostKeyOnce) {
    // Eight probes of one host at once, no known_hosts file yet: it is made
    // once, whole, with one line for the host.
    json::array many;
    for (int i = 0; i < 8; ++i) many.push_back(on_sshd("s" + std::to_string(i)));
    json::object c = cfg(many);
    ServerList list(c);
    ServerInspector inspector(list, "http://127.0.0.1:9/health");
    for (int round = 0; round < 2; ++round) {
        json::object r = inspector.probe_all(c);
        for (auto& s : r["servers"].as_array()) EXPECT_EQ(s.at("ok"), true) << core::to_json(s);
        std::string file = read_file(known_hosts_);
        std::istringstream lines(file);
        int n = 0;
        for (std::string line; std::getline(lines, line);) n += !line.empty();
        EXPECT_EQ(n, 1) << "round " << round << ":\n" << file;
        EXPECT_NE(file.find("[127.0.0.1]:" + std::to_string(sshd_.port()) + " ssh-ed25519 "), std::string::npos);
    }
}

TEST_F(InspectionTest, TheServiceInspectsItsServersAndTheAccountServiceItIsSetTo) {
    // The service as the start-up builds it: ACCOUNT_HEALTH from
    // `account_health`, the servers, keys and known_hosts of tavrel.json.
    sandbox::AccountService account;
    RefusingPort refusing;
    json::object settings = cfg({on_sshd("backend"), at_port("refused", refusing.port())});
    settings["account_health"] = account.base_url() + "/health";
    TempDir root;
    testing_support::prepare_root(root, {{"config/tavrel.json", core::to_json(settings)}});
    app::LoadOptions options;
    options.inspection = {.connect_s = 2, .script_extra_s = 5, .wait_extra_s = 5, .health_s = 5};
    auto svc = testing_support::load_service(root, testing_support::NO_ACCOUNT_SERVICE, options);
    EXPECT_EQ(svc->inspector.limits().connect_s, 2);

    json::object r = svc->inspector.probe_all(svc->tvl_cfg());
    EXPECT_EQ(r["account"].at("ok"), true) << core::to_json(r);
    EXPECT_TRUE(text(r["account"].at("body")).starts_with(R"({"status":"ok")")) << core::to_json(r["account"]);
    int asked = 0;
    for (const auto& got : account.received()) asked += got.path == "/health" && got.method == "GET";
    EXPECT_EQ(asked, 1);
    json::array& list = r["servers"].as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("ok"), true) << core::to_json(list[0]);
    EXPECT_EQ(list[1].at("ok"), false);
    EXPECT_TRUE(text(list[1].at("error")).starts_with("SshError: "));
}

}  // namespace
