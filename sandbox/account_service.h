// The account service's stand-in: health, log-in, session look-up, the user
// record and log-out under /api, with accounts and tokens kept in memory and,
// when asked, in a session file that a later stand-in reads again.
// Tests steer it from their own thread (accounts, token lifetimes, canned
// misbehaviour) while its server threads answer; every member is safe to call
// from any thread at any time.
#pragma once

#include "sandbox/canned_answers.h"  // Misbehaviour, Received

#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sandbox {

struct Account {
    std::string email;
    std::string password;
    boost::json::object user;  // the user object the service returns; its "email" member is set from `email` if absent
    bool verified = true;      // false: login answers 403
    bool locked = false;       // true: login answers 423
};

class StubServer;
struct StubRequest;
struct StubReply;

class AccountService {
public:
    // Told one line ("POST /api/auth/login 200") per request once answered;
    // called on the server's threads. Lines carry no token and no password.
    using RequestLog = std::function<void(const std::string& line)>;

    explicit AccountService(int port = 0);  // serving on 127.0.0.1 at once
    AccountService(int port, RequestLog log);
    // As above; `others` answers every request whose path is none of the
    // account service's own (instead of 404), e.g. a gateway served beside it.
    AccountService(int port, RequestLog log, std::function<StubReply(const StubRequest&)> others);
    ~AccountService();  // stops serving and joins every server thread
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT/api" — every path below is under /api

    void add_account(Account a);  // replaces an account with the same e-mail
    // A valid token for an existing account, as a login would give; throws
    // std::invalid_argument for an unknown e-mail.
    std::string issue_token(const std::string& email);
    void expire_tokens();                // every token issued so far becomes invalid (401 on session look-ups)
    void set_token_ttl(double seconds);  // lifetime of tokens issued from now on (default: 1 day)
    bool token_valid(const std::string& token) const;

    // Keeps the tokens in `file` from now on, as the real service keeps its
    // sessions across a restart: first takes the live sessions the file
    // holds (see session_file.h; a missing or damaged file gives none), then
    // writes it again after every log-in, log-out and expire_tokens().
    // `note` is told one line of what was read and of a write that failed
    // (never a token); called on the caller's and the server's threads.
    // Returns the number of sessions taken.
    std::size_t keep_sessions_in(const std::filesystem::path& file, RequestLog note);

    // Answers `path` (e.g. "/auth/session", "/auth/login", "/health"; without
    // the /api prefix; a trailing "*" as in CannedAnswers::set) with `m`
    // instead of the real answer, whatever the method, for the next `times`
    // requests (-1: until cleared). A later call for the same path replaces
    // the earlier one.
    void misbehave(const std::string& path, Misbehaviour m, int times = -1);
    void clear_misbehaviour();

    std::vector<Received> received() const;                // every request so far, in order (path without /api prefix)
    void set_login_token_member(const std::string& name);  // "access_token" (default) or "token"

private:
    struct State;
    std::unique_ptr<State> state_;
    std::unique_ptr<StubServer> server_;  // last: stopped before the state goes
};

}  // namespace sandbox
