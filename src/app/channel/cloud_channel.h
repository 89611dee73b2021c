// `CloudChannel`: the one entry through which every cloud image and text
// request passes (`call_with_rotation`). In key-pool mode it rotates over the
// pool's keys, one provider request at a time, until an answer succeeds or
// the deadline passes; in gateway mode it hands the call to the gateway.
// Any thread; many calls run at once and share only the pool and the relay.
#pragma once

#include "core/progress.h"

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace gateway {
class Gateway;
}

namespace app {

class Pool;
class ProviderClient;

inline constexpr std::string_view NO_KEY_LEFT_MSG = "生成服务暂不可用（所有通道已失效），请联系管理员";
inline constexpr std::string_view UNKNOWN_ERROR_MSG = "未知错误";
inline constexpr std::string_view UNPARSABLE_ANSWER_MSG = "接口返回了无法解析的内容：";
inline constexpr std::string_view DEAD_KEY_PREFIX = "密钥失效：";
inline constexpr std::string_view BUSY_PREFIX = "服务排队中：";

inline constexpr double MIN_ATTEMPT_READ_TIMEOUT_S = 5;

class CloudChannel {
public:
    CloudChannel(bool gateway_mode, Pool& pool, const ProviderClient& provider, const gateway::Gateway& gw)
        : gateway_mode_(gateway_mode), pool_(pool), provider_(provider), gw_(gw) {}

    // Sends `payload` to `path` ("/images/generations" or "/chat/completions")
    // until an answer succeeds or `deadline` (seconds since the epoch)
    // passes; each request waits at most `attempt_timeout_s` for further
    // data. Progress goes to `on_event`. `token` is the session's account
    // token, used only in gateway mode. Returns the parsed answer; throws
    // OvrinAuth when no key is usable (or the login has expired) and
    // UserError with the message for the user otherwise.
    boost::json::object call_with_rotation(std::string_view path, const boost::json::object& payload, double deadline,
                                           double attempt_timeout_s, const core::OnEvent& on_event = {},
                                           const std::string& token = {}) const;

    bool gateway_mode() const { return gateway_mode_; }

private:
    const bool gateway_mode_;
    Pool& pool_;
    const ProviderClient& provider_;
    const gateway::Gateway& gw_;
};

}  // namespace app
