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

// The last `count` lines of the file, oldest first. Lines end in LF, CR LF
// or CR, and a line end at the very end starts no further line. The file is
// read backwards into one growing tail, each read at least as long as what is
// already held, and scanned backwards only until `count` lines are known: the
// cost follows the lines asked for, not the file's length.
std::vector<std::string> last_lines(const FileHandle& file, std::size_t count) {
    const Offset size = file.size().value_or(-1);
    if (size <= 0 || count == 0) return {};
    std::string tail;  // the file's bytes from `at` to its end
    Offset at = size;
    // Makes the byte at offset `want` part of the tail; false when it is
    // before the file's start.
    const auto reach = [&](Offset want) {
        if (want < 0) return false;
        while (want < at) {
            const Offset grow =
                std::max<Offset>(static_cast<Offset>(tail.size()),
                                 std::clamp<Offset>(static_cast<Offset>(count) * 640 + 4096, 4096, 1 << 20));
            const Offset from = std::max<Offset>(0, at - grow);
            std::string more(static_cast<std::size_t>(at - from), '\0');
            if (!file.read_at(from, more)) throw UserError("读取历史记录失败");
            more += tail;
            tail = std::move(more);
            at = from;
        }
        return true;
    };
    const auto byte = [&](Offset off) { return tail[static_cast<std::size_t>(off - at)]; };

    reach(size - 1);
    Offset end = size;  // where the line being looked for ends
    if (byte(size - 1) == '\n') {
        end = size - 1;
        if (reach(size - 2) && byte(size - 2) == '\r') end = size - 2;
    } else if (byte(size - 1) == '\r') {
        end = size - 1;
    }
    std::vector<std::string> lines;  // newest first
    while (lines.size() < count) {
        Offset p = end;  // the line is [p, end); p walks back to its start
        for (;;) {       // through the bytes held, then through more of the file
            const char* held = tail.data();
            std::size_t i = static_cast<std::size_t>(p - at);
            while (i > 0 && held[i - 1] != '\n' && held[i - 1] != '\r') --i;
            p = at + static_cast<Offset>(i);
            if (i > 0 || !reach(p - 1)) break;  // at a line end, or at the file's start
        }
        lines.emplace_back(tail, static_cast<std::size_t>(p - at), static_cast<std::size_t>(end - p));
        if (p == 0) break;  // the file's first line
        // The line end before it: CR LF once, else one byte.
        end = p - 1;
        if (byte(p - 1) == '\n' && reach(p - 2) && byte(p - 2) == '\r') end = p - 2;
    }
    return {lines.rbegin(), lines.rend()};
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
    std::vector<std::string> tail;
    try {
        const FileHandle in = FileHandle::open_read(file);
        if (!in.read_at(size - 1, {&last, 1})) throw UserError("读取历史记录失败");
        if (last != '\n' && last != '\r') tail = last_lines(in, 1);
    } catch (const std::system_error&) {
        throw UserError("读取历史记录失败");
    }
    if (last == '\n' || last == '\r') return size;
    const std::string piece = tail.empty() ? std::string() : tail.back();
    bool whole = false;
    try {
        core::parse_json(piece);
        whole = !piece.empty();
    } catch (const std::exception&) {}
    if (whole) {
        std::error_code ec;
        out.append(platform::text_line_end(), ec);
        if (ec) throw UserError("无法写入历史记录：" + ec.message());
        return size + static_cast<Offset>(platform::text_line_end().size());
    }
    const Offset cut = size - static_cast<Offset>(piece.size());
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
    std::vector<std::string> lines;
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
            if (auto value = reader.read(*it, ec, used)) out.push_back(std::move(*value));
            // else a blank or cut-off line
        } catch (const std::exception&) {
            // out of memory for a line: skipped like one that does not parse
        }
    }
    return out;
}

}  // namespace app
