// The account stand-in's sessions on disk, so that a demo login the workbench
// remembers outlives a restart of tavrel-sandbox: one JSON file holding the
// tokens issued and not ended, each with its account and its expiry,
//
//   {"version": 1, "sessions": [{"token": T, "email": E, "expires_at": S}, ...]}
//
// (S in seconds since the epoch). The file is hostile when read: it is read
// only when it is a regular file of at most SESSION_FILE_MAX_BYTES, and every
// record is checked; one record that fails makes the whole file count as
// damaged. It is written whole to a temporary file of its own beside it, with
// mode 0600 (its tokens are live credentials), and renamed into place.
// Stateless functions; any thread, but writers of one file are serialised by
// their caller (AccountService::keep_sessions_in).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sandbox {

struct SavedSession {
    std::string token;
    std::string email;
    std::int64_t expires_at = 0;  // seconds since the epoch
    bool operator==(const SavedSession&) const = default;
};

inline constexpr std::size_t SESSION_FILE_MAX_BYTES = 1 << 20;
inline constexpr std::size_t SESSION_FILE_MAX_RECORDS = 1000;
// Farther than this past the present, an expiry is a damaged record.
inline constexpr std::int64_t SESSION_MAX_LIFETIME_SECONDS = 10LL * 366 * 24 * 3600;

struct SessionFileLoad {
    std::vector<SavedSession> sessions;  // the live ones, in the file's order
    std::size_t expired = 0;             // records dropped because their expiry has passed
    // Empty when the file was read; otherwise why no session came from it,
    // one line naming the file and no token ("missing", "damaged: ...").
    std::string problem;
    bool missing = false;  // no file there (yet)
};

// Reads `file` as it stands at `now` (seconds since the epoch). Never throws
// for what the file holds or whether it can be read; the answer says.
SessionFileLoad load_session_file(const std::filesystem::path& file, std::int64_t now);

// Replaces `file` with `sessions` as of `now`: the expired ones and those that
// would not load again are left out, and of more than SESSION_FILE_MAX_RECORDS
// the latest to expire are kept. Throws std::system_error naming the file,
// leaving it as it was and no temporary file behind.
void save_session_file(const std::filesystem::path& file, std::vector<SavedSession> sessions, std::int64_t now);

}  // namespace sandbox
