// How the service brings its cloud channel up: whether the relay is
// required, whether it is alive, bringing it up once however many threads
// ask (under RELAY_LOCK), and the warm-up at start. In gateway mode the
// relay is never used and the gateway's health answers instead.
#pragma once

namespace app {

struct Service;

bool relay_required(const Service& service);
bool relay_alive(const Service& service);

// True when the channel is usable; brings the relay up when it is down.
// Prints "  生成通道已连接" or "  ! 生成通道连接失败： <reason>".
bool ensure_relay(Service& service);

// Returns at once; in gateway mode one health probe, otherwise (unless
// relay.auto_start is false) ensure_relay, on the service's warm-up thread.
void maybe_autostart_relay(Service& service);

// Stops the relay, ignoring any failure.
void stop_relay(Service& service);

}  // namespace app
