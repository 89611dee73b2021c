#include "app/session/sessions.h"

#include "core/base64.h"
#include "core/clock.h"
#include "core/json.h"
#include "platform/random.h"

namespace app {

namespace json = boost::json;

// An empty clock falls back to wall time; a supplied one lets expiry be driven without waiting.
Sessions::Sessions(double ttl_seconds, Clock clock)
    : ttl_(ttl_seconds), clock_(clock ? std::move(clock) : Clock(core::wall_now)) {}

std::string Sessions::new_session_id() {
    char bytes[32];
    platform::secure_random(bytes, sizeof bytes);
    // 32 bytes make ten groups of three (40 characters) plus two bytes (3 characters), hence 43
    // without padding.
    return core::base64url_encode_unpadded(std::string_view(bytes, sizeof bytes));
}

std::string Sessions::new_session(std::string token, const json::object& account_session, std::string keyring_account) {
    auto s = std::make_shared<Session>();
    s->token = std::move(token);
    s->keyring_account = std::move(keyring_account);
    s->created = clock_();
    s->identity.with_lock([&](SessionIdentity& id) {
        if (const json::string* email = core::string_member(account_session, "email")) id.email = std::string(*email);
        if (const json::object* user = core::object_member(account_session, "user")) id.user = *user;
        id.seen = s->created;
    });
    std::string sid = new_session_id();
    map_.with_lock([&](auto& map) { map[sid] = std::move(s); });
    return sid;
}

std::shared_ptr<Session> Sessions::get_session(std::string_view sid) {
    if (sid.empty()) return nullptr;
    const double now = clock_();
    auto s = map_.with_lock([&](auto& map) -> std::shared_ptr<Session> {
        auto it = map.find(std::string(sid));
        if (it == map.end()) return nullptr;
        if (now - it->second->created > ttl_) {
            map.erase(it);
            return nullptr;
        }
        return it->second;
    });
    // After the store's lock is let go: one lock at a time.
    if (s) s->identity.with_lock([&](SessionIdentity& id) { id.seen = now; });
    return s;
}

std::shared_ptr<Session> Sessions::drop_session(std::string_view sid) {
    return map_.with_lock([&](auto& map) -> std::shared_ptr<Session> {
        auto it = map.find(std::string(sid));
        if (it == map.end()) return nullptr;
        auto s = std::move(it->second);
        map.erase(it);
        return s;
    });
}

void Sessions::refresh_identity(Session& s, const std::optional<std::string>& email,
                                const std::optional<json::object>& user) {
    s.identity.with_lock([&](SessionIdentity& id) {
        if (email) id.email = *email;
        if (user) id.user = *user;
    });
}

std::optional<std::string> Sessions::email_of(const Session& s) const {
    return s.identity.with_lock([](const SessionIdentity& id) { return id.email; });
}

json::object Sessions::public_session(const Session& s, const json::object& product_info) const {
    return s.identity.with_lock([&](const SessionIdentity& id) -> json::object {
        return {
            {"authenticated", true}, {"email", id.email ? json::value(*id.email) : json::value(nullptr)},
            {"user", id.user},       {"product", product_info},
            {"since", s.created},
        };
    });
}

}  // namespace app
