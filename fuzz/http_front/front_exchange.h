// One whole connection to the service's HTTP front, driven from bytes: the
// fuzz target and the test that replays its inputs share it. The bytes go in
// over a connected socket pair and through the real connection loop (the
// request reader, the admission rules, the handler and the route tables of a
// real service), and everything the front wrote until it closed comes back.
// The service is built once per process in a temporary root, its channels
// pointed at a port where nothing listens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace front_fuzz {

// The port the front takes as its own: `Host` must name 127.0.0.1 with it.
inline constexpr int PORT = 8765;
// Replaced, wherever it appears in a request, by the id of a live session,
// so that inputs that carry it reach the routes behind the session gate.
inline constexpr std::string_view SESSION_MARK = "@SID@";

// Serves `request` as one connection's bytes, the peer closing its sending
// side after the last; returns the bytes the front answered.
std::string exchange(std::string_view request);

// Starts over with a fresh service in a fresh root, as the exchanges do by
// themselves every few thousand inputs.
void renew();

// What is wrong with the answer to `request`, or nothing: every answer the
// front writes opens with an HTTP/1.1 status line, and the session's token
// never shows unless the request itself carried it.
std::optional<std::string> fault_in(std::string_view request, std::string_view answer);

}  // namespace front_fuzz
