// The first image directory of a TIFF or BigTIFF file, in either byte order,
// as libtiff reads it for the first page.
#include "codec/header_bytes.h"

#include <algorithm>

namespace codec::header {
namespace {

constexpr std::uint32_t IMAGE_WIDTH = 256, IMAGE_LENGTH = 257, BITS_PER_SAMPLE = 258, SAMPLES_PER_PIXEL = 277,
                        ROWS_PER_STRIP = 278, TILE_WIDTH = 322, TILE_LENGTH = 323, PHOTOMETRIC = 262,
                        PLANAR_CONFIG = 284;
constexpr std::uint64_t YCBCR = 6, SEPARATE_PLANES = 2;

// Bytes of one value of a field type; 0 for a type this reader does not know.
std::uint64_t type_size(std::uint32_t type) {
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3:
    case 8: return 2;  // SHORT, SSHORT
    case 4:
    case 9:
    case 11:
    case 13: return 4;  // LONG, SLONG, FLOAT, IFD
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18: return 8;  // rationals, DOUBLE, LONG8, SLONG8, IFD8
    default: return 0;
    }
}

struct Layout {
    bool big_endian;
    bool big_tiff;
};

// One directory entry: the unsigned whole number at `index` of its values,
// which lie in the entry itself when they fit there.
class Entry {
public:
    Entry(const Bytes& b, Layout l, std::uint64_t at) : b_(b), l_(l), at_(at) {}

    std::optional<std::uint32_t> tag() const { return b_.u16(at_, l_.big_endian); }
    std::optional<std::uint64_t> count() const {
        return l_.big_tiff ? b_.u64(at_ + 4, l_.big_endian) : widen(b_.u32(at_ + 4, l_.big_endian));
    }

    std::optional<std::uint64_t> value(std::uint64_t index) const {
        auto type = b_.u16(at_ + 2, l_.big_endian);
        auto n = count();
        if (!type || !n || index >= *n) return std::nullopt;
        const std::uint64_t size = type_size(*type);
        if (*type != 1 && *type != 3 && *type != 4 && *type != 16) return std::nullopt;  // not a whole number
        const std::uint64_t field = l_.big_tiff ? 8 : 4;
        std::uint64_t base = at_ + (l_.big_tiff ? 12 : 8);
        if (*n > field / size) {  // the values lie elsewhere
            auto offset = l_.big_tiff ? b_.u64(base, l_.big_endian) : widen(b_.u32(base, l_.big_endian));
            if (!offset) return std::nullopt;
            base = *offset;
        }
        if (index > (UINT64_MAX - base) / size) return std::nullopt;
        const std::uint64_t at = base + index * size;
        switch (size) {
        case 1: return widen(b_.u8(at));
        case 2: return widen(b_.u16(at, l_.big_endian));
        case 4: return widen(b_.u32(at, l_.big_endian));
        default: return b_.u64(at, l_.big_endian);
        }
    }

private:
    static std::optional<std::uint64_t> widen(std::optional<std::uint32_t> v) {
        if (!v) return std::nullopt;
        return *v;
    }

    const Bytes& b_;
    Layout l_;
    std::uint64_t at_;
};

}  // namespace

// The size from ImageWidth and ImageLength. libvips reads a stripped image a
// strip at a time (the strip as libtiff decodes it, and the rows it becomes)
// or, for strips of more than 128 rows, a scanline at a time; a tiled one a
// row of tiles at a time, two rows held: the memory follows RowsPerStrip (the
// whole image when the tag is missing) or the tile size, with 1-, 2- and
// 4-bit samples widened to bytes.
std::optional<ImageHeader> read_tiff(const Bytes& b) {
    Layout l{b.text(0, 2) == "MM", false};
    if (b.text(0, 2) != "II" && !l.big_endian) return std::nullopt;
    auto version = b.u16(2, l.big_endian);
    if (!version) return std::nullopt;
    std::optional<std::uint64_t> ifd;
    if (*version == 42) {
        auto o = b.u32(4, l.big_endian);
        if (o) ifd = *o;
    } else if (*version == 43) {
        l.big_tiff = true;
        if (b.u16(4, l.big_endian) != 8 || b.u16(6, l.big_endian) != 0) return std::nullopt;
        ifd = b.u64(8, l.big_endian);
    } else {
        return std::nullopt;
    }
    if (!ifd) return std::nullopt;
    auto entries = l.big_tiff ? b.u64(*ifd, l.big_endian) : std::optional<std::uint64_t>(b.u16(*ifd, l.big_endian));
    const std::uint64_t entry_size = l.big_tiff ? 20 : 12, first = *ifd + (l.big_tiff ? 8 : 2);
    if (!entries || *entries > b.size() / entry_size || !b.has(first, *entries * entry_size)) return std::nullopt;

    std::optional<std::uint64_t> width, length, tile_width, tile_length;
    std::uint64_t samples = 1, bits = 1, rows_per_strip = UINT32_MAX, photometric = 0, planar = 1;
    for (std::uint64_t i = 0; i < *entries; ++i) {
        const Entry e(b, l, first + i * entry_size);
        auto tag = e.tag();
        auto v = e.value(0);
        if (!tag || !v) continue;  // a field this reader cannot take: libtiff decides about it
        switch (*tag) {
        case IMAGE_WIDTH: width = v; break;
        case IMAGE_LENGTH: length = v; break;
        case SAMPLES_PER_PIXEL: samples = *v; break;
        case ROWS_PER_STRIP: rows_per_strip = *v; break;
        case PHOTOMETRIC: photometric = *v; break;
        case PLANAR_CONFIG: planar = *v; break;
        case TILE_WIDTH: tile_width = v; break;
        case TILE_LENGTH: tile_length = v; break;
        case BITS_PER_SAMPLE: {
            bits = *v;  // the widest of the samples decides
            const std::uint64_t n = std::min<std::uint64_t>(e.count().value_or(1), 64);
            for (std::uint64_t k = 1; k < n; ++k) bits = std::max(bits, e.value(k).value_or(0));
            break;
        }
        default: break;
        }
    }
    if (!width || !length || *width == 0 || *length == 0 || *width > UINT32_MAX || *length > UINT32_MAX)
        return std::nullopt;
    if (samples == 0 || samples > 0xffff || bits == 0 || bits > 64) return std::nullopt;
    const std::uint64_t w = *width, h = *length;
    const std::uint64_t pixel_bytes = samples * std::max<std::uint64_t>(1, (bits + 7) / 8);
    const std::uint64_t packed_row = (w * samples * bits + 7) / 8;
    std::uint64_t held;
    if (tile_width && tile_length && *tile_width > 0 && *tile_length > 0) {
        const std::uint64_t tw = std::min<std::uint64_t>(*tile_width, 1ull << 32);
        const std::uint64_t th = std::min<std::uint64_t>(*tile_length, 1ull << 32);
        const std::uint64_t across = (w + tw - 1) / tw;
        held =
            sat_add(sat_mul(sat_mul(2 * th, across * tw), pixel_bytes), sat_mul(4 * th, (tw * samples * bits + 7) / 8));
    } else {
        // Strips of more than 128 rows are read a scanline at a time, unless
        // their planes are separate or their chroma subsampled.
        std::uint64_t rows = std::clamp<std::uint64_t>(rows_per_strip, 1, h);
        if (rows > 128 && planar != SEPARATE_PLANES && photometric != YCBCR) rows = 1;
        held = sat_add(sat_mul(rows, packed_row), sat_mul(rows, w * pixel_bytes));
    }
    return ImageHeader{ImageFormat::tiff, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), w * h, held};
}

}  // namespace codec::header
