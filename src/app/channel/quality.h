// Quality tiers: the tier table (`QUALITY_MAP`), the aliases (`QUALITY_ALIAS`,
// with "cloud" standing for the product's `cloud_tier`) and normalisation.
// Built once at load from the product settings; read-only afterwards.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app {

class QualityTiers {
public:
    // `default_quality`: the product's default tier as configured; `cloud_tier`:
    // what the "cloud" alias stands for ("high" when it is not a tier).
    QualityTiers(std::string default_quality, std::string_view cloud_tier);

    std::string norm_quality(const boost::json::value& q) const;
    std::string model_for_quality(const boost::json::value& q) const;
    bool is_local(const boost::json::value& q) const;

    const std::string& cloud_tier() const { return cloud_tier_; }  // what "cloud" stands for

    // Tier -> model id, in table order.
    static const std::vector<std::pair<std::string_view, std::string_view>>& quality_map();

private:
    std::string default_quality_;  // as configured, "low" when unset
    std::string cloud_tier_;
};

}  // namespace app
