// Image sizes as a request names them: the size text and the ratio text
// split at the first NUL byte, the longest edge from the first two bytes.
#include "local_engine/dims.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/targets.h"

namespace fuzz {

int fuzz_dims(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const int max_edge = 1 + in.u16() % 8192;
    std::string_view size_text = in.until('\0');
    std::string_view ratio = in.rest();
    (void)local_engine::size_edge(size_text);
    const local_engine::Dims d = local_engine::dims(size_text, ratio, max_edge);
    // Each side a multiple of 32, at least 256, and the longer side at most
    // 16 pixels past the limit (or 256 where the limit is below that).
    const int limit = std::max(max_edge + 16, 256);
    for (int side : {d.width, d.height})
        if (side < 256 || side % 32 != 0 || side > limit) broken("dims: a side out of its bounds");
    return 0;
}

}  // namespace fuzz
