// Checked reads of fixed-width numbers from a view of hostile bytes, for the
// header parsers of image_header.cpp, tiff_header.cpp and heif_header.cpp.
// A read past the end gives nothing; offsets are 64-bit so that no sum of a
// file's offsets and lengths wraps.
#pragma once

#include "codec/image_header.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace codec::header {

// a × b, or the largest number when the product does not fit: a memory
// estimate that large is refused all the same.
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

class Bytes {
public:
    explicit Bytes(std::string_view data) : data_(data) {}

    std::uint64_t size() const { return data_.size(); }
    bool has(std::uint64_t at, std::uint64_t n) const { return at <= data_.size() && n <= data_.size() - at; }

    std::optional<std::uint32_t> u8(std::uint64_t at) const { return uint(at, 1, true); }
    std::optional<std::uint32_t> be16(std::uint64_t at) const { return uint(at, 2, true); }
    std::optional<std::uint32_t> le16(std::uint64_t at) const { return uint(at, 2, false); }
    std::optional<std::uint32_t> le24(std::uint64_t at) const { return uint(at, 3, false); }
    std::optional<std::uint32_t> be32(std::uint64_t at) const { return uint(at, 4, true); }
    std::optional<std::uint32_t> le32(std::uint64_t at) const { return uint(at, 4, false); }
    std::optional<std::uint64_t> be64(std::uint64_t at) const { return uint64(at, true); }
    std::optional<std::uint64_t> u64(std::uint64_t at, bool big_endian) const { return uint64(at, big_endian); }
    std::optional<std::uint32_t> u16(std::uint64_t at, bool big_endian) const { return uint(at, 2, big_endian); }
    std::optional<std::uint32_t> u32(std::uint64_t at, bool big_endian) const { return uint(at, 4, big_endian); }

    // The `n` bytes at `at`, when all of them are there.
    std::optional<std::string_view> text(std::uint64_t at, std::uint64_t n) const {
        if (!has(at, n)) return std::nullopt;
        return data_.substr(at, n);
    }

private:
    std::optional<std::uint32_t> uint(std::uint64_t at, int n, bool big_endian) const {
        if (!has(at, n)) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            const std::uint32_t b = static_cast<unsigned char>(data_[at + (big_endian ? i : n - 1 - i)]);
            v = v << 8 | b;
        }
        return v;
    }
    std::optional<std::uint64_t> uint64(std::uint64_t at, bool big_endian) const {
        auto a = uint(at, 4, big_endian), b = uint(at + 4, 4, big_endian);
        if (!a || !b) return std::nullopt;
        return big_endian ? std::uint64_t{*a} << 32 | *b : std::uint64_t{*b} << 32 | *a;
    }

    std::string_view data_;
};

// The parsers of the formats with directories and boxes, each given the
// whole file; the same contract as read_image_header.
std::optional<ImageHeader> read_tiff(const Bytes& file);
std::optional<ImageHeader> read_heif(const Bytes& file);

}  // namespace codec::header
