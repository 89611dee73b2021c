// Routes of the account area: the account service's health, restoring a
// remembered login, log-in, log-out, refresh, and the product information.
#include "app/http/handler.h"
#include "app/routes/routes.h"
#include "app/startup/service.h"
#include "core/json.h"
#include "core/text.h"

namespace app {

namespace json = boost::json;

namespace {

// The session object the account client returned, as the store takes it.
json::object account_session(const tavrel::AccountSession& s, const std::string& fallback_email) {
    // The typed address stands in when the service returns no e-mail or an empty one.
    std::string email = s.email.value_or("");
    if (email.empty()) email = fallback_email;
    return {{"email", email}, {"user", s.user}};
}

// Creates the session for an accepted token; the id for the cookie.
// `keyring_account` is the name the token is remembered under.
std::string build_session(Service& svc, const std::string& token, const json::object& account,
                          const std::string& keyring_account) {
    return svc.sessions.new_session(token, account, keyring_account);
}

// Answers with the public view of a session just created and sets its cookie. The members of
// `extra` are written last, so they replace members of the same name in the view.
HttpResponse answer_with_session(Handler& h, Service& svc, const std::string& sid, json::object extra) {
    auto rec = svc.sessions.get_session(sid);
    if (!rec) return h.login_required();  // a lifetime shorter than this request
    auto view = svc.sessions.public_session(*rec, svc.product_info());
    for (auto& [k, v] : extra) view[k] = v;
    return h.send(200, view, {Handler::set_cookie(sid)});
}

// A failing account service still gives status 200: the failure is told in the body's `status` and
// `error`, and `base` is present in both cases.
HttpResponse health(Handler& h, Service& svc) {
    auto& account = svc.account;
    try {
        auto answer = account.health();
        answer["base"] = account.base_url();
        return h.send(200, answer);
    } catch (const tavrel::AccountError& e) {
        return h.send(200, json::object{{"status", "error"}, {"error", e.message()}, {"base", account.base_url()}});
    }
}

// A live session is answered directly. Otherwise the last e-mail, if it was to be remembered,
// leads to a stored token, which the account service must accept before a new session is built
// from it. When any step falls through, the answer says the user is not authenticated and gives
// the page what it needs to fill the log-in form.
HttpResponse session(Handler& h, Service& svc) {
    if (auto rec = h.session()) return h.send(200, svc.sessions.public_session(*rec, svc.product_info()));

    auto [email, remember] = svc.account.last_email();
    bool expired = false;
    if (!email.empty() && remember) {
        if (auto token = svc.account.load_token(email)) {
            try {
                auto acct = svc.account.session(*token);
                std::string sid = build_session(svc, *token, account_session(acct, email), email);
                return answer_with_session(h, svc, sid, {{"restored", true}});
            } catch (const tavrel::AccountError& e) {
                // A 401 means the stored token is no longer accepted, so it is deleted and the
                // page is told it expired. After any other error, such as an unreachable service,
                // the token stays for a later attempt.
                expired = e.status() == 401;
                if (expired) svc.account.clear_token(email);
            }
        }
    }
    return h.send(200, json::object{{"authenticated", false},
                                    {"last_email", email},
                                    {"expired", expired},
                                    {"keyring", svc.account.has_keyring()}});
}

// A member that must be text: absent or null reads as "".
std::optional<std::string> text_member(const json::object& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->value().is_null()) return std::string();
    // A wrong type gives no value, while a missing member gives "". `login` relies on the
    // difference: the first is answered with 400, the second with 422.
    if (!it->value().is_string()) return std::nullopt;
    return std::string(it->value().get_string());
}

// Checks the input, logs in, fetches the account's identity, settles what is remembered, and only
// then creates the session. Nothing is stored or cleared before the account service has accepted
// the password.
HttpResponse login(Handler& h, Service& svc) {
    if (!h.body().is_object()) return h.send(400, json::object{{"error", "请求体必须是 JSON 对象"}});
    const auto& body = h.body().get_object();
    auto typed_email = text_member(body, "email");
    auto password = text_member(body, "password");
    if (!typed_email || !password) return h.send(400, json::object{{"error", "邮箱和密码必须是文本"}});
    const std::string email(core::trim_unicode(*typed_email));  // white space as Unicode knows it
    const bool remember = core::member_truthy(body, "remember", false);
    // The password is checked untrimmed, so one made of spaces counts as filled in.
    if (email.empty() || password->empty()) return h.send(422, json::object{{"error", "请填写邮箱和密码"}});

    tavrel::LoginResult result;
    try {
        result = svc.account.login(email, *password);
    } catch (const tavrel::AccountError& e) {
        // Client errors pass through and everything else becomes 502: 401 stays 401, while 500 or
        // a status outside the HTTP range turns into 502.
        int status = e.status() >= 400 && e.status() <= 499 ? e.status() : 502;
        return h.send(status, json::object{{"error", e.message()}});
    }
    const std::string& token = result.access_token;

    json::object acct;
    // The log-in has already succeeded here, so a failed identity lookup does not undo it; the
    // session is built from the typed e-mail and the user in the log-in answer.
    try {
        acct = account_session(svc.account.session(token), email);
    } catch (const tavrel::AccountError&) {
        acct = {{"email", email}, {"user", result.user}};
    }

    // Logging in without "remember" also removes a token kept for this e-mail from an earlier
    // log-in, so `session` cannot restore it.
    if (remember) svc.account.save_token(email, token);
    else svc.account.clear_token(email);
    svc.account.remember_email(email, remember);

    std::string sid = build_session(svc, token, acct, email);
    return answer_with_session(h, svc, sid, {{"next", "/"}});
}

// Works without a valid session too: the account steps are skipped, but the relay is stopped and
// the cookie cleared all the same.
HttpResponse logout(Handler& h, Service& svc) {
    auto sid = h.cookie(COOKIE);
    // The dropped record is still held by `rec`, which supplies the token and e-mail needed for
    // the remaining steps.
    if (auto rec = sid ? svc.sessions.drop_session(*sid) : nullptr) {
        svc.account.logout(rec->token);
        // The token was remembered under the e-mail as typed at log-in; the
        // account's own may differ (in case, for one).
        std::string email = rec->keyring_account;
        if (email.empty()) email = svc.sessions.email_of(*rec).value_or("");
        if (!email.empty()) {
            svc.account.clear_token(email);
            // Keeps the address for the log-in form but turns remembering off, so the next
            // `session` call does not log the user in again.
            svc.account.remember_email(email, false);
        }
    }
    svc.relay_guard.stop();
    return h.send(200, json::object{{"authenticated", false}, {"next", "/login"}},
                  {Handler::set_cookie({}, /*clear=*/true)});
}

// Asks the account service again who the token belongs to and updates the session with the answer.
HttpResponse refresh(Handler& h, Service& svc) {
    auto rec = h.session();
    if (!rec) return h.login_required();
    try {
        auto acct = svc.account.session(rec->token);
        // An empty e-mail or user in the answer is handed on as absent, not as an empty value.
        std::optional<std::string> email;
        if (acct.email && !acct.email->empty()) email = acct.email;
        std::optional<json::object> user;
        if (!acct.user.empty()) user = acct.user;
        svc.sessions.refresh_identity(*rec, email, user);
    } catch (const tavrel::AccountError& e) {
        // The token is no longer accepted, so the session ends here and the cookie is cleared; the
        // page is sent to the log-in.
        if (e.status() == 401) {
            if (auto sid = h.cookie(COOKIE)) svc.sessions.drop_session(*sid);
            return h.send(401, json::object{{"error", "login_required"}, {"next", "/login"}},
                          {Handler::set_cookie({}, /*clear=*/true)});
        }
        // Any other failure keeps what the session knew.
    }
    return h.send(200, svc.sessions.public_session(*rec, svc.product_info()));
}

}  // namespace

void register_account_routes(RouteTables& t, Service& svc) {
    const RouteBinder bind{svc};
    t.get_open["/api/tvl/health"] = bind(health);
    t.get_open["/api/tvl/session"] = bind(session);
    // The product's information never changes while the service runs: its
    // text is made once.
    auto product = std::make_shared<const KeptBody>(core::to_json(svc.product_info()));
    t.get_open["/api/product"] = [product](Handler& h) { return h.send(200, product, JSON_TYPE); };
    t.post_open["/api/tvl/login"] = bind(login);
    t.post_open["/api/tvl/logout"] = bind(logout);
    t.post_session["/api/tvl/refresh"] = bind(refresh);
}

}  // namespace app
