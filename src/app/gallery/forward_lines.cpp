#include "app/gallery/forward_lines.h"

#include <algorithm>
#include <string>

namespace app {

namespace {
constexpr std::int64_t BLOCK_BYTES = 64 << 10;
}

std::int64_t read_lines_forward(const platform::FileHandle& file, std::int64_t from, std::int64_t end,
                                std::int64_t max_line_bytes, const std::function<bool(const ForwardLine&)>& on_line) {
    std::string block;
    std::string line;       // the current line's bytes while within the cap
    bool over = false;      // the current line passed the cap: its bytes are dropped
    bool after_cr = false;  // the last byte seen was a CR ending a line
    std::int64_t line_start = from;
    std::int64_t done = from;  // after the last line handed over
    for (std::int64_t at = from; at < end;) {
        block.resize(static_cast<std::size_t>(std::min(BLOCK_BYTES, end - at)));
        if (!file.read_at(at, block)) return done;
        std::size_t i = 0;
        while (i < block.size()) {
            if (after_cr) {
                after_cr = false;
                if (block[i] == '\n') {  // CR LF: one line end
                    ++i;
                    done = line_start = at + static_cast<std::int64_t>(i);
                    continue;
                }
            }
            const char* p = block.data() + i;
            const std::size_t stop = std::min(block.find_first_of("\r\n", i), block.size());
            const std::size_t piece = stop - i;
            if (!over) {
                if (static_cast<std::int64_t>(line.size() + piece) > max_line_bytes) {
                    over = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(p, piece);
                }
            }
            i += piece;
            if (i == block.size()) break;  // the line goes on in the next block
            const bool cr = block[i] == '\r';
            ++i;
            ForwardLine out;
            out.start = line_start;
            out.next = at + static_cast<std::int64_t>(i);
            if (!over) out.text = std::string_view(line);
            // A CR at the end of what is there may be the first half of CR
            // LF: the line is whole either way, and the LF is skipped when it
            // comes.
            if (!on_line(out)) return out.next;
            done = line_start = out.next;
            line.clear();
            over = false;
            after_cr = cr;
        }
        at += static_cast<std::int64_t>(block.size());
    }
    return done;
}

}  // namespace app
