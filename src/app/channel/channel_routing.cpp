#include "app/channel/channel_routing.h"

#include "app/channel/cloud_channel.h"
#include "app/channel/relay_guard.h"
#include "app/errors/user_error.h"
#include "core/base64.h"
#include "core/json.h"
#include "local_engine/engines.h"
#include "local_engine/generate.h"
#include "local_engine/local_engine_error.h"

namespace app {

namespace json = boost::json;

// Keeps references to the tiers, cloud, relay and settings, so they must outlive this object. The
// status callback captures the caller's settings object too, and reads it anew whenever the cache
// asks.
ChannelRouting::ChannelRouting(const QualityTiers& tiers, const CloudChannel& cloud, RelayGuard& relay,
                               const local_engine::LocalSettings& local, CodecGetter codec, int cloud_concurrency,
                               LocalStatusCache::Clock clock)
    : tiers_(tiers),
      cloud_(cloud),
      relay_(relay),
      local_(local),
      codec_(std::move(codec)),
      cloud_concurrency_(cloud_concurrency),
      local_cache_([&local] { return local_engine::status(local).to_json(); }, local.enabled, std::move(clock)) {}

std::string ChannelRouting::engine_label(const json::value& q) const {
    return std::string(is_local(q) ? LOCAL_ENGINE_LABEL : CLOUD_ENGINE_LABEL);
}

json::array ChannelRouting::public_engines() const {
    const std::string n = std::to_string(cloud_concurrency_);
    return {
        json::object{{"id", "cloud"},
                     {"name", "云端"},
                     {"concurrency", cloud_concurrency_},
                     {"desc", "在 Tavrel 云端生成，需要联网；最多同时生成 " + n + " 个任务，其余自动排队"}},
        json::object{{"id", "local"},
                     {"name", "本地"},
                     {"concurrency", 1},
                     {"desc",
                      "在这台电脑的显卡上生成，无需联网；显卡一次只做一个任务，其余按提交顺序排队；"
                      "首次使用需先启动本地模型，约需 1–3 分钟"}},
    };
}

// Outside gateway mode, and with no relay required, the answer is true without touching the relay.
bool ChannelRouting::channel_ok() {
    if (relay_.gateway_mode() || relay_.required()) return relay_.ensure();
    return true;
}

bool ChannelRouting::channel_connected() const {
    return relay_.connected();
}

json::object ChannelRouting::image_call(const json::value& quality, const json::object& payload, double deadline,
                                        double attempt_timeout_s, const core::OnEvent& on_event,
                                        const std::string& token, const std::function<void()>& before_start) const {
    if (is_local(quality)) return local_image(payload, deadline, on_event, before_start);
    return cloud_.call_with_rotation("/images/generations", payload, deadline, attempt_timeout_s, on_event, token);
}

json::object ChannelRouting::local_image(const json::object& payload, double deadline, const core::OnEvent& on_event,
                                         const std::function<void()>& before_start) const {
    local_engine::GenerateRequest r;
    r.prompt = core::json_string(payload, "prompt");
    if (std::string size = core::member_text(payload, "size"); !size.empty()) r.size = size;
    if (std::string ratio = core::member_text(payload, "ratio"); !ratio.empty()) r.ratio = ratio;
    // The local engine takes the first reference only.
    if (const json::object* extra = core::object_member(payload, "extra_body"))
        if (const json::array* images = core::array_member(*extra, "image"); images && !images->empty())
            r.ref = core::as_text(images->front());
    r.deadline = deadline;
    r.on_event = on_event;
    r.before_start = before_start;
    std::string png;
    try {
        png = local_engine::generate(local_, r, codec_ ? codec_() : nullptr);
    } catch (const local_engine::LocalEngineError& e) {
        throw UserError(e.what());
    }
    return {
        {"data", json::array{json::object{{"b64_json", core::base64_encode(png)}, {"url", ""}}}},
        {"task_id", ""},
        {"local", true},
    };
}

}  // namespace app
