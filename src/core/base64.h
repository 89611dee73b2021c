// Base64 in its standard and URL-safe alphabets, on OpenSSL's codec.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode_unpadded(std::string_view bytes);  // "-" and "_", no "="

}  // namespace core
