// The login sessions of this run (`SESSIONS`), by session id, in memory only.
// Any thread; the store's lock is never held during a network call.
#pragma once

#include "core/guarded.h"

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace app {

// What a login learns after it began: changed by refreshes and look-ups
// while request threads read it.
struct SessionIdentity {
    std::optional<std::string> email;  // null when the account has none
    boost::json::object user;
    double seen = 0;  // last successful look-up
};

// One login. `token`, `keyring_account` and `created` never change; the
// identity is reached only under its own lock.
struct Session {
    std::string token;            // never sent to a page
    std::string keyring_account;  // the name a remembered token is kept under (the e-mail as typed)
    double created = 0;           // the lifetime counts from here
    core::Guarded<SessionIdentity> identity;
};

class Sessions {
public:
    using Clock = std::function<double()>;  // seconds since the epoch

    explicit Sessions(double ttl_seconds, Clock clock = {});

    // Stores a new record for `token` and the account session object
    // (`email`, `user`) under a fresh id, and returns the id.
    // `keyring_account` is the name the login's token is remembered under.
    std::string new_session(std::string token, const boost::json::object& account_session,
                            std::string keyring_account = {});

    // The live record, or nothing for an empty, unknown or expired id (an
    // expired record is removed). Sets `seen`.
    std::shared_ptr<Session> get_session(std::string_view sid);

    std::shared_ptr<Session> drop_session(std::string_view sid);

    // Replaces the record's e-mail and user with those given (each only when
    // given), as a refresh learns them.
    void refresh_identity(Session& s, const std::optional<std::string>& email,
                          const std::optional<boost::json::object>& user);

    std::optional<std::string> email_of(const Session& s) const;

    // What the pages receive for a valid session; never the token.
    boost::json::object public_session(const Session& s, const boost::json::object& product_info) const;

    double ttl() const { return ttl_; }

    static std::string new_session_id();  // 43 URL-safe characters from 32 random bytes

private:
    const double ttl_;
    const Clock clock_;
    // SESS_LOCK: guards the map only; a record's identity has a lock of its
    // own, never held together with this one.
    core::Guarded<std::unordered_map<std::string, std::shared_ptr<Session>>> map_;
};

}  // namespace app
