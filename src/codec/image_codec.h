// The image codec, built as a module of its own that the service loads the
// first time it needs it: decoding, resizing and encoding pull in a large
// library whose start-up and memory an idle service should not pay for.
//
// The module exports `ovrin_codec_create_with_sink`, which initialises the
// codec library and returns the process-wide codec (null when it cannot), and
// the older `ovrin_codec_create`, the same without a sink. Every method may be
// called from any thread; failures are std::runtime_error.
//
// Images are hostile input: only the formats of photos and pictures are read
// (PNG, JPEG, GIF, WebP, TIFF, HEIF/AVIF; no SVG, PDF or other rendered or
// delegated format), each only once our own reader of its header (see
// image_header.h) has read it, a damaged file fails instead of being
// repaired, and nothing above MAX_PIXELS, nor anything whose decoder would
// hold more than DECODE_BUDGET_BYTES at once, is decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace codec {

// The most pixels (width x height of the first frame) an image may have to be
// decoded: about 179 million, 13,377 pixels square. It lies beyond the photos
// of common cameras and bounds what one image can cost in time; a larger
// image (or a small file whose header claims one), like one refused for the
// memory its decoder would hold, still reports the size of its header, but is
// neither resized nor re-encoded.
inline constexpr long long MAX_PIXELS = 178'956'970;

// Receives each warning of the codec library as one line of text (no level,
// no prefix), on whichever thread raised it, the library's worker threads
// included: it must be quick and safe to call from several threads at once.
// Without a sink the warnings are dropped: a damaged image fails the call
// that reads it, so the warnings that come with it add nothing for the user.
using WarningSink = void (*)(std::string_view text);

struct ImageSize {
    int width = 0;
    int height = 0;
};

struct TextTag {
    std::string keyword;
    std::string value;  // UTF-8
};

class ImageCodec {
public:
    virtual ~ImageCodec() = default;
    virtual std::string version() const = 0;  // the codec library's version text

    // The size of the image in `path` (its first frame) as its header gives
    // it, read without decoding the pixels, whether or not the image could be
    // decoded; nothing when the file is not an image the codec reads.
    virtual std::optional<ImageSize> size_of(const std::string& path) const = 0;

    // Resamples the first frame of `path` to exactly width × height with the
    // Lanczos filter and writes it to `out` in the format its extension names
    // (the format's default settings; JPEG quality 75), metadata dropped and
    // pixels as stored (no orientation applied). Palette images (transparency
    // included) and CMYK images are made RGB first; with `drop_alpha` an alpha
    // band is removed. Fails, without creating `out`, for an image that is
    // damaged, above MAX_PIXELS or not read at all.
    virtual void resize(const std::string& path, const std::string& out, int width, int height,
                        bool drop_alpha) const = 0;

    // Writes the image in `path` as a PNG at `out` carrying exactly `tags` as
    // its text chunks, in order. A PNG keeps its image data byte for byte
    // (anything after its end dropped) and fails when its chunks are damaged;
    // any other format is decoded and fails when damaged or above MAX_PIXELS.
    virtual void write_tagged_png(const std::string& path, const std::string& out,
                                  const std::vector<TextTag>& tags) const = 0;

    // The image held in `bytes` (its first frame), decoded with the limits
    // above, as an 8-bit sRGB PNG of three bands without metadata: palette,
    // grey, CMYK and 16-bit images are converted, an alpha band is dropped
    // (not composited). Fails for bytes that are empty, damaged, above
    // MAX_PIXELS or not an image the codec reads.
    virtual std::string to_rgb_png(std::string_view bytes) const = 0;

    // A small picture of the image in `path` (its first frame), as the bytes
    // of a WebP file: its longest edge `edge` pixels (an image already
    // smaller keeps its size), turned as its orientation tag says, in 8-bit
    // sRGB with its alpha band kept, metadata dropped. Read with the limits
    // above; fails for an image that is damaged, above MAX_PIXELS or not read.
    virtual std::string thumbnail_webp(const std::string& path, int edge) const = 0;

    // Called by a thread of the caller's own that used the codec, before it
    // ends: frees what the library keeps for that thread (else kept for good).
    virtual void thread_done() const = 0;
};

using CreateWithSinkFn = ImageCodec* (*)(WarningSink sink);
inline constexpr const char* CREATE_WITH_SINK_SYMBOL = "ovrin_codec_create_with_sink";
using CreateFn = ImageCodec* (*)();  // warnings dropped
inline constexpr const char* CREATE_SYMBOL = "ovrin_codec_create";
inline constexpr const char* MODULE_NAME = "libovrin-codec.so";

}  // namespace codec
