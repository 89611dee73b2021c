// The header parsers the codec checks every image with, on headers built
// byte by byte here: sizes as the decoders report them, the memory their
// decoders hold, and every header that is cut short, empty or out of its
// format's rules read as no header at all.
#include "codec/image_header.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

using codec::ImageFormat;
using codec::ImageHeader;

// Bytes come from a braced list, so a zero byte counts like any other: be16(13) is 00 0d, two
// bytes long. Bits above the low 16 are dropped by the casts.
std::string be16(std::uint32_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Masks the low half and shifts the high half down, so each be16 call gets a value it can hold
// whole.
std::string be32(std::uint32_t v) {
    return be16(v >> 16) + be16(v & 0xffff);
}
std::string be64(std::uint64_t v) {
    return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}
std::string le16(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
// Writes the low three bytes; the cast drops anything above bit 23. The largest value used here,
// 0xffffff, still fits.
std::string le24(std::uint32_t v) {
    return le16(v & 0xffff) + std::string(1, static_cast<char>(v >> 16));
}
std::string le32(std::uint32_t v) {
    return le16(v & 0xffff) + le16(v >> 16);
}
std::string le64(std::uint64_t v) {
    return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32));
}
// An n past the end gives back the whole string, so a cut meant to shorten a header must lie below
// its size.
std::string cut(const std::string& s, std::size_t n) {
    return s.substr(0, n);
}

// PNG: the signature and IHDR (its CRC is the decoder's to check).
std::string png(std::uint32_t w, std::uint32_t h, int depth = 8, int colour = 2, int interlace = 0) {
    // Thirteen bytes: two 4-byte sizes, then depth, colour type, compression 0, filter 0 and
    // interlace. The braces keep the zero bytes, which a plain C string would end at.
    std::string ihdr =
        be32(w) + be32(h) +
        std::string{static_cast<char>(depth), static_cast<char>(colour), 0, 0, static_cast<char>(interlace)};
    // The two be32(0) before "IDAT" are the unfilled CRC of IHDR and the zero length of the next
    // chunk. The layout is fixed: signature at 0, length at 8, type at 12, data at 16. The PNG
    // cases cut and splice at these offsets, so they must move with any change here.
    return "\x89PNG\r\n\x1a\n" + be32(13) + "IHDR" + ihdr + be32(0) + be32(0) + "IDAT" + be32(0);
}

// JPEG segments.
std::string segment(unsigned marker, const std::string& payload) {
    // A JPEG segment length counts its own two bytes but not the marker, hence the + 2: an empty
    // payload is written with length 2.
    return std::string{'\xff', static_cast<char>(marker)} + be16(static_cast<std::uint32_t>(payload.size() + 2)) +
           payload;
}
// A frame header of `n` components, the first sampled `luma` (h << 4 | v), the others 1 × 1.
std::string sof(unsigned marker, std::uint32_t w, std::uint32_t h, int n = 3, int luma = 0x22) {
    // Precision 8 comes first, then height before width, the reverse of the argument order. With
    // three components the payload is 6 + 3 * 3 = 15 bytes.
    std::string p = std::string(1, 8) + be16(h) + be16(w) + std::string(1, static_cast<char>(n));
    // Each component is an id counted from 1, its sampling factors and quantization table 0. The
    // default 0x22 for luma against 0x11 for the rest gives 4:2:0.
    for (int i = 0; i < n; ++i) p += std::string{static_cast<char>(i + 1), static_cast<char>(i ? 0x11 : luma), 0};
    return segment(marker, p);
}
// A scan naming components 1 to n with coefficients 0 to 63, that is, a full sequential scan.
// Giving n below the frame's component count leaves the others to later scans, which is how the
// cases build a non-interleaved file.
std::string sos(int n) {
    std::string p(1, static_cast<char>(n));
    for (int i = 0; i < n; ++i) p += std::string{static_cast<char>(i + 1), 0};
    return segment(0xda, p + std::string{0, 63, 0});
}
const std::string SOI = "\xff\xd8";
const std::string EOI = "\xff\xd9";
// The explicit 14 is needed because the payload contains zero bytes; without it the string would
// end after "JFIF".
const std::string APP0 = segment(0xe0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
// One byte for precision and table id, then the 64 one-byte entries of a quantization table.
const std::string DQT = segment(0xdb, std::string(65, '\1'));

// 128 bytes for each 8 × 8 block of each component, rows of blocks padded
// to the component's sampling: 4:2:0 at 4000 × 3000 is 500 × 375 luma
// blocks (376 rounded to 2) and 250 × 188 of each chroma.
constexpr std::uint64_t COEFFICIENTS_4000x3000 = (500ull * 376 + 2 * 250ull * 188) * 128;

// GIF: header, logical screen, a two-colour table, then `rest`.
std::string gif(std::uint32_t sw, std::uint32_t sh, const std::string& rest) {
    // Flag 0x80 announces a global colour table of the smallest size, two entries, so exactly 6
    // bytes must follow the background and aspect bytes. Anything in `rest` then starts at offset
    // 19.
    return "GIF89a" + le16(sw) + le16(sh) + std::string{'\x80', 0, 0} + std::string("\0\0\0\xff\xff\xff", 6) + rest;
}
// The tail is the flags byte without a local colour table, the LZW code size 2, one data sub-block
// of two bytes and the zero that ends the sub-blocks. A second frame can therefore follow
// directly.
std::string frame(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    return "," + le16(x) + le16(y) + le16(w) + le16(h) + std::string("\0\2\2\x44\x01\0", 6);
}
// A graphic control extension: one sub-block of four bytes and its terminator. Like the next
// constant it gives its length explicitly, because its zero bytes would cut a C string short.
const std::string GCE = std::string("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);
const std::string NETSCAPE = std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);

// WebP: RIFF around chunks.
std::string riff(const std::string& chunks) {
    // The RIFF size leaves out its own 8-byte header but includes the four bytes of "WEBP", hence
    // the + 4.
    return "RIFF" + le32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WEBP" + chunks;
}
std::string chunk(const std::string& type, const std::string& data) {
    // Odd data gets a padding byte that the size field does not count. One byte of data is stored
    // with size 1 but takes 10 bytes in the file, and the next chunk starts on an even offset.
    return type + le32(static_cast<std::uint32_t>(data.size())) + data + (data.size() % 2 ? std::string(1, 0) : "");
}
// The canvas is stored as size minus one in 24 bits, so 1 << 24 becomes 0xffffff, the largest
// possible. Neither side may be 0 here: the subtraction would wrap and write that same largest
// canvas.
std::string vp8x(std::uint32_t w, std::uint32_t h, bool animated) {
    return chunk("VP8X", std::string{static_cast<char>(animated ? 0x02 : 0), 0, 0, 0} + le24(w - 1) + le24(h - 1));
}
// Width and height minus one are packed into 14 bits each behind the signature byte 0x2f. At 16384
// both fields are all ones; a larger width would spill into the height, and a zero side would
// wrap.
std::string vp8l(std::uint32_t w, std::uint32_t h) {
    return chunk("VP8L", "\x2f" + le32((w - 1) | (h - 1) << 14) + std::string(4, 0));
}
// Bit 0 of the first byte is clear for a key frame, so 0x10 is one and 0x11 is not. The start code
// 9d 01 2a follows, then two 16-bit fields whose low 14 bits are the size and whose top two bits
// are scaling.
std::string vp8(std::uint32_t w, std::uint32_t h, bool key = true) {
    return chunk("VP8 ", std::string{static_cast<char>(key ? 0x10 : 0x11), 0, 0, '\x9d', '\x01', '\x2a'} + le16(w) +
                             le16(h) + std::string(10, 0));
}

// TIFF: one directory of entries (tag, type, count, value or offset) in
// either byte order, in the classic form or BigTIFF.
constexpr std::uint32_t SHORT = 3, LONG = 4;
// The value is 64 bits wide so that a BigTIFF entry can carry eight bytes of packed data or a
// large offset; the classic form writes only its low 32 bits.
struct Field {
    std::uint32_t tag, type;
    std::uint64_t count, value;
};
// Entries are written in the order given, and `tail` lands right behind the directory. A field
// that points into the tail needs its offset worked out by the caller from the number of entries.
std::string tiff(bool big_endian, bool big_tiff, const std::vector<Field>& fields, const std::string& tail = "") {
    auto u16 = [&](std::uint32_t v) { return big_endian ? be16(v) : le16(v); };
    auto u32 = [&](std::uint32_t v) { return big_endian ? be32(v) : le32(v); };
    auto u64 = [&](std::uint64_t v) { return big_endian ? be64(v) : le64(v); };
    std::string out = big_endian ? "MM" : "II";
    // Both headers point the first directory at the byte just after themselves: 16 for BigTIFF (2
    // + 2 + 2 + 2 + 8), whose extra 8 is the size of its offsets, and 8 for the classic form.
    if (big_tiff) out += u16(43) + u16(8) + u16(0) + u64(16);
    else out += u16(42) + u32(8);
    out += big_tiff ? u64(fields.size()) : u16(static_cast<std::uint32_t>(fields.size()));
    for (const Field& f : fields) {
        out += u16(f.tag) + u16(f.type);
        out += big_tiff ? u64(f.count) : u32(static_cast<std::uint32_t>(f.count));
        const std::size_t field = big_tiff ? 8 : 4;
        // One SHORT or LONG lies in the entry as itself; anything else is the field whole.
        std::string v = f.count == 1 && f.type == SHORT  ? u16(static_cast<std::uint32_t>(f.value))
                        : f.count == 1 && f.type == LONG ? u32(static_cast<std::uint32_t>(f.value))
                        : big_tiff                       ? u64(f.value)
                                                         : u32(static_cast<std::uint32_t>(f.value));
        // Short values sit at the start of the field and are padded behind, in either byte order.
        // A big-endian SHORT of 300 is 01 2c 00 00; written as a 32-bit number it would read back
        // as 0.
        out += v + std::string(field - v.size(), 0);
    }
    // A next-directory offset of zero ends the chain, so only this one directory exists.
    out += big_tiff ? u64(0) : u32(0);
    return out + tail;
}

// HEIF: boxes.
std::string box(const std::string& type, const std::string& payload) {
    // A box size includes its own 8 bytes of size and type, so an empty box is written with size
    // 8.
    return be32(static_cast<std::uint32_t>(payload.size() + 8)) + type + payload;
}
// The version byte and 24-bit flags share four bytes; substr(1) drops the top byte of the 32-bit
// flags to make room for the version.
std::string full(const std::string& type, int version, const std::string& payload, std::uint32_t flags = 0) {
    return box(type, std::string(1, static_cast<char>(version)) + be32(flags).substr(1) + payload);
}
// The be32(0) is the minor version. `compatible` is any number of four-letter brands run together,
// as in "mif1heic".
std::string ftyp(const std::string& major, const std::string& compatible) {
    return box("ftyp", major + be32(0) + compatible);
}
std::string ispe(std::uint32_t w, std::uint32_t h) {
    return full("ispe", 0, be32(w) + be32(h));
}
// The meta box of primary item 1, whose properties are `props` (1-based
// indices into `ipco`), with `extra` boxes inside it.
std::string meta(const std::string& ipco, const std::string& props, const std::string& extra = "", int item = 1) {
    // One entry for `item`, with a count and then one byte for each property, the form that
    // version 0 and zero flags select. `item` is used here alone: pitm below stays 1, so passing 2
    // gives the properties to an item that is not the primary one.
    std::string ipma = full(
        "ipma", 0,
        be32(1) + be16(static_cast<std::uint32_t>(item)) + std::string(1, static_cast<char>(props.size())) + props);
    // The 13 zero bytes in hdlr are 12 reserved ones and the terminator of an empty name. `extra`
    // comes after iprp, so a reader meets the item properties before any iinf, iloc or idat.
    return full("meta", 0,
                full("hdlr", 0, be32(0) + "pict" + std::string(13, 0)) + full("pitm", 0, be16(1)) +
                    box("iprp", box("ipco", ipco) + ipma) + extra);
}
std::string heif(const std::string& ftyp_box, const std::string& meta_box) {
    return ftyp_box + meta_box + box("mdat", "");
}
const std::string HEIC = ftyp("heic", "mif1heic");

// An empty `header` means the bytes must be refused; `why` is printed when a check fails, since
// the bytes themselves say little.
struct Case {
    std::string bytes;
    std::optional<ImageHeader> header;  // format, width, height, decoded pixels, held bytes
    const char* why;
};

// A `decoded` of 0 stands for width times height, which holds except where an image decodes more
// pixels than it shows. The product is widened to 64 bits first: a canvas of 1 << 24 squared is 1
// << 48 and would be lost in 32.
ImageHeader H(ImageFormat f, std::uint32_t w, std::uint32_t h, std::uint64_t held, std::uint64_t decoded = 0) {
    return ImageHeader{f, w, h, decoded ? decoded : std::uint64_t{w} * h, held};
}

// Runs two passes over the table: exact results for the full bytes, then bare invariants for every
// prefix. The ASSERT returns from this function, so one case that is wrongly accepted or refused
// ends the whole table, prefixes included.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        auto got = codec::read_image_header(c.bytes);
        ASSERT_EQ(got.has_value(), c.header.has_value()) << c.why;
        // Past the ASSERT both sides agree, so an empty result here was expected and has no fields
        // to compare.
        if (!got) continue;
        EXPECT_EQ(got->format, c.header->format) << c.why;
        EXPECT_EQ(got->width, c.header->width) << c.why;
        EXPECT_EQ(got->height, c.header->height) << c.why;
        EXPECT_EQ(got->decoded_pixels, c.header->decoded_pixels) << c.why;
        EXPECT_EQ(got->held_bytes, c.header->held_bytes) << c.why;
    }
    // Every prefix of every case, each in a block of exactly its size, so
    // that the address sanitizer sees a read past its end.
    for (const Case& c : cases) {
        for (std::size_t n = 0; n <= c.bytes.size(); ++n) {
            auto block = std::make_unique<char[]>(n);
            std::memcpy(block.get(), c.bytes.data(), n);
            auto part = codec::read_image_header(std::string_view(block.get(), n));
            // A prefix may still be a valid header, such as a JPEG cut after its frame, so
            // acceptance is no failure. What is accepted must still have nonzero sides and count
            // at least the pixels it shows.
            if (part) {
                EXPECT_GT(part->width, 0u) << c.why << ", cut at " << n;
                EXPECT_GT(part->height, 0u) << c.why << ", cut at " << n;
                EXPECT_GE(part->decoded_pixels, std::uint64_t{part->width} * part->height) << c.why;
            }
        }
    }
}

// Only interlaced images hold memory: pixels times channels times bytes a channel. 1000 × 1000
// RGBA at 16 bits is 1,000,000 * 4 * 2 = 8,000,000. The cut at 28 leaves 12 of the 13 IHDR bytes,
// and the splices at 16 and 12 replace the chunk's type or only its length.
TEST(ImageHeader, Png) {
    const ImageFormat F = ImageFormat::png;
    check({
        {png(4000, 3000), H(F, 4000, 3000, 0), "rows are decoded one at a time"},
        {png(1000, 1000, 16, 6, 1), H(F, 1000, 1000, 8'000'000), "interlaced RGBA of 16 bits: held whole"},
        {png(1000, 1000, 1, 3, 1), H(F, 1000, 1000, 4'000'000), "an interlaced palette becomes RGBA"},
        {png(1000, 1000, 8, 0, 1), H(F, 1000, 1000, 2'000'000), "grey, with room for a tRNS alpha"},
        {cut(png(4000, 3000), 28), std::nullopt, "IHDR cut before its interlace byte"},
        {png(0, 3000), std::nullopt, "zero width"},
        {png(3000, 0), std::nullopt, "zero height"},
        {png(0x80000000u, 1), std::nullopt, "wider than PNG allows"},
        {png(10, 10, 4, 2), std::nullopt, "RGB has no 4-bit depth"},
        {png(10, 10, 8, 5), std::nullopt, "no colour type 5"},
        {png(10, 10, 8, 2, 2), std::nullopt, "no interlace method 2"},
        {"\x89PNG\r\n\x1a\n" + be32(13) + "IDAT" + png(10, 10).substr(16), std::nullopt, "IHDR is not the first chunk"},
        {"\x89PNG\r\n\x1a\n" + be32(14) + png(10, 10).substr(12), std::nullopt, "IHDR of the wrong length"},
    });
}

// Memory is either 0, when a single baseline scan carries all components, or the full set of
// coefficients. At 100 × 100 in 4:2:0, 13 luma blocks a side round up to 14, so 14 * 14 + 2 * 7 *
// 7 = 294 blocks of 128 bytes give 37,632.
TEST(ImageHeader, Jpeg) {
    const ImageFormat F = ImageFormat::jpeg;
    // A scan of all three components, two bytes of image data and the end marker: the ending that
    // lets a baseline frame count as streamed.
    const std::string body = sos(3) + "\x12\x34" + EOI;
    // The cut at 30 falls after SOI (2), APP0 (18) and the first 10 bytes of the frame segment:
    // sizes and component count are there, but no component entry is.
    check({
        {SOI + APP0 + DQT + sof(0xc0, 4000, 3000) + body, H(F, 4000, 3000, 0), "baseline in one scan: streamed"},
        {SOI + APP0 + segment(0xe1, std::string(3000, 'x')) + segment(0xfe, "comment") + segment(0xe2, "icc") +
             segment(0xef, "") + sof(0xc1, 640, 480) + body,
         H(F, 640, 480, 0), "the frame header after large and empty segments"},
        {SOI + "junk\x01\x02" + "\xff\xff\xff" + APP0 + "\xff\x00" + "\xff\xd3" + "\xff\x01" + sof(0xc0, 64, 48) + body,
         H(F, 64, 48, 0), "extraneous bytes, fill bytes, a stuffed zero, RST and TEM before the frame"},
        {SOI + sof(0xc2, 4000, 3000) + body, H(F, 4000, 3000, COEFFICIENTS_4000x3000),
         "progressive: every coefficient held"},
        {SOI + sof(0xc0, 4000, 3000) + sos(1) + EOI, H(F, 4000, 3000, COEFFICIENTS_4000x3000),
         "baseline with a component in a scan of its own"},
        {SOI + sof(0xc0, 4000, 3000), H(F, 4000, 3000, COEFFICIENTS_4000x3000), "cut after the frame: counted whole"},
        {SOI + sof(0xc0, 65535, 65535, 1, 0x11) + sos(1), H(F, 65535, 65535, 0), "the largest a frame can name"},
        {SOI + sof(0xc2, 13000, 13000, 1, 0x11), H(F, 13000, 13000, 1625ull * 1625 * 128), "grey progressive"},
        {SOI + sof(0xc0, 100, 100) + sof(0xc0, 60000, 60000) + body, H(F, 100, 100, (14 * 14 + 2 * 7 * 7) * 128),
         "a second frame header: the first stands"},
        {SOI + sof(0xc0, 4000, 0) + body, std::nullopt, "zero height: libjpeg has no DNL"},
        {SOI + sof(0xc0, 0, 3000) + body, std::nullopt, "zero width"},
        {SOI + sos(3) + sof(0xc0, 100, 100), std::nullopt, "a scan before the frame"},
        {SOI + APP0 + EOI + sof(0xc0, 100, 100), std::nullopt, "the end before the frame"},
        {SOI + SOI + sof(0xc0, 100, 100), std::nullopt, "a second SOI"},
        {SOI + "\xff\xe1\xff\xff" + sof(0xc0, 100, 100), std::nullopt, "a segment that runs past the end"},
        {SOI + "\xff\xe1\x00\x01" + sof(0xc0, 100, 100), std::nullopt, "a length shorter than itself"},
        {SOI + segment(0xc0, std::string(1, 8) + be16(10) + be16(10) + std::string(1, 3)), std::nullopt,
         "a frame header shorter than its components"},
        {SOI + segment(0xc0, std::string(1, 8) + be16(10) + be16(10) + std::string{1, 1, 0x51, 0}), std::nullopt,
         "a sampling factor of 5"},
        {cut(SOI + APP0 + sof(0xc0, 4000, 3000), 30), std::nullopt, "cut inside the frame header"},
        {"\xff\xd8", std::nullopt, "SOI alone"},
    });
}

// Held memory is 12 bytes for each canvas pixel. The canvas is the screen, widened to reach the
// first frame's far corner: 5 + 20 = 25 on a 10 × 10 screen. For screens of a monitor's size, zero
// or over 2048 wide the first frame's own size counts instead, and 1 × 1 if there is no frame.
TEST(ImageHeader, Gif) {
    const ImageFormat F = ImageFormat::gif;
    check({
        {gif(300, 200, frame(0, 0, 300, 200) + ";"), H(F, 300, 200, 300 * 200 * 12), "the screen"},
        {gif(1, 1, frame(0, 0, 64097, 2304) + ";"), H(F, 64097, 2304, 64097ull * 2304 * 12),
         "a first frame far beyond its screen widens the canvas"},
        {gif(10, 10, frame(5, 5, 20, 20)), H(F, 25, 25, 25 * 25 * 12), "to cover the frame's place as well"},
        {gif(10, 10, frame(0, 0, 1, 1) + frame(50, 60, 20, 20)), H(F, 10, 10, 1200), "later frames widen nothing"},
        {gif(640, 480, frame(0, 0, 1, 1)), H(F, 1, 1, 12), "a monitor's size is the creator's screen"},
        {gif(1600, 1200, frame(0, 0, 2, 3)), H(F, 2, 3, 72), "another"},
        {gif(0, 0, frame(0, 0, 3, 4)), H(F, 3, 4, 144), "so is a screen of zero"},
        {gif(4000, 10, frame(0, 0, 4000, 10)), H(F, 4000, 10, 480'000), "and one over 2048 wide"},
        {gif(4000, 10, ";"), H(F, 1, 1, 12), "no frame at all"},
        {gif(300, 200, GCE + NETSCAPE + "\x21\xfe\x03" + "abc" + std::string(1, 0) + frame(0, 0, 3000, 200)),
         H(F, 3000, 200, 3000 * 200 * 12), "extensions before the first frame"},
        {gif(300, 200, "\x21\xfe\x40" + std::string(5, 'x')), H(F, 300, 200, 300 * 200 * 12), "an extension cut short"},
        {"GIF89a" + le16(300) + le16(200) + std::string{'\x87', 0, 0} + std::string(700, 0) + frame(0, 0, 300, 200),
         H(F, 300, 200, 300 * 200 * 12), "a colour table of 256 entries skipped"},
        {cut(gif(300, 200, ""), 10), std::nullopt, "cut inside the screen descriptor"},
        {"GIF88a" + gif(300, 200, "").substr(6), std::nullopt, "an unknown version"},
    });
}

// Animations are counted at 13 bytes a canvas pixel and stills at 9, so 300 × 200 as a still is
// 540,000. The canvas cut at 28 keeps the flags, the width and one byte of the height.
TEST(ImageHeader, WebP) {
    const ImageFormat F = ImageFormat::webp;
    // The 16 zero bytes are the frame's own header, with sizes stored minus one: a 1 × 1 frame at
    // the origin. It is far smaller than its canvas, so a parser that took the frame's size would
    // fail the case.
    const std::string frame_chunk = chunk("ANMF", std::string(16, 0) + vp8l(1, 1));
    check({
        {riff(vp8x(16130, 16383, true) + chunk("ANIM", std::string(6, 0)) + frame_chunk),
         H(F, 16130, 16383, 16130ull * 16383 * 13), "an animation's canvas, whatever its frames"},
        {riff(vp8x(300, 200, false) + vp8l(300, 200)), H(F, 300, 200, 300 * 200 * 9), "an extended still"},
        {riff(vp8x(1u << 24, 1u << 24, true)), H(F, 1u << 24, 1u << 24, (1ull << 48) * 13), "the largest canvas"},
        {riff(vp8l(16384, 16384)), H(F, 16384, 16384, 16384ull * 16384 * 9), "lossless at its largest"},
        {riff(vp8(640, 480)), H(F, 640, 480, 640 * 480 * 9), "lossy"},
        {riff(vp8(640 | 0xc000, 480 | 0x4000)), H(F, 640, 480, 640 * 480 * 9), "its scaling bits are no size"},
        {riff(vp8(0, 480)), std::nullopt, "lossy of zero width"},
        {riff(vp8(640, 480, false)), std::nullopt, "not a key frame"},
        {riff(chunk("VP8L", "\x2e" + std::string(8, 0))), std::nullopt, "a lossless signature that is not"},
        {cut(riff(vp8x(300, 200, false)), 28), std::nullopt, "the canvas cut short"},
        {riff(chunk("ALPH", "x")), std::nullopt, "no image chunk first"},
        {"RIFF" + le32(4) + "WAVE" + vp8l(1, 1), std::nullopt, "RIFF of another kind"},
    });
}

// A strip or tile row counts twice, once as packed in the file and once widened to whole bytes or
// more. 16 rows of 300 pixels at 6 bytes are 28,800 packed, so 57,600 in all; a bilevel row of
// 1000 pixels is 125 packed and 1000 widened.
TEST(ImageHeader, Tiff) {
    const ImageFormat F = ImageFormat::tiff;
    // 300 × 200 RGB, 8 bits a sample (three values, stored past the directory), 16 rows a strip.
    auto fields = [](bool big_tiff, std::uint64_t bps_at) {
        // `bps_at` is an offset to the three sample sizes in the classic form. In BigTIFF it is
        // the three SHORTs themselves, since six bytes fit into the 8-byte field.
        return std::vector<Field>{
            {256, SHORT, 1, 300}, {257, LONG, 1, 200}, {258, SHORT, 3, bps_at}, {277, SHORT, 1, 3}, {278, LONG, 1, 16}};
    };
    const std::string bps = std::string{0, 8, 0, 8, 0, 16};  // big-endian 8, 8, 16
    // Same three values as above with their bytes swapped, for the little-endian file.
    const std::string bps_le = std::string{8, 0, 8, 0, 16, 0};
    // The widest sample (16 bits) decides: 16 rows of 300 × 3 × 2 bytes, packed and widened alike.
    const std::uint64_t strip = 16 * 300 * 6 * 2;
    // Header, entry count, five 12-byte entries and the next-directory offset: 74, where `tail`
    // begins. The 5 must match the number of entries that `fields` returns, or the sample sizes
    // are read from the wrong place.
    const std::size_t classic_end = 8 + 2 + 5 * 12 + 4;
    // The BigTIFF constants differ because each is written in its file's byte order:
    // 0x0000001000080008 little-endian and 0x0008000800100000 big-endian both read as 8, 8, 16. In
    // the tile case a width of 1000 rounds up to four tiles of 256, hence 1024. The cut at 40
    // falls 6 bytes into the third entry.
    check({
        {tiff(false, false, fields(false, classic_end), bps_le), H(F, 300, 200, strip), "little-endian"},
        {tiff(true, false, fields(false, classic_end), bps), H(F, 300, 200, strip), "big-endian"},
        {tiff(false, true, fields(true, 0x0000001000080008ull)), H(F, 300, 200, strip),
         "BigTIFF: three shorts fit in the entry"},
        {tiff(true, true, fields(true, 0x0008000800100000ull)), H(F, 300, 200, strip), "big-endian BigTIFF"},
        {tiff(false, false, {{256, LONG, 1, 13000}, {257, LONG, 1, 13000}, {258, SHORT, 1, 8}, {277, SHORT, 1, 3}}),
         H(F, 13000, 13000, 13000 * 3 * 2), "no RowsPerStrip: one strip of the whole image, read a scanline at a time"},
        {tiff(false, false,
              {{256, LONG, 1, 13000},
               {257, LONG, 1, 13000},
               {258, SHORT, 1, 8},
               {277, SHORT, 1, 3},
               {284, SHORT, 1, 2}}),
         H(F, 13000, 13000, 13000ull * 13000 * 3 * 2), "... unless its planes are separate: then it is read whole"},
        {tiff(false, false,
              {{256, LONG, 1, 13000},
               {257, LONG, 1, 13000},
               {258, SHORT, 1, 8},
               {262, SHORT, 1, 6},
               {277, SHORT, 1, 3}}),
         H(F, 13000, 13000, 13000ull * 13000 * 3 * 2), "... or its chroma subsampled"},
        {tiff(false, false,
              {{256, LONG, 1, 1000},
               {257, LONG, 1, 1000},
               {258, SHORT, 1, 8},
               {277, SHORT, 1, 3},
               {278, SHORT, 1, 128}}),
         H(F, 1000, 1000, 128 * 3000 * 2), "strips of 128 rows are read whole"},
        {tiff(false, false, {{256, LONG, 1, 1000}, {257, LONG, 1, 1000}, {277, SHORT, 1, 1}, {278, LONG, 1, 1}}),
         H(F, 1000, 1000, 125 + 1000), "one bilevel row a strip, widened to a byte a pixel"},
        {tiff(false, false,
              {{256, LONG, 1, 1000},
               {257, LONG, 1, 1000},
               {258, SHORT, 1, 8},
               {322, SHORT, 1, 256},
               {323, SHORT, 1, 256}}),
         H(F, 1000, 1000, 2 * 256 * 1024 + 4 * 256 * 256), "tiles: two rows of them across"},
        {tiff(false, false, {{257, LONG, 1, 200}, {258, SHORT, 1, 8}}), std::nullopt, "no width"},
        {tiff(false, false, {{256, LONG, 1, 0}, {257, LONG, 1, 200}}), std::nullopt, "zero width"},
        {tiff(false, false, {{256, LONG, 1, 0x80000000u}, {257, LONG, 1, 1}}), std::nullopt, "wider than an int"},
        {tiff(false, false, {{256, LONG, 1, 10}, {257, LONG, 1, 10}, {258, SHORT, 1, 65}}), std::nullopt,
         "65 bits a sample"},
        {tiff(false, false, {{256, 2, 1, 10}, {257, LONG, 1, 10}}), std::nullopt, "a width that is text"},
        {tiff(false, false, {{256, LONG, 1, 10}, {257, LONG, 1, 10}, {258, SHORT, 3, 1u << 30}}),
         H(F, 10, 10, 10 * 2 + 10 * 10), "bits past the end of the file: read as absent, one bit a sample"},
        {cut(tiff(false, false, fields(false, classic_end), bps_le), 40), std::nullopt, "the directory cut short"},
        {"II" + le16(42) + le32(1u << 31), std::nullopt, "a directory past the end"},
        {"II" + le16(42) + le32(8) + le16(0xffff), std::nullopt, "more entries than the file holds"},
        {"II" + le16(43) + le16(4) + le16(0) + le64(16), std::nullopt, "BigTIFF with 4-byte offsets"},
        {"II" + le16(41) + le32(8), std::nullopt, "not 42"},
    });
}

TEST(ImageHeader, Heif) {
    const ImageFormat F = ImageFormat::heif;
    // The box holds an angle in quarter turns, here 1, so width and height are expected to change
    // places.
    const std::string irot90 = box("irot", std::string(1, 1));
    // 23 bytes are the fixed part of an HEVC configuration record; the zero in byte 17 means 8-bit
    // luma.
    const std::string hvcc8 = box("hvcC", std::string(23, 0));
    std::string hvcc10 = std::string(23, 0);
    // 0xfa is 11111 010 in binary: the low three bits hold the 2, the upper five are reserved
    // ones.
    hvcc10[17] = '\xfa';  // bitDepthLumaMinus8 = 2
    // Declares item 1, the one pitm names as primary, to be of type "grid". Without an iloc to
    // lead to its data this must turn the header into a refusal, even though ispe gives a size.
    const std::string grid_item = full("iinf", 0, be16(1) + full("infe", 2, be16(1) + be16(0) + "grid" + "\0", 0));
    // The grid's data in idat (construction method 1): 60000 × 60000 from 16-bit fields.
    const std::string grid_data = std::string{0, 0, 0, 0} + be16(60000) + be16(60000);
    // 0x44 makes extent offsets and lengths 4 bytes each, and 0x00 leaves out base offsets and
    // indices. Then come one item with id 1, construction method 1, data reference 0 and one
    // extent at offset 0, 8 bytes long.
    const std::string iloc = full("iloc", 1,
                                  std::string{0x44, 0x00} + be16(1) + be16(1) + be16(1) + be16(0) + be16(1) + be32(0) +
                                      be32(static_cast<std::uint32_t>(grid_data.size())));
    // Memory is 8 bytes for each decoded pixel, or 16 above 8-bit samples: 300 × 200 gives 480,000
    // or 960,000. The property lists need braces: std::string{1, 2} is the two indices 1 and 2,
    // while parentheses would make a single byte of value 2. A box size of 1 means a 64-bit size
    // follows, making the header 16 bytes, so the 8 given is too small.
    check({
        {heif(HEIC, meta(ispe(4032, 3024) + hvcc8, std::string{1, 2})), H(F, 4032, 3024, 4032ull * 3024 * 8),
         "the primary item's ispe"},
        {heif(ftyp("avif", "mif1avif"), meta(ispe(300, 200), std::string{1})), H(F, 300, 200, 480'000), "AVIF"},
        {heif(ftyp("mif1", "mif1"), meta(ispe(300, 200) + irot90, std::string{1, 2})), H(F, 200, 300, 480'000),
         "a quarter turn swaps the sides"},
        {heif(HEIC, meta(ispe(300, 200) + box("hvcC", hvcc10), std::string{1, 2})), H(F, 300, 200, 960'000),
         "10-bit samples are decoded to 16"},
        {heif(HEIC, meta(ispe(512, 512), std::string{1}, grid_item + iloc + box("idat", grid_data))),
         H(F, 512, 512, 3'600'000'000ull * 8, 3'600'000'000ull), "a grid allocates its own output size"},
        {heif(HEIC, meta(ispe(512, 512), std::string{1}, grid_item)), std::nullopt,
         "a grid whose data cannot be found"},
        {heif(HEIC, meta(ispe(300, 200), std::string{1}, "", 2)), std::nullopt, "ispe belongs to another item"},
        {heif(HEIC, meta(ispe(300, 200), std::string{0, 5})), std::nullopt, "indices 0 and past ipco name nothing"},
        {heif(HEIC, meta(ispe(0, 200), std::string{1})), std::nullopt, "zero width"},
        {heif(ftyp("qt  ", "isom"), meta(ispe(300, 200), std::string{1})), std::nullopt, "a brand not read"},
        {HEIC + be32(0xffff) + "meta", std::nullopt, "a box that runs past the end"},
        {HEIC + be32(1) + "meta" + be64(8), std::nullopt, "a 64-bit size shorter than its header"},
        {HEIC + box("mdat", ""), std::nullopt, "no meta box"},
        {cut(heif(HEIC, meta(ispe(300, 200), std::string{1})), 60), std::nullopt, "cut inside meta"},
    });
}

TEST(ImageHeader, AnItemLocationOfCountlessEmptyExtentsIsSteppedOverAtOnce) {
    // 60000 items of 65535 extents whose fields are all of size 0: walked
    // extent by extent, four billion steps for one header.
    const std::string grid_item = full("iinf", 0, be16(1) + full("infe", 2, be16(1) + be16(0) + "grid" + "\0", 0));
    std::string items;
    // Ids run from 2 to 60001, below 65536, so the mask changes none of them. Id 1, the grid, is
    // left out on purpose of the test: no early match can end the walk. Each item is 8 bytes,
    // 480,000 in all.
    for (std::uint32_t id = 2; id < 60002; ++id) items += be16(id & 0xffff) + be16(0) + be16(0) + be16(0xffff);
    // The two zero bytes set offset, length, base offset and index sizes to 0, so the extents an
    // item announces take no bytes and the next item follows at once.
    const std::string iloc = full("iloc", 1, std::string{0, 0} + be16(60000) + items);
    const std::string file = heif(HEIC, meta(ispe(512, 512), std::string{1}, grid_item + iloc));
    // Taken after the file is built, so that only the parse counts against the limit.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(codec::read_image_header(file)) << "the grid's own item is not there";
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::scaled(std::chrono::seconds(2)));
}

// Too little input, such as none at all or half a PNG signature, must be refused in the same way
// as other formats and plain text.
TEST(ImageHeader, NoHeaderForOtherBytes) {
    for (std::string_view bytes : {std::string_view(""), std::string_view("\x89PNG"), std::string_view("BM6\0\0\0"),
                                   std::string_view("<svg xmlns='http://www.w3.org/2000/svg'/>"),
                                   std::string_view("%PDF-1.4"), std::string_view("3000 2000\n1 2\n")})
        EXPECT_FALSE(codec::read_image_header(bytes)) << bytes;
}

// Both limits are inclusive: 13377 × 13377 is 178,944,129 pixels and passes, 59 × 3033169 is
// 178,956,971 and is one too many. The GIF has 147,679,488 pixels, under that limit, but at 12
// bytes each it needs just over 1690 MB, which the message rounds up to 1691.
TEST(ImageHeader, RefusalsNameTheLimitTheyMeet) {
    struct Row {
        ImageHeader header;
        const char* refusal;  // nullptr: decoded
        const char* why;
    };
    // The messages are compared word for word, so a change to their text or rounding must be made
    // here too. In the HEIF row the text names the shown 100 × 100 although the decoded count is
    // what exceeds the limit.
    const Row rows[] = {
        {H(ImageFormat::jpeg, 13377, 13377, 0), nullptr, "streamed, at the pixel limit"},
        {H(ImageFormat::png, 59, 3033169, 0), "图片过大：59×3033169 像素，超过 178956970 像素的上限",
         "one pixel over it"},
        {H(ImageFormat::heif, 100, 100, 8, 178956971), "图片过大：100×100 像素，超过 178956970 像素的上限",
         "more pixels decoded than shown"},
        {H(ImageFormat::gif, 64097, 2304, 64097ull * 2304 * 12),
         "图片过大：解码这张 64097×2304 像素的 GIF 图片需要 1691 MB 内存，超过 256 MB 的上限", "over the budget"},
        {H(ImageFormat::gif, 4000, 4000, codec::DECODE_BUDGET_BYTES), nullptr, "the budget itself"},
    };
    for (const Row& r : rows) {
        auto why = codec::decode_refusal(r.header, 178'956'970);
        // value_or turns a missing refusal into the text "decoded", so a row that should be
        // refused fails with a readable mismatch and an empty optional is never read.
        if (!r.refusal) EXPECT_FALSE(why) << r.why;
        else EXPECT_EQ(why.value_or("decoded"), r.refusal) << r.why;
    }
}

}  // namespace
