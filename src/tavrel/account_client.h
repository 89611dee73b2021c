// The client of the vendor's account service: its base URL, the path of the
// account state file, and (as they arrive) the calls that log a user in.
// One instance per service, created at load; the settings are fixed before
// the first request and read-only afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel {

inline constexpr std::string_view APP_VERSION = "1.0.0";
inline constexpr std::string_view KEYRING_SERVICE = "ovrin-image-studio/tavrel";

std::string account_host();          // the account website's host (a build setting)
std::string default_account_base();  // "https://" + account_host() + "/api"
std::string strip_trailing_slashes(std::string_view url);

// `ACCOUNT_API_BASE` from the environment when set and non-empty, else the
// default; trailing "/" removed either way.
std::string account_base_from_env();

class AccountClient {
public:
    AccountClient(std::string base_url, std::filesystem::path state_path)
        : base_url_(strip_trailing_slashes(base_url)), state_path_(std::move(state_path)) {}

    const std::string& base_url() const { return base_url_; }
    const std::filesystem::path& state_path() const { return state_path_; }

private:
    std::string base_url_;
    std::filesystem::path state_path_;
};

}  // namespace tavrel
