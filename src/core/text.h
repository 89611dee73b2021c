// Small operations on text the settings and the HTTP front share: trimming
// white space (ASCII, or every Unicode white space character of UTF-8 text),
// comparing and lower-casing ASCII without regard to case, and taking the
// trailing "/" off a base URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

std::string_view trim(std::string_view s);  // ASCII white space off both ends

// UTF-8 text with the white space that Python's str.strip() removes taken off
// both ends: U+0009-000D, U+001C-001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F and U+3000. Bytes that are not
// well-formed UTF-8 are not white space.
std::string_view trim_unicode(std::string_view s);
bool iequals(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::string ascii_lower(std::string s);
std::string strip_trailing_slashes(std::string_view url);  // every "/" at the end

// A decimal integer in UTF-8 text as Python's int() reads it: white space
// around it (as trim_unicode removes it), an optional sign, ASCII digits with
// single underscores between them. Nothing for any other text; values past
// the range of long long are held to its ends.
std::optional<long long> parse_int_text(std::string_view text);

}  // namespace core
