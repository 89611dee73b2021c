// What the operating system says about itself and about this program: the
// executable's path, host name, system name and machine architecture.
// Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

std::filesystem::path executable_path();  // absolute, symbolic links resolved
std::string host_name();                  // as the system reports it
std::string os_name();                    // "Linux", "Windows", "Darwin", ...
std::string machine_arch();               // "x86_64", "aarch64", "AMD64", ...

}  // namespace platform
