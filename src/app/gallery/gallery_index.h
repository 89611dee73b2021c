// `GalleryIndex`, the gallery's index of the history file in SQLite
// (data/gallery.sqlite, WAL): one row per history line and per image, an
// FTS5 table (trigram tokenizer) over prompt, title and revised prompt, and
// the user's marks (favourite, hidden) per file id. The history file stays
// the record: the index follows it by byte offset and can always be built
// again from it; the marks are also appended to data/gallery_marks.jsonl,
// from which the table is restored when the database was lost.
//
// Threads: the index's own thread opens the database and indexes (at start,
// on `history_appended()`, and every few seconds for writers elsewhere), so
// neither the constructor nor start() waits for the database. query(),
// set_mark() and status() are called by any thread (the routes:
//   GET /api/gallery       -> check_query(q), then query(q); nothing back
//                             means "unavailable": answer from
//                             History::read_history as /api/history does;
//   POST /api/gallery/mark -> set_mark(id, fav, hidden)),
// one at a time on one connection of their own. Failures the user sees are
// UserError.
//
// A database that cannot be opened or used (damaged, locked, disk full)
// makes the index unavailable with its reason, said once on the console;
// it never stops the service and nothing is retried until the next start.
#pragma once

#include "app/gallery/gallery_query.h"
#include "app/gallery/marks_file.h"
#include "core/mutex.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace app {

class SqliteDb;

struct GalleryFiles {
    std::filesystem::path history;   // data/history.jsonl
    std::filesystem::path database;  // data/gallery.sqlite
    std::filesystem::path marks;     // data/gallery_marks.jsonl

    static GalleryFiles in(const std::filesystem::path& data_dir);
};

struct GalleryStatus {
    enum class State { opening, ready, unavailable };
    State state = State::opening;
    std::string reason;      // why it is unavailable
    double indexed = 0;      // bytes indexed / the history file's size; 1 when caught up
    bool caught_up = false;  // the last pass reached the file's end
    // Bytes of the history file not in the index yet, as the last pass
    // found them (unknown, the largest value, until the first pass).
    std::int64_t behind = INT64_MAX;
    std::int64_t rows = 0;      // history lines in the index
    std::int64_t rebuilds = 0;  // times the index was built again from the start since start()
};

class GalleryIndex {
public:
    // Lines of the history file committed per transaction while catching up.
    static constexpr int BATCH_LINES = 2000;

    explicit GalleryIndex(GalleryFiles files);
    ~GalleryIndex();  // stops the thread and waits for it
    GalleryIndex(const GalleryIndex&) = delete;
    GalleryIndex& operator=(const GalleryIndex&) = delete;

    // Starts the index's thread; returns at once.
    void start();
    // Wakes the thread to read what was appended (History::append_history's caller).
    void history_appended();

    GalleryStatus status() const;

    // One page, newest first. Nothing when the index is unavailable (the
    // caller falls back to the history file); an empty page with `indexed`
    // 0 while the database is still being opened. Throws UserError (400)
    // for a query check_query refuses.
    std::optional<GalleryPage> query(const GalleryQuery& q);

    // Sets the favourite and/or hidden mark of a file id (the other kept
    // as it was); the id's marks after it. Written to the marks file first,
    // then to the table. Throws UserError: 400 for an id that is no file's,
    // 503 while the index is not ready.
    Mark set_mark(const std::string& id, std::optional<bool> fav, std::optional<bool> hidden);

private:
    void run();
    void open_database();
    void catch_up();
    void go_unavailable(const std::string& reason);
    bool stopping() const;

    const GalleryFiles files_;
    std::thread thread_;

    mutable core::Mutex wake_lock_;  // guards wake_ and stop_
    core::CondVar wake_cv_;
    bool wake_ GUARDED_BY(wake_lock_) = false;
    bool stop_ GUARDED_BY(wake_lock_) = false;

    mutable core::Mutex state_lock_;  // guards status_
    GalleryStatus status_ GUARDED_BY(state_lock_);

    std::unique_ptr<SqliteDb> writer_;  // the thread's own connection
    std::int64_t rows_ = 0;             // the thread's: history lines in the index
    std::int64_t last_size_ = -1;       // the thread's: the history file's size when it last read it

    core::Mutex user_lock_;  // guards user_ and the callers' use of it
    std::unique_ptr<SqliteDb> user_ GUARDED_BY(user_lock_);
    std::atomic<std::int64_t> generation_{0};  // bumped by every commit; totals are kept per generation
    struct Totals;
    std::unique_ptr<Totals> totals_ GUARDED_BY(user_lock_);
};

}  // namespace app
