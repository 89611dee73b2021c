/*
 * Reads whole files and replaces them with Win32 calls. Reading opens the file once, takes the
 * stamp from that handle and reads until no bytes come. Replacing writes a new sibling file,
 * flushes and closes it, and then moves it over the target, in that order. The sibling's name
 * carries the process id, which remove_orphaned_temporaries parses and hands to process_gone to
 * find leftovers of ended writers.
 */
#include "platform/file_io.h"

#include "platform/random.h"
#include "platform/wide_text_win.h"

#include <windows.h>

#include <cstdlib>
#include <system_error>

namespace platform {

namespace {

// FILETIME counts 100 ns steps from 1601; stamps count nanoseconds from 1970.
std::int64_t unix_ns(const LARGE_INTEGER& t) {
    // In 100 ns steps, so a time equal to the offset gives 0, and one second later, 10000000 steps
    // more, gives 1000000000 ns.
    constexpr std::int64_t epoch_offset = 116444736000000000LL;
    return (t.QuadPart - epoch_offset) * 100;
}

// Owns one file handle and closes it on destruction. A writer calls close() itself to learn
// whether closing failed, which the destructor could not report.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (valid()) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }
    bool close() {
        HANDLE h = h_;
        // Cleared before the handle is closed, so the destructor does not close it a second time
        // even when CloseHandle fails.
        h_ = INVALID_HANDLE_VALUE;
        return CloseHandle(h) != FALSE;
    }

private:
    HANDLE h_;
};

// Readers share everything, deletion included: a writer may rename a new
// file over the one being read.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The stamp of an open handle when it is a regular file.
std::optional<FileStamp> stamp_of(HANDLE h) {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    // Two queries, because the write time and attributes come in one structure and the size in the
    // other.
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
        return std::nullopt;
    if (standard.Directory || (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(standard.EndOfFile.QuadPart), unix_ns(basic.LastWriteTime)};
}

std::system_error windows_error(DWORD code, const std::string& what) {
    // The system category: the code and the text are the system's own.
    return std::system_error(static_cast<int>(code), std::system_category(), what);
}

std::string utf8_of(const std::filesystem::path& p) {
    // A name that does not convert becomes "?", so the error being built still reaches the caller.
    return to_utf8(p.native()).value_or("?");
}

}  // namespace

std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& file) {
    // Asks for the attributes alone, not for the data. FILE_FLAG_BACKUP_SEMANTICS lets a directory
    // open too; stamp_of then turns it away.
    Handle h(CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return std::nullopt;
    return stamp_of(h.get());
}

std::optional<FileContent> read_regular_file(const std::filesystem::path& file) {
    Handle h(CreateFileW(file.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
    if (!h.valid()) {
        // Kept at once, since GetFileAttributesW below may replace the last error, and this is the
        // one to report.
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME)
            return std::nullopt;
        // Tells a regular file that refuses to open, which throws, from a directory or a path
        // whose attributes cannot be read, which count as no file.
        const DWORD attrs = GetFileAttributesW(file.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
        throw windows_error(err, "open " + utf8_of(file));
    }
    auto stamp = stamp_of(h.get());
    if (!stamp) return std::nullopt;
    std::string data(static_cast<std::size_t>(stamp->size), '\0');
    std::size_t got = 0;
    // Ends only when ReadFile yields 0 bytes. There must be room before each call, since a request
    // for 0 bytes would look like the end; an empty file therefore starts by growing to 65536.
    for (;;) {
        if (got == data.size()) data.resize(got + 65536);  // the file grew since it was looked at
        const std::size_t room = data.size() - got;
        // ReadFile takes a 32-bit count, so larger requests are capped at 1 GiB: a file of 2.5 GiB
        // needs at least three reads for its content.
        const DWORD ask = room > 0x40000000 ? 0x40000000 : static_cast<DWORD>(room);
        DWORD n = 0;
        if (!ReadFile(h.get(), data.data() + got, ask, &n, nullptr))
            throw windows_error(GetLastError(), "read " + utf8_of(file));
        if (n == 0) break;
        got += n;
    }
    data.resize(got);
    return FileContent{std::move(data), *stamp};
}

std::filesystem::path temporary_beside(const std::filesystem::path& file, bool keep_extension) {
    // Built as wide text, so the file's own name is joined on without a conversion. The random
    // part keeps apart writers within this process.
    const std::wstring tag =
        L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + *to_wide(random_uuid4().substr(0, 8));
    if (keep_extension) return file.parent_path() / (tag + L"-" + file.filename().native());
    return std::filesystem::path(file.native() + tag);
}

namespace {

// True only when no process has the id: one that is denied to us runs.
bool process_gone(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // An unknown id gives ERROR_INVALID_PARAMETER. Other failures, such as denied access, count as
    // running, so the file is kept.
    if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    // A handle can still name a process that has ended.
    const bool ended = GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
    CloseHandle(h);
    return ended;
}

}  // namespace

std::size_t remove_orphaned_temporaries(const std::filesystem::path& dir) noexcept {
    std::size_t removed = 0;
    try {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::wstring name = it->path().filename().native();
            const auto at = name.find(L".tmp-");
            if (at == std::wstring::npos) continue;
            const wchar_t* digits = name.c_str() + at + 5;
            wchar_t* after = nullptr;
            errno = 0;
            const unsigned long long pid = std::wcstoull(digits, &after, 10);
            // Ids are 32-bit here, so a larger number cannot name a process and must not be cut
            // down to one that does.
            if (after == digits || *after != L'-' || errno != 0 || pid == 0 || pid > 0xFFFFFFFFULL) continue;
            // wcstoull itself would skip leading spaces and accept a sign.
            if (*digits < L'0' || *digits > L'9') continue;  // no sign, no space
            if (pid == GetCurrentProcessId()) continue;
            if (!process_gone(static_cast<DWORD>(pid))) continue;
            if (!it->is_regular_file(ec)) continue;
            // An error left in ec by this call does not stop the scan: increment sets it anew
            // before the loop condition reads it.
            if (std::filesystem::remove(it->path(), ec)) ++removed;
        }
    } catch (...) {}
    return removed;
}

void replace_file(const std::filesystem::path& file, std::string_view bytes) {
    const std::filesystem::path tmp = temporary_beside(file);
    // CREATE_NEW fails if the name exists rather than overwriting another writer's file. The share
    // mode of 0 keeps others from opening the file while it is being written.
    Handle h(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr));
    if (!h.valid()) throw windows_error(GetLastError(), "create " + utf8_of(tmp));
    auto fail = [&](DWORD err, const char* what) {
        // The handle has to go first: it was opened without FILE_SHARE_DELETE, so DeleteFileW
        // would fail while it is open.
        if (h.valid()) h.close();
        DeleteFileW(tmp.c_str());
        throw windows_error(err, std::string(what) + " " + utf8_of(file));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t left = bytes.size() - done;
        const DWORD ask = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!WriteFile(h.get(), bytes.data() + done, ask, &n, nullptr)) fail(GetLastError(), "write");
        // A success that wrote nothing would otherwise repeat this loop without end.
        if (n == 0) fail(ERROR_WRITE_FAULT, "write");
        done += n;
    }
    // The content is flushed before the move, so that the target's name is not given to data still
    // waiting in the cache.
    if (!FlushFileBuffers(h.get())) fail(GetLastError(), "write");
    if (!h.close()) fail(GetLastError(), "write");
    // Without MOVEFILE_REPLACE_EXISTING the move would fail whenever the target already exists.
    // The handle is closed by now, as its share mode would block the rename.
    if (!MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail(GetLastError(), "rename");
}

}  // namespace platform
