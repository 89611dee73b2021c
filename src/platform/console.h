// The process's standard streams: switching them to UTF-8, telling whether
// they exist at all (a windowed program may have none), and sending both to a
// log file. Called from the entries at start, before other threads exist.
#pragma once

#include <filesystem>

namespace platform {

bool use_utf8_console();  // true when the streams now take UTF-8 (always, on POSIX)
bool has_stdio();         // both standard output and standard error are open

// Appends standard output and standard error to `file`, line-buffered.
bool redirect_stdio(const std::filesystem::path& file);

}  // namespace platform
