// PNG files as a list of chunks: checking a file's structure, and rewriting
// its text chunks without touching its image data. Pure byte work.
#pragma once

#include "codec/image_codec.h"

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace codec {

inline constexpr std::string_view PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);

// The text chunk for a tag: `tEXt` (Latin-1) when the value fits Latin-1,
// else an uncompressed `iTXt` (UTF-8, empty language tag and translated
// keyword). The whole chunk: length, type, data, CRC.
std::string text_chunk(const TextTag& tag);

// `png` with every tEXt, zTXt and iTXt chunk removed and `tags` inserted
// right after IHDR; every other chunk up to IEND copied as it is, and any
// bytes after IEND dropped. Nothing when `png` is not a well-formed PNG
// (signature, IHDR first, every CRC right, an IEND).
std::optional<std::string> retag_png(std::string_view png, const std::vector<TextTag>& tags);

// What retag_png writes, as the pieces to write one after the other: spans
// of `png` itself (runs of chunks kept, joined where they follow each other)
// and the new text chunks, held by the plan. Writing the pieces gives
// retag_png's bytes without copying the image data into memory of its own.
struct RetagPlan {
    std::deque<std::string> made;          // the new chunks (a deque: pieces point into them)
    std::vector<std::string_view> pieces;  // in order; each into `png` or into `made`
};
std::optional<RetagPlan> plan_retag(std::string_view png, const std::vector<TextTag>& tags);

}  // namespace codec
