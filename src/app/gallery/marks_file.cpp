/*
 * Keeps marks as JSON lines in an append-only file. append_mark writes one object and returns the
 * size of the file after it; read_marks replays lines from a byte offset through a callback and
 * returns the offset where a later read can go on. The id is checked with is_file_id on reading
 * only, so append_mark writes whatever it is given.
 */
#include "app/gallery/marks_file.h"

#include "app/errors/user_error.h"
#include "app/gallery/forward_lines.h"
#include "core/json.h"
#include "platform/file_handle.h"

#include <boost/json/object.hpp>

#include <optional>
#include <system_error>

namespace app {

namespace json = boost::json;

namespace {
constexpr std::int64_t MAX_MARK_LINE = 64 << 10;
}

bool is_file_id(std::string_view id) {
    if (id.empty() || id.size() > 200 || id == "." || id == "..") return false;
    // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xE4 would be negative,
    // fall below 0x20 and be refused.
    for (unsigned char ch : id)
        if (ch < 0x20 || ch == 0x7f || ch == '/' || ch == '\\') return false;
    return true;
}

std::int64_t append_mark(const std::filesystem::path& file, const Mark& mark) {
    std::string line = core::to_json(json::object{{"id", mark.id}, {"fav", mark.fav}, {"hidden", mark.hidden}});
    // Joined before the write, so that the object and its line end go out in one append.
    line += '\n';
    try {
        auto out = platform::FileHandle::open_append(file);
        (void)out.lock_exclusive();
        std::error_code ec;
        out.append(line, ec);
        if (ec) throw UserError("无法写入收藏记录：" + ec.message());
        // A size that cannot be read is given as 0, an offset from which read_marks replays
        // everything.
        return out.size().value_or(0);
    } catch (const std::system_error& e) {
        throw UserError("无法写入收藏记录：" + e.code().message());
    }
}

std::int64_t read_marks(const std::filesystem::path& file, std::int64_t from,
                        const std::function<void(const Mark&)>& on_mark) {
    // Optional, so that the open can fail inside the try while the handle outlives it.
    std::optional<platform::FileHandle> in;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return 0;  // missing, or no file to read (a pipe would block)
    try {
        in = platform::FileHandle::open_read(file);
    } catch (const std::system_error&) {
        return 0;
    }
    const std::int64_t size = in->size().value_or(0);
    // With from = 500 and size = 300 reading starts at 0, so on_mark can meet marks it was given
    // before.
    if (from > size) from = 0;  // a file shorter than what was read: read again
    return read_lines_forward(*in, from, size, MAX_MARK_LINE, [&](const ForwardLine& line) {
        if (!line.text || line.text->empty()) return true;
        try {
            const json::value v = core::parse_json(*line.text);
            const auto* o = v.if_object();
            if (!o) return true;
            const auto* id = o->if_contains("id");
            const auto* fav = o->if_contains("fav");
            const auto* hidden = o->if_contains("hidden");
            // Only the id is required: fav and hidden count as false when missing or not a
            // boolean, so {"id":"a.png","fav":1} gives fav = false.
            if (!id || !id->is_string() || !is_file_id(id->get_string())) return true;
            Mark m{std::string(id->get_string()), fav && fav->is_bool() && fav->get_bool(),
                   hidden && hidden->is_bool() && hidden->get_bool()};
            on_mark(m);
        } catch (const std::exception&) {
            // a damaged line: skipped
        }
        return true;
    });
}

}  // namespace app
