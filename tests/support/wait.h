// Waiting in tests for the event a test needs, never for a fixed time: how
// long since a moment, the one factor by which every limit of a wait is
// stretched on a slow or loaded machine, and a condition looked at until it
// holds or its (stretched) limit passes. Any thread.
//
// A limit in a test is what the wait may take on a quiet machine without a
// sanitizer; scaled() gives what it may take here. Where the limit is the
// behaviour under test ("the call ends within 2 s of its deadline") only the
// slack beyond the deadline is scaled, never the deadline itself. Waits that
// prove that something does NOT happen within a time keep their time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

namespace testing_support {

namespace detail {

// What the sanitizer of this build costs in time: about twice under the
// address sanitizer, five times under the thread sanitizer.
constexpr double sanitizer_slowdown() {
#if defined(__SANITIZE_THREAD__)
    return 5;
#elif defined(__SANITIZE_ADDRESS__)
    return 2;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return 5;
#elif __has_feature(address_sanitizer)
    return 2;
#else
    return 1;
#endif
#else
    return 1;
#endif
}

// A factor from text: a finite number of at least 1, else 1; at most `cap`.
inline double factor_of(const char* text, double cap) {
    if (!text || !*text) return 1;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || !std::isfinite(v)) return 1;
    return std::clamp(v, 1.0, cap);
}

// How loaded the machine is: OVRIN_TEST_SLOWDOWN when set (scripts/check
// --load sets it beside its CPU stress), or the one-minute load average per
// core, whichever is larger; 1 on a machine with cores to spare.
inline double load_slowdown() {
    double factor = factor_of(std::getenv("OVRIN_TEST_SLOWDOWN"), 100);
    std::ifstream in("/proc/loadavg");
    double load = 0;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (in >> load && std::isfinite(load)) factor = std::max(factor, std::clamp(load / cores, 1.0, 10.0));
    return factor;
}

}  // namespace detail

// The factor for this process, worked out once: the sanitizer's cost times
// the machine's load when first asked; never below 1.
inline double slowdown() {
    static const double factor = detail::sanitizer_slowdown() * detail::load_slowdown();
    return factor;
}

// What a wait that takes `quiet` on a quiet machine may take here.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds quiet) {
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(std::ceil(quiet.count() * slowdown())));
}

// The same for a time in seconds, for bounds on seconds_since().
inline double scaled_seconds(double quiet) {
    return quiet * slowdown();
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Waits until `done` holds, looking every 20 ms for at most `limit` (a
// quiet machine's limit, scaled here); whether it came to hold.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    using Clock = std::chrono::steady_clock;
    for (auto until = Clock::now() + scaled(limit); Clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        if (done()) return true;
    return done();
}

}  // namespace testing_support
