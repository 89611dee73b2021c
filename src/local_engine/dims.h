// The pixel dimensions of a local image: an explicit size ("1000x300") or a
// size name ("1K" to "4K") with an aspect ratio ("16:9"), limited to the
// longest edge the settings allow and snapped to multiples of 32. Pure
// functions of their text; any thread.
#pragma once

#include <string_view>

namespace local_engine {

struct Dims {
    int width = 0;
    int height = 0;
    bool operator==(const Dims&) const = default;
};

// The longest edge of a size name before the `max_edge` limit; 1024 for any
// name not listed (compared after upper-casing ASCII letters).
int size_edge(std::string_view size);

// `size` "WxH" (digits, optional white space, "x", "X" or "×", optional white
// space, digits; white space around the whole allowed) gives the aspect W:H
// and an edge of the larger number; the ratio is then ignored. Any other size
// is a size name, with `ratio` "A:B" of two positive finite numbers written as
// float() reads them (underscores between digits, exponents; anything else,
// and an empty ratio, is 1:1). The edge is limited to `max_edge`; the longer
// side takes the edge and the other edge × its share; each side is divided by
// 32, rounded half to even, multiplied by 32 and raised to at least 256. So a
// longer side may exceed `max_edge` by up to 16 pixels.
//
// An explicit size of 0x0 has no aspect at all: it gives 256 × 256, as any
// size with one zero number does.
Dims dims(std::string_view size, std::string_view ratio, int max_edge = 1024);

}  // namespace local_engine
