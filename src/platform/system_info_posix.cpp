/*
 * Answers from one system call or link per question, turning a failure into an empty string or,
 * for the path, a guess under the current directory.
 */
#include "platform/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <system_error>

namespace platform {

std::filesystem::path executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path() / "ovrin-studio";
    return p;
}

std::string host_name() {
    // The last byte is kept out of the size passed on, so it stays zero and ends the string.
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::string os_name() {
    utsname u{};
    return uname(&u) == 0 ? u.sysname : "";
}

std::string machine_arch() {
    utsname u{};
    return uname(&u) == 0 ? u.machine : "";
}

}  // namespace platform
