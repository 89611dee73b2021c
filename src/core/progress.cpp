#include "core/progress.h"

#include <charconv>
#include <cmath>

namespace core {

std::string pool_label(int place) {
    return place > 0 ? "通道 " + std::to_string(place) : std::string("通道 ?");
}

// Rounded as a decimal, the way Python's round(x, 1) does: the double's exact
// value to one place (ties to even, which only exact values such as 0.25
// can be), read back as the nearest double. Scaling by ten first would round
// 0.35, stored just below 0.35, up to 0.4, and an exact 0.25 up to 0.3.
double round1(double seconds) {
    if (!std::isfinite(seconds)) return seconds;
    char buf[400];  // the largest double has 309 digits before the point
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 1);
    double rounded = seconds;
    std::from_chars(buf, end, rounded);
    return rounded;
}

ProgressEvent attempt_event(int n, std::string_view key) {
    return {{"type", "attempt"}, {"n", n}, {"key", key}};
}

ProgressEvent busy_event(std::string_view msg, std::string_view key, std::optional<int> n) {
    ProgressEvent e{{"type", "busy"}};
    if (n) e["n"] = *n;
    e["msg"] = msg;
    e["key"] = key;
    return e;
}

ProgressEvent error_event(int n, std::string_view key, std::string_view msg, double elapsed) {
    return {{"type", "error"}, {"n", n}, {"key", key}, {"msg", msg}, {"elapsed", round1(elapsed)}};
}

ProgressEvent success_event(int n, std::string_view key, double elapsed) {
    return {{"type", "success"}, {"n", n}, {"key", key}, {"elapsed", round1(elapsed)}};
}

ProgressEvent queued_event(std::string_view msg) {
    return {{"type", "queued"}, {"msg", msg}};
}

}  // namespace core
