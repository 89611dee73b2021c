// Takes a fuzzer's bytes apart into the arguments of one call: small numbers
// from the front, then texts split at a separator byte. Every piece is a view
// into the input, so the sanitizers see reads past what really arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

    // One byte from the front (0 once the input is used up).
    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }

    // Two bytes from the front, big-endian.
    std::uint16_t u16() {
        std::uint16_t hi = byte();
        return static_cast<std::uint16_t>(hi << 8 | byte());
    }

    // The text up to the next `separator` (which is dropped), or the rest.
    std::string_view until(char separator) {
        std::size_t at = rest_.find(separator);
        std::string_view piece = rest_.substr(0, at);
        rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
        return piece;
    }

    std::string_view rest() {
        std::string_view r = rest_;
        rest_ = {};
        return r;
    }

private:
    std::string_view rest_;
};

}  // namespace fuzz
