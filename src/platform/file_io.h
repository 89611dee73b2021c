// Reading whole files the cheap way: one stat to see whether a file changed,
// one open, fstat and read to take it. Stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace platform
