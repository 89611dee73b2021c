// The one form in which every generation channel reports its progress, and
// the labels that name a channel without revealing a key.
//
// Events are built on the generating thread and handed synchronously to the
// caller's `OnEvent`, which must be quick and safe to call from several threads.
#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core {

using ProgressEvent = boost::json::object;
using OnEvent = std::function<void(const ProgressEvent&)>;

inline constexpr std::string_view GATEWAY_LABEL = "Tavrel";
inline constexpr std::string_view LOCAL_LABEL = "本机";
inline constexpr std::string_view BUSY_KEY_MSG = "队列已满，换用下一把密钥";
inline constexpr std::string_view DEAD_KEY_MSG = "密钥失效，已停用";
inline constexpr std::string_view QUEUED_GPU_MSG = "等待本机显卡";

// "通道 %d" for a key's 1-based place in the key list; "通道 ?" for none (0).
std::string pool_label(int place);

// Durations in events are seconds rounded to one decimal place, as a decimal
// (0.35, stored just below it, gives 0.3; an exact 0.25 gives 0.2).
double round1(double seconds);

// Members in the order receivers and logs expect: `type` first.
ProgressEvent attempt_event(int n, std::string_view key);
ProgressEvent busy_event(std::string_view msg, std::string_view key, std::optional<int> n = {});
ProgressEvent error_event(int n, std::string_view key, std::string_view msg, double elapsed);
ProgressEvent success_event(int n, std::string_view key, double elapsed);
ProgressEvent queued_event(std::string_view msg = QUEUED_GPU_MSG);

// Calls `on_event` when there is one; a channel given no callback emits nothing.
inline void emit(const OnEvent& on_event, const ProgressEvent& event) {
    if (on_event) on_event(event);
}

}  // namespace core
