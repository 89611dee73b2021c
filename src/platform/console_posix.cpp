#include "platform/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace platform {

bool use_utf8_console() {
    return true;  // POSIX streams carry bytes; UTF-8 goes through unchanged
}

bool has_stdio() {
    return fcntl(STDOUT_FILENO, F_GETFD) != -1 && fcntl(STDERR_FILENO, F_GETFD) != -1;
}

namespace {

// Points standard output and standard error at `file`, opened for appending.
bool point_stdio_at(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool redirect_stdio(const std::filesystem::path& file, std::uint64_t max_bytes, std::chrono::milliseconds check_every) {
    std::fflush(stdout);  // what was written so far belongs to the old streams
    std::fflush(stderr);
    // Reopening gives each stream a fresh buffer, so line buffering takes
    // effect even when the stream was used before; the descriptors stay 1 and 2.
    if (!std::freopen(file.c_str(), "a", stdout)) return false;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!std::freopen(file.c_str(), "a", stderr)) return false;
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (fcntl(STDOUT_FILENO, F_GETFD) == -1 || fcntl(STDERR_FILENO, F_GETFD) == -1) return false;
    // The watcher lives as long as the process and is never joined: the
    // streams it looks after are written until the last moment of the process.
    std::thread([file, max_bytes, check_every] {
        const std::filesystem::path older = file.string() + ".1";
        for (;;) {
            std::this_thread::sleep_for(check_every);
            struct stat st {};
            if (::fstat(STDOUT_FILENO, &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= max_bytes) continue;
            // Writers that race the switch land whole in one file or the other.
            std::error_code ec;
            std::filesystem::rename(file, older, ec);
            if (!ec) point_stdio_at(file);
        }
    }).detach();
    return true;
}

}  // namespace platform
