// The image codec, built as a module of its own that the service loads the
// first time it needs it: decoding, resizing and encoding pull in a large
// library whose start-up and memory an idle service should not pay for.
//
// The module exports one C function, `ovrin_codec_create`, that initialises the
// codec library and returns the process-wide codec, or null when it cannot.
#pragma once

#include <string>

namespace codec {

class ImageCodec {
public:
    virtual ~ImageCodec() = default;
    virtual std::string version() const = 0;  // the codec library's version text
};

using CreateFn = ImageCodec* (*)();
inline constexpr const char* CREATE_SYMBOL = "ovrin_codec_create";
inline constexpr const char* MODULE_NAME = "libovrin-codec.so";

}  // namespace codec
