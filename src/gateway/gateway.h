// The client of the vendor's cloud gateway: one JSON exchange (`req`), the
// health probe and its cache, text requests (`chat`) and image jobs
// (`generate`: submit, poll, submit again while the deadline allows).
// Created once at load and shared by every request and image thread; the
// health cache is its only mutable state, and its lock is never held while a
// request is under way. Sleeps block only the calling thread.
#pragma once

#include "core/guarded.h"
#include "core/progress.h"
#include "gateway/gateway_error.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

inline constexpr std::string_view TIMEOUT_MSG = "连接 Tavrel 服务超时";
inline constexpr std::string_view NETWORK_MSG = "无法连接 Tavrel 服务，请检查网络";
inline constexpr std::string_view NO_JOB_MSG = "服务没有返回任务号";
inline constexpr std::string_view JOB_LOST_MSG = "任务已过期，请重试";
inline constexpr std::string_view JOB_FAILED_MSG = "生成失败";
inline constexpr std::string_view GENERATE_TIMEOUT_MSG = "生成超时，请稍后重试";
inline constexpr std::string_view ANSWER_TOO_LARGE_MSG = "Tavrel 服务的回答过大";

// Seconds. Read time-outs are the longest wait for further data; a request
// also ends as a whole within its read time-out, or by the image's deadline
// for the requests of an image.
inline constexpr double CONNECT_TIMEOUT_S = 15;
inline constexpr double HEALTH_TIMEOUT_S = 10;
inline constexpr double CHAT_TIMEOUT_S = 75;
inline constexpr double SUBMIT_TIMEOUT_S = 60;
inline constexpr double POLL_TIMEOUT_S = 30;
// The longest answer read: a finished job carries its image as Base64, every
// other answer is a small JSON object. Longer ones are cut off and refused.
inline constexpr std::size_t JSON_ANSWER_MAX_BYTES = 4u << 20;
inline constexpr std::size_t JOB_ANSWER_MAX_BYTES = 96u << 20;  // a 64 MB image as Base64, and room
inline constexpr double HEALTH_MAX_AGE_S = 20;
inline constexpr double RESUBMIT_MARGIN_S = 5;  // a back-off must leave this much before the deadline
inline constexpr double LOST_JOB_MARGIN_S = 8;  // a lost job is submitted again only with this much left

struct GatewayOptions {
    double poll_s = 3.0;          // between the submission and the first poll, and between polls
    double backoff_base_s = 5.0;  // the wait after a first attempt, before jitter; doubles up to 3 times
    double jitter_low = 0.75;     // every wait is multiplied by a random factor in [low, high)
    double jitter_high = 1.25;
    std::size_t job_answer_max_bytes = JOB_ANSWER_MAX_BYTES;  // the longest job answer read
    // Seconds since the epoch. Unset: the wall clock. Deadlines and the
    // health cache's age are read from it; it must be safe on any thread.
    std::function<double()> clock;
};

class Gateway {
public:
    // `base_url`: the gateway's root, a trailing "/" is dropped.
    explicit Gateway(std::string base_url, GatewayOptions options = {});

    const std::string& base_url() const { return base_; }

    // One exchange with `path` below the base: the JSON answer as an object
    // (see parse_body), or GatewayError. No token: no Authorization header.
    // An answer longer than `max_bytes` is GatewayError "network", not retryable.
    // The exchange ends by `deadline` (on this client's clock), or within
    // `timeout_s` in all when none is given; running out is "timeout".
    boost::json::object req(std::string_view method, std::string_view path, const std::string& token = {},
                            const boost::json::object* payload = nullptr, double timeout_s = 30,
                            std::size_t max_bytes = JSON_ANSWER_MAX_BYTES, std::optional<double> deadline = {}) const;

    // Whether the gateway answers GET /health with a truthy `ok`. A probe
    // younger than `max_age_s` is answered from the cache, failed ones too;
    // 0 always probes. Never throws.
    bool health(double max_age_s = HEALTH_MAX_AGE_S) const;
    // `upstream` of the last probe; "unknown" before any and after a failed one.
    std::string upstream() const;

    // POST /chat/completions; the gateway's answer unchanged. `max_tokens` 0
    // means 600; no temperature means 0.3.
    boost::json::object chat(const std::string& token, const boost::json::array& messages, int max_tokens = 600,
                             std::optional<double> temperature = {}, std::string_view quality = "fast",
                             double timeout_s = CHAT_TIMEOUT_S) const;

    // One image: submits a job and polls it until it is done, submitting
    // again after a busy answer, a retryable job failure or a lost job while
    // `deadline` (seconds since the epoch) allows; every request of it ends
    // by the deadline too. Returns the engine result
    // {"data":[{"b64_json","url","revised_prompt"}],"task_id","tier"}.
    // Reports "attempt", "busy" and "success" events to `on_event`.
    boost::json::object generate(const std::string& token, std::string_view tier, std::string_view prompt,
                                 std::string_view size, std::string_view ratio, const boost::json::array& images,
                                 double deadline, const core::OnEvent& on_event = {},
                                 std::optional<double> poll_s = {}) const;

    // The wait before attempt n + 1: base × 2^min(n − 1, 3), at most 60 s,
    // times a factor drawn from the system's secure random source.
    double backoff(int n) const;

    double now() const;  // the clock, seconds since the epoch

private:
    struct Health {
        std::optional<bool> ok;  // none before the first probe
        double at = 0.0;
        std::string upstream = "unknown";
    };

    const std::string base_;
    const GatewayOptions options_;
    // The last probe's answer; its lock is never held during a request.
    mutable core::Guarded<Health> health_;
};

}  // namespace gateway
