// Wall-clock time as the settings, the events and the cool-downs count it:
// seconds since the epoch as a double; the local time as text; and a sleep
// of a fractional number of seconds.
#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace core {

inline double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Now in the local time zone, formatted by strftime's `format`
// ("%Y-%m-%d %H:%M:%S" unless told). Any thread.
std::string local_time(const char* format = "%Y-%m-%d %H:%M:%S");

inline void sleep_seconds(double s) {  // nothing for zero or less
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

}  // namespace core
