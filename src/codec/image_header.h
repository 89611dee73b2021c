// What the header of an image file says, read by small parsers of our own
// before the codec library is handed a byte: the format, the size the library
// will report, and the most memory its decoder holds at once for the first
// frame. The codec decides from this alone whether an image may be decoded
// (decode_refusal), so that the library never reserves a frame for an image it
// would refuse. Pure functions over bytes; any thread.
//
// The bytes are hostile: every read is checked against the end of the view,
// and a header that is cut short, names a zero size or breaks its format's
// rules is no header (nothing). The parsers follow what the decoders
// themselves read (libjpeg's marker scan, the GIF decoder's screen quirks,
// WebP's demuxer, libtiff's first directory, libheif's primary item), so that
// the size and the memory estimate are those of the image the library would
// decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace codec {

enum class ImageFormat { png, jpeg, gif, webp, tiff, heif };

struct ImageHeader {
    ImageFormat format = ImageFormat::png;
    std::uint32_t width = 0;  // as the library reports it
    std::uint32_t height = 0;
    // The pixels of the frame the decoder works on, which can be larger than
    // width × height (a HEIF image is decoded whole before it is cropped).
    std::uint64_t decoded_pixels = 0;
    // The most the decoder holds at once while the first frame is read:
    // whole frames for the formats decoded whole (GIF, WebP, HEIF, interlaced
    // PNG, progressive or multi-scan JPEG), a strip or a row of tiles for
    // TIFF, and nothing worth counting for those read row by row.
    std::uint64_t held_bytes = 0;
};

// The header of the image held in `file` (its whole bytes, or as many as
// there are); nothing when it is not one of the six formats or its header
// cannot be read.
std::optional<ImageHeader> read_image_header(std::string_view file);

// The most a decoder may hold at once for one image. With the rest of a
// resize (the library, its strips, the encoded result) an upload stays well
// below 400 MB.
inline constexpr std::uint64_t DECODE_BUDGET_BYTES = 256ull << 20;

// Why the image of `header` must not be decoded, in the user's words (more
// pixels than `max_pixels`, or a decoder that would hold more than the
// budget); nothing when it may be.
std::optional<std::string> decode_refusal(const ImageHeader& header, long long max_pixels);

const char* format_name(ImageFormat format);  // "PNG", "JPEG", ...

}  // namespace codec
