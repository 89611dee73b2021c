/*
 * Keeps login records in a map from random id to shared record, under one mutex. A login adds a
 * record, look-ups return it while it is young enough, and a logout takes it out. Because records
 * are shared pointers, a caller still holding one can go on using it after its removal from the
 * map. The mutable fields are therefore read and written through the store's methods, which take
 * the lock.
 */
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
    if (const json::string* email = core::string_member(account_session, "email")) s->email = std::string(*email);
    if (const json::object* user = core::object_member(account_session, "user")) s->user = *user;
    s->created = s->seen = clock_();
    std::string sid = new_session_id();
    // The record is complete before the lock is taken, so no other thread can find it half filled.
    std::lock_guard lock(lock_);
    map_[sid] = std::move(s);
    return sid;
}

std::shared_ptr<Session> Sessions::get_session(std::string_view sid) {
    if (sid.empty()) return nullptr;
    const double now = clock_();
    std::lock_guard lock(lock_);
    auto it = map_.find(std::string(sid));
    if (it == map_.end()) return nullptr;
    // Age counts from creation, so use does not extend a session. With a ttl of 3600 and creation
    // at 1000, a look-up at 4600 succeeds and one at 4601 removes the record.
    if (now - it->second->created > ttl_) {
        map_.erase(it);
        return nullptr;
    }
    it->second->seen = now;
    return it->second;
}

std::shared_ptr<Session> Sessions::drop_session(std::string_view sid) {
    std::lock_guard lock(lock_);
    auto it = map_.find(std::string(sid));
    if (it == map_.end()) return nullptr;
    // The pointer is taken out before the erase destroys the map entry.
    auto s = std::move(it->second);
    map_.erase(it);
    return s;
}

void Sessions::refresh_identity(Session& s, const std::optional<std::string>& email,
                                const std::optional<json::object>& user) {
    std::lock_guard lock(lock_);
    if (email) s.email = *email;
    if (user) s.user = *user;
}

std::optional<std::string> Sessions::email_of(const Session& s) const {
    std::lock_guard lock(lock_);
    return s.email;
}

json::object Sessions::public_session(const Session& s, const json::object& product_info) const {
    // Held while the reply is copied, so e-mail and user come from the same refresh.
    std::lock_guard lock(lock_);
    return {
        {"authenticated", true}, {"email", s.email ? json::value(*s.email) : json::value(nullptr)},
        {"user", s.user},        {"product", product_info},
        {"since", s.created},
    };
}

}  // namespace app
