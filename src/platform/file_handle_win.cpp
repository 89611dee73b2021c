#include "platform/file_handle.h"

#include "platform/wide_text_win.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace platform {

std::string_view text_line_end() {
    return "\r\n";
}

namespace {

// Other readers and writers share everything, deletion included, as the
// POSIX form lets them.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::system_error windows_error(DWORD code, const std::string& what) {
    return std::system_error(static_cast<int>(code), std::system_category(), what);
}

HANDLE open_or_throw(const std::filesystem::path& file, DWORD access, DWORD disposition, const char* what) {
    HANDLE h = CreateFileW(file.c_str(), access, share_all, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw windows_error(GetLastError(), std::string(what) + " " + to_utf8(file.native()).value_or("?"));
    return h;
}

HANDLE as_handle(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

OVERLAPPED at(std::int64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    o.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return o;
}

// The lock is one byte far beyond any real end: Windows' locks keep other
// handles from the bytes they cover, and the records' bytes stay readable.
constexpr std::int64_t LOCK_BYTE = 0x7FFFFFFFFFFFFFFELL;

}  // namespace

FileHandle FileHandle::open_append(const std::filesystem::path& file) {
    // Writing needs the whole write access for cutting back; append() asks
    // for the end explicitly on every write.
    return FileHandle(reinterpret_cast<std::intptr_t>(
        open_or_throw(file, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, "open for appending")));
}

FileHandle FileHandle::open_read(const std::filesystem::path& file) {
    return FileHandle(
        reinterpret_cast<std::intptr_t>(open_or_throw(file, GENERIC_READ, OPEN_EXISTING, "open for reading")));
}

void FileHandle::close() noexcept {
    if (native_ != NONE) CloseHandle(as_handle(native_));  // a lock held ends with it
    native_ = NONE;
}

bool FileHandle::is_regular_file() const {
    FILE_STANDARD_INFO standard{};
    return GetFileType(as_handle(native_)) == FILE_TYPE_DISK &&
           GetFileInformationByHandleEx(as_handle(native_), FileStandardInfo, &standard, sizeof standard) &&
           !standard.Directory;
}

std::optional<std::int64_t> FileHandle::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(as_handle(native_), &size)) return std::nullopt;
    return static_cast<std::int64_t>(size.QuadPart);
}

bool FileHandle::read_at(std::int64_t offset, std::span<char> into) const {
    if (offset < 0) return false;
    std::size_t done = 0;
    while (done < into.size()) {
        OVERLAPPED o = at(offset + static_cast<std::int64_t>(done));
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size() - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(as_handle(native_), into.data() + done, want, &got, &o) || got == 0) return false;
        done += got;
    }
    return true;
}

std::size_t FileHandle::append(std::string_view bytes, std::error_code& ec) {
    ec.clear();
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Both halves of the offset all ones: at the file's end, as one step.
        OVERLAPPED o{};
        o.Offset = 0xFFFFFFFF;
        o.OffsetHigh = 0xFFFFFFFF;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(as_handle(native_), bytes.data() + done, want, &put, &o)) {
            ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
            break;
        }
        if (put == 0) {
            ec = std::make_error_code(std::errc::no_space_on_device);
            break;
        }
        done += put;
    }
    return done;
}

void FileHandle::truncate(std::int64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    if (!SetFileInformationByHandle(as_handle(native_), FileEndOfFileInfo, &end, sizeof end))
        throw windows_error(GetLastError(), "truncate");
}

bool FileHandle::lock_exclusive() {
    OVERLAPPED o = at(LOCK_BYTE);
    return LockFileEx(as_handle(native_), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &o) != FALSE;
}

}  // namespace platform
