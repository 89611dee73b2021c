/*
 * Reads UTF-8 in two ways. The strict way decodes each sequence in full and stops at the first
 * offset that breaks the rules; utf8_replace_invalid runs it again and again on the remaining
 * text, giving up one byte per failure. The loose way looks at lead bytes only, and the length,
 * prefix and suffix functions count and cut at the offsets it collects, so their characters are
 * exact only for well-formed text.
 */
#include "core/utf8.h"

#include <vector>

namespace core {
namespace {

// Length of the sequence that starts with `c` (1 for a stray byte).
std::size_t lead_length(unsigned char c) {
    if (c >= 0xF0) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC0) return 2;
    return 1;
}

std::vector<std::size_t> starts(std::string_view s) {
    std::vector<std::size_t> at;
    // A sequence cut short at the end steps past s.size(), which simply ends the loop; it still
    // counts as one character.
    for (std::size_t i = 0; i < s.size(); i += lead_length(static_cast<unsigned char>(s[i]))) at.push_back(i);
    return at;
}

}  // namespace

bool utf8_valid(std::string_view s, std::size_t* bad_at) {
    std::size_t i = 0;
    auto fail = [&] {
        if (bad_at) *bad_at = i;
        return false;
    };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned cp;
        // C0 and C1 could only start overlong two-byte forms, so leads begin at C2 and the
        // overlong test below needs lengths 3 and 4 only.
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        else return fail();
        if (i + len > s.size()) return fail();
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return fail();
            cp = (cp << 6) | (cc & 0x3F);
        }
        bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail();
        i += len;
    }
    return true;
}

std::string utf8_replace_invalid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        std::size_t bad = 0;
        if (utf8_valid(s, &bad)) {
            out += s;
            break;
        }
        out += s.substr(0, bad);
        out += "\xEF\xBF\xBD";
        // Dropping a single byte lets the rest be judged afresh: E2 82 41 gives U+FFFD for E2,
        // another for the stray 82, then "A".
        s.remove_prefix(bad + 1);
    }
    return out;
}

std::size_t utf8_length(std::string_view s) {
    return starts(s).size();
}

std::string utf8_prefix(std::string_view s, std::size_t chars) {
    auto at = starts(s);
    if (chars >= at.size()) return std::string(s);
    return std::string(s.substr(0, at[chars]));
}

std::string utf8_suffix(std::string_view s, std::size_t chars) {
    if (chars == 0) return {};
    auto at = starts(s);
    if (chars >= at.size()) return std::string(s);
    return std::string(s.substr(at[at.size() - chars]));
}

}  // namespace core
