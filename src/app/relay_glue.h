// How the service brings its cloud channel up: the start-up warm-up (in
// gateway mode one health probe, otherwise the relay unless
// `relay`.`auto_start` is false), run on a background thread of its own.
#pragma once

namespace app {

struct Service;

// Returns at once; the work, if any, runs on a detached thread.
void maybe_autostart_relay(Service& service);

// Stops the relay, ignoring any failure.
void stop_relay(Service& service);

}  // namespace app
