/*
 * Formats 16 random bytes as a version 4 UUID.
 */
#include "platform/random.h"

#include <cstdint>

namespace platform {

std::string random_uuid4() {
    std::uint8_t b[16];
    secure_random(b, sizeof b);
    // The high digit becomes the version: 0xAB turns into 0x4B.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    // The top bits become 10: 0xFF turns into 0xBF.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[b[i] >> 4];
        s += hex[b[i] & 0x0F];
    }
    return s;
}

}  // namespace platform
