#include "app/store/history.h"

#include "app/errors/user_error.h"

#include "core/config_file.h"
#include "core/json.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace app {

namespace json = boost::json;

namespace {

#ifdef _WIN32
constexpr const char* LINE_END = "\r\n";
#else
constexpr const char* LINE_END = "\n";
#endif

// The lines of `text`, split at LF, CR LF and CR; a line end at the very end
// starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        out.emplace_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) out.emplace_back(text.substr(start));  // a last line without its end
    return out;
}

// Line ends in `text` taken on its own: CR LF once, a lone CR or LF once each.
std::size_t line_ends(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\r' || (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))) ++n;
    return n;
}

// The last `count` lines of the file, oldest first, read backwards in blocks
// until enough whole lines are in hand. The blocks are joined once, at the
// end: a line of many blocks costs its length once, not once per block.
std::vector<std::string> last_lines(int fd, std::size_t count) {
    off_t at = ::lseek(fd, 0, SEEK_END);
    constexpr off_t BLOCK = 64 * 1024;
    std::vector<std::string> blocks;  // newest first
    std::size_t held = 0;             // bytes in blocks
    std::size_t ends = 0;             // line ends in the blocks joined
    bool open_last = false;           // the file's last line has no line end
    while (at > 0) {
        off_t from = at > BLOCK ? at - BLOCK : 0;
        std::string block(static_cast<std::size_t>(at - from), '\0');
        if (::pread(fd, block.data(), block.size(), from) != static_cast<ssize_t>(block.size()))
            throw UserError("读取历史记录失败");
        at = from;
        if (blocks.empty()) open_last = block.back() != '\n' && block.back() != '\r';
        ends += line_ends(block);
        if (!blocks.empty() && block.back() == '\r' && blocks.back().front() == '\n') --ends;  // one CR LF
        held += block.size();
        blocks.push_back(std::move(block));
        // Before `at`, the piece up to the first line end may have begun earlier.
        const std::size_t whole = at > 0 ? (ends > 0 ? ends - 1 + open_last : 0) : ends + open_last;
        if (whole >= count) break;
    }
    std::string tail;
    if (blocks.size() == 1) {
        tail = std::move(blocks.front());  // the usual case: one block, not copied again
    } else {
        tail.reserve(held);
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) tail += *it;
    }
    blocks.clear();
    std::string_view whole(tail);
    if (at > 0) {  // the piece before the first line end began before `at`
        auto first = whole.find_first_of("\r\n");
        if (first == std::string_view::npos) return {};
        whole.remove_prefix(first + 1);
        if (tail[first] == '\r' && !whole.empty() && whole.front() == '\n') whole.remove_prefix(1);
    }
    // Only the lines asked for are copied out of the blocks.
    std::vector<std::string_view> lines = split_lines(whole);
    const std::size_t skip = lines.size() > count ? lines.size() - count : 0;
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end());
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
    std::lock_guard lock(lock_);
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
        std::lock_guard lock(lock_);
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
