// `FileHandle`: one open file, owned, closed when the handle ends, for a
// record that grows at its end (the history file): opened for appending or
// for reading, read at an offset, measured, cut back, and locked against the
// other writers of the same file, even in other programs (`flock` on POSIX,
// `LockFileEx` on Windows; the lock ends with the handle). A handle belongs
// to whoever holds it; the functions are stateless and any thread calls them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace platform {

// The text line end of this platform: LF, or CR LF on Windows.
std::string_view text_line_end();

class FileHandle {
public:
    // For appending, creating the file when missing: every write lands at
    // the file's end, whatever the other writers did. Throws std::system_error.
    static FileHandle open_append(const std::filesystem::path& file);
    // For reading. Throws std::system_error.
    static FileHandle open_read(const std::filesystem::path& file);

    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    bool is_regular_file() const;
    // Where the file ends now; nothing when it cannot be told.
    std::optional<std::int64_t> size() const;
    // Exactly `into.size()` bytes from `offset`; false when fewer are there
    // or the read failed.
    bool read_at(std::int64_t offset, std::span<char> into) const;
    // Writes `bytes` at the end: how many were written, all of them unless
    // `ec` says why not (no space left when the system took none).
    std::size_t append(std::string_view bytes, std::error_code& ec);
    // Cuts the file back to `size` bytes. Throws std::system_error.
    void truncate(std::int64_t size);
    // Waits until no other handle holds the lock, then holds it until this
    // handle ends; false when the file system keeps no locks.
    bool lock_exclusive();

private:
#ifdef _WIN32
    using Native = std::intptr_t;  // a HANDLE's value
#else
    using Native = int;
#endif
    static constexpr Native NONE = -1;  // INVALID_HANDLE_VALUE on Windows
    explicit FileHandle(Native native) : native_(native) {}
    void close() noexcept;

    Native native_ = NONE;
};

}  // namespace platform
