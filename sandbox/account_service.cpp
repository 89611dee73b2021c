/*
 * Runs an HTTP stub of an account service: log-in, session checks and log-out over accounts and
 * bearer tokens held in memory, with an optional session file that carries tokens over a restart.
 * Each request passes the canned-answer filter before it reaches a route, and the routes share one
 * State, reached through a raw pointer that must stay valid as long as the server runs. Changes to
 * the token table are made under `lock`; the file is then rewritten from a fresh snapshot once
 * that lock is released. Accounts are not written to the file, so a restored token is accepted
 * only once its account has been added again.
 */
#include "sandbox/account_service.h"

#include "core/base64.h"
#include "core/text.h"
#include "sandbox/session_file.h"
#include "sandbox/stub_server.h"

#include <boost/json.hpp>

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

namespace sandbox {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view API = "/api";
constexpr std::size_t DEVICE_ID_MIN = 36;  // the length of a UUID in text

// Text form of `bytes` random bytes, in the URL-safe alphabet without padding: 32 bytes give 43
// characters, 48 give 64. Throws std::system_error when the system yields no randomness, so a
// token is never made from a half-filled buffer.
std::string random_token(std::size_t bytes) {
    std::string raw(bytes, '\0');
    // getrandom may return fewer bytes than asked, or be interrupted by a signal, so the loop goes
    // on from `got` until the buffer is full.
    for (std::size_t got = 0; got < bytes;) {
        ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    return core::base64url_encode_unpadded(raw);
}

std::int64_t epoch_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Cuts the /api prefix only at a segment border: "/api" becomes "/", "/api/auth/me" becomes
// "/auth/me", and "/apix" stays as it is. The index is in range because a path that starts with
// the prefix and is not equal to it has at least one more character.
std::string without_api(const std::string& path) {
    if (path == API) return "/";
    if (path.starts_with(API) && path[API.size()] == '/') return path.substr(API.size());
    return path;
}

// Counts characters rather than bytes by skipping UTF-8 continuation bytes (10xxxxxx): "é" is the
// two bytes C3 A9 and counts as 1.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// One entry of a 422 answer's list. An empty `field` means the body as a whole is at fault, and
// `loc` is then just ["body"]; otherwise it is, for example, ["body", "email"].
json::object problem(std::string_view field, std::string_view msg, std::string_view type) {
    json::array loc{"body"};
    if (!field.empty()) loc.emplace_back(field);
    return {{"loc", std::move(loc)}, {"msg", msg}, {"type", type}};
}

// Checks one string member of the log-in body the way a validating web
// framework would, adding what is wrong with it to `problems`.
void check_string(const json::object& body, std::string_view field, std::size_t min_length, json::array& problems) {
    const json::value* v = body.if_contains(field);
    // A null member counts as missing, not as a wrong type.
    if (!v || v->is_null()) {
        problems.emplace_back(problem(field, "field required", "value_error.missing"));
    } else if (!v->is_string()) {
        problems.emplace_back(problem(field, "str type expected", "type_error.str"));
    } else if (code_points(v->as_string()) < min_length) {
        // A device_id of 35 characters ends up here with "at least 36 characters" and a
        // limit_value of 36.
        json::object p = problem(field, "ensure this value has at least " + std::to_string(min_length) + " characters",
                                 "value_error.any_str.min_length");
        p["ctx"] = {{"limit_value", min_length}};
        problems.emplace_back(std::move(p));
    }
}

StubReply validation_failed(json::array problems) {
    return StubReply::json(422, {{"detail", std::move(problems)}});
}

// `d` may be a plain text or an object, so a client has to cope with both shapes under "detail",
// besides the array that validation_failed puts there.
StubReply detail(int status, json::value d) {
    return StubReply::json(status, {{"detail", std::move(d)}});
}

StubReply session_expired() {
    return detail(401, "session expired");
}

// The token of an "Authorization: Bearer T" header, or nothing.
std::optional<std::string> bearer(const StubRequest& r) {
    auto h = r.header("Authorization");
    if (!h) return std::nullopt;
    std::string_view v = core::trim(*h);
    constexpr std::string_view scheme = "bearer ";
    // The scheme matches in any letter case. Since the value is already trimmed, a bare "Bearer "
    // has shrunk to 6 characters and fails the length test against the 7 of the scheme with its
    // space.
    if (v.size() <= scheme.size() || !core::iequals(v.substr(0, scheme.size()), scheme)) return std::nullopt;
    std::string_view token = core::trim(v.substr(scheme.size()));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

}  // namespace

// Everything the handlers and the public methods share. Validity is judged by the steady clock, so
// setting the wall clock does not end or prolong a session in a running process; the epoch value
// is what clients and the session file get.
struct AccountService::State {
    struct Token {
        std::string email;
        Clock::time_point valid_until;
        std::int64_t expires_at = 0;  // the same moment in epoch seconds, as the service tells it
    };

    explicit State(RequestLog l) : log(std::move(l)) {}

    // Names ending in _locked expect `lock` held.
    std::string issue_locked(const std::string& email);
    // The pointer leads into `accounts`, so it may be used only while `lock` is still held.
    const Account* account_for_locked(const std::string& token) const;  // null: no valid session

    StubReply filter(const StubRequest& r, const StubHandler& next);
    StubReply health(const StubRequest& r);
    StubReply login(const StubRequest& r);
    StubReply session(const StubRequest& r);
    StubReply me(const StubRequest& r);
    StubReply logout(const StubRequest& r);
    // Writes the session file, when one is kept, with the tokens as they are
    // now. Never throws; expects neither lock held.
    void sessions_changed();

    const RequestLog log;  // fixed at construction

    CannedAnswers answers;  // its own lock

    mutable std::mutex lock;                         // guards every member below
    std::map<std::string, Account> accounts;         // by e-mail, compared exactly
    std::unordered_map<std::string, Token> tokens;   // issued and not logged out (expired ones stay, refused)
    std::chrono::duration<double> ttl{24 * 3600.0};  // lifetime of the next tokens issued
    std::string token_member = "access_token";
    std::filesystem::path session_file;  // empty: tokens in memory only
    RequestLog session_note;             // told of the session file's troubles

    // Guards the session file: held while it is read or written, so that the
    // last write holds the newest tokens. Taken before `lock`, never inside it.
    std::mutex file_lock;
};

void AccountService::State::sessions_changed() {
    // Taken before the snapshot, not just before the write: of two concurrent changes, the one
    // that writes last has also read the table last, so an older list cannot overwrite a newer
    // one.
    std::lock_guard file_guard(file_lock);
    std::filesystem::path file;
    RequestLog note;
    std::vector<SavedSession> live;
    {
        // Held only for copying, so that requests need not wait for the disk.
        std::lock_guard guard(lock);
        if (session_file.empty()) return;
        file = session_file;
        note = session_note;
        auto now = Clock::now();
        for (const auto& [token, t] : tokens)
            if (now < t.valid_until) live.push_back({token, t.email, t.expires_at});
    }
    try {
        save_session_file(file, std::move(live), epoch_seconds(std::chrono::system_clock::now()));
    } catch (const std::exception& e) {
        // A failed write costs only the saved copy; the tokens in memory go on working. The note
        // runs with `file_lock` held, so it must not call back into anything that changes
        // sessions.
        try {
            if (note) note(e.what());
        } catch (...) {}
    }
}

std::string AccountService::State::issue_locked(const std::string& email) {
    std::string token = random_token(32);  // 43 characters
    // The lifetime is applied to both clocks at nearly the same moment: the steady one decides,
    // the epoch one is reported in whole seconds.
    auto life = std::chrono::duration_cast<Clock::duration>(ttl);
    auto expires =
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl);
    tokens[token] = Token{email, Clock::now() + life, epoch_seconds(expires)};
    return token;
}

const Account* AccountService::State::account_for_locked(const std::string& token) const {
    auto t = tokens.find(token);
    // The end moment itself is already too late, so a lifetime of 0 gives a token that is refused
    // from the start.
    if (t == tokens.end() || Clock::now() >= t->second.valid_until) return nullptr;
    auto a = accounts.find(t->second.email);
    return a == accounts.end() ? nullptr : &a->second;
}

// Every request is recorded first; a canned answer for its path, if any, then
// takes the place of the routes.
StubReply AccountService::State::filter(const StubRequest& r, const StubHandler& next) {
    return answers.filter(r, without_api(r.path), next);
}

StubReply AccountService::State::health(const StubRequest&) {
    return StubReply::json(
        200,
        {{"status", "ok"}, {"service", "tavrel-account"}, {"time", epoch_seconds(std::chrono::system_clock::now())}});
}

// Checks the shape of the body first and reports all faulty fields together in one 422, then the
// credentials. Only a right password gets to learn that an account is locked (423) or unverified
// (403); an account that is both answers 423.
StubReply AccountService::State::login(const StubRequest& r) {
    boost::system::error_code ec;
    json::value parsed = json::parse(r.body, ec);
    if (ec) return validation_failed({problem("", "invalid JSON body", "value_error.jsondecode")});
    if (!parsed.is_object()) return validation_failed({problem("", "value is not a valid dict", "type_error.dict")});
    const json::object& body = parsed.as_object();
    json::array problems;
    check_string(body, "email", 1, problems);
    check_string(body, "password", 1, problems);
    check_string(body, "device_id", DEVICE_ID_MIN, problems);
    if (!problems.empty()) return validation_failed(std::move(problems));

    // at() and as_string() cannot fail here: check_string has found each field present and a
    // string.
    std::string email(body.at("email").as_string());
    std::string password(body.at("password").as_string());
    json::object reply;
    {
        std::lock_guard guard(lock);
        auto a = accounts.find(email);
        if (a == accounts.end() || a->second.password != password) return detail(401, "invalid credentials");
        if (a->second.locked) return detail(423, "account locked");
        if (!a->second.verified)
            return detail(403, json::object{{"code", "email_not_verified"}, {"message", "email not verified"}});
        reply[token_member] = issue_locked(email);
        reply["token_type"] = "bearer";
        // Not entered in `tokens`, so it does not pass as a bearer token.
        reply["refresh_token"] = random_token(48);
        reply["user"] = a->second.user;
    }
    // Must come after the block above: it takes `file_lock` and then `lock`, and would deadlock if
    // `lock` were still held.
    sessions_changed();
    return StubReply::json(200, reply);
}

StubReply AccountService::State::session(const StubRequest& r) {
    auto token = bearer(r);
    std::lock_guard guard(lock);
    const Account* a = token ? account_for_locked(*token) : nullptr;
    if (!a) return session_expired();
    // at() finds the token because account_for_locked has just seen it under the same lock. The
    // reply is built before the guard goes, as `a` points into the table.
    return StubReply::json(200, {{"user", a->user}, {"expires_at", tokens.at(*token).expires_at}});
}

StubReply AccountService::State::me(const StubRequest& r) {
    auto token = bearer(r);
    std::lock_guard guard(lock);
    const Account* a = token ? account_for_locked(*token) : nullptr;
    if (!a) return session_expired();
    // The user object is the whole body here, not wrapped in a "user" member as in session().
    return StubReply::json(200, a->user);
}

StubReply AccountService::State::logout(const StubRequest& r) {
    auto token = bearer(r);
    {
        std::lock_guard guard(lock);
        // An expired token gets the same 401 as an unknown one and is not erased.
        if (!token || !account_for_locked(*token)) return session_expired();
        tokens.erase(*token);
    }
    sessions_changed();
    return StubReply::json(200, {{"ok", true}});
}

AccountService::AccountService(int port) : AccountService(port, nullptr) {}

AccountService::AccountService(int port, RequestLog log) : AccountService(port, std::move(log), nullptr) {}

AccountService::AccountService(int port, RequestLog log, std::function<StubReply(const StubRequest&)> others)
    : state_(std::make_unique<State>(std::move(log))) {
    State* s = state_.get();
    auto bind = [s](StubReply (State::*handler)(const StubRequest&)) {
        return [s, handler](const StubRequest& r) { return (s->*handler)(r); };
    };
    StubRoutes routes;
    routes.on("GET", "/api/health", bind(&State::health))
        .on("POST", "/api/auth/login", bind(&State::login))
        .on("GET", "/api/auth/session", bind(&State::session))
        .on("GET", "/api/auth/me", bind(&State::me))
        .on("POST", "/api/auth/logout", bind(&State::logout))
        .filter([s](const StubRequest& r, const StubHandler& next) { return s->filter(r, next); });
    if (others) routes.not_found(std::move(others));
    // The log never changes after construction, so it is read without a lock. Lines look like
    // "POST /api/auth/login 200"; status 0 is written as "dropped".
    if (s->log) {
        routes.observe([s](const StubRequest& r, int status) {
            s->log(r.method + " " + r.path + " " + (status ? std::to_string(status) : std::string("dropped")));
        });
    }
    server_ = std::make_unique<StubServer>(std::move(routes), port);
}

AccountService::~AccountService() {
    // The server goes first, whatever the order of the members, because its handlers hold a raw
    // pointer to State.
    server_.reset();
}

int AccountService::port() const {
    return server_->port();
}

std::string AccountService::base_url() const {
    return server_->origin() + std::string(API);
}

// Adds the account or replaces the one with the same e-mail. Tokens refer to accounts by e-mail,
// so those already issued stay valid and show the new data.
void AccountService::add_account(Account a) {
    if (!a.user.contains("email")) a.user["email"] = a.email;
    std::lock_guard guard(state_->lock);
    std::string email = a.email;
    state_->accounts.insert_or_assign(std::move(email), std::move(a));
}

// Gives a session without a password, and without the locked and verified checks of login().
// Throws std::invalid_argument when the e-mail has no account.
std::string AccountService::issue_token(const std::string& email) {
    std::string token;
    {
        std::lock_guard guard(state_->lock);
        if (!state_->accounts.contains(email)) throw std::invalid_argument("no account for " + email);
        token = state_->issue_locked(email);
    }
    state_->sessions_changed();
    return token;
}

void AccountService::expire_tokens() {
    {
        std::lock_guard guard(state_->lock);
        // Forgets the tokens instead of ageing them; a kept session file is then rewritten without
        // sessions.
        state_->tokens.clear();
    }
    state_->sessions_changed();
}

// Loads the saved sessions into the table and makes `file` the place for later writes, even when
// loading reported a problem. Tokens already in memory stay, but reach the file only with the next
// change. Returns the number of sessions loaded.
std::size_t AccountService::keep_sessions_in(const std::filesystem::path& file, RequestLog note) {
    // Held to the end, so that no write can fall between reading the file and taking over its
    // tokens. `note` is called under it too and must not change sessions.
    std::lock_guard file_guard(state_->file_lock);
    const auto now = std::chrono::system_clock::now();
    SessionFileLoad loaded = load_session_file(file, epoch_seconds(now));
    std::string line;
    if (!loaded.problem.empty()) {
        line = loaded.problem + "; starting with no sessions";
    } else {
        line = std::to_string(loaded.sessions.size()) + " session(s) taken from " + file.string();
        if (loaded.expired) line += ", " + std::to_string(loaded.expired) + " expired one(s) dropped";
    }
    {
        std::lock_guard guard(state_->lock);
        const auto steady = Clock::now();
        for (const SavedSession& s : loaded.sessions) {
            // Steady time points mean nothing in another process, so the remaining time is worked
            // out from epoch seconds and added to this process's steady clock: an end at 1000600
            // read at 1000000 leaves 600 seconds.
            auto left = std::chrono::seconds(s.expires_at) -
                        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
            state_->tokens[s.token] =
                State::Token{s.email, steady + std::chrono::duration_cast<Clock::duration>(left), s.expires_at};
        }
        state_->session_file = file;
        state_->session_note = note;
    }
    if (note) note(line);
    return loaded.sessions.size();
}

void AccountService::set_token_ttl(double seconds) {
    std::lock_guard guard(state_->lock);
    state_->ttl = std::chrono::duration<double>(seconds);
}

bool AccountService::token_valid(const std::string& token) const {
    std::lock_guard guard(state_->lock);
    return state_->account_for_locked(token) != nullptr;
}

// filter() looks answers up by the path without its prefix, so `path` is given as "/auth/login",
// not "/api/auth/login".
void AccountService::misbehave(const std::string& path, Misbehaviour m, int times) {
    state_->answers.set(path, std::move(m), times);
}

void AccountService::clear_misbehaviour() {
    state_->answers.clear();
}

std::vector<Received> AccountService::received() const {
    return state_->answers.received();
}

// Renames the member only in the log-in reply, for answers from now on; the tokens themselves are
// unaffected.
void AccountService::set_login_token_member(const std::string& name) {
    std::lock_guard guard(state_->lock);
    state_->token_member = name;
}

}  // namespace sandbox
