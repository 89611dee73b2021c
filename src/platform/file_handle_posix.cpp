/*
 * Carries out FileHandle with plain descriptor calls. Reads name their own offset and appends go
 * to the file's end, so no method depends on the descriptor's current position.
 */
#include "platform/file_handle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {

std::string_view text_line_end() {
    return "\n";
}

namespace {

int open_or_throw(const std::filesystem::path& file, int flags, const char* what) {
    // O_CLOEXEC keeps the descriptor out of programs this process starts; the mode matters only
    // when the file is created.
    int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), std::string(what) + " " + file.string());
    return fd;
}

}  // namespace

FileHandle FileHandle::open_append(const std::filesystem::path& file) {
    return FileHandle(open_or_throw(file, O_WRONLY | O_CREAT | O_APPEND, "open for appending"));
}

FileHandle FileHandle::open_read(const std::filesystem::path& file) {
    return FileHandle(open_or_throw(file, O_RDONLY, "open for reading"));
}

void FileHandle::close() noexcept {
    if (native_ != NONE) ::close(native_);
    // Makes a second close do nothing, as when the destructor runs on a moved-from handle.
    native_ = NONE;
}

bool FileHandle::is_regular_file() const {
    struct stat st {};
    return ::fstat(native_, &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::int64_t> FileHandle::size() const {
    // Moves the descriptor's position, which neither pread nor an O_APPEND write uses.
    const off_t end = ::lseek(native_, 0, SEEK_END);
    if (end < 0) return std::nullopt;
    return static_cast<std::int64_t>(end);
}

bool FileHandle::read_at(std::int64_t offset, std::span<char> into) const {
    return offset >= 0 &&
           ::pread(native_, into.data(), into.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(into.size());
}

std::size_t FileHandle::append(std::string_view bytes, std::error_code& ec) {
    ec.clear();
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A short write goes on from where it stopped: 4 of 10 bytes taken leaves 6 for the next
        // call. Another writer's bytes can land in between unless the lock is held.
        const ssize_t n = ::write(native_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ec = std::error_code(n < 0 ? errno : ENOSPC, std::generic_category());
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void FileHandle::truncate(std::int64_t size) {
    if (::ftruncate(native_, static_cast<off_t>(size)) != 0)
        throw std::system_error(errno, std::generic_category(), "truncate");
}

bool FileHandle::lock_exclusive() {
    while (::flock(native_, LOCK_EX) != 0) {
        // A signal only interrupts the wait, so it starts again; other errors give up.
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace platform
