// What the provider-call tests share: three keys, the two payloads, a clock
// that jumps over sleeps, a thread-safe record of progress events, and a
// fixture that loads a service in key-pool mode pointed at the provider's
// stand-in, capturing everything it prints to check it for keys.
#pragma once

#include "app/channel/channel_messages.h"
#include "app/channel/cloud_channel.h"
#include "app/channel/provider_client.h"
#include "app/errors/ovrin_auth.h"
#include "app/routes/workbench_tables.h"
#include "app/startup/service.h"
#include "core/clock.h"
#include "core/json.h"
#include "sandbox/provider_service.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace provider_test {

namespace json = boost::json;
using sandbox::ProviderBehaviour;
using testing_support::TempDir;
using Steady = std::chrono::steady_clock;

inline const std::string KEY_A = "sk-alpha-7f3c0e91d2b4a001";
inline const std::string KEY_B = "sk-bravo-5e8a1b7c3d9f6002";
inline const std::string KEY_C = "sk-charlie-a4b2c9d1e7f03";
inline const std::vector<std::string> ALL_KEYS = {KEY_A, KEY_B, KEY_C};

inline const std::string IMAGES = "/images/generations";
inline const std::string CHAT = "/chat/completions";

// The image payload the job runner builds, with text outside ASCII.
inline json::object image_payload() {
    return {{"model", "ovrin-image-1"},
            {"prompt", "一只红狐狸在雪地里"},
            {"size", "1K"},
            {"ratio", "16:9"},
            {"extra_body", {{"response_format", "url"}}}};
}

inline json::object chat_payload() {
    return {{"model", "ovrin-2.0-flash"},
            {"messages", json::array{json::object{{"role", "system"}, {"content", app::POLISH_SYSTEM}},
                                     json::object{{"role", "user"}, {"content", "猫"}}}},
            {"max_tokens", 300},
            {"temperature", 0.7}};
}

using core::wall_now;

inline double seconds_since(Steady::time_point t) {
    return std::chrono::duration<double>(Steady::now() - t).count();
}

// Where a key could leak: fails the test when `text` holds any key.
inline void expect_no_key(std::string_view text, std::string_view where) {
    for (const auto& k : ALL_KEYS) EXPECT_EQ(text.find(k), std::string_view::npos) << where << ": " << text;
}

// A clock that runs with the wall clock but jumps forward when the code
// sleeps, so that waits of seconds cost nothing and are recorded exactly.
class JumpingClock {
public:
    app::KeyPoolTimings timings() {
        app::KeyPoolTimings t;
        t.now = [this] { return now(); };
        t.sleep = [this](double s) {
            std::lock_guard guard(lock_);
            offset_ += s;
            sleeps_.push_back(s);
        };
        return t;
    }
    double now() const {
        std::lock_guard guard(lock_);
        return wall_now() + offset_;
    }
    std::vector<double> sleeps() const {
        std::lock_guard guard(lock_);
        return sleeps_;
    }

private:
    mutable std::mutex lock_;  // guards the members below
    double offset_ = 0;
    std::vector<double> sleeps_;
};

// Progress events as they come, from any thread.
class EventLog {
public:
    core::OnEvent callback() {
        return [this](const core::ProgressEvent& e) {
            std::lock_guard guard(lock_);
            events_.push_back(e);
        };
    }
    // As JSON text, members in their order, with `elapsed` shown as "*".
    std::vector<std::string> shapes() const {
        std::lock_guard guard(lock_);
        std::vector<std::string> out;
        for (auto e : events_) {
            if (e.contains("elapsed")) {
                EXPECT_TRUE(e.at("elapsed").is_double()) << core::to_json(e);
                e["elapsed"] = "*";
            }
            out.push_back(core::to_json(e));
        }
        return out;
    }
    std::vector<core::ProgressEvent> events() const {
        std::lock_guard guard(lock_);
        return events_;
    }

private:
    mutable std::mutex lock_;  // guards events_
    std::vector<core::ProgressEvent> events_;
};

// How a call ended, as callers tell endings apart.
struct Outcome {
    std::string kind;  // "ok", "OvrinAuth" or "error"
    std::string text;  // the answer as JSON, or the message
};

// A service in key-pool mode over a temporary root, pointed at the
// provider's stand-in, with a jumping clock unless a test wants the real one.
// Everything it prints is captured and checked for keys at the end.
class ProviderCallTest : public ::testing::Test {
protected:
    static constexpr const char* NO_RELAY = R"({"relay": {"required": false, "auto_start": false}})";

    ProviderCallTest() : provider(stand_in_options()) {}

    void SetUp() override {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }

    void TearDown() override {
        service.reset();
        end_capture();
        expect_no_key(out_, "standard output");
        expect_no_key(err_, "standard error");
        for (const auto& e : log.events()) expect_no_key(core::to_json(e), "event");
    }

    // What the service printed so far; nothing is captured after this.
    const std::string& end_capture() {
        if (capturing_) {
            capturing_ = false;
            out_ = testing::internal::GetCapturedStdout();
            err_ = testing::internal::GetCapturedStderr();
            std::fputs(out_.c_str(), stdout);  // shown again, with any failure messages among them
            std::fputs(err_.c_str(), stderr);
        }
        return out_;
    }

    static sandbox::ProviderServiceOptions stand_in_options() {
        sandbox::ProviderServiceOptions o;
        o.image_scale = 16;
        return o;
    }

    // keys.json naming `keys` in order, with the stand-in as the base URL.
    std::string keys_file(const std::vector<std::string>& keys, std::string base = {}) const {
        json::array list;
        for (const auto& k : keys) list.push_back(json::object{{"key", k}});
        return core::to_json(json::object{{"base_url", base.empty() ? provider.base_url() : base}, {"keys", list}});
    }

    void load(const std::vector<std::string>& keys, const std::string& tavrel = NO_RELAY, bool real_clock = false,
              app::KeyPoolTimings timings = {}) {
        load_files({{"config/keys.json", keys_file(keys)}, {"config/tavrel.json", tavrel}}, real_clock,
                   std::move(timings));
    }

    // A fresh root each time; the previous service goes first.
    void load_files(const testing_support::Files& files, bool real_clock = false, app::KeyPoolTimings timings = {}) {
        service.reset();
        roots.push_back(std::make_unique<TempDir>());
        testing_support::prepare_root(*roots.back(), files);
        app::LoadOptions o;
        o.root = roots.back()->path();
        o.account_base = testing_support::NO_ACCOUNT_SERVICE;
        o.codec_module = std::filesystem::path(OVRIN_BUILD_DIR) / "libovrin-codec.so";
        o.key_pool = real_clock ? std::move(timings) : clock.timings();
        service = std::make_unique<app::Service>(o);
    }

    app::Service& s() { return *service; }
    app::Pool& pool() { return *service->pool; }

    double now() const { return clock.now(); }

    Outcome call(const std::string& path, const json::object& payload, double seconds_left = 60,
                 double attempt_timeout = 240) {
        try {
            json::object answer =
                s().cloud.call_with_rotation(path, payload, now() + seconds_left, attempt_timeout, log.callback());
            return {"ok", core::to_json(answer)};
        } catch (const app::OvrinAuth& e) {
            return {"OvrinAuth", e.what()};
        } catch (const std::runtime_error& e) {
            return {"error", e.what()};
        }
    }

    // The status row of the key at `place` (0-based), after checking that no
    // row carries a key.
    json::object row(std::size_t place) {
        json::array status = pool().status();
        expect_no_key(core::to_json(status), "status");
        EXPECT_LT(place, status.size());
        return place < status.size() ? status[place].as_object() : json::object{};
    }

    sandbox::ProviderService provider;
    std::vector<std::unique_ptr<TempDir>> roots;
    JumpingClock clock;
    EventLog log;
    std::unique_ptr<app::Service> service;

private:
    bool capturing_ = true;
    std::string out_, err_;
};

}  // namespace provider_test
