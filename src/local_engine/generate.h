// One image on the user's own graphics card: the engine chosen, the size
// worked out, the reference made an RGB PNG, then under GPU_LOCK (one local
// image at a time in the whole process, whichever engine makes it) the
// other engine freed when it idles in "auto" mode, the reference uploaded,
// the graph queued, its history polled and the image downloaded. Progress
// goes to the caller's callback as "queued", "attempt" and "success"
// events. Any thread; callers queue on the lock in no particular order.
// A caller whose work may be withdrawn while it waits for the card (a
// cancelled job) gives `before_start`, asked once the card is its own.
#pragma once

#include "core/progress.h"
#include "local_engine/local_config.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace codec {
class ImageCodec;
}

namespace local_engine {

inline constexpr const char* QUEUE_TIMEOUT = "本机模型排队超时";
inline constexpr const char* CANNOT_CONNECT = "无法连接本机模型：";

struct GenerateRequest {
    std::string prompt;
    std::string size = "1K";
    std::string ratio = "1:1";
    std::optional<std::string> ref;    // a data URI, an http(s) URL or a path; none: text to image
    std::optional<std::int64_t> seed;  // none: a fresh random one
    std::optional<double> deadline;    // seconds since the epoch; none: now plus the settings' timeout_s
    core::OnEvent on_event;
    std::string negative;
    // Called once GPU_LOCK is held, before the deadline check and before
    // anything goes to an engine. Whatever it throws ends the image there,
    // unsent, with the lock released; none: the image always goes ahead.
    std::function<void()> before_start;
};

// The PNG bytes of the image. Failures for the user are LocalEngineError;
// a reference that cannot be fetched or decoded as text fails with its own
// std::runtime_error. The lock is released in every case.
std::string generate(const LocalSettings& cfg, const GenerateRequest& request, const codec::ImageCodec* codec);

}  // namespace local_engine
