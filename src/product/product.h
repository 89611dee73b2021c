// The white-label product settings: built-in defaults with config/product.json
// merged over them one level deep, typed once at start, and the view of them
// the pages receive. Read once at start; shared read-only.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <string>

namespace product {

boost::json::object defaults();  // a fresh deep copy each call

struct Settings {
    boost::json::object merged;  // PRODUCT: the defaults with the file merged over them
    std::string name;            // display names; "" for a value that is not text
    std::string short_name;
    std::string vendor;
    bool ops_mode = true;             // the operations page and routes are on
    std::string default_quality;      // as configured ("low" when empty; a tier or an alias, unchecked)
    std::string cloud_tier;           // what the "cloud" alias stands for, lower-cased; "high" when empty
    int cloud_concurrency = 4;        // slots of the cloud lane, at least 1
    boost::json::object public_info;  // what the pages receive (see public_info)
};

// Defaults with the file's members merged over them: where both values are
// objects the default is updated member by member, otherwise the file's value
// replaces it (lists included). A missing file gives the defaults.
// Throws core::ConfigError for a file that is not a JSON object or a value
// that cannot be read as its setting.
Settings load(const std::filesystem::path& path);

// The typed settings of merged product settings; throws core::ConfigError
// naming config/product.json for a value that cannot be read.
Settings settings_of(boost::json::object merged);

// `name`, `short_name`, `vendor`, `quality_tiers`, `default_quality`
// ("low" when empty) and `ops_mode` (as a boolean).
boost::json::object public_info(const boost::json::object& product);

}  // namespace product
