/*
 * Turns a requested quality, given as any JSON value, into a tier name and then into a model id.
 * norm_quality does the reading; model_for_quality and is_local both go through it, so aliases and
 * defaults apply to them alike. The tier table is the single list that is_tier and the model
 * lookup search.
 */
#include "app/channel/quality.h"

#include "core/json.h"
#include "core/text.h"

#include <algorithm>

namespace app {

namespace json = boost::json;

namespace {

bool is_tier(std::string_view t) {
    for (const auto& [tier, model] : QualityTiers::quality_map())
        if (tier == t) return true;
    return false;
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& QualityTiers::quality_map() {
    static const std::vector<std::pair<std::string_view, std::string_view>> map = {
        {"low", "ovrin-image-2.0-flash"},
        {"high", "ovrin-image-2.1-flash"},
        {"max", "ovrin-image-2.5-flash"},
        {"local", "local"},
    };
    return map;
}

QualityTiers::QualityTiers(std::string default_quality, std::string_view cloud_tier)
    : default_quality_(default_quality.empty() ? "low" : std::move(default_quality)),
      cloud_tier_(core::ascii_lower(std::string(cloud_tier))) {
    // Tested after the lower-casing above, so "MAX" is kept as "max", while an empty or unknown
    // name becomes "high".
    if (!is_tier(cloud_tier_)) cloud_tier_ = "high";
}

std::string QualityTiers::norm_quality(const json::value& q) const {
    // A falsy value takes the default, which then passes through the aliases too: a default of
    // "Standard" comes out as "low".
    std::string t = core::ascii_lower(core::json_truthy(q) ? core::as_text(q) : default_quality_);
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
