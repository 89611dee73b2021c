// Small operations on ASCII text the settings and the HTTP front share:
// trimming white space, comparing and lower-casing without regard to case,
// and taking the trailing "/" off a base URL.
#pragma once

#include <string>
#include <string_view>

namespace core {

std::string_view trim(std::string_view s);             // ASCII white space off both ends
bool iequals(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::string ascii_lower(std::string s);
std::string strip_trailing_slashes(std::string_view url);  // every "/" at the end

}  // namespace core
