/*
 * Loads and saves the sandbox's login sessions as a small JSON file that is treated as untrusted
 * input. Loading runs in stages: a capped read of the raw bytes, a parse with limited nesting,
 * then a check of each record that sorts live sessions from expired ones. A stage that fails
 * leaves its reason in the result's problem text and no sessions. Saving filters its input through
 * the same token, e-mail and expiry tests that loading applies, so one unacceptable record cannot
 * spoil the file for the next load. No state is kept between calls.
 */
#include "sandbox/session_file.h"

#include "core/json.h"
#include "platform/file_io.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

namespace sandbox {

namespace json = boost::json;

namespace {

constexpr int VERSION = 1;
constexpr std::size_t TOKEN_MIN = 16;
constexpr std::size_t TOKEN_MAX = 128;
constexpr std::size_t EMAIL_MAX = 254;

bool token_ok(std::string_view t) {
    if (t.size() < TOKEN_MIN || t.size() > TOKEN_MAX) return false;
    return std::all_of(t.begin(), t.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Valid UTF-8 is the parser's to check; control characters are ours.
bool email_ok(std::string_view e) {
    if (e.empty() || e.size() > EMAIL_MAX) return false;
    return std::none_of(e.begin(), e.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// A time already past still passes here, since an expired record is normal and must not count as
// damage; callers compare with `now` separately. The upper bound is 316,224,000 seconds after
// `now`.
bool expiry_ok(std::int64_t expires_at, std::int64_t now) {
    return expires_at > 0 && expires_at <= now + SESSION_MAX_LIFETIME_SECONDS;
}

// The parser yields a signed or unsigned integer, or a double, depending on the literal. 1.0 is a
// double and is refused, as is an unsigned value above INT64_MAX, which the cast could not
// represent.
std::optional<std::int64_t> integer(const json::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get_uint64());
    return std::nullopt;
}

// The file's bytes, at most SESSION_FILE_MAX_BYTES of them, or why not. A
// FIFO or a device at the path is refused before any read could block on it.
std::optional<std::string> read_capped(const std::filesystem::path& file, SessionFileLoad& out) {
    // O_NONBLOCK lets the open of a FIFO with no writer return at once instead of waiting for one,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Saved first, because the string building below may change errno.
        int err = errno;
        out.missing = err == ENOENT;
        out.problem = out.missing ? "no session file " + file.string() + " yet"
                                  : "cannot open " + file.string() + ": " + std::generic_category().message(err);
        return std::nullopt;
    }
    struct stat st {};
    // Asks the open descriptor rather than the path, so the file examined is the one read even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        out.problem = file.string() + " is not a regular file";
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(st.st_size) > SESSION_FILE_MAX_BYTES) {
        ::close(fd);
        out.problem = file.string() + " is larger than " + std::to_string(SESSION_FILE_MAX_BYTES) + " bytes";
        return std::nullopt;
    }
    // Read until the end or one byte beyond the cap, in case the file grew since fstat.
    std::string data(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), SESSION_FILE_MAX_BYTES) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        // For a 100-byte file the buffer starts at 101 bytes: the first read normally fills 100,
        // and the next, with one byte of room, returns 0 at the end. If the file has grown and all
        // 101 are filled, the buffer becomes 4197 bytes, and so on up to one byte over the cap.
        if (got == data.size()) {
            if (got > SESSION_FILE_MAX_BYTES) break;
            data.resize(std::min(data.size() + 4096, SESSION_FILE_MAX_BYTES + 1));
        }
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            out.problem = "cannot read " + file.string() + ": " + std::generic_category().message(err);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > SESSION_FILE_MAX_BYTES) {
        out.problem = file.string() + " is larger than " + std::to_string(SESSION_FILE_MAX_BYTES) + " bytes";
        return std::nullopt;
    }
    data.resize(got);
    return data;
}

// What is wrong with `v` as the file's content, or "" with its live records
// added to `out`.
std::string check(const json::value& v, std::int64_t now, SessionFileLoad& out) {
    if (!v.is_object()) return "not a JSON object";
    const json::object& top = v.as_object();
    const json::value* version = top.if_contains("version");
    // An empty optional compares unequal to VERSION, so a version that is not an integer is
    // refused here too.
    if (!version || integer(*version) != VERSION) return "not version " + std::to_string(VERSION);
    const json::array* records = core::array_member(top, "sessions");
    if (!records) return "no \"sessions\" list";
    if (records->size() > SESSION_FILE_MAX_RECORDS)
        return "more than " + std::to_string(SESSION_FILE_MAX_RECORDS) + " sessions";
    // Collected apart from `out`, so a bad record late in the list leaves nothing half-filled
    // there.
    std::vector<SavedSession> live;
    std::size_t expired = 0;
    for (std::size_t i = 0; i < records->size(); ++i) {
        // Errors name a record by its position counted from 1, which keeps tokens out of the
        // message.
        const std::string where = "session " + std::to_string(i + 1) + ": ";
        if (!(*records)[i].is_object()) return where + "not an object";
        const json::object& r = (*records)[i].as_object();
        const json::string* token = core::string_member(r, "token");
        const json::string* email = core::string_member(r, "email");
        const json::value* expires = r.if_contains("expires_at");
        if (!token || !token_ok(*token)) return where + "no valid token";
        if (!email || !email_ok(*email)) return where + "no valid e-mail";
        std::optional<std::int64_t> at = expires ? integer(*expires) : std::nullopt;
        if (!at || !expiry_ok(*at, now)) return where + "no valid expiry";
        // A record expiring exactly at `now` is already expired; the save filter draws the line at
        // the same point.
        if (*at <= now) {
            ++expired;
            continue;
        }
        live.push_back({std::string(*token), std::string(*email), *at});
    }
    out.sessions = std::move(live);
    out.expired = expired;
    return {};
}

// A write may accept only part of the bytes, so this continues from where the last one stopped.
void write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "write");
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

SessionFileLoad load_session_file(const std::filesystem::path& file, std::int64_t now) {
    SessionFileLoad out;
    try {
        std::optional<std::string> text = read_capped(file, out);
        // The reason is already in `out`, set by read_capped.
        if (!text) return out;
        json::parse_options opts;
        opts.max_depth = 8;  // the format nests three deep
        boost::system::error_code ec;
        json::value v = json::parse(*text, ec, {}, opts);
        std::string wrong = ec ? "not JSON (" + ec.message() + ")" : check(v, now, out);
        if (!wrong.empty()) {
            out = {};
            out.problem = file.string() + " is damaged: " + wrong;
        }
    } catch (const std::exception& e) {  // memory, mostly
        out = {};
        out.problem = "cannot read " + file.string() + ": " + e.what();
    }
    return out;
}

void save_session_file(const std::filesystem::path& file, std::vector<SavedSession> sessions, std::int64_t now) {
    std::erase_if(sessions, [now](const SavedSession& s) {
        return !token_ok(s.token) || !email_ok(s.email) || !expiry_ok(s.expires_at, now) || s.expires_at <= now;
    });
    // Sorted only when some must go; otherwise the caller's order is kept. Among equal expiries
    // the earlier in the list wins.
    if (sessions.size() > SESSION_FILE_MAX_RECORDS) {
        std::stable_sort(sessions.begin(), sessions.end(),
                         [](const SavedSession& a, const SavedSession& b) { return a.expires_at > b.expires_at; });
        sessions.resize(SESSION_FILE_MAX_RECORDS);
    }
    json::array records;
    for (const SavedSession& s : sessions)
        records.push_back(json::object{{"token", s.token}, {"email", s.email}, {"expires_at", s.expires_at}});
    std::string text = core::to_json(json::object{{"version", VERSION}, {"sessions", std::move(records)}},
                                     {core::JsonLayout::indented}) +
                       "\n";

    const std::filesystem::path tmp = platform::temporary_beside(file);
    int fd = -1;
    bool created = false;  // the temporary is ours to remove
    try {
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + tmp.filename().string());
        // Set only after O_EXCL has succeeded: if the name was already taken, that file is someone
        // else's and the handler must not unlink it.
        created = true;
        // The mode asked for at creation is only narrowed by the umask; this makes it exact.
        if (::fchmod(fd, 0600) != 0) throw std::system_error(errno, std::generic_category(), "chmod");
        write_all(fd, text);
        // Flushed before the rename, so that a crash cannot leave the final name pointing at
        // contents that never reached the disk.
        if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
        int closed = ::close(fd);
        // Cleared before the result is tested, so the handler does not close the descriptor a
        // second time.
        fd = -1;
        if (closed != 0) throw std::system_error(errno, std::generic_category(), "close");
        // Replaces the old file in one step: a reader opening the path gets the old contents or
        // the new, not a mixture.
        if (::rename(tmp.c_str(), file.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "rename");
    } catch (const std::system_error& e) {
        if (fd >= 0) ::close(fd);
        if (created) ::unlink(tmp.c_str());
        throw std::system_error(e.code(), "cannot write " + file.string() + " (" + e.what() + ")");
    }
}

}  // namespace sandbox
