#include "tavrel/account_client.h"

#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/environment.h"
#include "platform/http_client.h"
#include "platform/system_info.h"
#include "tavrel/error_message.h"

#include <cstdlib>

#ifndef OVRIN_ACCOUNT_HOST
#define OVRIN_ACCOUNT_HOST "account.tavrel.example"
#endif

namespace tavrel {

namespace json = boost::json;

std::string account_host() {
    return OVRIN_ACCOUNT_HOST;
}

std::string default_account_base() {
    return "https://" + account_host() + "/api";
}

std::string account_base_from_env() {
    const auto env = platform::environment_variable("ACCOUNT_API_BASE");
    return core::strip_trailing_slashes(env && !env->empty() ? *env : default_account_base());
}

bool token_usable(std::string_view token) {
    for (unsigned char c : token)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

std::string norm_platform(std::string_view os_name) {
    std::string os = core::ascii_lower(std::string(os_name));
    if (os == "windows") return "win32";
    if (os.empty()) return "desktop";
    return os;  // "darwin", "linux" and any other name as they are
}

std::string norm_arch(std::string_view arch) {
    std::string a = core::ascii_lower(std::string(arch));
    // "AMD64" and "x64" both become "x86_64", so one kind of machine reaches the service under one
    // spelling.
    if (a == "amd64" || a == "x86_64" || a == "x64") return "x86_64";
    if (a == "arm64" || a == "aarch64") return "arm64";
    if (a.empty()) return "unknown";
    return a;
}

AccountClient::AccountClient(std::string base_url, std::filesystem::path state_path, std::string keyring_service)
    : base_url_(core::strip_trailing_slashes(base_url)),
      state_(std::move(state_path)),
      keyring_(std::move(keyring_service)) {}

json::object AccountClient::request(const std::string& url, const std::string& method, const json::object* payload,
                                    const std::string& token, double timeout_s) const {
    platform::HttpCall call;
    call.method = method;
    call.url = url;
    call.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    if (!token.empty()) call.headers.emplace_back("Authorization", "Bearer " + token);
    if (payload) call.body = core::to_json(*payload, {core::JsonLayout::compact, /*ascii=*/true});
    call.connect_timeout_s = timeout_s;
    call.read_timeout_s = timeout_s;
    call.deadline = platform::deadline_after(timeout_s);
    call.max_body_bytes = ANSWER_MAX_BYTES;
    // The log-in's body holds the password; a token rides in its header.
    call.carries_secret = payload != nullptr || !token.empty();

    platform::HttpReply reply;
    try {
        reply = platform::http_fetch(call);
    } catch (const platform::HttpFailure& e) {
        throw AccountError(0, std::string("无法连接账户服务：") + e.what());
    }
    if (reply.status < 200 || reply.status > 299)
        throw AccountError(static_cast<int>(reply.status), error_message(static_cast<int>(reply.status), reply.body));
    // An error's text is read from the start of its body; a success must be whole.
    if (reply.truncated) throw AccountError(0, std::string(ANSWER_TOO_LARGE_MSG));

    json::value v;
    try {
        v = core::parse_json(core::utf8_replace_invalid(reply.body));
    } catch (const std::exception&) {
        return {};  // an empty or unreadable body is no error
    }
    if (v.is_object()) return std::move(v.get_object());
    return {{"items", std::move(v)}};
}

json::object AccountClient::with_fallback(const std::string& primary, const std::string& fallback,
                                          const std::string& token, double timeout_s) const {
    try {
        return request(base_url_ + primary, "GET", nullptr, token, timeout_s);
    } catch (const AccountError& e) {
        // Only 404 and 405 suggest that the path is missing. Any other failure, such as 401 or
        // 500, goes to the caller without a second request.
        if (e.status() != 404 && e.status() != 405) throw;
    }
    return request(base_url_ + fallback, "GET", nullptr, token, timeout_s);
}

json::object AccountClient::health() const {
    return request(base_url_ + "/health", "GET", nullptr, {}, 10);
}

LoginResult AccountClient::login(const std::string& email, const std::string& password) {
    json::object body{
        {"email", email},
        {"password", password},
        {"device_id", stable_device_id()},
        {"app_version", APP_VERSION},
        {"platform", norm_platform(platform::os_name())},
        {"arch", norm_arch(platform::machine_arch())},
        {"hostname", platform::host_name()},
    };
    json::object reply = request(base_url_ + "/auth/login", "POST", &body, {}, 40);
    const json::value* token = core::truthy_member(reply, "access_token");
    if (!token) token = core::json_member(reply, "token");
    if (!token || !token->is_string() || token->get_string().empty()) throw AccountError(502, "登录未返回 token");
    if (!token_usable(token->get_string())) throw AccountError(502, std::string(BAD_LOGIN_TOKEN_MSG));

    LoginResult r;
    r.access_token = std::string(token->get_string());
    if (const json::object* u = core::object_member(reply, "user")) r.user = *u;
    return r;
}

AccountSession AccountClient::session(const std::string& token) const {
    if (!token_usable(token)) throw AccountError(401, std::string(BAD_STORED_TOKEN_MSG));
    json::object reply;
    try {
        reply = with_fallback("/auth/session", "/auth/me", token, 15);
    } catch (const AccountError& e) {
        if (e.status() == 401 || e.status() == 403) throw AccountError(401, "登录已过期，请重新登录");
        throw;
    }
    AccountSession s;
    const json::object* u = core::object_member(reply, "user");
    if (u && !u->empty()) s.user = *u;
    else if (core::truthy_member(reply, "email")) s.user = reply;  // the fallback path answers with the user itself
    if (const json::string* e = core::string_member(s.user, "email")) s.email = std::string(*e);
    return s;
}

void AccountClient::logout(const std::string& token) const noexcept {
    try {
        request(base_url_ + "/auth/logout", "POST", nullptr, token, 15);
    } catch (...) {
        // The local logout goes ahead whatever the service says.
    }
}

bool AccountClient::save_token(const std::string& email, const std::string& token) const {
    return keyring_.save(email, token);
}

std::optional<std::string> AccountClient::load_token(const std::string& email) const {
    return keyring_.load(email);
}

void AccountClient::clear_token(const std::string& email) const {
    keyring_.erase(email);
}

bool AccountClient::has_keyring() const {
    return keyring_.available();
}

}  // namespace tavrel
