// Waiting in tests for the event a test needs, never for a fixed time: how
// long since a moment, and a condition looked at until it holds or a limit
// (scaled for a loaded machine by the caller) passes. Any thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

inline double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Waits until `done` holds, looking every 20 ms for at most `limit`;
// whether it came to hold.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    using Clock = std::chrono::steady_clock;
    for (auto until = Clock::now() + limit; Clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        if (done()) return true;
    return done();
}

}  // namespace testing_support
