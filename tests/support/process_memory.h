// How much memory a process holds and has held: its resident set and the
// high-water mark of it, read from /proc/PID/status. For tests that bound
// what a peer's answer, or a hostile client, may cost.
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

// The address sanitizer keeps freed memory in a quarantine (256 MB unless
// told otherwise) before it is used again, so a long test that allocates and
// frees as it goes holds up to that much more than it uses at any time.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long QUARANTINE_KIB = 256 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr long QUARANTINE_KIB = 256 * 1024;
#else
inline constexpr long QUARANTINE_KIB = 0;
#endif
#else
inline constexpr long QUARANTINE_KIB = 0;
#endif

// A bound on the growth of the resident set for work that holds `kib`,
// with what the sanitizers add to it.
inline long memory_bound_kib(long kib) {
    return kib * MEMORY_BOUND_FACTOR + QUARANTINE_KIB;
}

// A "Vm...:" line of /proc/`pid`/status in KiB (pid 0: this process); 0
// when the line cannot be read.
inline long status_kib(const std::string& field, int pid = 0) {
    std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return 0;
}

// VmHWM in KiB; 0 when the line cannot be read.
inline long peak_resident_kib(int pid = 0) {
    return status_kib("VmHWM", pid);
}

// Starts this process's VmHWM again from its resident set now (Linux 4.0
// and later); false when the kernel refuses.
inline bool reset_peak_resident() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// VmRSS in KiB; 0 when the line cannot be read.
inline long resident_kib(int pid = 0) {
    return status_kib("VmRSS", pid);
}

// VmPeak in KiB: the most address space the process has reserved, touched
// or not (a frame a decoder reserves and never fills shows here only).
inline long peak_virtual_kib(int pid = 0) {
    return status_kib("VmPeak", pid);
}

}  // namespace test_support
