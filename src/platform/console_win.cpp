#include "platform/console.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <thread>

namespace platform {

bool use_utf8_console() {
    // Without a console (a windowed start, streams sent to a file) the bytes
    // go out as written, which is UTF-8 already.
    if (!GetConsoleWindow()) return true;
    return SetConsoleOutputCP(CP_UTF8) && SetConsoleCP(CP_UTF8);
}

namespace {

bool handle_open(DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// Opens `file` for appending so that it can still be renamed while open (the
// rotation below renames the file the streams write to).
int open_for_append(const std::filesystem::path& file) {
    HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY | _O_WRONLY);
    if (fd < 0) CloseHandle(h);
    return fd;
}

// Points the C runtime's descriptors 1 and 2, and the process's standard
// handles, at `file`.
bool point_stdio_at(const std::filesystem::path& file) {
    const int fd = open_for_append(file);
    if (fd < 0) return false;
    bool ok = _dup2(fd, 1) == 0 && _dup2(fd, 2) == 0;
    _close(fd);
    if (ok) {
        SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
        SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
    }
    return ok;
}

}  // namespace

bool has_stdio() {
    return handle_open(STD_OUTPUT_HANDLE) && handle_open(STD_ERROR_HANDLE);
}

bool redirect_stdio(const std::filesystem::path& file, std::uint64_t max_bytes, std::chrono::milliseconds check_every) {
    std::fflush(stdout);  // what was written so far belongs to the old streams
    std::fflush(stderr);
    // A windowed program starts without streams: the C runtime's stdout and
    // stderr are tied to descriptors 1 and 2 first.
    if (_fileno(stdout) < 0 && !std::freopen("NUL", "w", stdout)) return false;
    if (_fileno(stderr) < 0 && !std::freopen("NUL", "w", stderr)) return false;
    if (!point_stdio_at(file)) return false;
    // Microsoft's C runtime documents _IOLBF as full buffering, and
    // a full buffer ends mid-line: a rotation between two flushes would cut a
    // line in two. Unbuffered, each printf is one write.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    // The watcher lives as long as the process and is never joined: the
    // streams it looks after are written until the last moment of the process.
    std::thread([file, max_bytes, check_every] {
        std::filesystem::path older = file;
        older += L".1";
        for (;;) {
            std::this_thread::sleep_for(check_every);
            LARGE_INTEGER size{};
            HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(1));
            if (out == INVALID_HANDLE_VALUE || !GetFileSizeEx(out, &size) ||
                static_cast<std::uint64_t>(size.QuadPart) <= max_bytes)
                continue;
            if (MoveFileExW(file.c_str(), older.c_str(), MOVEFILE_REPLACE_EXISTING)) point_stdio_at(file);
        }
    }).detach();
    return true;
}

}  // namespace platform
