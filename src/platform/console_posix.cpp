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
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = dup2(fd, STDOUT_FILENO) >= 0 && dup2(fd, STDERR_FILENO) >= 0;
    if (fd > STDERR_FILENO) ::close(fd);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return ok;
}

}  // namespace platform
