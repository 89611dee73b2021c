/*
 * Turns whatever a request or the product settings call a quality into one tier name, and that
 * tier into a model name. The constructor reads the default tier and the tier that "cloud" stands
 * for; `model_for_quality` and `is_local` both go through `norm_quality`, so they agree on every
 * input.
 */
#include "app/quality.h"

#include "core/json.h"
#include "core/text.h"

#include <algorithm>

namespace app {

namespace json = boost::json;

namespace {

std::string as_text(const json::value& v) {
    return v.is_string() ? std::string(v.get_string()) : core::to_json(v);
}

bool is_tier(std::string_view t) {
    for (const auto& [tier, model] : QualityTiers::quality_map())
        if (tier == t) return true;
    return false;
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& QualityTiers::quality_map() {
    // The first entry also serves as the fallback of `model_for_quality`, so its place matters.
    static const std::vector<std::pair<std::string_view, std::string_view>> map = {
        {"low", "ovrin-image-2.0-flash"},
        {"high", "ovrin-image-2.1-flash"},
        {"max", "ovrin-image-2.5-flash"},
        {"local", "local"},
    };
    return map;
}

QualityTiers::QualityTiers(const json::object& product) {
    auto get = [&](const char* key) {
        auto it = product.find(key);
        return it == product.end() ? json::value() : it->value();
    };
    auto dq = get("default_quality");
    default_quality_ = core::json_truthy(dq) ? as_text(dq) : "low";
    auto ct = get("cloud_tier");
    cloud_tier_ = core::ascii_lower(core::json_truthy(ct) ? as_text(ct) : "high");
    // An unknown cloud tier becomes "high", so the alias "cloud" resolves to a name in the map.
    if (!is_tier(cloud_tier_)) cloud_tier_ = "high";
}

std::string QualityTiers::norm_quality(const json::value& q) const {
    // A falsy value takes the default. For example "Ultra" is lowered to "ultra" and becomes
    // "max", while "huge" matches nothing and yields the default.
    std::string t = core::ascii_lower(core::json_truthy(q) ? as_text(q) : default_quality_);
    if (t == "standard") t = "low";
    else if (t == "medium") t = "high";
    else if (t == "ultra") t = "max";
    else if (t == "cloud") t = cloud_tier_;
    return is_tier(t) ? t : default_quality_;
}

std::string QualityTiers::model_for_quality(const json::value& q) const {
    std::string t = norm_quality(q);
    for (const auto& [tier, model] : quality_map())
        if (tier == t) return std::string(model);
    return std::string(quality_map().front().second);  // a misconfigured default tier
}

bool QualityTiers::is_local(const json::value& q) const {
    return norm_quality(q) == "local";
}

}  // namespace app
