// What the gateway tests share: the gateway's stand-in with a registered
// token, a client with short poll and back-off times pointed at it, a
// thread-safe record of progress events, and a catcher for GatewayError.
// Every fixture starts its own stand-in on a port of its own.
#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "core/progress.h"
#include "gateway/gateway.h"
#include "sandbox/gateway_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace gateway_test {

inline constexpr const char* TOKEN = "tok-3f9a1c";

using core::wall_now;

// Poll and back-off a hundred times shorter than in use; jitter as in use.
inline gateway::GatewayOptions fast_options() {
    gateway::GatewayOptions o;
    o.poll_s = 0.05;
    o.backoff_base_s = 0.05;
    return o;
}

inline sandbox::Misbehaviour canned(int status, std::string body, std::string content_type = "application/json") {
    sandbox::Misbehaviour m;
    m.status = status;
    m.body = std::move(body);
    m.content_type = std::move(content_type);
    return m;
}

inline sandbox::Misbehaviour dropped() {
    sandbox::Misbehaviour m;
    m.drop_connection = true;
    return m;
}

inline sandbox::Misbehaviour late(int delay_ms) {
    sandbox::Misbehaviour m;
    m.delay_ms = delay_ms;
    m.pass_through = true;
    return m;
}

// Progress events as they arrive, from any thread, each with the time it came.
class EventLog {
public:
    core::OnEvent callback() {
        return [this](const core::ProgressEvent& e) {
            std::lock_guard guard(lock_);
            events_.push_back(e);
            at_.push_back(std::chrono::steady_clock::now());
        };
    }
    // The events as JSON text, with the value of `elapsed` shown as "*".
    std::vector<std::string> shapes() const {
        std::lock_guard guard(lock_);
        std::vector<std::string> out;
        for (auto e : events_) {
            if (e.contains("elapsed")) e["elapsed"] = "*";
            out.push_back(core::to_json(e));
        }
        return out;
    }
    std::vector<core::ProgressEvent> events() const {
        std::lock_guard guard(lock_);
        return events_;
    }
    // Seconds between event i and event j.
    double between(std::size_t i, std::size_t j) const {
        std::lock_guard guard(lock_);
        return std::chrono::duration<double>(at_.at(j) - at_.at(i)).count();
    }

private:
    mutable std::mutex lock_;  // guards both lists
    std::vector<core::ProgressEvent> events_;
    std::vector<std::chrono::steady_clock::time_point> at_;
};

// The GatewayError that `f` throws; a test failure when it throws none.
template <class F>
gateway::GatewayError error_of(F&& f) {
    try {
        f();
    } catch (const gateway::GatewayError& e) {
        return e;
    }
    ADD_FAILURE() << "no GatewayError";
    return gateway::GatewayError(-1, "none", "none");
}

class GatewayFixture : public ::testing::Test {
protected:
    explicit GatewayFixture(gateway::GatewayOptions o = fast_options())
        : service(service_options()), gw(service.base_url(), std::move(o)) {
        service.add_token(TOKEN);
    }

    static sandbox::GatewayServiceOptions service_options() {
        sandbox::GatewayServiceOptions o;
        o.job_seconds = 0.1;
        o.image_scale = 32;
        return o;
    }

    // How many requests the stand-in received with `method` and a path that starts with `path_prefix`.
    int count(std::string_view method, std::string_view path_prefix) const {
        int n = 0;
        for (const auto& r : service.received())
            if (r.method == method && r.path.starts_with(path_prefix)) ++n;
        return n;
    }

    sandbox::GatewayService service;
    gateway::Gateway gw;
};

}  // namespace gateway_test
