// data/gallery_marks.jsonl, the user's favourites and hidden images kept
// apart from the index: one JSON line per change, {"id", "fav", "hidden"},
// appended only; the last line of an id is its state. The index's marks
// table is restored from it when the database was lost. The caller (the
// gallery index, under its marks lock) serialises writes; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace app {

struct Mark {
    std::string id;
    bool fav = false;
    bool hidden = false;
};

// Appends one line; the file's size after it. Throws UserError.
std::int64_t append_mark(const std::filesystem::path& file, const Mark& mark);

// Calls `on_mark` for each well-formed line from byte `from` on (lines that
// do not parse, or over 64 KiB, are skipped); the offset after the last
// whole line. A missing file reads as empty.
std::int64_t read_marks(const std::filesystem::path& file, std::int64_t from,
                        const std::function<void(const Mark&)>& on_mark);

// Whether `id` can be a stored file's id (a file name: no path, no control
// characters, at most 200 bytes).
bool is_file_id(std::string_view id);

}  // namespace app
