/*
 * Serves the engine's status from the last record while it is young enough; otherwise it runs the
 * probe, stores the outcome and returns it. The public form reduces that same record to three
 * plain booleans, so it shares the cache and may probe too.
 */
#include "app/channel/local_status_cache.h"

#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"

namespace app {

namespace json = boost::json;

LocalStatusCache::LocalStatusCache(Probe probe, bool enabled, Clock clock)
    : probe_(std::move(probe)), enabled_(enabled), clock_(clock ? std::move(clock) : Clock(core::wall_now)) {}

json::object LocalStatusCache::local_status(double max_age_s) {
    auto fresh = cached_.with_lock([&](const std::optional<Taken>& c) -> std::optional<json::object> {
        if (c && clock_() - c->at < max_age_s) return c->record;
        return std::nullopt;
    });
    if (fresh) return std::move(*fresh);
    json::object record;
    try {
        record = probe_();
    } catch (const std::exception& e) {
        core::warn(std::string("本机模型探测失败： ") + e.what());
        record = {{"enabled", enabled_},
                  {"installed", false},
                  {"available", false},
                  {"active", nullptr},
                  {"engines", json::array()}};
    }
    // Stamped after the probe, so a slow one does not use up the record's age. The fall-back
    // record is stored as well, which keeps a failing probe from being run again on each request.
    cached_.with_lock([&](std::optional<Taken>& c) { c = Taken{record, clock_()}; });
    return record;
}

json::object LocalStatusCache::public_local_status(double max_age_s) {
    json::object s = local_status(max_age_s);
    auto flag = [&](const char* key) { return core::member_truthy(s, key, false); };
    return {{"enabled", flag("enabled")}, {"installed", flag("installed")}, {"available", flag("available")}};
}

}  // namespace app
