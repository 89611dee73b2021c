/*
 * Formats the current local time in buffers of its own; a result of 64 bytes or more comes back
 * empty.
 */
#include "core/clock.h"

#include <ctime>

namespace core {

std::string local_time(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace core
