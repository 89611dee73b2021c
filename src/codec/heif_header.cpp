// The primary image of a HEIF or AVIF file, as libheif finds it: the ftyp
// box with a brand it reads, then in the meta box the primary item (pitm),
// its properties (ipma into ipco: ispe for the size, irot for a quarter turn)
// and, for an image assembled from a grid of tiles, the grid's own output
// size, which is what the decoder allocates.
#include "codec/header_bytes.h"

#include <algorithm>
#include <vector>

namespace codec::header {
namespace {

struct Box {
    std::string_view type;
    std::uint64_t begin = 0;  // of the payload
    std::uint64_t end = 0;
};

// The box at `at`, when it lies wholly before `limit`.
std::optional<Box> box_at(const Bytes& b, std::uint64_t at, std::uint64_t limit) {
    auto size32 = b.be32(at);
    auto type = b.text(at + 4, 4);
    if (!size32 || !type || at >= limit) return std::nullopt;
    std::uint64_t size = *size32, head = 8;
    if (*size32 == 1) {
        auto large = b.be64(at + 8);
        if (!large) return std::nullopt;
        size = *large;
        head = 16;
    } else if (*size32 == 0) {
        size = limit - at;  // to the end of its parent
    }
    if (size < head || size > limit - at) return std::nullopt;
    return Box{*type, at + head, at + size};
}

// The children of a box, from `from` (past a full box's version and flags).
std::vector<Box> children(const Bytes& b, std::uint64_t from, std::uint64_t end) {
    std::vector<Box> out;
    for (std::uint64_t at = from; at < end && out.size() < 10000;) {
        auto box = box_at(b, at, end);
        if (!box) break;
        out.push_back(*box);
        at = box->end;
    }
    return out;
}

const Box* child(const std::vector<Box>& boxes, std::string_view type) {
    for (const Box& box : boxes)
        if (box.type == type) return &box;
    return nullptr;
}

bool readable_brand(std::string_view brand) {
    for (std::string_view known :
         {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1", "avif", "avis"})
        if (brand == known) return true;
    return false;
}

// A whole number of `n` bytes (0, 4 or 8), as iloc gives its offsets.
std::optional<std::uint64_t> sized(const Bytes& b, std::uint64_t at, std::uint32_t n) {
    if (n == 0) return 0;
    if (n == 4) {
        auto v = b.be32(at);
        if (!v) return std::nullopt;
        return *v;
    }
    if (n == 8) return b.be64(at);
    return std::nullopt;
}

// Where the data of `item` begins, from iloc (in the file, or in idat).
std::optional<std::uint64_t> item_data(const Bytes& b, const Box& iloc, const Box* idat, std::uint32_t item) {
    auto version = b.u8(iloc.begin), sizes = b.u8(iloc.begin + 4), more = b.u8(iloc.begin + 5);
    if (!version || !sizes || !more || *version > 2) return std::nullopt;
    const std::uint32_t offset_size = *sizes >> 4, length_size = *sizes & 15, base_size = *more >> 4;
    const std::uint32_t index_size = *version >= 1 ? *more & 15 : 0;
    for (std::uint32_t n : {offset_size, length_size, base_size, index_size})
        if (n != 0 && n != 4 && n != 8) return std::nullopt;
    std::uint64_t at = iloc.begin + 6;
    auto count = *version < 2 ? std::optional<std::uint64_t>(b.be16(at)) : std::optional<std::uint64_t>(b.be32(at));
    if (!count) return std::nullopt;
    at += *version < 2 ? 2 : 4;
    for (std::uint64_t i = 0; i < *count && at < iloc.end; ++i) {
        auto id = *version < 2 ? b.be16(at) : b.be32(at);
        at += *version < 2 ? 2 : 4;
        std::uint32_t method = 0;
        if (*version >= 1) {
            auto m = b.be16(at);
            if (!m) return std::nullopt;
            method = *m & 15;
            at += 2;
        }
        at += 2;  // data_reference_index
        auto base = sized(b, at, base_size);
        at += base_size;
        auto extents = b.be16(at);
        at += 2;
        if (!id || !base || !extents) return std::nullopt;
        // Only the first extent's offset matters; the rest are stepped over at once.
        const std::uint64_t extent_size = index_size + offset_size + length_size;
        std::optional<std::uint64_t> first;
        if (*extents > 0) first = sized(b, at + index_size, offset_size);
        at += *extents * extent_size;
        if (*extents > 0 && !first) return std::nullopt;
        if (*id != item) continue;
        if (!first) return std::nullopt;
        const std::uint64_t from = sat_add(*base, *first);
        if (method == 0) return from;
        if (method == 1 && idat) return sat_add(idat->begin, from);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ImageHeader> read_heif(const Bytes& b) {
    auto ftyp = box_at(b, 0, b.size());
    if (!ftyp || ftyp->type != "ftyp") return std::nullopt;
    bool brand = false;
    for (std::uint64_t at = ftyp->begin; at + 4 <= ftyp->end; at += at == ftyp->begin ? 8 : 4)
        brand = brand || readable_brand(b.text(at, 4).value_or(""));
    if (!brand) return std::nullopt;

    const std::vector<Box> top = children(b, 0, b.size());
    const Box* meta = child(top, "meta");
    if (!meta) return std::nullopt;
    const std::vector<Box> in_meta = children(b, meta->begin + 4, meta->end);
    const Box* pitm = child(in_meta, "pitm");
    const Box* iprp = child(in_meta, "iprp");
    if (!pitm || !iprp) return std::nullopt;
    auto pitm_version = b.u8(pitm->begin);
    auto primary = pitm_version == 0 ? b.be16(pitm->begin + 4) : b.be32(pitm->begin + 4);
    if (!pitm_version || !primary) return std::nullopt;

    const std::vector<Box> in_iprp = children(b, iprp->begin, iprp->end);
    const Box* ipco = child(in_iprp, "ipco");
    const Box* ipma = child(in_iprp, "ipma");
    if (!ipco || !ipma) return std::nullopt;
    const std::vector<Box> properties = children(b, ipco->begin, ipco->end);

    // The properties of the primary item, in their order.
    std::vector<const Box*> mine;
    auto ipma_head = b.be32(ipma->begin), entries = b.be32(ipma->begin + 4);
    if (!ipma_head || !entries) return std::nullopt;
    const std::uint32_t ipma_version = *ipma_head >> 24;
    const bool wide_index = *ipma_head & 1;
    std::uint64_t at = ipma->begin + 8;
    for (std::uint32_t i = 0; i < *entries && at < ipma->end; ++i) {
        auto id = ipma_version < 1 ? b.be16(at) : b.be32(at);
        at += ipma_version < 1 ? 2 : 4;
        auto n = b.u8(at++);
        if (!id || !n) return std::nullopt;
        for (std::uint32_t k = 0; k < *n; ++k) {
            auto v = wide_index ? b.be16(at) : b.u8(at);
            at += wide_index ? 2 : 1;
            if (!v) return std::nullopt;
            const std::uint32_t index = *v & (wide_index ? 0x7fff : 0x7f);
            if (*id == *primary && index >= 1 && index <= properties.size()) mine.push_back(&properties[index - 1]);
        }
    }

    std::optional<std::uint32_t> w, h;
    bool turned = false;
    for (const Box* p : mine) {
        if (p->type == "ispe" && !w) {
            w = b.be32(p->begin + 4);
            h = b.be32(p->begin + 8);
        } else if (p->type == "irot") {
            auto angle = b.u8(p->begin);
            if (angle && (*angle & 1)) turned = !turned;
        }
    }
    if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
    std::uint64_t decoded = std::uint64_t{*w} * *h;

    // A grid allocates the output size its own data gives, whatever ispe says.
    if (const Box* iinf = child(in_meta, "iinf")) {
        auto v = b.u8(iinf->begin);
        const std::uint64_t from = iinf->begin + 4 + (v == 0 ? 2 : 4);
        for (const Box& infe : children(b, from, iinf->end)) {
            auto iv = b.u8(infe.begin);
            if (infe.type != "infe" || !iv || *iv < 2) continue;
            auto id = *iv == 2 ? b.be16(infe.begin + 4) : b.be32(infe.begin + 4);
            auto type = b.text(infe.begin + 4 + (*iv == 2 ? 2 : 4) + 2, 4);
            if (id != primary || type != "grid") continue;
            const Box* iloc = child(in_meta, "iloc");
            auto data = iloc ? item_data(b, *iloc, child(in_meta, "idat"), *primary) : std::nullopt;
            auto flags = data ? b.u8(*data + 1) : std::nullopt;
            if (!flags) return std::nullopt;  // a grid whose size cannot be known is not decoded
            const bool wide = *flags & 1;
            auto gw = wide ? b.be32(*data + 4) : b.be16(*data + 4);
            auto gh = wide ? b.be32(*data + 8) : b.be16(*data + 6);
            if (!gw || !gh) return std::nullopt;
            decoded = std::max(decoded, std::uint64_t{*gw} * *gh);
            break;  // the first entry of the item is the one libheif takes
        }
    }

    // Samples deeper than 8 bits are decoded to 16 each.
    bool deep = false;
    for (const Box& p : properties) {
        if (p.type == "pixi") {
            auto n = b.u8(p.begin + 4);
            for (std::uint32_t c = 0; n && c < *n; ++c) deep = deep || b.u8(p.begin + 5 + c).value_or(0) > 8;
        } else if (p.type == "hvcC") {
            deep = deep || (b.u8(p.begin + 17).value_or(0) & 7) != 0;
        } else if (p.type == "av1C") {
            deep = deep || (b.u8(p.begin + 2).value_or(0) & 0x40) != 0;
        }
    }
    // The decoded planes, the colour image made from them, an alpha plane.
    const std::uint64_t bytes_per_pixel = deep ? 16 : 8;
    return ImageHeader{ImageFormat::heif, turned ? *h : *w, turned ? *w : *h, decoded,
                       sat_mul(decoded, bytes_per_pixel)};
}

}  // namespace codec::header
