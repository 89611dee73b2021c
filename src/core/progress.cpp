#include "core/progress.h"

#include <cmath>

namespace core {

std::string pool_label(int place) {
    return place > 0 ? "通道 " + std::to_string(place) : std::string("通道 ?");
}

double round1(double seconds) {
    return std::round(seconds * 10.0) / 10.0;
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
