#include "app/store/history.h"

#include "app/errors/user_error.h"

#include "core/json.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace app {

namespace json = boost::json;

namespace {

#ifdef _WIN32
constexpr const char* LINE_END = "\r\n";
#else
constexpr const char* LINE_END = "\n";
#endif

// The last `count` lines of the file, oldest first. Lines end in LF, CR LF
// or CR, and a line end at the very end starts no further line. The file is
// read backwards into one growing tail, each read at least as long as what is
// already held, and scanned backwards only until `count` lines are known: the
// cost follows the lines asked for, not the file's length.
std::vector<std::string> last_lines(int fd, std::size_t count) {
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size <= 0 || count == 0) return {};
    std::string tail;  // the file's bytes from `at` to its end
    off_t at = size;
    // Makes the byte at offset `want` part of the tail; false when it is
    // before the file's start.
    const auto reach = [&](off_t want) {
        if (want < 0) return false;
        while (want < at) {
            const off_t grow =
                std::max<off_t>(static_cast<off_t>(tail.size()),
                                std::clamp<off_t>(static_cast<off_t>(count) * 640 + 4096, 4096, 1 << 20));
            const off_t from = std::max<off_t>(0, at - grow);
            std::string more(static_cast<std::size_t>(at - from), '\0');
            if (::pread(fd, more.data(), more.size(), from) != static_cast<ssize_t>(more.size()))
                throw UserError("读取历史记录失败");
            more += tail;
            tail = std::move(more);
            at = from;
        }
        return true;
    };
    const auto byte = [&](off_t off) { return tail[static_cast<std::size_t>(off - at)]; };

    reach(size - 1);
    off_t end = size;  // where the line being looked for ends
    if (byte(size - 1) == '\n') {
        end = size - 1;
        if (reach(size - 2) && byte(size - 2) == '\r') end = size - 2;
    } else if (byte(size - 1) == '\r') {
        end = size - 1;
    }
    std::vector<std::string> lines;  // newest first
    while (lines.size() < count) {
        off_t p = end;  // the line is [p, end); p walks back to its start
        for (;;) {      // through the bytes held, then through more of the file
            const char* held = tail.data();
            std::size_t i = static_cast<std::size_t>(p - at);
            while (i > 0 && held[i - 1] != '\n' && held[i - 1] != '\r') --i;
            p = at + static_cast<off_t>(i);
            if (i > 0 || !reach(p - 1)) break;  // at a line end, or at the file's start
        }
        lines.emplace_back(tail, static_cast<std::size_t>(p - at), static_cast<std::size_t>(end - p));
        if (p == 0) break;  // the file's first line
        // The line end before it: CR LF once, else one byte.
        end = p - 1;
        if (byte(p - 1) == '\n' && reach(p - 2) && byte(p - 2) == '\r') end = p - 2;
    }
    return {lines.rbegin(), lines.rend()};
}

}  // namespace

namespace {

// Brings the file back to whole lines before an append: a last line without
// its end is either a record written without one (kept, and ended) or what a
// write cut off by a crash left (dropped: no reader can use it, and the next
// line must not be glued to it). `fd` is open for appending to `file`; the
// file's new size, or -1 for a file that is not a regular one.
off_t end_with_whole_line(int fd, const std::filesystem::path& file) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const off_t size = st.st_size;
    if (size == 0) return size;
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw UserError("读取历史记录失败");
    char last = 0;
    std::vector<std::string> tail;
    try {
        if (::pread(in, &last, 1, size - 1) != 1) throw UserError("读取历史记录失败");
        if (last != '\n' && last != '\r') tail = last_lines(in, 1);
    } catch (...) {
        ::close(in);
        throw;
    }
    ::close(in);
    if (last == '\n' || last == '\r') return size;
    const std::string piece = tail.empty() ? std::string() : tail.back();
    bool whole = false;
    try {
        core::parse_json(piece);
        whole = !piece.empty();
    } catch (const std::exception&) {}
    if (whole) {
        if (::write(fd, LINE_END, std::strlen(LINE_END)) != static_cast<ssize_t>(std::strlen(LINE_END)))
            throw UserError("无法写入历史记录：" + std::string(std::strerror(errno)));
        return size + static_cast<off_t>(std::strlen(LINE_END));
    }
    const off_t cut = size - static_cast<off_t>(piece.size());
    if (::ftruncate(fd, cut) != 0) throw UserError("无法写入历史记录：" + std::string(std::strerror(errno)));
    return cut;
}

}  // namespace

void History::append_history(const json::object& record) {
    std::string line = core::to_json(record, {core::JsonLayout::spaced});
    line += LINE_END;
    std::unique_lock lock(lock_);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw UserError("无法写入历史记录：" + std::string(std::strerror(errno)));
    // Another program on the same data folder appends under the same lock.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
    try {
        const off_t before = end_with_whole_line(fd, file_);
        std::size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                int err = n < 0 ? errno : ENOSPC;
                // A full disk took part of the line: the part goes again, so
                // that the file keeps whole lines only.
                if (done > 0 && before >= 0) (void)!::ftruncate(fd, before);
                throw UserError("无法写入历史记录：" + std::string(std::strerror(err)));
            }
            done += static_cast<std::size_t>(n);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

json::array History::read_history(int limit) const {
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) return {};
    std::vector<std::string> lines;
    {
        std::shared_lock lock(lock_);  // readers look together; an append waits for them
        int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {};
        try {
            lines = last_lines(fd, static_cast<std::size_t>(std::max(1, limit)));
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    }
    json::array out;
    out.reserve(lines.size());
    core::JsonReader reader;  // one parser for all the lines
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        try {
            boost::system::error_code ec;
            std::size_t used = 0;
            if (auto value = reader.read(*it, ec, used)) out.push_back(std::move(*value));
            // else a blank or cut-off line
        } catch (const std::exception&) {
            // out of memory for a line: skipped like one that does not parse
        }
    }
    return out;
}

}  // namespace app
