#include "app/store/history.h"

#include "app/errors/user_error.h"

#include "core/json.h"
#include "platform/file_handle.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace app {

namespace json = boost::json;

namespace {

using platform::FileHandle;
using Offset = std::int64_t;

// One read holds at most this much of lines, whatever the lines are.
constexpr Offset READ_BUDGET_BYTES = 64 << 20;
constexpr Offset BLOCK_BYTES = 64 << 10;

// A line of the file as read from its end.
struct Line {
    Offset start = 0;                 // its first byte
    Offset length = 0;                // its bytes, without its line end
    std::optional<std::string> text;  // none for a line over HISTORY_LINE_MAX_BYTES
};

// One block of the file at a time, for walking it backwards.
class BackwardBlocks {
public:
    BackwardBlocks(const FileHandle& file, Offset size) : file_(file), size_(size) {}

    // Holds the block with the byte at `off` (0 <= off < size) and returns it.
    char byte(Offset off) {
        hold(off);
        return bytes_[static_cast<std::size_t>(off - at_)];
    }

    // Where the line that ends at `end` starts: just after a line end, or 0.
    Offset line_start(Offset end) {
        Offset p = end;
        while (p > 0) {
            hold(p - 1);
            const char* held = bytes_.data();
            std::size_t i = static_cast<std::size_t>(p - at_);
            while (i > 0 && held[i - 1] != '\n' && held[i - 1] != '\r') --i;
            p = at_ + static_cast<Offset>(i);
            if (i > 0) break;  // at a line end
        }
        return p;
    }

    // The bytes [from, from + length).
    std::string text(Offset from, Offset length) {
        std::string out(static_cast<std::size_t>(length), '\0');
        if (from >= at_ && from + length <= at_ + static_cast<Offset>(bytes_.size()))
            std::copy_n(bytes_.data() + (from - at_), out.size(), out.data());
        else if (!file_.read_at(from, out)) throw UserError("读取历史记录失败");
        return out;
    }

private:
    void hold(Offset off) {
        if (off >= at_ && off < at_ + static_cast<Offset>(bytes_.size())) return;
        const Offset from = std::max<Offset>(0, off + 1 - BLOCK_BYTES);
        bytes_.resize(static_cast<std::size_t>(std::min(size_, from + BLOCK_BYTES) - from));
        if (!file_.read_at(from, bytes_)) throw UserError("读取历史记录失败");
        at_ = from;
    }

    const FileHandle& file_;
    const Offset size_;
    std::string bytes_;  // the file's bytes from at_
    Offset at_ = 0;
};

// The last `count` lines of the file, oldest first. Lines end in LF, CR LF
// or CR, and a line end at the very end starts no further line. The file is
// walked backwards a block at a time, only until `count` lines are known, so
// the cost follows the lines asked for, not the file's length; a line over
// HISTORY_LINE_MAX_BYTES comes without its text, and lines stop where their texts
// would pass READ_BUDGET_BYTES.
std::vector<Line> last_lines(const FileHandle& file, std::size_t count) {
    const Offset size = file.size().value_or(-1);
    if (size <= 0 || count == 0) return {};
    BackwardBlocks blocks(file, size);
    Offset end = size;  // where the line being looked for ends
    if (blocks.byte(size - 1) == '\n') {
        end = size - 1;
        if (size >= 2 && blocks.byte(size - 2) == '\r') end = size - 2;
    } else if (blocks.byte(size - 1) == '\r') {
        end = size - 1;
    }
    std::vector<Line> lines;  // newest first
    Offset held = 0;
    while (lines.size() < count) {
        Line line;
        line.start = blocks.line_start(end);
        line.length = end - line.start;
        if (line.length <= HISTORY_LINE_MAX_BYTES) {
            held += line.length;
            if (held > READ_BUDGET_BYTES) break;
            line.text = blocks.text(line.start, line.length);
        }
        lines.push_back(std::move(line));
        const Offset p = lines.back().start;
        if (p == 0) break;  // the file's first line
        // The line end before it: CR LF once, else one byte.
        end = p - 1;
        if (p >= 2 && blocks.byte(p - 1) == '\n' && blocks.byte(p - 2) == '\r') end = p - 2;
    }
    return {std::make_move_iterator(lines.rbegin()), std::make_move_iterator(lines.rend())};
}

// Brings the file back to whole lines before an append: a last line without
// its end is either a record written without one (kept, and ended) or what a
// write cut off by a crash left (dropped: no reader can use it, and the next
// line must not be glued to it). `out` is open for appending to `file`; the
// file's new size, or -1 for a file that is not a regular one.
Offset end_with_whole_line(FileHandle& out, const std::filesystem::path& file) {
    if (!out.is_regular_file()) return -1;
    const Offset size = out.size().value_or(-1);
    if (size < 0) return -1;
    if (size == 0) return size;
    char last = 0;
    std::vector<Line> tail;
    try {
        const FileHandle in = FileHandle::open_read(file);
        if (!in.read_at(size - 1, {&last, 1})) throw UserError("读取历史记录失败");
        if (last != '\n' && last != '\r') tail = last_lines(in, 1);
    } catch (const std::system_error&) {
        throw UserError("读取历史记录失败");
    }
    if (last == '\n' || last == '\r') return size;
    // The piece after the last line end; over HISTORY_LINE_MAX_BYTES, it is no record.
    const Line piece = tail.empty() ? Line{size, 0, std::string()} : std::move(tail.back());
    bool whole = false;
    try {
        if (piece.text && !piece.text->empty()) {
            core::parse_json(*piece.text);
            whole = true;
        }
    } catch (const std::exception&) {}
    if (whole) {
        std::error_code ec;
        out.append(platform::text_line_end(), ec);
        if (ec) throw UserError("无法写入历史记录：" + ec.message());
        return size + static_cast<Offset>(platform::text_line_end().size());
    }
    const Offset cut = piece.start;
    try {
        out.truncate(cut);
    } catch (const std::system_error& e) {
        throw UserError("无法写入历史记录：" + e.code().message());
    }
    return cut;
}

}  // namespace

void History::append_history(const json::object& record) {
    std::string line = core::to_json(record, {core::JsonLayout::spaced});
    line += platform::text_line_end();
    write_line(line);
    if (appended_) appended_();
}

void History::write_line(const std::string& line) {
    std::unique_lock lock(lock_);
    std::optional<FileHandle> out;
    try {
        out = FileHandle::open_append(file_);
    } catch (const std::system_error& e) {
        throw UserError("无法写入历史记录：" + e.code().message());
    }
    // Another program on the same data folder appends under the same lock;
    // where the file system keeps no locks, this one appends all the same.
    (void)out->lock_exclusive();
    const Offset before = end_with_whole_line(*out, file_);
    std::error_code ec;
    const std::size_t done = out->append(line, ec);
    if (ec) {
        // A full disk took part of the line: the part goes again, so that
        // the file keeps whole lines only.
        if (done > 0 && before >= 0) {
            try {
                out->truncate(before);
            } catch (const std::system_error&) {}
        }
        throw UserError("无法写入历史记录：" + ec.message());
    }
}

json::array History::read_history(int limit) const {
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) return {};
    std::vector<Line> lines;
    {
        std::shared_lock lock(lock_);  // readers look together; an append waits for them
        std::optional<FileHandle> in;
        try {
            in = FileHandle::open_read(file_);
        } catch (const std::system_error&) {
            return {};
        }
        lines = last_lines(*in, static_cast<std::size_t>(std::max(1, limit)));
    }
    json::array out;
    out.reserve(lines.size());
    core::JsonReader reader;  // one parser for all the lines
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        try {
            boost::system::error_code ec;
            std::size_t used = 0;
            if (!it->text) continue;  // a line too long to be a record
            if (auto value = reader.read(*it->text, ec, used)) out.push_back(std::move(*value));
            // else a blank or cut-off line
        } catch (const std::exception&) {
            // out of memory for a line: skipped like one that does not parse
        }
    }
    return out;
}

}  // namespace app
