// `ChannelRouting`: which channel serves a quality tier and the one call,
// `image_call`, that produces one image whichever it is: the local tier on
// the user's own graphics card through the local engine, every other tier
// through the cloud channel. Also what the pages and the job routes learn of
// the channels: the ways of generation, the local engine's status (kept by
// LocalStatusCache) and whether the cloud channel can take work. Any thread.
#pragma once

#include "app/channel/local_status_cache.h"
#include "app/channel/quality.h"
#include "core/progress.h"
#include "local_engine/local_config.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <string>

namespace codec {
class ImageCodec;
}

namespace app {

class CloudChannel;
class RelayGuard;

inline constexpr std::string_view LOCAL_ENGINE_LABEL = "本机显卡";
inline constexpr std::string_view CLOUD_ENGINE_LABEL = "云端";

class ChannelRouting {
public:
    using CodecGetter = std::function<const codec::ImageCodec*()>;  // null when there is no codec

    ChannelRouting(const QualityTiers& tiers, const CloudChannel& cloud, RelayGuard& relay,
                   const local_engine::LocalSettings& local, CodecGetter codec, int cloud_concurrency,
                   LocalStatusCache::Clock clock = {});

    std::string norm_quality(const boost::json::value& q) const { return tiers_.norm_quality(q); }
    std::string model_for_quality(const boost::json::value& q) const { return tiers_.model_for_quality(q); }
    bool is_local(const boost::json::value& q) const { return tiers_.is_local(q); }

    // The way of generation, for the job log: this computer's card, or the cloud.
    std::string engine_label(const boost::json::value& q) const;

    // The two ways of generation for the pages: cloud, then local.
    boost::json::array public_engines() const;

    boost::json::object local_status(double max_age_s = LocalStatusCache::DEFAULT_MAX_AGE_S) {
        return local_cache_.local_status(max_age_s);
    }
    boost::json::object public_local_status(double max_age_s = LocalStatusCache::DEFAULT_MAX_AGE_S) {
        return local_cache_.public_local_status(max_age_s);
    }

    // The cloud channel can take work now; may bring the relay up.
    bool channel_ok();
    // The cloud channel is connected; starts nothing.
    bool channel_connected() const;

    // One image of `quality` for `payload` (the generation payload of a job):
    // the engine result {"data": [{"b64_json", "url", ...}], "task_id", ...},
    // with "local": true for an image of the local engine. `deadline` is in
    // seconds since the epoch; `attempt_timeout_s` is the longest wait of one
    // cloud request; `token` is the user's account token (gateway mode).
    // `before_start` is asked by a local image once it holds the graphics
    // card and before it sends anything, and may throw to give the card up
    // (a cancelled job); the cloud starts every image at once and never asks.
    // Failures are UserError (OvrinAuth for the cloud's authorisation), or
    // whatever `before_start` threw.
    boost::json::object image_call(const boost::json::value& quality, const boost::json::object& payload,
                                   double deadline, double attempt_timeout_s, const core::OnEvent& on_event = {},
                                   const std::string& token = {}, const std::function<void()>& before_start = {}) const;

private:
    boost::json::object local_image(const boost::json::object& payload, double deadline, const core::OnEvent& on_event,
                                    const std::function<void()>& before_start) const;

    const QualityTiers& tiers_;
    const CloudChannel& cloud_;
    RelayGuard& relay_;
    const local_engine::LocalSettings& local_;
    const CodecGetter codec_;
    const int cloud_concurrency_;
    LocalStatusCache local_cache_;
};

}  // namespace app
