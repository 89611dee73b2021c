// Whole files: read the cheap way (one stat to see whether a file changed,
// one open, fstat and read to take it), and replaced so that no reader ever
// sees half of one. Stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file (symbolic links followed); nothing otherwise.
std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& file);

struct FileContent {
    std::string data;
    FileStamp stamp;  // of the file as it was opened
};

// The whole content of a regular file. Nothing when `file` is not a regular
// file; throws std::system_error when it is one but cannot be read.
std::optional<FileContent> read_regular_file(const std::filesystem::path& file);

// Writes `bytes` to a temporary file of its own beside `file` (several
// writers, even in other programs, may replace one file at once) and renames
// it over `file`. Throws std::system_error, leaving `file` as it was and no
// temporary file behind.
void replace_file(const std::filesystem::path& file, std::string_view bytes);

// The temporary file name for a writer of this process beside `file`:
// FILE.tmp-PID-RANDOM, or with `keep_extension` .tmp-PID-RANDOM-NAME (for a
// writer that picks the format from the extension).
std::filesystem::path temporary_beside(const std::filesystem::path& file, bool keep_extension = false);

// Removes from `dir` the temporary files of writers that ended without
// finishing (a killed process, a lost machine): files named as
// `temporary_beside` names them whose process no longer runs. Never fails;
// the number removed.
std::size_t remove_orphaned_temporaries(const std::filesystem::path& dir) noexcept;

}  // namespace platform
