// Wall-clock time as the settings, the events and the cool-downs count it:
// seconds since the epoch as a double; and a sleep of a fractional number of
// seconds.
#pragma once

#include <chrono>
#include <thread>

namespace core {

inline double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

inline void sleep_seconds(double s) {  // nothing for zero or less
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

}  // namespace core
