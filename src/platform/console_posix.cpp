#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace platform {

bool use_utf8_console() {
    return true;  // POSIX streams carry bytes; UTF-8 goes through unchanged
}

bool has_stdio() {
    return fcntl(STDOUT_FILENO, F_GETFD) != -1 && fcntl(STDERR_FILENO, F_GETFD) != -1;
}

bool redirect_stdio(const std::filesystem::path& file) {
    std::fflush(stdout);  // what was written so far belongs to the old streams
    std::fflush(stderr);
    // Reopening gives each stream a fresh buffer, so line buffering takes
    // effect even when the stream was used before; the descriptors stay 1 and 2.
    if (!std::freopen(file.c_str(), "a", stdout)) return false;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!std::freopen(file.c_str(), "a", stderr)) return false;
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return fcntl(STDOUT_FILENO, F_GETFD) != -1 && fcntl(STDERR_FILENO, F_GETFD) != -1;
}

}  // namespace platform
