#include "product/product.h"

#include "core/config_file.h"
#include "core/json.h"

namespace product {

boost::json::object defaults() {
    auto tier = [](const char* id, const char* label, const char* name, const char* desc) {
        return boost::json::object{{"id", id}, {"label", label}, {"name", name}, {"desc", desc}};
    };
    return {
        {"name", "Lumaro"},
        {"short_name", "Lumaro"},
        {"vendor", "Tavrel"},
        {"quality_tiers",
         boost::json::array{
             tier("low", "Low", "Tavrel model · Low", "速度最快、排队最少，日常出图"),
             tier("high", "High", "Tavrel model · High", "细节更好，兼顾速度"),
             tier("max", "Max", "Tavrel model · Max", "最佳画质，高峰期可能排队"),
         }},
        {"default_quality", "low"},
        {"ops_mode", true},
    };
}

boost::json::object load(const std::filesystem::path& path) {
    auto merged = defaults();
    auto file = core::read_json_object_file(path);
    if (!file) return merged;
    core::merge_one_level(merged, *file);
    return merged;
}

boost::json::object public_info(const boost::json::object& p) {
    auto get = [&](const char* key) -> boost::json::value {
        auto it = p.find(key);
        return it == p.end() ? boost::json::value() : it->value();
    };
    auto default_quality = get("default_quality");
    if (!core::json_truthy(default_quality)) default_quality = "low";
    return {
        {"name", get("name")},
        {"short_name", get("short_name")},
        {"vendor", get("vendor")},
        {"quality_tiers", get("quality_tiers")},
        {"default_quality", default_quality},
        {"ops_mode", core::json_truthy(get("ops_mode"))},
    };
}

}  // namespace product
