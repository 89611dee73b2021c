// The image codec, built as a module of its own that the service loads the
// first time it needs it: decoding, resizing and encoding pull in a large
// library whose start-up and memory an idle service should not pay for.
//
// The module exports one C function, `ovrin_codec_create`, that initialises the
// codec library and returns the process-wide codec, or null when it cannot.
// Every method may be called from any thread; failures are std::runtime_error.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace codec {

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

    // The size of the image in `path` (its first frame), read without decoding
    // the pixels; nothing when the file is not an image the codec reads.
    virtual std::optional<ImageSize> size_of(const std::string& path) const = 0;

    // Resamples the first frame of `path` to exactly width × height with the
    // Lanczos filter and writes it to `out` in the format its extension names
    // (the format's default settings; JPEG quality 75), metadata dropped and
    // pixels as stored (no orientation applied). Palette and CMYK images are
    // made RGB first; with `drop_alpha` an alpha band is removed.
    virtual void resize(const std::string& path, const std::string& out, int width, int height,
                        bool drop_alpha) const = 0;

    // Writes the image in `path` as a PNG at `out` carrying exactly `tags` as
    // its text chunks, in order. A PNG keeps its image data byte for byte.
    virtual void write_tagged_png(const std::string& path, const std::string& out,
                                  const std::vector<TextTag>& tags) const = 0;
};

using CreateFn = ImageCodec* (*)();
inline constexpr const char* CREATE_SYMBOL = "ovrin_codec_create";
inline constexpr const char* MODULE_NAME = "libovrin-codec.so";

}  // namespace codec
