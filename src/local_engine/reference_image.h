// The reference image of a local generation as ComfyUI receives it: the
// bytes of a data URI, a download, a local file or raw bytes, decoded and
// written again as an 8-bit RGB PNG without alpha through the image codec.
// Stateless; any thread (the codec may be called from any thread).
#pragma once

#include "codec/image_codec.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace local_engine {

inline constexpr const char* NOT_AN_IMAGE = "参考图不是有效图片";

// A reference download: connect time-out and longest wait for further data;
// the whole download also ends by the caller's deadline.
inline constexpr double REF_CONNECT_TIMEOUT_S = 15;
inline constexpr double REF_READ_TIMEOUT_S = 120;
inline constexpr std::size_t REF_MAX_BYTES = 64u << 20;  // a longer download is cut off and refused

// Bytes of an image, as opposed to a text naming one.
struct RawReference {
    std::string_view bytes;
};

// The data of "data:image/" SUBTYPE ";base64," DATA (SUBTYPE of letters,
// digits, ".", "+" and "-"; DATA not empty); nothing for any other text.
std::optional<std::string_view> data_uri_payload(std::string_view text);

// `ref` as text: nothing when empty; with white space around it trimmed, a
// data URI "data:image/<letters, digits, . + ->;base64,<data>" (the data may
// span lines) gives its decoded data; a text starting "http://" or "https://"
// the body of a GET of it (the environment's proxies apply; a status of 400
// or more fails), which ends by `deadline` (seconds since the epoch); any
// other text is the path of a local file to read.
//
// The bytes are then made an RGB PNG by `codec`. Any failure of that step,
// and a null codec, is LocalEngineError NOT_AN_IMAGE. The failures before it
// (bad base64, a failed download, a missing file) are std::runtime_error
// with their own text.
std::optional<std::string> ref_bytes(std::string_view ref, const codec::ImageCodec* codec, double deadline);

// Raw bytes taken as they are: nothing when empty, else made an RGB PNG as above.
std::optional<std::string> ref_bytes(RawReference ref, const codec::ImageCodec* codec);

}  // namespace local_engine
