// The name this program gives itself on the wire: the User-Agent of every
// request it sends and the Server header of every answer it serves. A
// constant; any thread.
#pragma once

#include <string_view>

namespace core {

inline constexpr std::string_view AGENT_NAME = "Tavrel-Predict/1.0";

}  // namespace core
