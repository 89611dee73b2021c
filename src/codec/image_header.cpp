#include "codec/image_header.h"

#include "codec/header_bytes.h"

#include <algorithm>

namespace codec {
namespace {

using header::Bytes;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
    return (a + b - 1) / b;
}

std::optional<ImageHeader> whole(ImageFormat format, std::uint32_t w, std::uint32_t h, std::uint64_t bytes_per_pixel) {
    if (w == 0 || h == 0) return std::nullopt;
    const std::uint64_t pixels = std::uint64_t{w} * h;
    return ImageHeader{format, w, h, pixels, header::sat_mul(pixels, bytes_per_pixel)};
}

// The signature, then IHDR as the first chunk. Rows are decoded one at a
// time, unless the image is interlaced: then the decoder fills the whole
// image, expanded to 8 or 16 bits a sample, a palette to RGBA.
std::optional<ImageHeader> read_png(const Bytes& b) {
    auto len = b.be32(8);
    auto type = b.text(12, 4);
    auto w = b.be32(16), h = b.be32(20);
    auto depth = b.u8(24), colour = b.u8(25), method = b.u8(26), filter = b.u8(27), interlace = b.u8(28);
    if (!len || *len != 13 || type != "IHDR" || !w || !h || !interlace) return std::nullopt;
    if (*w > 0x7fffffff || *h > 0x7fffffff || *method != 0 || *filter != 0 || *interlace > 1) return std::nullopt;
    int samples = 0;  // after expansion; a tRNS chunk adds an alpha band
    bool depth_ok = false;
    switch (*colour) {
    case 0: samples = 2, depth_ok = *depth == 1 || *depth == 2 || *depth == 4 || *depth == 8 || *depth == 16; break;
    case 2: samples = 4, depth_ok = *depth == 8 || *depth == 16; break;
    case 3: samples = 4, depth_ok = *depth == 1 || *depth == 2 || *depth == 4 || *depth == 8; break;
    case 4: samples = 2, depth_ok = *depth == 8 || *depth == 16; break;
    case 6: samples = 4, depth_ok = *depth == 8 || *depth == 16; break;
    default: return std::nullopt;
    }
    if (!depth_ok) return std::nullopt;
    auto r = whole(ImageFormat::png, *w, *h, std::uint64_t(samples) * (*depth == 16 ? 2 : 1));
    if (r && *interlace == 0) r->held_bytes = 0;
    return r;
}

bool is_sof(std::uint32_t m) {
    return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
}

// The markers as libjpeg reads them: any bytes up to the next 0xFF are
// skipped (it warns of extraneous data), fill bytes are swallowed, a stuffed
// FF 00 is no marker, RSTn and TEM stand alone, every other marker has a
// length. The first SOF gives the size; the first SOS says whether the image
// is read in one scan that holds every component. Otherwise (progressive,
// or components in scans of their own) libjpeg keeps every coefficient of
// the image: 128 bytes for each 8 × 8 block of each component.
std::optional<ImageHeader> read_jpeg(const Bytes& b) {
    if (b.u8(0) != 0xff || b.u8(1) != 0xd8) return std::nullopt;
    std::optional<ImageHeader> found;
    bool progressive = false;
    std::uint32_t components = 0;
    std::uint64_t coefficient_bytes = 0;
    for (std::uint64_t at = 2;;) {
        std::uint32_t marker = 0;
        for (;;) {
            while (at < b.size() && b.u8(at) != 0xff) ++at;
            while (at < b.size() && b.u8(at) == 0xff) ++at;
            auto m = b.u8(at++);
            if (!m) return found;  // the end: a size without its first scan counts every coefficient
            if (*m != 0) {
                marker = *m;
                break;
            }
        }
        if ((marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) continue;
        if (marker == 0xd8 || marker == 0xd9) return found;  // a second SOI is an error; EOI ends the image
        auto len = b.be16(at);
        if (!len || *len < 2) return found;
        if (is_sof(marker)) {
            if (found) return found;  // libjpeg refuses a second frame header: the first stands
            auto h = b.be16(at + 3), w = b.be16(at + 5), n = b.u8(at + 7);
            if (!h || !w || !n || *n == 0 || *len != 8 + 3 * *n) return std::nullopt;
            std::uint32_t hmax = 1, vmax = 1;
            for (std::uint32_t i = 0; i < *n; ++i) {
                auto f = b.u8(at + 9 + 3 * i);
                if (!f) return std::nullopt;
                const std::uint32_t hs = *f >> 4, vs = *f & 15;
                if (hs < 1 || hs > 4 || vs < 1 || vs > 4) return std::nullopt;
                hmax = std::max(hmax, hs);
                vmax = std::max(vmax, vs);
            }
            for (std::uint32_t i = 0; i < *n; ++i) {
                const std::uint32_t f = *b.u8(at + 9 + 3 * i), hs = f >> 4, vs = f & 15;
                const std::uint64_t bw = ceil_div(std::uint64_t{*w} * hs, 8 * hmax);
                const std::uint64_t bh = ceil_div(std::uint64_t{*h} * vs, 8 * vmax);
                coefficient_bytes += ceil_div(bw, hs) * hs * ceil_div(bh, vs) * vs * 128;
            }
            found = whole(ImageFormat::jpeg, *w, *h, 0);
            if (!found) return std::nullopt;  // a zero size: libjpeg has no DNL
            found->held_bytes = coefficient_bytes;
            progressive = marker == 0xc2 || marker == 0xc6 || marker == 0xca || marker == 0xce;
            components = *n;
        } else if (marker == 0xda) {
            if (!found) return std::nullopt;  // a scan before its frame
            auto ns = b.u8(at + 2);
            if (ns && !progressive && *ns == components) found->held_bytes = 0;
            return found;
        }
        at += *len;
    }
}

// The logical screen, as the GIF decoder sizes its canvas: a screen of a
// common monitor's size, of zero or of more than 2048 on a side is taken for
// the creator's screen and becomes 1 × 1, and the first frame then widens the
// canvas to cover itself. The decoder holds the canvas several times over
// (its bitmap, the frame it hands on, the frame a disposal restores).
std::optional<ImageHeader> read_gif(const Bytes& b) {
    auto sig = b.text(0, 6);
    if (sig != "GIF87a" && sig != "GIF89a") return std::nullopt;
    auto sw = b.le16(6), sh = b.le16(8), flags = b.u8(10);
    if (!sw || !sh || !flags) return std::nullopt;
    std::uint32_t w = *sw, h = *sh;
    const bool screen_quirk = (w == 640 && h == 480) || (w == 640 && h == 512) || (w == 800 && h == 600) ||
                              (w == 1024 && h == 768) || (w == 1280 && h == 1024) || (w == 1600 && h == 1200) ||
                              w == 0 || h == 0 || w > 2048 || h > 2048;
    if (screen_quirk) w = h = 1;
    std::uint64_t at = 13;
    if (*flags & 0x80) at += 3ull << ((*flags & 7) + 1);
    for (;;) {
        auto block = b.u8(at);
        if (block == 0x21) {  // an extension: its label, then sub-blocks up to an empty one
            at += 2;
            for (;;) {
                auto n = b.u8(at);
                if (!n) break;
                at += 1 + *n;
                if (*n == 0) break;
            }
            if (!b.has(at, 1)) break;
            continue;
        }
        if (block == 0x2c) {
            auto x = b.le16(at + 1), y = b.le16(at + 3), fw = b.le16(at + 5), fh = b.le16(at + 7);
            if (x && y && fw && fh) {
                w = std::max<std::uint32_t>(w, *x + *fw);
                h = std::max<std::uint32_t>(h, *y + *fh);
            }
        }
        break;  // the first frame, the trailer, or bytes the decoder stops at
    }
    return whole(ImageFormat::gif, w, h, 12);
}

// RIFF, WEBP and the first chunk, as the demuxer reads them: VP8X gives the
// canvas of an extended file, VP8 and VP8L the size of a simple one. The
// decoder fills the whole frame (a lossless one first in a buffer of its
// own, an animation on a canvas of its own too).
std::optional<ImageHeader> read_webp(const Bytes& b) {
    if (b.text(0, 4) != "RIFF" || b.text(8, 4) != "WEBP") return std::nullopt;
    auto chunk = b.text(12, 4);
    if (chunk == "VP8X") {
        auto flags = b.u8(20), w = b.le24(24), h = b.le24(27);
        if (!flags || !w || !h) return std::nullopt;
        const bool animated = *flags & 0x02;
        return whole(ImageFormat::webp, *w + 1, *h + 1, animated ? 13 : 9);
    }
    if (chunk == "VP8L") {
        auto sig = b.u8(20), bits = b.le32(21);
        if (sig != 0x2f || !bits) return std::nullopt;
        return whole(ImageFormat::webp, (*bits & 0x3fff) + 1, ((*bits >> 14) & 0x3fff) + 1, 9);
    }
    if (chunk == "VP8 ") {
        auto tag = b.u8(20), s0 = b.u8(23), s1 = b.u8(24), s2 = b.u8(25), w = b.le16(26), h = b.le16(28);
        if (!tag || (*tag & 1) || s0 != 0x9d || s1 != 0x01 || s2 != 0x2a || !w || !h) return std::nullopt;
        return whole(ImageFormat::webp, *w & 0x3fff, *h & 0x3fff, 9);
    }
    return std::nullopt;
}

}  // namespace

namespace {

std::optional<ImageHeader> read_any(std::string_view file) {
    const Bytes b(file);
    if (file.starts_with("\x89PNG\r\n\x1a\n")) return read_png(b);
    if (file.starts_with("\xff\xd8")) return read_jpeg(b);
    if (file.starts_with("GIF8")) return read_gif(b);
    if (file.starts_with("RIFF")) return read_webp(b);
    if (file.starts_with("II") || file.starts_with("MM")) return header::read_tiff(b);
    if (file.size() >= 8 && file.substr(4, 4) == "ftyp") return header::read_heif(b);
    return std::nullopt;
}

}  // namespace

std::optional<ImageHeader> read_image_header(std::string_view file) {
    auto h = read_any(file);
    // The library's sizes are ints: a side beyond them is no image it reads.
    if (h && (h->width > INT32_MAX || h->height > INT32_MAX)) return std::nullopt;
    return h;
}

std::optional<std::string> decode_refusal(const ImageHeader& h, long long max_pixels) {
    const std::string size = std::to_string(h.width) + "×" + std::to_string(h.height);
    if (h.decoded_pixels > static_cast<std::uint64_t>(max_pixels) ||
        std::uint64_t{h.width} * h.height > static_cast<std::uint64_t>(max_pixels))
        return "图片过大：" + size + " 像素，超过 " + std::to_string(max_pixels) + " 像素的上限";
    if (h.held_bytes > DECODE_BUDGET_BYTES)
        return "图片过大：解码这张 " + size + " 像素的 " + format_name(h.format) + " 图片需要 " +
               std::to_string(ceil_div(h.held_bytes, 1 << 20)) + " MB 内存，超过 " +
               std::to_string(DECODE_BUDGET_BYTES >> 20) + " MB 的上限";
    return std::nullopt;
}

const char* format_name(ImageFormat format) {
    switch (format) {
    case ImageFormat::png: return "PNG";
    case ImageFormat::jpeg: return "JPEG";
    case ImageFormat::gif: return "GIF";
    case ImageFormat::webp: return "WebP";
    case ImageFormat::tiff: return "TIFF";
    case ImageFormat::heif: return "HEIF";
    }
    return "?";
}

}  // namespace codec
