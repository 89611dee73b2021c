// UTF-8 text measured and cut in characters rather than bytes, and checked
// strictly (no overlong forms, no surrogates), as request bodies must be.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// True when `s` is well-formed UTF-8; otherwise `bad_at` gets the offset of
// the first byte that is not.
bool utf8_valid(std::string_view s, std::size_t* bad_at = nullptr);

// `s` with every byte that is not part of a well-formed sequence replaced
// by U+FFFD, as a lenient decoder reads a peer's answer.
std::string utf8_replace_invalid(std::string_view s);

std::size_t utf8_length(std::string_view s);                     // in characters
std::string utf8_prefix(std::string_view s, std::size_t chars);  // the first `chars` characters
std::string utf8_suffix(std::string_view s, std::size_t chars);  // the last `chars` characters

}  // namespace core
