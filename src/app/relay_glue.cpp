/*
 * Decides from the settings and the gateway mode whether a channel is needed, and brings it up on
 * demand or from the warm-up thread. Callers share one relay, and `relay_lock` lets a single
 * thread at a time start it.
 */
#include "app/relay_glue.h"

#include "app/service.h"
#include "core/json.h"
#include "core/log.h"

#include <thread>

namespace app {

namespace json = boost::json;

namespace {

// The `relay` settings object, or an empty one.
const json::object& relay_settings(const Service& s) {
    static const json::object none;
    auto it = s.tvl_cfg().find("relay");
    return it != s.tvl_cfg().end() && it->value().is_object() ? it->value().get_object() : none;
}

bool setting(const json::object& relay, const char* key, bool fallback) {
    auto it = relay.find(key);
    return it == relay.end() ? fallback : core::json_truthy(it->value());
}

}  // namespace

bool relay_required(const Service& s) {
    return !s.gateway_mode && setting(relay_settings(s), "required", true);
}

bool relay_alive(const Service& s) {
    // An inactive relay answers at once, without its status being asked for.
    if (!s.relay.active()) return false;
    auto st = s.relay.status();
    return st.at("ssh_alive").as_bool();
}

bool ensure_relay(Service& s) {
    if (s.gateway_mode) return s.gw.health();
    // Checked without the lock first, so calls do not queue behind each other while the relay is
    // up.
    if (relay_alive(s)) return true;
    std::lock_guard lock(s.relay_lock);
    if (relay_alive(s)) return true;  // another thread brought it up meanwhile
    std::string server = core::json_string(relay_settings(s), "default_server");
    if (server.empty()) server = "backend";
    // A failed start becomes a warning and false, so the exception reaches neither the caller nor
    // the warm-up thread, where it would end the process.
    try {
        s.relay.start(server, s.tvl_cfg());
        core::say("  生成通道已连接");
        return true;
    } catch (const std::exception& e) {
        core::warn(std::string("生成通道连接失败： ") + e.what());
        return false;
    }
}

void maybe_autostart_relay(Service& s) {
    // The service owns the thread and joins it when it goes; the process
    // itself may end first.
    if (s.gateway_mode) {
        s.warm_up = std::jthread([&s] { s.gw.health(); });
    } else if (setting(relay_settings(s), "auto_start", true)) {
        s.warm_up = std::jthread([&s] { ensure_relay(s); });
    }
}

void stop_relay(Service& s) {
    s.relay.stop();
}

}  // namespace app
