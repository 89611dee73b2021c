/*
 * Trims, compares and converts short pieces of text. The trimming functions narrow a view from
 * both ends and copy nothing, so their result lasts only as long as the caller's text. The Unicode
 * trim asks two helpers for the byte length of a white space character at either end, 0 ending its
 * loop, and the integer parser runs that trim before reading sign and digits.
 */
#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace core {

namespace {
bool space(char c) {
    // The cast matters: std::isspace is undefined for negative values, which a plain char above
    // 0x7F may have.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}
// The byte length of the white space character that `s` begins with, or 0.
std::size_t space_at_front(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return unicode_space(b0) ? 1 : 0;
    auto cont = [&](std::size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    auto low6 = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
    // Every white space character beyond ASCII takes two or three bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return unicode_space((char32_t(b0 & 0x1F) << 6) | low6(1)) ? 2 : 0;
    // These lead bytes span U+1000 to U+3FFF, enough for every three-byte entry in the table. E3
    // 80 80 gives 0x3000.
    if (b0 >= 0xE1 && b0 <= 0xE3 && cont(1) && cont(2))
        return unicode_space((char32_t(b0 & 0x0F) << 12) | (low6(1) << 6) | low6(2)) ? 3 : 0;
    return 0;
}
// Likewise for the character that `s` ends with.
std::size_t space_at_back(std::string_view s) {
    // Steps back over continuation bytes to the lead byte, three bytes at most.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        std::string_view tail = s.substr(s.size() - len);
        if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) continue;  // not a lead byte yet
        // The character must fill the whole tail: a space followed by a stray 0x80 yields 1
        // against a length of 2, so nothing is removed.
        return space_at_front(tail) == len ? len : 0;
    }
    return 0;
}
char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
}  // namespace

std::string_view trim(std::string_view s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim_unicode(std::string_view s) {
    while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
    while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    // Sizes are compared first because std::equal reads as many characters of `b` as `a` has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string ascii_lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), lower);
    return s;
}

std::string strip_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

std::optional<long long> parse_int_text(std::string_view text) {
    text = trim_unicode(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches blank text and a sign standing alone.
    if (text.empty()) return std::nullopt;
    constexpr long long LIMIT = std::numeric_limits<long long>::max();
    long long value = 0;
    bool digit_before = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            // Only between two digits.
            if (!digit_before || i + 1 >= text.size() || text[i + 1] < '0' || text[i + 1] > '9') return std::nullopt;
            digit_before = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        digit_before = true;
        const int d = c - '0';
        // Tests before multiplying, so the product cannot overflow. At 922337203685477580 a
        // further 7 still fits, while 8 gives LIMIT; later digits leave it there but are still
        // checked for validity.
        value = value > (LIMIT - d) / 10 ? LIMIT : value * 10 + d;
    }
    return negative ? -value : value;
}

}  // namespace core
