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

private:
    sqlite3* db_ = nullptr;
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
