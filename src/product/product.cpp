/*
 * Builds the product settings in three steps: defaults, the file merged over them, then typed
 * fields. load() runs the whole chain, while settings_of() types an object that is already merged.
 * The result keeps the merged object beside the typed fields and the reduced view for the pages,
 * so the three agree only as long as nobody changes one alone.
 */
#include "product/product.h"

#include "core/config_file.h"
#include "core/json.h"
#include "core/text.h"

#include <cmath>
#include <limits>

namespace product {

boost::json::object defaults() {
    auto tier = [](const char* id, const char* label, const char* name, const char* desc) {
        return boost::json::object{{"id", id}, {"label", label}, {"name", name}, {"desc", desc}};
    };
    // The merge replaces arrays whole, so a file that lists one quality tier leaves just that one,
    // not these three plus a change.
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

Settings load(const std::filesystem::path& path) {
    auto merged = defaults();
    if (auto file = core::read_json_object_file(path)) core::merge_one_level(merged, *file);
    return settings_of(std::move(merged));
}

Settings settings_of(boost::json::object merged) {
    constexpr std::string_view where = "config/product.json";
    Settings s;
    auto text = [&](const char* key) { return core::json_string(merged, key); };
    s.name = text("name");
    s.short_name = text("short_name");
    s.vendor = text("vendor");
    s.ops_mode = core::member_truthy(merged, "ops_mode", false);
    const auto* dq = core::truthy_member(merged, "default_quality");
    // The same "low" stands in for an empty value in public_info(); change both together, or the
    // pages and the program will use different defaults.
    s.default_quality = dq ? core::as_text(*dq) : "low";
    const auto* ct = core::truthy_member(merged, "cloud_tier");
    s.cloud_tier = core::ascii_lower(ct ? core::as_text(*ct) : "high");
    // The range is checked while the value is still a double, because casting one that int cannot
    // hold is undefined. 2.9 becomes 2, 0.5 is cut to 0 and raised to 1, and 1e12 becomes the
    // largest int. NaN fails n >= 1, which is why the test is written negated.
    double n = std::trunc(core::number_setting(merged, "cloud_concurrency", 4.0, where));
    s.cloud_concurrency = !(n >= 1)                             ? 1  // NaN too
                          : n > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                : static_cast<int>(n);
    // Must come before the next line, which moves `merged` away.
    s.public_info = public_info(merged);
    s.merged = std::move(merged);
    return s;
}

boost::json::object public_info(const boost::json::object& p) {
    auto get = [&](const char* key) -> boost::json::value {
        auto it = p.find(key);
        // A missing key yields a JSON null, so the pages still receive the member.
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
