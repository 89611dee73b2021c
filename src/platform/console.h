// The process's standard streams: switching them to UTF-8, telling whether
// they exist at all (a windowed program may have none), and sending both to a
// log file. Called from the entries at start, before other threads exist.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace platform {

bool use_utf8_console();  // true when the streams now take UTF-8 (always, on POSIX)
bool has_stdio();         // both standard output and standard error are open

inline constexpr std::uint64_t LOG_FILE_MAX_BYTES = 4 << 20;

// Appends standard output and standard error to `file`, line-buffered, and
// keeps the file bounded: once it passes `max_bytes` (looked at every
// `check_every`) it becomes `file`.1, replacing an older one, and a fresh
// file takes its place. One call per process.
bool redirect_stdio(const std::filesystem::path& file, std::uint64_t max_bytes = LOG_FILE_MAX_BYTES,
                    std::chrono::milliseconds check_every = std::chrono::seconds(1));

}  // namespace platform
