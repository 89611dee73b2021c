/*
 * Answers from /proc, uname, gethostname and the /dev/dri directory, with a fallback path, an
 * empty string or false when a query fails.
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
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte is held back and stays zero, so a name that fills the buffer is still
    // terminated.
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

bool has_graphics_device() {
    std::error_code ec;
    // A missing or unreadable directory sets ec, which ends the loop and gives false.
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0)
            return true;
    return false;
}

}  // namespace platform
