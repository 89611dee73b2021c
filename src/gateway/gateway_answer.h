// How one answer of the gateway is read: the body parsed leniently (empty,
// not JSON, not an object), and a status of 400 or more turned into a
// `GatewayError` from the error body's `detail`, `error` or `message`.
// Pure functions; any thread.
#pragma once

#include "gateway/gateway_error.h"

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace gateway {

inline constexpr std::string_view LOGIN_EXPIRED = "登录已过期，请重新登录";

// The body as an object: {} when empty, {"raw": first 300 characters} when
// it is not JSON, {"items": value} when it is JSON but not an object.
boost::json::object parse_body(std::string_view body);

// The parsed body for a status below 400; throws GatewayError otherwise.
boost::json::object read_answer(long status, std::string_view body);

// Statuses after which the same request may well succeed later.
bool retryable_status(long status);

}  // namespace gateway
