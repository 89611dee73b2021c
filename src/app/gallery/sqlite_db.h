// `SqliteDb`, one SQLite connection, and `Statement`, one prepared statement
// on it with bound parameters: the only way the gallery speaks SQL, so that
// no text from outside is ever pasted into a statement. Failures throw
// `SqliteError` with SQLite's code and message. A connection and its
// statements are used by one thread at a time (their owner's lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace app {

class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class SqliteDb {
public:
    // Opens (creating it when missing) the database file, with a wait of
    // `busy_ms` for a lock another connection holds.
    SqliteDb(const std::filesystem::path& file, int busy_ms);
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    // Runs fixed statements that take no parameters (the schema, BEGIN).
    void exec(const char* sql);
    sqlite3* handle() const { return db_; }

    // A database in WAL mode: no commit on this connection copies the log
    // into the database file any more (SQLite's automatic checkpoint, in
    // the committing thread); its owner calls checkpoint() when it sees fit.
    void checkpoint_by_hand();
    // Pages in the log after this connection's last commit, 0 again once a
    // checkpoint() copied them all (counted once checkpoint_by_hand() was called).
    int wal_pages() const { return wal_pages_; }
    // A PASSIVE checkpoint: copies into the database file what the log
    // holds that no reader still needs, without waiting for anyone. True
    // when the whole log was copied; false when a reader or another
    // checkpoint held part of it back. Other failures throw.
    bool checkpoint();

private:
    sqlite3* db_ = nullptr;
    int wal_pages_ = 0;  // written by SQLite's WAL hook on the committing thread, the connection's user
};

class Statement {
public:
    Statement(SqliteDb& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, as in SQLite.
    Statement& bind(int i, std::string_view text);
    Statement& bind(int i, std::int64_t value);
    Statement& bind_null(int i);
    // The next row (true) or the end (false); an error throws.
    bool step();
    // Clears the bindings and starts the statement again.
    void reset();

    std::int64_t integer(int column) const;
    std::string text(int column) const;
    bool is_null(int column) const;

private:
    SqliteDb& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace app
