// The pictures the stand-ins hand out: a PNG of the requested dimensions
// whose colours and stripes follow from a hash of the prompt, so that two
// prompts give visibly different images and one prompt always the same.
// Also reads what a PNG's header says of it. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sandbox {

struct ImageSize {
    int width = 0;
    int height = 0;
};

// The dimensions for a size ("1K" to "4K": a longest side of 1024 to 4096,
// case-insensitive) and a ratio ("W:H", positive numbers), every side then
// divided by `scale` (at least 1 pixel). Nothing when either is not valid.
std::optional<ImageSize> image_size(std::string_view size, std::string_view ratio, int scale = 1);

// An 8-bit RGB PNG of `size` drawn from `prompt`. Throws std::runtime_error
// when libpng fails.
std::string draw_png(std::string_view prompt, ImageSize size);

struct PngHeader {
    ImageSize size;
    int bit_depth = 0;   // bits per channel
    int channels = 0;    // 1 grey, 2 grey and alpha, 3 RGB (or a palette), 4 RGB and alpha
    bool alpha = false;  // an alpha channel, or transparency by a tRNS chunk
};

// What the header chunks of `bytes` say, read by libpng up to the first image
// data without decoding a pixel; nothing when they are not a PNG's (bad
// signature, damaged or missing IHDR, a side beyond libpng's limits).
std::optional<PngHeader> png_header(std::string_view bytes);

}  // namespace sandbox
