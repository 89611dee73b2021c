// Reading a file's whole lines forwards from a byte offset, a block at a
// time, for the gallery index (history.jsonl) and the marks file. A line
// ends in LF, CR LF or CR; a line longer than the cap comes without its text
// (its bytes are never held beyond one block); the piece after the last line
// end (a line still being written) is left for a later read. Stateless; any
// thread.
#pragma once

#include "platform/file_handle.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace app {

struct ForwardLine {
    std::int64_t start = 0;                // its first byte
    std::int64_t next = 0;                 // the byte after its line end
    std::optional<std::string_view> text;  // none when over the cap; empty for a blank line
};

// Calls `on_line` for each whole line in [from, end) of `file`, in order,
// until it returns false. Returns the offset after the last line handed
// over (`from` when none was); a failed read ends the walk there.
std::int64_t read_lines_forward(const platform::FileHandle& file, std::int64_t from, std::int64_t end,
                                std::int64_t max_line_bytes, const std::function<bool(const ForwardLine&)>& on_line);

}  // namespace app
