// How a cloud request reaches the gateway in gateway mode: the payload that
// the key pool would have sent to the provider is turned into a `generate`
// or `chat` call, and the gateway's failures into the two kinds callers
// know: OvrinAuth (login expired) and UserError (any other, with the message
// for the user and the gateway's word on whether a retry may help). Any thread.
#pragma once

#include "core/progress.h"

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace gateway {
class Gateway;
}

namespace app {

inline constexpr std::string_view UNKNOWN_CHANNEL_REQUEST = "未知的通道请求";

// The read time-out of a text request: the whole seconds from `now` to
// `deadline`, held between 30 and 120.
int chat_read_timeout(double deadline, double now);

// `path` is "/images/generations" or "/chat/completions"; `deadline` is in
// seconds since the epoch; `token` is the signed-in user's session token.
boost::json::object gateway_call(const gateway::Gateway& gw, std::string_view path, const boost::json::object& payload,
                                 double deadline, const core::OnEvent& on_event, const std::string& token);

}  // namespace app
