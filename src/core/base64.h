// Base64 in its standard and URL-safe alphabets, on OpenSSL's codec.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

std::string base64_encode(std::string_view bytes);

// Decodes base64 leniently: characters outside the alphabet (line breaks,
// spaces) are skipped, padding may be left out only where it is not needed.
// Throws std::runtime_error with the reason when what remains cannot decode.
std::string base64_decode_lenient(std::string_view text);
std::string base64url_encode_unpadded(std::string_view bytes);  // "-" and "_", no "="

}  // namespace core
