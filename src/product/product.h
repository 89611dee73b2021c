// The white-label product settings: built-in defaults with config/product.json
// merged over them one level deep, and the view of them the pages receive.
// Read once at start; the result is shared read-only.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>

namespace product {

boost::json::object defaults();  // a fresh deep copy each call

// Defaults with the file's members merged over them: where both values are
// objects the default is updated member by member, otherwise the file's value
// replaces it (lists included). A missing file gives the defaults.
// Throws core::ConfigError for a file that is not a JSON object.
boost::json::object load(const std::filesystem::path& path);

// `name`, `short_name`, `vendor`, `quality_tiers`, `default_quality`
// ("low" when empty) and `ops_mode` (as a boolean).
boost::json::object public_info(const boost::json::object& product);

}  // namespace product
