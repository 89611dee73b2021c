// What the operating system says about itself and about this program: the
// executable's path, host name, system name and machine architecture, and
// whether a graphics device can draw for it.
// Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

std::filesystem::path executable_path();  // absolute, symbolic links resolved
std::string host_name();                  // as the system reports it
std::string os_name();                    // "Linux", "Windows", "Darwin", ...
std::string machine_arch();               // "x86_64", "aarch64", "AMD64", ...

// Whether this process can draw with a graphics device: on Linux, a DRM
// render node (/dev/dri/renderD*) it may open for reading and writing; on
// Windows, always (the system's own drawing stands in for a missing one).
// Without one, a web view's hardware acceleration is software OpenGL.
bool has_graphics_device();

}  // namespace platform
