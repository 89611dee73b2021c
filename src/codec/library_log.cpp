#include "codec/library_log.h"

#include "core/guarded.h"

#include <glib.h>

#include <atomic>
#include <string>

namespace codec {

namespace {

std::atomic<WarningSink> SINK{nullptr};

// A damaged file can make a loader say the same thing once per strip or
// tile, thousands of times: a message that repeats the one before it is
// dropped, so one hostile image costs a line or two of log, not a flood.
// The text of the message passed on last. It is never destroyed: the
// library's worker threads are never joined and may log while the process
// exits, after the static objects have gone.
core::Guarded<std::string>& last_message() {
    static auto* const last = new core::Guarded<std::string>;
    return *last;
}

bool repeats_last(std::string_view text) {
    return last_message().with_lock([&](std::string& last) {
        if (text == last) return true;
        last.assign(text);
        return false;
    });
}

void on_log(const gchar* /*domain*/, GLogLevelFlags level, const gchar* message, gpointer /*unused*/) {
    // Debug and info messages are the library's diagnostics for its own
    // developers; they are dropped as GLib drops them by default.
    if (level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) return;
    WarningSink sink = SINK.load();
    if (!sink || !message) return;
    std::string_view text(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    try {
        if (repeats_last(text)) return;
        sink(text);
    } catch (...) {
        // Nothing may unwind into the C library that logged.
    }
}

}  // namespace

void route_library_log(WarningSink sink) {
    SINK.store(sink);
    static std::once_flag once;
    std::call_once(once, [] {
        const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
        g_log_set_handler("VIPS", levels, on_log, nullptr);
    });
}

}  // namespace codec
