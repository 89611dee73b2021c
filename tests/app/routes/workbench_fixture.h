// What the workbench route tests share: a service over real HTTP with users
// signed in at the account service's stand-in, in gateway mode against the
// gateway's stand-in unless a test brings settings of its own, and the
// helpers that post, poll and read answers. Test threads only.
#pragma once

#include "core/base64.h"
#include "core/json.h"
#include "sandbox/account_service.h"
#include "sandbox/gateway_service.h"
#include "sandbox/png_image.h"
#include "support/http_client.h"
#include "support/test_service.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace workbench_test {

namespace json = boost::json;
using testing_support::RawResponse;

inline const std::string USER = "user@example.com";
inline const std::string OTHER = "other@example.com";

// The answer's body as JSON; null (and a failure) when it is not JSON.
inline json::value parsed(const RawResponse& r) {
    try {
        return json::parse(r.body);
    } catch (const std::exception&) {
        ADD_FAILURE() << "not JSON: " << r.status << " " << r.body;
        return nullptr;
    }
}

// {"error": message} as the routes write it.
inline std::string error_body(std::string_view message) {
    return core::to_json(json::object{{"error", message}});
}

inline std::string png_data_uri(const std::string& prompt, sandbox::ImageSize size) {
    return "data:image/png;base64," + core::base64_encode(sandbox::draw_png(prompt, size));
}

// config/tavrel.json for gateway mode against `gateway`.
inline std::string gateway_settings(const sandbox::GatewayService& gateway) {
    return core::to_json(json::object{{"gateway", {{"base", gateway.base_url()}}}});
}

class WorkbenchRoutes : public ::testing::Test {
protected:
    WorkbenchRoutes() {
        for (const auto& email : {USER, OTHER}) account_.add_account({email, "pw", {{"name", email}}});
        gateway_.set_token_validator([this](const std::string& t) { return account_.token_valid(t); });
    }

    // The service with `files` below its root; config/tavrel.json points at
    // the gateway's stand-in unless `files` name one. Signs USER in.
    void start(testing_support::Files files = {}, app::LoadOptions o = {}) {
        files.try_emplace("config/tavrel.json", gateway_settings(gateway_));
        o.gateway.poll_s = 0.05;
        o.gateway.backoff_base_s = 0.05;
        svc_ = std::make_unique<testing_support::TestService>(files, account_.base_url(), o);
        sid_ = login(USER);
        ASSERT_FALSE(sid_.empty());
    }

    // A session id for `email`, logged in at the account service's stand-in.
    std::string login(const std::string& email) {
        auto r = post("/api/tvl/login", core::to_json(json::object{{"email", email}, {"password", "pw"}}), "");
        std::smatch m;
        std::string cookie = r.header("Set-Cookie").value_or("");
        if (!std::regex_search(cookie, m, std::regex("tvl_session=([^;]+)"))) {
            ADD_FAILURE() << "no session for " << email << ": " << r.body;
            return {};
        }
        return m[1];
    }

    RawResponse post(const std::string& path, const std::string& body) { return post(path, body, sid_); }
    RawResponse post(const std::string& path, const std::string& body, const std::string& sid) {
        std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"}};
        if (!sid.empty()) h.emplace_back("Cookie", "tvl_session=" + sid);
        return testing_support::http_request(svc_->port(), "POST", path, h, body);
    }
    RawResponse post(const std::string& path, const json::object& body) { return post(path, core::to_json(body)); }

    RawResponse get(const std::string& target) { return get(target, sid_); }
    RawResponse get(const std::string& target, const std::string& sid) {
        std::vector<std::pair<std::string, std::string>> h;
        if (!sid.empty()) h.emplace_back("Cookie", "tvl_session=" + sid);
        return testing_support::http_request(svc_->port(), "GET", target, h);
    }

    // POST /api/generate; the new job's id, or "" (and a failure) when refused.
    std::string generate(const json::object& body, const std::string& sid) {
        auto r = post("/api/generate", core::to_json(body), sid);
        if (r.status != 200) {
            ADD_FAILURE() << "generate: " << r.status << " " << r.body;
            return {};
        }
        return std::string(parsed(r).at("job_id").as_string());
    }
    std::string generate(const json::object& body) { return generate(body, sid_); }

    json::object job_view(const std::string& id) {
        auto r = get("/api/job?id=" + id);
        EXPECT_EQ(r.status, 200) << r.body;
        json::value v = parsed(r);
        return v.is_object() ? v.get_object() : json::object();
    }

    // Polls the job until `until` holds for its view (at most 15 s, scaled
    // for this machine).
    json::object job_when(const std::string& id, const std::function<bool(const json::object&)>& until) {
        for (auto by = std::chrono::steady_clock::now() + testing_support::scaled(std::chrono::seconds(15));
             std::chrono::steady_clock::now() < by;) {
            json::object v = job_view(id);
            if (until(v)) return v;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "job " << id << " never got there";
        return job_view(id);
    }
    json::object job_ended(const std::string& id) {
        return job_when(
            id, [](const json::object& v) { return v.at("status") != "queued" && v.at("status") != "running"; });
    }

    // The job's record as the registry holds it, private parameters included.
    std::shared_ptr<app::Job> record(const std::string& id) { return svc_->service().jobs.find(id); }

    sandbox::AccountService account_;
    sandbox::GatewayService gateway_{{.job_seconds = 0.2, .image_scale = 16}};
    std::unique_ptr<testing_support::TestService> svc_;  // after the stand-ins: it goes first
    std::string sid_;
};

}  // namespace workbench_test
