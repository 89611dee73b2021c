/*
 * Reads whole files and replaces them with POSIX calls. A replacement is written to a sibling
 * named by temporary_beside and then renamed into place, so a reader opens either the old file or
 * the new one. The process id in that name is what remove_orphaned_temporaries parses to tell a
 * dead writer's leftovers from a file still being written, so the two must agree on the format.
 */
#include "platform/file_io.h"

#include "platform/random.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace platform {

namespace {

FileStamp stamp_of(const struct stat& st) {
    // 2 s and 5 ns become 2000000005. The seconds are widened to 64 bits before the
    // multiplication, which a 32-bit type could not hold.
    return {static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stamp_of(st);
}

std::optional<FileContent> read_regular_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        // Something that exists but is not a regular file, or has vanished meanwhile, counts as no
        // file; a regular one that refuses to open is an error.
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "open " + file.string());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // Only a read of 0 bytes ends the loop, so an unchanged file is enlarged once as well: with 10
    // bytes, got reaches 10, data grows to 65546, the next read returns 0 and the last resize cuts
    // back to 10.
    while (true) {
        if (got == data.size()) data.resize(got + 65536);  // the file grew since fstat
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "read " + file.string());
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(got);
    // The stamp predates the read. If the file grew meanwhile, data is longer than stamp.size and
    // a later stamp differs, which shows the change.
    return FileContent{std::move(data), stamp_of(st)};
}

std::filesystem::path temporary_beside(const std::filesystem::path& file, bool keep_extension) {
    const std::string tag = ".tmp-" + std::to_string(::getpid()) + "-" + random_uuid4().substr(0, 8);
    if (keep_extension) return file.parent_path() / (tag + "-" + file.filename().string());
    return file.string() + tag;
}

std::size_t remove_orphaned_temporaries(const std::filesystem::path& dir) noexcept {
    std::size_t removed = 0;
    try {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const auto at = name.find(".tmp-");
            if (at == std::string::npos) continue;
            // In "a.json.tmp-4711-1a2b3c4d" the mark is at 6, the digits start at 11, and strtol
            // stops at the '-' with 4711.
            const char* digits = name.c_str() + at + 5;
            char* after = nullptr;
            errno = 0;
            const long pid = std::strtol(digits, &after, 10);
            // Zero and negative ids must not get through: kill would take them as process groups.
            if (after == digits || *after != '-' || errno != 0 || pid <= 0) continue;
            if (pid == ::getpid()) continue;
            // A process of another user answers EPERM: it runs, and its file stays.
            if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
            if (!it->is_regular_file(ec)) continue;
            // A failure here does not end the scan, as increment sets ec anew before the loop
            // tests it.
            if (std::filesystem::remove(it->path(), ec)) ++removed;
        }
    } catch (...) {}
    return removed;
}

void replace_file(const std::filesystem::path& file, std::string_view bytes) {
    const std::string tmp = temporary_beside(file).string();
    // err is passed by value, so unlink cannot change the error that is reported.
    auto fail = [&](int err, const char* what) {
        ::unlink(tmp.c_str());
        throw std::system_error(err, std::generic_category(), std::string(what) + " " + file.string());
    };
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Does not go through fail: with O_EXCL the name may already belong to another writer, whose
    // file must not be unlinked.
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + tmp);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            fail(err, "write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) fail(errno, "write");
    if (::rename(tmp.c_str(), file.c_str()) != 0) fail(errno, "rename");
}

}  // namespace platform
