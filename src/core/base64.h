// Base64 in its standard and URL-safe alphabets, on OpenSSL's codec.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

std::string base64_encode(std::string_view bytes);

// Decodes base64 leniently: characters outside the alphabet (line breaks,
// spaces) are skipped, and the padding that completes a quad ends the text.
// Throws std::runtime_error with a message for the user when the text is not
// ASCII or ends inside a quad (one data character too many, or padding
// missing).
std::string base64_decode_lenient(std::string_view text);
std::string base64url_encode_unpadded(std::string_view bytes);  // "-" and "_", no "="

}  // namespace core
