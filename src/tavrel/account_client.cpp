#include "tavrel/account_client.h"

#include <cstdlib>

#ifndef OVRIN_ACCOUNT_HOST
#define OVRIN_ACCOUNT_HOST "account.tavrel.example"
#endif

namespace tavrel {

std::string account_host() {
    return OVRIN_ACCOUNT_HOST;
}

std::string default_account_base() {
    return "https://" + account_host() + "/api";
}

std::string strip_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

std::string account_base_from_env() {
    const char* env = std::getenv("ACCOUNT_API_BASE");
    return strip_trailing_slashes(env && *env ? env : default_account_base());
}

}  // namespace tavrel
