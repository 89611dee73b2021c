#include "app/channel/key_pool.h"

#include "core/clock.h"
#include "core/config_file.h"
#include "core/json.h"
#include "core/progress.h"
#include "core/text.h"
#include "core/utf8.h"

#include <algorithm>
#include <cmath>

#ifndef OVRIN_PROVIDER_HOST
#define OVRIN_PROVIDER_HOST "api.ovrin.example"
#endif

namespace app {

namespace json = boost::json;

double KeyPoolTimings::clock() const {
    return now ? now() : core::wall_now();
}

void KeyPoolTimings::pause(double seconds) const {
    if (seconds <= 0) return;
    if (sleep) {
        sleep(seconds);
        return;
    }
    core::sleep_seconds(seconds);
}

std::string default_provider_base() {
    return std::string("https://") + OVRIN_PROVIDER_HOST + "/v1";
}

std::string GatewayPool::channel_label(std::string_view) const {
    return std::string(core::GATEWAY_LABEL);
}

KeyPool::KeyPool(std::filesystem::path path) : KeyPool(std::move(path), KeyPoolTimings{}) {}

KeyPool::KeyPool(std::filesystem::path path, KeyPoolTimings timings)
    : path_(std::move(path)), timings_(std::move(timings)), base_url_(default_provider_base()) {
    load();
}

void KeyPool::load() {
    auto file = core::read_json_object_file(path_);
    if (!file) throw core::ConfigError(path_.string() + ": 找不到密钥文件");
    // Absent, null or empty: the base held before stays.
    std::optional<std::string> base;
    if (const auto* v = core::truthy_member(*file, "base_url")) {
        if (!v->is_string())
            throw core::ConfigError(path_.string() + ": base_url 必须是文本，而不是 " + core::to_json(*v));
        base = core::strip_trailing_slashes(v->get_string());
    }
    std::vector<KeyEntry> fresh;
    if (const auto* keys = core::array_member(*file, "keys")) {
        for (const auto& item : *keys) {
            if (!item.is_object()) continue;
            const auto& o = item.get_object();
            KeyEntry e;
            e.key = std::string(core::trim(core::json_string(o, "key")));
            if (e.key.empty()) continue;
            e.enabled = core::member_truthy(o, "enabled", true);
            e.note = core::json_string(o, "note");
            fresh.push_back(std::move(e));
        }
    }
    core::MutexLock lock(lock_);
    if (base) base_url_ = std::move(*base);
    entries_ = std::move(fresh);
}

std::string KeyPool::base_url() const {
    core::MutexLock lock(lock_);
    return base_url_;
}

int KeyPool::live_count() const {
    core::MutexLock lock(lock_);
    int n = 0;
    for (const auto& e : entries_)
        if (e.enabled && !e.dead) ++n;
    return n;
}

std::string KeyPool::channel_label(std::string_view key) const {
    core::MutexLock lock(lock_);
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].key == key) return core::pool_label(static_cast<int>(i) + 1);
    return core::pool_label(0);
}

std::string KeyPool::mask(std::string_view key) {
    const std::size_t length = core::utf8_length(key);
    const std::size_t shown = length / 3;  // at most a third of the key
    if (length > 14) {
        const std::size_t tail = std::min<std::size_t>(4, shown * 4 / 11);
        const std::size_t head = std::min<std::size_t>(7, shown - tail);
        return core::utf8_prefix(key, head) + "…" + (tail ? core::utf8_suffix(key, tail) : std::string());
    }
    return core::utf8_prefix(key, std::min<std::size_t>(4, shown)) + "…";
}

Acquired KeyPool::acquire() {
    const double now = timings_.clock();
    core::MutexLock lock(lock_);
    std::vector<KeyEntry*> usable;
    for (auto& e : entries_)
        if (e.enabled && !e.dead) usable.push_back(&e);
    if (usable.empty()) return {std::nullopt, -1.0};
    const std::size_t n = usable.size();
    double earliest = usable.front()->cooldown_until;
    for (std::size_t i = 0; i < n; ++i) {
        KeyEntry* e = usable[(cursor_ + i) % n];
        if (e->cooldown_until <= now) {
            cursor_ = (cursor_ + i + 1) % n;
            return {e->key, 0.0};
        }
        earliest = std::min(earliest, e->cooldown_until);
    }
    return {std::nullopt, std::max(earliest - now, MIN_WAIT)};
}

void KeyPool::report(std::string_view key, KeyOutcome outcome, std::string_view detail) {
    const double now = timings_.clock();
    core::MutexLock lock(lock_);
    auto e = std::find_if(entries_.begin(), entries_.end(), [&](const KeyEntry& x) { return x.key == key; });
    if (e == entries_.end()) return;  // gone with a reload
    switch (outcome) {
    case KeyOutcome::ok:
        ++e->ok;
        e->cooldown_until = 0.0;
        break;
    case KeyOutcome::busy:
        ++e->busy;
        e->cooldown_until = now + timings_.queue_cooldown_s;
        break;
    case KeyOutcome::dead:
        e->dead = true;
        e->last_error = detail;
        break;
    case KeyOutcome::fail:
        ++e->fail;
        e->last_error = detail;
        e->cooldown_until = now + timings_.error_cooldown_s;
        break;
    }
}

json::array KeyPool::status() const {
    const double now = timings_.clock();
    core::MutexLock lock(lock_);
    json::array out;
    for (const auto& e : entries_) {
        double left = e.cooldown_until > now ? std::round((e.cooldown_until - now) * 10.0) / 10.0 : 0.0;
        json::object row{
            {"mask", mask(e.key)}, {"enabled", e.enabled}, {"dead", e.dead},
            {"cooling", left},     {"ok", e.ok},           {"busy", e.busy},
            {"fail", e.fail},      {"note", e.note},       {"last_error", core::utf8_prefix(e.last_error, 120)},
        };
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace app
