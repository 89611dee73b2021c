// How much memory this process has held: the high-water mark of its resident
// set, read from /proc/self/status. For tests that bound what a peer's answer
// may cost.
#pragma once

#include <fstream>
#include <string>

namespace test_support {

// The thread sanitizer keeps about four bytes of shadow memory beside every
// byte the program touches, so a bound on how much the resident set may grow
// is scaled by this under it (an answer held whole grows five times as much
// there too, so the bound still tells the two apart).
#if defined(__SANITIZE_THREAD__)
inline constexpr long MEMORY_BOUND_FACTOR = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr long MEMORY_BOUND_FACTOR = 4;
#else
inline constexpr long MEMORY_BOUND_FACTOR = 1;
#endif
#else
inline constexpr long MEMORY_BOUND_FACTOR = 1;
#endif

// A line of /proc/self/status in KiB ("VmHWM:"); 0 when it cannot be read.
inline long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    return 0;
}

// VmHWM in KiB; 0 when the line cannot be read.
inline long peak_resident_kib() {
    return status_kib("VmHWM:");
}

// VmPeak in KiB: the most address space the process has reserved, touched
// or not (a frame a decoder reserves and never fills shows here only).
inline long peak_virtual_kib() {
    return status_kib("VmPeak:");
}

}  // namespace test_support
