// How much memory this process has held: the high-water mark of its resident
// set, read from /proc/self/status. For tests that bound what a peer's answer
// may cost.
#pragma once

#include <fstream>
#include <string>

namespace test_support {

// VmHWM in KiB; 0 when the line cannot be read.
inline long peak_resident_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
}

}  // namespace test_support
