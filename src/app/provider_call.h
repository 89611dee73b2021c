// Direct calls to the provider's image and text API in key-pool mode: one
// request (`post_to_provider`, through the relay while it runs), reading an
// error answer (`err_message` and the two classifiers), and
// `call_with_rotation`, the one entry through which every cloud image and
// text request passes (in gateway mode it hands the call to the gateway).
// Any thread; many calls run at once and share only the pool and the relay.
#pragma once

#include "core/progress.h"

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace app {

struct Service;

inline constexpr std::string_view READ_TIMEOUT_MSG = "本地读取超时（服务端可能仍在生成，可重试）";
inline constexpr std::string_view CHANNEL_BROKEN_MSG = "生成通道异常，正在重连";
inline constexpr std::string_view NO_KEY_LEFT_MSG = "生成服务暂不可用（所有通道已失效），请联系管理员";
inline constexpr std::string_view UNKNOWN_ERROR_MSG = "未知错误";
inline constexpr std::string_view UNPARSABLE_ANSWER_MSG = "接口返回了无法解析的内容：";
inline constexpr std::string_view DEAD_KEY_PREFIX = "密钥失效：";
inline constexpr std::string_view BUSY_PREFIX = "服务排队中：";

inline constexpr double PROVIDER_CONNECT_TIMEOUT_S = 20;
inline constexpr double MIN_ATTEMPT_READ_TIMEOUT_S = 5;

// The outcome of one request: the HTTP status and the answer's text (invalid
// UTF-8 replaced), or NOT_COMPLETED / CHANNEL_DOWN with a message for the user.
struct ProviderReply {
    static constexpr int NOT_COMPLETED = -1;  // no complete answer came
    static constexpr int CHANNEL_DOWN = -2;   // the relay is required and cannot be brought up
    int status = 0;
    std::string body;
};

// One POST of `payload` to the pool's base URL followed by `path`, with
// `key` as the bearer and `read_timeout_s` as the longest wait for further
// data. When the relay is required and cannot be brought up nothing is sent.
// A failure of the relay's proxy stops the relay so that the next request
// brings up a fresh one.
ProviderReply post_to_provider(Service& service, std::string_view path, const boost::json::object& payload,
                               const std::string& key, double read_timeout_s);

// The error text of an answer body, at most 300 characters.
std::string err_message(std::string_view body);

// The provider rejected the key: 401, 403, or a text saying the key is invalid.
bool is_auth_error(int status, std::string_view msg);
// The provider's queue is full: 429, 503, or a text saying so.
bool is_busy_error(int status, std::string_view msg);

// Sends `payload` to `path` ("/images/generations" or "/chat/completions"),
// rotating over the pool's keys until an answer succeeds or `deadline`
// (seconds since the epoch) passes; each request waits at most
// `attempt_timeout_s` for further data. Progress goes to `on_event`. `token`
// is the session's account token, used only in gateway mode. Returns the
// parsed answer; throws core::OvrinAuth when no key is usable and
// std::runtime_error with a message for the user otherwise.
boost::json::object call_with_rotation(Service& service, std::string_view path, const boost::json::object& payload,
                                       double deadline, double attempt_timeout_s, const core::OnEvent& on_event = {},
                                       const std::string& token = {});

}  // namespace app
