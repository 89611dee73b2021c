// The client of the vendor's account service: health, login, session look-up
// and logout over HTTP, the remembered token in the operating system's
// credential store, and the account state file. Created once at load with its
// settings fixed; every call blocks on the calling request's thread, and any
// number of threads may call at once.
#pragma once

#include "platform/credential_store.h"
#include "tavrel/account_error.h"
#include "tavrel/account_state.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel {

inline constexpr std::string_view APP_VERSION = "1.0.0";
inline constexpr std::string_view KEYRING_SERVICE = "ovrin-image-studio/tavrel";
// The account service answers with small JSON objects; a longer answer is
// cut off here and refused, so a broken or hostile peer cannot fill memory.
inline constexpr std::size_t ANSWER_MAX_BYTES = 4u << 20;
inline constexpr std::string_view ANSWER_TOO_LARGE_MSG = "账户服务的回答过大（超过 4 MB）";
// A token goes into the Authorization header of every later request: one
// holding a control character (a line break would add headers of its own)
// is refused where it enters, from the service or from the credential store.
inline constexpr std::string_view BAD_LOGIN_TOKEN_MSG = "账户服务返回的 token 含有控制字符，无法使用";
inline constexpr std::string_view BAD_STORED_TOKEN_MSG = "保存的登录凭据已损坏，请重新登录";

// Whether `token` can travel in a header: no control character in it.
bool token_usable(std::string_view token);

std::string account_host();          // the account website's host (a build setting)
std::string default_account_base();  // "https://" + account_host() + "/api"

// `ACCOUNT_API_BASE` from the environment when set and non-empty, else the
// default; trailing "/" removed either way.
std::string account_base_from_env();

std::string norm_platform(std::string_view os_name);  // "win32", "darwin", "linux", ...
std::string norm_arch(std::string_view arch);         // "x86_64", "arm64", ...

struct LoginResult {
    std::string access_token;
    boost::json::object user;
};

struct AccountSession {
    std::optional<std::string> email;  // null when the user record has none
    boost::json::object user;
};

class AccountClient {
public:
    // `state_path` empty: no state is kept. `keyring_service` names the
    // credential-store entries.
    AccountClient(std::string base_url, std::filesystem::path state_path,
                  std::string keyring_service = std::string(KEYRING_SERVICE));

    const std::string& base_url() const { return base_url_; }
    const std::filesystem::path& state_path() const { return state_.path(); }

    boost::json::object health() const;
    LoginResult login(const std::string& email, const std::string& password);
    // Status 401: the login is no longer valid, or the token cannot be sent
    // (BAD_STORED_TOKEN_MSG, before any request).
    AccountSession session(const std::string& token) const;
    void logout(const std::string& token) const noexcept;

    bool save_token(const std::string& email, const std::string& token) const;
    std::optional<std::string> load_token(const std::string& email) const;
    void clear_token(const std::string& email) const;
    bool has_keyring() const;

    void remember_email(const std::string& email, bool remember) { state_.remember_email(email, remember); }
    std::pair<std::string, bool> last_email() const { return state_.last_email(); }
    std::string stable_device_id() { return state_.stable_device_id(); }

    // One request to `url`, ended within `timeout_s` in all; the answer's
    // JSON object ({} for an empty or non-JSON body, {"items": v} for any
    // other value). A request that carries a password or token follows no
    // redirect to another origin. Throws AccountError.
    boost::json::object request(const std::string& url, const std::string& method = "GET",
                                const boost::json::object* payload = nullptr, const std::string& token = {},
                                double timeout_s = 30) const;
    // GET `primary`, and `fallback` when the first answers 404 or 405.
    boost::json::object with_fallback(const std::string& primary, const std::string& fallback, const std::string& token,
                                      double timeout_s) const;

private:
    const std::string base_url_;
    AccountState state_;
    platform::CredentialStore keyring_;
};

}  // namespace tavrel
