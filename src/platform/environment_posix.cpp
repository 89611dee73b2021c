/*
 * Hands the environment calls straight to the C library, bytes unchanged.
 */
#include "platform/environment.h"

#include <signal.h>

#include <cstdlib>

namespace platform {

std::optional<std::string> environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    // Copied because a later setenv may change or move what getenv points at.
    return std::string(value);
}

void set_environment_variable(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ignore_broken_pipes() {
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace platform
