/*
 * Wraps SQLite's C interface so that error codes become SqliteError and handles are released by
 * destructors. A Statement borrows its SqliteDb by reference: it is prepared on construction, then
 * goes through bind, step and the column readers, and reset readies it for another round. For
 * checkpoints the WAL hook notes the length of the log at a commit, and checkpoint() copies the
 * log and sets that count back to 0.
 */
#include "app/gallery/sqlite_db.h"

#include <sqlite3.h>

namespace app {

namespace {

// Call it right after the failure: sqlite3_errmsg describes the connection's latest call, so
// another one in between would change the text.
[[noreturn]] void fail(sqlite3* db, int code) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    throw SqliteError(code, message);
}

}  // namespace

SqliteDb::SqliteDb(const std::filesystem::path& file, int busy_ms) {
    // NOMUTEX drops SQLite's own lock on the connection, so two threads must not use it at once.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails. The message lives in it and
        // is copied before the close, which is done here because a throwing constructor runs no
        // destructor.
        const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError(rc, message);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_ms);
}

SqliteDb::~SqliteDb() {
    // The v2 close accepts statements not yet finalized and puts off the release until the last of
    // them is gone.
    sqlite3_close_v2(db_);
}

void SqliteDb::exec(const char* sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errstr(rc);
        // SQLite allocated this text, so it is freed here, after the copy and before the throw;
        // null is accepted.
        sqlite3_free(error);
        throw SqliteError(rc, message);
    }
}

void SqliteDb::checkpoint_by_hand() {
    // A WAL hook of our own replaces the automatic checkpoint's.
    sqlite3_wal_hook(
        db_,
        [](void* self, sqlite3*, const char*, int pages) {
            // SQLite passes the total of pages now in the log, so the value replaces the old one
            // and is not added to it.
            static_cast<SqliteDb*>(self)->wal_pages_ = pages;
            return SQLITE_OK;
        },
        this);
}

bool SqliteDb::checkpoint() {
    int log = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    // Extended codes are on, so the low byte holds the primary one: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff is 5, SQLITE_BUSY.
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) return false;
    if (rc != SQLITE_OK) fail(db_, rc);
    // A passive checkpoint can succeed in part: with log = 120 and copied = 80 the count stays,
    // and the owner can try again later.
    if (copied < log) return false;
    wal_pages_ = 0;
    return true;
}

Statement::Statement(SqliteDb& db, const char* sql) : db_(db) {
    const int rc = sqlite3_prepare_v3(db.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(db.handle(), rc);
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's view may end before
    // step().
    const int rc = sqlite3_bind_text64(stmt_, i, text.data(), static_cast<sqlite3_uint64>(text.size()),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) fail(db_.handle(), rc);
    return *this;
}

Statement& Statement::bind(int i, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, i, value);
    if (rc != SQLITE_OK) fail(db_.handle(), rc);
    return *this;
}

Statement& Statement::bind_null(int i) {
    const int rc = sqlite3_bind_null(stmt_, i);
    if (rc != SQLITE_OK) fail(db_.handle(), rc);
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_.handle(), rc);
}

void Statement::reset() {
    // The result is ignored because it only repeats the failure of the last step, which step() has
    // thrown. Bindings survive a reset, hence the separate clear.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::integer(int column) const {
    // NULL reads as 0 here and as an empty string in text(); is_null tells them apart.
    return sqlite3_column_int64(stmt_, column);
}

std::string Statement::text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // Asked after the text, so that it counts the bytes of the UTF-8 form; with it a value holding
    // a zero byte is kept whole.
    const int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

bool Statement::is_null(int column) const {
    // Ask this before text() or integer() on the same column, since SQLite leaves the type
    // undefined after a conversion.
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

}  // namespace app
