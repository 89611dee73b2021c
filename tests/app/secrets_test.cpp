// A whole visit of the console program as a user makes it, on every channel,
// and a look for the secrets it handled in everything it left anywhere: the
// password, every token the account service gave out, every API key. They
// may go only where they belong (the key file, the credential store, the
// peers that need them); never into a console line, an answer, a header or
// a file the program writes.
#include "core/base64.h"
#include "core/json.h"
#include "local_engine/engines.h"
#include "sandbox/account_service.h"
#include "sandbox/comfy_service.h"
#include "sandbox/gateway_service.h"
#include "sandbox/png_image.h"
#include "sandbox/provider_service.h"
#include "support/http_client.h"
#include "support/program_copy.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::http_request;
using testing_support::RawResponse;

// The e-mail is not among the strings searched for at the end; a session's public view shows it
// openly.
const std::string EMAIL = "visitor@example.com";
// The password and keys are long and unusual on purpose: the search at the end is a plain
// substring search and refuses anything under 16 characters. This one has 17, each key has 25.
const std::string PASSWORD = "pw-9d41e7c2-visit";
const std::vector<std::string> KEYS = {"sk-visit-5b0e9f21c7a4d388", "sk-visit-e2c61d07a9b35f44"};

// Binary mode keeps the bytes as they are on disk, so images and logs are searched alike. A file
// that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One running copy of the program and everything the visit saw of it.
class Visit {
public:
    // The port is only known from the banner, so the wait for the login line has to come before
    // port_in. A failed wait is reported with ADD_FAILURE because the ASSERT macros return and
    // cannot be used in a constructor.
    Visit(const testing_support::ProgramCopy& copy, const std::string& account_base)
        : process_(copy.start({{"ACCOUNT_API_BASE", account_base}})) {
        if (!process_->wait_for("登录地址")) ADD_FAILURE() << process_->err();
        port_ = testing_support::port_in(process_->out());
    }

    // Every request of the visit goes through here, so seen_ collects the status line, headers and
    // body of each answer. The request itself is not recorded: the password sent at login would
    // otherwise count as found. The session cookie is added once log_in has stored an id.
    RawResponse call(const std::string& method, const std::string& target, const std::string& body = {}) {
        std::vector<std::pair<std::string, std::string>> h;
        if (!sid_.empty()) h.emplace_back("Cookie", "tvl_session=" + sid_);
        if (method == "POST") h.emplace_back("Content-Type", "application/json");
        RawResponse r = http_request(port_, method, target, h, body);
        seen_ += r.status_line + "\n";
        for (const auto& [k, v] : r.headers) seen_ += k + ": " + v + "\n";
        seen_ += r.body + "\n";
        return r;
    }
    // Refusals such as 400 or 404 pass and their body is parsed too; only a 5xx fails the check.
    // An empty body becomes an empty object, while malformed JSON throws and ends the test.
    json::value json_of(const std::string& method, const std::string& target, const std::string& body = {}) {
        RawResponse r = call(method, target, body);
        EXPECT_LT(r.status, 500) << target << ": " << r.body;
        return json::parse(r.body.empty() ? "{}" : r.body);
    }

    // Must run before the requests that need a session. A failed ASSERT leaves only this method,
    // not the test that called it.
    void log_in() {
        RawResponse r = call("POST", "/api/tvl/login",
                             core::to_json(json::object{{"email", EMAIL}, {"password", PASSWORD}, {"remember", true}}));
        ASSERT_EQ(r.status, 200) << r.body;
        std::smatch m;
        std::string cookie = r.header("Set-Cookie").value_or("");
        // Takes everything up to the first semicolon, so "tvl_session=abc; Path=/" gives "abc".
        // The match points into cookie, which is why the header is kept in a named string.
        ASSERT_TRUE(std::regex_search(cookie, m, std::regex("tvl_session=([^;]+)"))) << cookie;
        sid_ = m[1];
    }

    // Sends one small PNG as a base64 data URL and returns the id the program gave it, which later
    // goes into a job's "refs".
    std::string upload(const std::string& name) {
        std::string png = sandbox::draw_png(name, {24, 16});
        json::value files = json_of(
            "POST", "/api/upload",
            core::to_json(json::object{{"images", json::array{"data:image/png;base64," + core::base64_encode(png)}}}));
        return std::string(files.at("files").at(0).at("id").as_string());
    }

    // Generates and waits for the job's end; its final view.
    json::object generate(const json::object& request) {
        json::value started = json_of("POST", "/api/generate", core::to_json(request));
        const std::string id(started.at("job_id").as_string());
        json::object v;
        // Polls every 50 ms until the job reaches one of its three end states. When the deadline
        // passes first, the last view is returned as it is, and the caller's comparison with
        // "done" then fails and prints it. Each poll's answer is added to seen_ as well.
        for (auto until = std::chrono::steady_clock::now() + testing_support::scaled(30s);
             std::chrono::steady_clock::now() < until;) {
            v = json_of("GET", "/api/job?id=" + id).as_object();
            std::string_view s = v.at("status").as_string();
            if (s == "done" || s == "error" || s == "cancelled") break;
            std::this_thread::sleep_for(50ms);
        }
        return v;
    }

    // Logs out and stops the program; everything it printed.
    std::string finish() {
        // Logging out comes first because it needs the program running. The output is read only
        // after the wait, so lines printed while stopping are included.
        EXPECT_EQ(call("POST", "/api/tvl/logout").status, 200);
        process_->signal(SIGINT);
        EXPECT_TRUE(process_->wait(testing_support::scaled(15s)).has_value()) << "the program did not stop";
        return process_->out() + process_->err();
    }

    // A reference into this object, so the test appends it to a string of its own before the Visit
    // goes out of scope.
    const std::string& answers() const { return seen_; }

private:
    std::unique_ptr<testing_support::ChildProcess> process_;
    int port_ = 0;
    std::string sid_;
    std::string seen_;
};

// Every file below `root`, but the key file, which is where keys live.
std::string files_below(const fs::path& root) {
    // Each file's path is written before its contents, so a secret used in a file name is found as
    // well. Only the exact path config/keys.json is left out; a file of that name in another
    // folder is searched like the rest.
    std::string all;
    for (const auto& f : fs::recursive_directory_iterator(root)) {
        if (!f.is_regular_file() || f.path() == root / "config/keys.json") continue;
        all += f.path().string() + "\n" + read_file(f.path()) + "\n";
    }
    return all;
}

// The bearer tokens the program sent to `received`'s service.
template <class Requests>
void tokens_sent(const Requests& received, std::set<std::string>& tokens) {
    // Drops the seven characters of "Bearer ", so "Bearer abc" adds "abc". Being a set, tokens
    // keeps a token sent many times once. Requests with no such header are passed over.
    for (const auto& r : received)
        if (auto h = r.header("Authorization"); h && h->starts_with("Bearer ")) tokens.insert(h->substr(7));
}

// Two visits, each with its own copy of the program, against services that outlive both. The
// search waits until the end because the tokens are not known beforehand: they are read from what
// the services received during the two visits.
TEST(Secrets, AWholeVisitOnEveryChannelLeavesNoSecretBehind) {
    sandbox::AccountService account;
    account.add_account({EMAIL, PASSWORD, {{"id", 7}, {"name", "Visitor"}}});
    sandbox::GatewayService gateway({.job_seconds = 0.2, .image_scale = 16});
    // The gateway accepts exactly the tokens the account service holds valid, so the login's token
    // has to travel all the way to it. The lambda refers to account, which is declared first and
    // so outlives the gateway.
    gateway.set_token_validator([&](const std::string& t) { return account.token_valid(t); });
    sandbox::ProviderService provider({.image_scale = 16});
    sandbox::ComfyService qwen({.engine = "qwen", .render_ms = 0, .image_scale = 16});
    testing_support::Sshd sshd;
    testing_support::TempDir engines;
    // The model files are empty and exist by name only; the local job's rendering is asked of the
    // sandbox service at qwen_url.
    for (auto f : local_engine::QWEN_FILES)
        engines.write("runtime/qwen-image-2.1/ComfyUI/models/" + std::string(f), "");
    for (auto f : local_engine::TAMSEL_FILES) engines.write("ComfyUI/models/" + std::string(f), "");
    const std::string health = account.base_url() + "/health";

    // What the two visits left, joined by kind: console output, answers and files.
    std::string printed, answers, files;

    // The cloud gateway and the local tier, with the operations page.
    {
        testing_support::ProgramCopy copy;
        copy.write("config/tavrel.json",
                   core::to_json(json::object{{"gateway", {{"enabled", true}, {"base", gateway.base_url()}}},
                                              {"account_health", health},
                                              {"servers", json::array{}}}));
        // The engine chosen is qwen, so only qwen_url leads to a sandbox service; none is made for
        // the other address.
        copy.write("config/local_model.json", core::to_json(json::object{{"engine", "qwen"},
                                                                         {"tamselimage_root", engines.path().string()},
                                                                         {"qwen_url", qwen.base_url()},
                                                                         {"tamsel_url", "http://127.0.0.1:9"}}));
        Visit v(copy, account.base_url());
        v.log_in();
        const std::string ref = v.upload("gateway ref");
        auto cloud = v.generate(
            {{"prompt", "港口的清晨"}, {"quality", "high"}, {"count", 2}, {"refs", json::array{json::value(ref)}}});
        EXPECT_EQ(cloud.at("status"), "done") << core::to_json(cloud);
        // The same uploaded picture serves both jobs; the quality "local" is what sends this one
        // to the local tier instead of the cloud.
        auto local = v.generate(
            {{"prompt", "山间小路"}, {"quality", "local"}, {"count", 1}, {"refs", json::array{json::value(ref)}}});
        EXPECT_EQ(local.at("status"), "done") << core::to_json(local);
        v.json_of("POST", "/api/polish", R"({"prompt":"一只猫"})");
        // Plain call is used here because the status does not matter: whatever these pages answer,
        // even an error, is text to be searched.
        for (const char* page : {"/api/config", "/api/channel", "/api/jobs", "/api/history", "/api/tvl/session",
                                 "/api/keys", "/api/servers/list", "/api/servers/status", "/api/relay/status"})
            v.call("GET", page);
        v.call("POST", "/api/tvl/refresh");
        printed += v.finish();
        answers += v.answers();
        // Read after finish, when the program has stopped writing, and inside the block, while the
        // copy still exists.
        files += files_below(copy.root());
    }

    // The key pool through the relay over a real sshd, with the operations page.
    {
        testing_support::ProgramCopy copy;
        json::object cfg = sshd.tavrel_cfg();
        // The relay is not started along with the program; the visit switches it on and off itself
        // further down.
        cfg["relay"] = json::object{{"auto_start", false}};
        cfg["account_health"] = health;
        copy.write("config/tavrel.json", core::to_json(cfg));
        json::array keys;
        for (const auto& k : KEYS) keys.push_back(json::object{{"key", k}});
        copy.write("config/keys.json", core::to_json(json::object{{"base_url", provider.base_url()}, {"keys", keys}}));
        Visit v(copy, account.base_url());
        v.log_in();
        const std::string ref = v.upload("key pool ref");
        auto job = v.generate(
            {{"prompt", "雨后的街道"}, {"quality", "max"}, {"count", 2}, {"refs", json::array{json::value(ref)}}});
        EXPECT_EQ(job.at("status"), "done") << core::to_json(job);
        v.json_of("POST", "/api/polish", R"({"prompt":"一只狗","has_ref":true})");
        for (const char* page : {"/api/keys", "/api/servers/list", "/api/servers/status", "/api/relay/status",
                                 "/api/jobs", "/api/history", "/api/channel"})
            v.call("GET", page);
        // Makes the program handle the key file a second time while running, and records its
        // answer.
        v.call("POST", "/api/reload-keys");
        v.call("POST", "/api/relay/on", R"({"server":"backend"})");
        v.call("POST", "/api/relay/off");
        printed += v.finish();
        answers += v.answers();
        files += files_below(copy.root());
    }

    // The secrets that were really in play: the password, the tokens the
    // program used at the account service and the gateway, the keys the
    // provider was sent.
    std::set<std::string> tokens;
    tokens_sent(account.received(), tokens);
    tokens_sent(gateway.received(), tokens);
    // With no tokens collected, the search below would pass without having looked for any, so an
    // empty set ends the test here. The same holds for the keys.
    ASSERT_FALSE(tokens.empty()) << "no token was ever used";
    std::set<std::string> keys_used;
    for (const auto& r : provider.received())
        if (!r.bearer.empty()) keys_used.insert(r.bearer);
    ASSERT_FALSE(keys_used.empty()) << "no key was ever used";
    // The provider may see either key or both, but nothing that was not in the key file.
    for (const auto& k : keys_used) EXPECT_TRUE(k == KEYS[0] || k == KEYS[1]) << k;

    std::vector<std::string> secrets = {PASSWORD};
    secrets.insert(secrets.end(), tokens.begin(), tokens.end());
    // Both configured keys are searched for, including one the provider was never sent, since the
    // program read it from the file all the same.
    secrets.insert(secrets.end(), KEYS.begin(), KEYS.end());
    for (const auto& s : secrets) {
        // A short string could turn up by chance, and an empty one is found in any text.
        ASSERT_GE(s.size(), 16u) << "too short to look for: " << s;
        EXPECT_EQ(printed.find(s), std::string::npos) << "a console line carries " << s;
        EXPECT_EQ(answers.find(s), std::string::npos) << "an answer carries " << s;
        EXPECT_EQ(files.find(s), std::string::npos) << "a file carries " << s;
    }
    // The visit was whole: both channels' pages and logs were there to look at.
    EXPECT_NE(printed.find("POST /api/generate"), std::string::npos) << printed;
    EXPECT_NE(answers.find("\"keys\""), std::string::npos);
    // Satisfied by the path that files_below writes before each file's contents.
    EXPECT_NE(files.find("history.jsonl"), std::string::npos);
}

}  // namespace
