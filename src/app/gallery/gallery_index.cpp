/*
 * Keeps an SQLite index in step with the history file on a background thread, and answers gallery
 * pages and mark changes from it. The thread opens the database, takes in the marks file, then
 * makes a pass over new history at each wake-up or poll, using its own connection. Queries and
 * mark changes share a second connection under `user_lock_`. Offsets and a head fingerprint stored
 * in the database say where a pass resumes and when it must start over. `generation_` moves with
 * each commit that can change a total, which is how queries know their cached totals are stale.
 */
#include "app/gallery/gallery_index.h"

#include "app/errors/user_error.h"
#include "app/gallery/forward_lines.h"
#include "app/gallery/sqlite_db.h"
#include "app/store/history.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/file_handle.h"

#include <boost/json/object.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <system_error>
#include <vector>

namespace app {

namespace json = boost::json;
using platform::FileHandle;

namespace {

constexpr int BUSY_MS = 5000;
constexpr std::int64_t HEAD_BYTES = 4096;
constexpr auto POLL = std::chrono::seconds(3);
constexpr std::size_t PAGE_BUDGET_BYTES = 32 << 20;

// The index can always be built again from the history file; the marks
// table is the user's and is never dropped.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS lines(
  id INTEGER PRIMARY KEY, offset INTEGER NOT NULL, time TEXT NOT NULL, job TEXT NOT NULL, mode TEXT NOT NULL,
  tier TEXT NOT NULL, size TEXT NOT NULL, ratio TEXT NOT NULL, prompt TEXT NOT NULL, title TEXT NOT NULL,
  revised TEXT NOT NULL, images INTEGER NOT NULL, record TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS lines_time ON lines(time);
CREATE TABLE IF NOT EXISTS images(
  line INTEGER NOT NULL, n INTEGER NOT NULL, file_id TEXT NOT NULL, w INTEGER NOT NULL, h INTEGER NOT NULL,
  bytes INTEGER NOT NULL, PRIMARY KEY(line, n)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS images_file ON images(file_id);
CREATE VIRTUAL TABLE IF NOT EXISTS lines_fts USING fts5(
  prompt, title, revised, content='lines', content_rowid='id', tokenize='trigram');
CREATE TABLE IF NOT EXISTS marks(file_id TEXT PRIMARY KEY, fav INTEGER NOT NULL, hidden INTEGER NOT NULL);
)sql";

// 64-bit FNV-1a: a fingerprint of the file's first bytes, to see a file
// that was replaced by another of at least the same length.
std::int64_t fingerprint(std::string_view bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // SQLite integers are signed 64-bit; the cast keeps the bits, so stored and fresh values still
    // compare equal.
    return static_cast<std::int64_t>(h);
}

// Whether an error on a connection says that the database itself cannot be
// used (damaged, not a database, the disk full or failing, no longer
// writable), rather than that it was busy for a moment.
bool database_lost(const SqliteError& e) {
    // The low byte of an SQLite result code is its primary code. An extended code such as 266, a
    // failed read, is 256 + 10 and so falls under SQLITE_IOERR, which is 10.
    switch (e.code() & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM: return true;
    default: return false;
    }
}

std::optional<std::int64_t> head_fingerprint(const FileHandle& file, std::int64_t length) {
    std::string head(static_cast<std::size_t>(length), '\0');
    if (!file.read_at(0, head)) return std::nullopt;
    return fingerprint(head);
}

// A missing key reads as 0, so a new database starts at offset 0 with no head to compare.
std::int64_t meta(SqliteDb& db, const char* key) {
    Statement s(db, "SELECT value FROM meta WHERE key = ?");
    s.bind(1, std::string_view(key));
    return s.step() ? s.integer(0) : 0;
}

void set_meta(SqliteDb& db, const char* key, std::int64_t value) {
    Statement s(db, "INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    s.bind(1, std::string_view(key)).bind(2, value);
    s.step();
}

std::string text_of(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::int64_t integer_of(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (!v) return 0;
    if (v->is_int64()) return v->get_int64();
    // An unsigned value too large for the signed column is held at the largest signed one;
    // fractions and other types give 0.
    if (v->is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get_uint64(), INT64_MAX));
    return 0;
}

void open_pragmas(SqliteDb& db) {
    // Write-ahead logging lets the query connection read while a batch is being written. With
    // NORMAL, a power cut may undo the last commits, but the offset is undone along with its
    // lines, so they are simply read again.
    db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = OFF;");
}

// The statements one pass of indexing uses, prepared once.
struct Writer {
    explicit Writer(SqliteDb& db)
        : db(db),
          line(db,
               "INSERT INTO lines(offset, time, job, mode, tier, size, ratio, prompt, title, revised, images, record) "
               "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
          image(db, "INSERT OR REPLACE INTO images(line, n, file_id, w, h, bytes) VALUES(?, ?, ?, ?, ?, ?)"),
          fts(db, "INSERT INTO lines_fts(rowid, prompt, title, revised) VALUES(?, ?, ?, ?)") {}

    // One history line; false when it holds no record.
    bool add(std::int64_t offset, std::string_view text) {
        // Runs inside the transaction the caller has open. A line that is no JSON object is passed
        // over for good, because the caller's offset moves past it all the same.
        json::value v;
        try {
            v = core::parse_json(text);
        } catch (const std::exception&) {
            return false;
        }
        const auto* o = v.if_object();
        if (!o) return false;
        std::string revised;
        struct Image {
            std::string id;
            std::int64_t w, h, bytes;
        };
        std::vector<Image> images;
        if (const auto* results = o->if_contains("results"); results && results->is_array()) {
            for (const auto& r : results->get_array()) {
                const auto* ro = r.if_object();
                if (!ro) continue;
                const std::string rp = text_of(*ro, "revised_prompt");
                if (!rp.empty()) {
                    // All revised prompts of a line share one searchable column; the line break
                    // keeps a phrase from matching across the end of one and the start of the
                    // next.
                    if (!revised.empty()) revised += '\n';
                    revised += rp;
                }
                const std::string id = text_of(*ro, "id");
                // Only results with a valid id become image rows, and `n` numbers those kept. If
                // the second of three results has no usable id, the third is stored with n = 1,
                // not 2.
                if (is_file_id(id))
                    images.push_back({id, integer_of(*ro, "w"), integer_of(*ro, "h"), integer_of(*ro, "bytes")});
            }
        }
        const std::string prompt = text_of(*o, "prompt");
        const std::string title = text_of(*o, "title");
        // A statement that has been stepped must be reset before it takes new values; SQLite
        // refuses the binding otherwise.
        line.reset();
        line.bind(1, offset)
            .bind(2, text_of(*o, "time"))
            .bind(3, text_of(*o, "job"))
            .bind(4, text_of(*o, "mode"))
            .bind(5, text_of(*o, "quality"))
            .bind(6, text_of(*o, "size"))
            .bind(7, text_of(*o, "ratio"))
            .bind(8, prompt)
            .bind(9, title)
            .bind(10, revised)
            .bind(11, static_cast<std::int64_t>(images.size()))
            .bind(12, text);
        line.step();
        // Read before the full-text insert, which can change the connection's last row id. This id
        // ties together the rows in `lines`, `images` and `lines_fts`.
        const std::int64_t row = sqlite3_last_insert_rowid(db.handle());
        for (std::size_t n = 0; n < images.size(); ++n) {
            image.reset();
            image.bind(1, row)
                .bind(2, static_cast<std::int64_t>(n))
                .bind(3, images[n].id)
                .bind(4, images[n].w)
                .bind(5, images[n].h)
                .bind(6, images[n].bytes);
            image.step();
        }
        fts.reset();
        // The full-text table keeps no copy of the text and does not follow `lines` by itself. It
        // must be given the same row id and the same three texts as the row above, or searches
        // would point at the wrong lines.
        fts.bind(1, row).bind(2, prompt).bind(3, title).bind(4, revised);
        fts.step();
        return true;
    }

    SqliteDb& db;
    Statement line, image, fts;
};

}  // namespace

// The totals of the filters asked for, for the generation they were counted in.
struct GalleryIndex::Totals {
    std::int64_t generation = -1;
    // Keyed by the filter SQL and its values. Only `query` touches it, under `user_lock_`.
    std::map<std::string, std::int64_t> by_filter;
};

GalleryFiles GalleryFiles::in(const std::filesystem::path& data_dir) {
    return {data_dir / "history.jsonl", data_dir / "gallery.sqlite", data_dir / "gallery_marks.jsonl"};
}

GalleryIndex::GalleryIndex(GalleryFiles files) : files_(std::move(files)), totals_(std::make_unique<Totals>()) {}

GalleryIndex::~GalleryIndex() {
    {
        // Set under the lock so that the thread cannot test its wait condition, miss the change
        // and then sleep through the notification. A pass under way looks at the flag only after a
        // full batch, so the join may wait that long.
        core::MutexLock lock(wake_lock_);
        stop_ = true;
    }
    wake_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void GalleryIndex::start() {
    // A second call does nothing, even after `run` has ended on an error: the thread stays
    // joinable until the destructor joins it.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void GalleryIndex::history_appended() {
    {
        core::MutexLock lock(wake_lock_);
        // If a pass is running, the flag stays set and the next wait returns at once, so a line
        // appended after that pass measured the file is not left until the poll.
        wake_ = true;
    }
    wake_cv_.notify_all();
}

bool GalleryIndex::stopping() const {
    core::MutexLock lock(wake_lock_);
    return stop_;
}

GalleryStatus GalleryIndex::status() const {
    core::MutexLock lock(state_lock_);
    return status_;
}

void GalleryIndex::go_unavailable(const std::string& reason) {
    {
        core::MutexLock lock(state_lock_);
        // The first reason is kept and logged once; later failures change nothing.
        if (status_.state == GalleryStatus::State::unavailable) return;
        status_.state = GalleryStatus::State::unavailable;
        status_.reason = reason;
    }
    core::warn("图库索引不可用，图库改读历史文件：" + reason);
}

// The thread's whole life. An exception from the opening or from a pass ends it and marks the
// index unavailable, as nothing here tries again.
void GalleryIndex::run() {
    try {
        open_database();
        while (!stopping()) {
            catch_up();
            core::MutexLock lock(wake_lock_);
            // The lock is released while waiting. The timeout also picks up history that grew
            // without a call to `history_appended`.
            wake_cv_.wait_for(wake_lock_, POLL, [this]() REQUIRES(wake_lock_) { return wake_ || stop_; });
            wake_ = false;
        }
    } catch (const SqliteError& e) {
        go_unavailable(std::string(e.what()) + " (" + files_.database.filename().string() + ")");
    } catch (const std::exception& e) {
        go_unavailable(e.what());
    } catch (...) {
        go_unavailable("索引线程出错");
    }
    writer_.reset();
}

void GalleryIndex::open_database() {
    std::error_code ec;
    if (std::filesystem::exists(files_.database, ec) && !std::filesystem::is_regular_file(files_.database, ec))
        throw std::runtime_error("不是普通文件 (" + files_.database.filename().string() + ")");
    writer_ = std::make_unique<SqliteDb>(files_.database, BUSY_MS);
    open_pragmas(*writer_);
    writer_->exec(SCHEMA);
    // Marks written to the file since the table last took them (all of
    // them for a database that was lost): the file is the marks' record.
    writer_->exec("BEGIN IMMEDIATE");
    {
        Statement upsert(*writer_,
                         "INSERT INTO marks(file_id, fav, hidden) VALUES(?, ?, ?) "
                         "ON CONFLICT(file_id) DO UPDATE SET fav = excluded.fav, hidden = excluded.hidden");
        const std::int64_t read = read_marks(files_.marks, meta(*writer_, "marks_offset"), [&](const Mark& m) {
            upsert.reset();
            upsert.bind(1, m.id).bind(2, std::int64_t{m.fav}).bind(3, std::int64_t{m.hidden});
            upsert.step();
        });
        // Saved in the transaction that holds the marks themselves, so the offset never runs ahead
        // of the table. Marks read twice do no harm, since the last one for an id wins.
        set_meta(*writer_, "marks_offset", read);
    }
    writer_->exec("COMMIT");
    // Opened only after the schema and marks are committed, so the first query finds its tables.
    // Until it is set, queries return an empty page and mark changes ask the user to retry.
    auto user = std::make_unique<SqliteDb>(files_.database, BUSY_MS);
    {
        core::MutexLock lock(user_lock_);
        user_ = std::move(user);
    }
    Statement rows(*writer_, "SELECT count(*) FROM lines");
    rows.step();
    rows_ = rows.integer(0);
    core::MutexLock lock(state_lock_);
    status_.state = GalleryStatus::State::ready;
    status_.rows = rows_;
}

// One pass over the history: measure the file, decide whether it is still the one indexed, clear
// the index if not, then add the new whole lines in batches. It runs on the indexing thread only,
// which owns `writer_`, `rows_` and `last_size_`.
void GalleryIndex::catch_up() {
    std::optional<FileHandle> in;
    std::error_code ec;
    if (std::filesystem::exists(files_.history, ec)) {
        // Something else in its place (a folder, a pipe that would block
        // the read) is not read at all; the index keeps what it has.
        if (!std::filesystem::is_regular_file(files_.history, ec)) return;
        try {
            in = FileHandle::open_read(files_.history);
        } catch (const std::system_error&) {
            return;  // there but unreadable now: tried again at the next pass
        }
        if (!in->is_regular_file()) return;
    }
    // A missing file counts as size 0. If lines were indexed before, the offset is then beyond the
    // size and the index is emptied.
    const std::int64_t size = in ? in->size().value_or(0) : 0;
    SqliteDb& db = *writer_;
    std::int64_t offset = meta(db, "offset");
    const std::int64_t head_len = meta(db, "head_len");
    const std::int64_t head_hash = meta(db, "head_hash");
    // History is expected only to grow. With 900 bytes indexed and a file of 700, it was cut or
    // replaced, and the stored offsets mean nothing.
    bool rebuild = size < offset;
    if (!rebuild && head_len > 0) {
        // `in` holds a file here: a stored head length above 0 comes with an offset at least as
        // large, and the size is not below that offset. A head that cannot be read counts as
        // changed.
        const auto now = head_fingerprint(*in, head_len);
        rebuild = !now || *now != head_hash;
    }
    std::int64_t& rows = rows_;  // counted once at the opening, then kept here
    // At 250 of 1000 bytes this gives 0.25 indexed and 750 behind. When caught up it reports 1.0
    // and 0 even if an unfinished line remains at the end.
    auto publish = [&](std::int64_t at, bool caught_up) {
        core::MutexLock lock(state_lock_);
        status_.indexed = size > 0 ? std::min(1.0, static_cast<double>(at) / static_cast<double>(size)) : 1.0;
        if (caught_up) status_.indexed = 1.0;
        status_.behind = caught_up ? 0 : std::max<std::int64_t>(0, size - at);
        status_.caught_up = caught_up;
        status_.rows = rows;
    };
    if (rebuild) {
        db.exec("BEGIN IMMEDIATE");
        // 'delete-all' is FTS5's own command for emptying a table whose text lives elsewhere; it
        // does not need the old rows. The marks table is left alone.
        db.exec("DELETE FROM lines; DELETE FROM images; INSERT INTO lines_fts(lines_fts) VALUES('delete-all');");
        set_meta(db, "offset", 0);
        set_meta(db, "head_len", 0);
        set_meta(db, "head_hash", 0);
        db.exec("COMMIT");
        offset = 0;
        rows = 0;
        ++generation_;
        core::MutexLock lock(state_lock_);
        ++status_.rebuilds;
    }
    // Nothing new since the last pass (a line still being written stays
    // unread until the file grows again).
    if (offset >= size || (!rebuild && size == last_size_)) {
        publish(offset >= size ? offset : size, true);
        return;
    }
    last_size_ = size;
    publish(offset, false);
    // Commits the lines so far with where they end, so that a crash or a
    // stop resumes after the last commit.
    auto commit = [&](std::int64_t at) {
        set_meta(db, "offset", at);
        // The fingerprint covers only bytes already indexed, so later appends cannot alter it. At
        // offset 900 it takes 900 bytes, at 10000 it takes 4096; at 0 the length is 0 and the next
        // pass makes no comparison.
        const std::int64_t len = std::min(HEAD_BYTES, at);
        set_meta(db, "head_len", len);
        set_meta(db, "head_hash", head_fingerprint(*in, len).value_or(0));
        db.exec("COMMIT");
        ++generation_;
    };
    Writer writer(db);
    int in_batch = 0;
    db.exec("BEGIN IMMEDIATE");
    bool stopped = false;
    const std::int64_t end =
        read_lines_forward(*in, offset, size, HISTORY_LINE_MAX_BYTES, [&](const ForwardLine& line) {
            if (line.text && !line.text->empty() && writer.add(line.start, *line.text)) ++rows;
            // Blank, overlong and unusable lines count towards the batch too, so the offset is
            // also saved across long stretches that add no rows.
            if (++in_batch >= BATCH_LINES) {
                commit(line.next);
                publish(line.next, false);
                in_batch = 0;
                // Asked between the commit and the next BEGIN, so a stop leaves no transaction
                // open. That is also why the code after the walk returns before its final commit,
                // which would have nothing to commit.
                if (stopping()) {
                    stopped = true;
                    return false;
                }
                db.exec("BEGIN IMMEDIATE");
            }
            return true;
        });
    if (stopped) return;
    commit(end);
    // What is left after `end` is a line still being written: indexed once whole.
    publish(end, true);
}

// Pages run from the newest row down. No value means that the index cannot answer and the caller
// needs another source; a page without items is a real answer.
std::optional<GalleryPage> GalleryIndex::query(const GalleryQuery& q) {
    check_query(q);
    std::optional<GalleryCursor> after;
    if (!q.cursor.empty()) {
        after = decode_cursor(q.cursor);
        // A cursor of a page read from the history file goes on there.
        if (after->kind != GalleryCursor::Kind::row) throw UserError("翻页标记无效", 400);
    }
    const GalleryStatus st = status();
    if (st.state == GalleryStatus::State::unavailable) return std::nullopt;
    GalleryPage page;
    page.indexed = st.indexed;
    core::MutexLock lock(user_lock_);
    if (!user_) return page;  // still opening
    try {
        SqliteDb& db = *user_;
        // The filters, from fixed fragments; every value the caller gave is bound.
        std::string where = " FROM lines l WHERE 1";
        std::string row = "l.id";
        // Each entry binds the values of one fragment and moves the parameter number on. They run
        // in the order they were added, so a fragment with a question mark and its entry must be
        // added together and in step.
        std::vector<std::function<void(Statement&, int&)>> binds;
        // A trigram index needs three characters: "cat" is one trigram, "ca" is none.
        if (utf8_length(q.q) >= 3) {
            // The full-text table in its own row order, newest first, so
            // that a page stops after its rows however many lines match.
            where = " FROM lines_fts f JOIN lines l ON l.id = f.rowid WHERE lines_fts MATCH ?";
            row = "f.rowid";
            binds.push_back([phrase = fts_phrase(q.q)](Statement& s, int& i) { s.bind(i++, phrase); });
        }
        auto text_filter = [&](const char* sql, std::string value) {
            where += sql;
            binds.push_back([value = std::move(value)](Statement& s, int& i) { s.bind(i++, value); });
        };
        if (!q.tier.empty()) text_filter(" AND l.tier = ?", q.tier);
        if (!q.mode.empty()) text_filter(" AND l.mode = ?", q.mode);
        if (!q.from.empty()) text_filter(" AND l.time >= ?", q.from);
        if (!q.to.empty()) text_filter(" AND l.time < ?", q.to + "~");  // every time of that day sorts below "~"
        if (!q.q.empty() && utf8_length(q.q) < 3) {
            // Under three characters the trigram index has nothing to
            // look up: the rows are read with LIKE.
            const std::string pattern = like_pattern(q.q);
            where += " AND (l.prompt LIKE ? ESCAPE '\\' OR l.title LIKE ? ESCAPE '\\' OR l.revised LIKE ? ESCAPE '\\')";
            binds.push_back([pattern](Statement& s, int& i) {
                for (int k = 0; k < 3; ++k) s.bind(i++, pattern);
            });
        }
        if (q.fav_only)
            where +=
                " AND EXISTS (SELECT 1 FROM images i JOIN marks m ON m.file_id = i.file_id"
                " WHERE i.line = l.id AND m.fav = 1)";
        if (!q.show_hidden) {
            // The filter costs a lookup per line, so it is added only when something is hidden. It
            // drops a line only when all its images are hidden: with one of two hidden, the line
            // stays and that image carries its flag.
            Statement any(db, "SELECT EXISTS (SELECT 1 FROM marks WHERE hidden = 1)");
            any.step();
            if (any.integer(0))
                where +=
                    " AND (l.images = 0 OR EXISTS (SELECT 1 FROM images i LEFT JOIN marks m ON m.file_id = i.file_id"
                    " WHERE i.line = l.id AND COALESCE(m.hidden, 0) = 0))";
        }
        auto bind_all = [&](Statement& s) {
            int i = 1;
            for (auto& b : binds) b(s, i);
            return i;
        };

        // The total, counted once per filter and state of the index.
        const std::int64_t generation = generation_.load();
        // The generation is read before counting. If the indexing thread commits in between, the
        // total is filed under the older number and thrown away by the next query.
        if (totals_->generation != generation) {
            totals_->generation = generation;
            totals_->by_filter.clear();
        }
        std::string key = where;
        // The separator keeps values apart: tier "ab" with mode "c" must not share a key with tier
        // "a" and mode "bc". The favourite and hidden filters have no values and are told apart by
        // the SQL text.
        for (const auto& part : {q.tier, q.mode, q.from, q.to, q.q}) key += '\x1f' + part;
        if (auto it = totals_->by_filter.find(key); it != totals_->by_filter.end()) {
            page.total = it->second;
        } else {
            Statement count(db, ("SELECT count(*)" + where).c_str());
            bind_all(count);
            count.step();
            page.total = count.integer(0);
            if (totals_->by_filter.size() > 64) totals_->by_filter.clear();
            totals_->by_filter.emplace(std::move(key), page.total);
        }

        std::string sql = "SELECT l.id, l.record" + where;
        // Going on below the last row id, rather than skipping a count of rows, means that lines
        // added between two pages neither repeat nor push out a record.
        if (after) sql += " AND " + row + " < ?";
        sql += " ORDER BY " + row + " DESC LIMIT ?";
        Statement rows(db, sql.c_str());
        int i = bind_all(rows);
        if (after) rows.bind(i++, after->value);
        // One row more than the page holds: for a limit of 50, a 51st row is never shown but
        // proves that a next page exists.
        rows.bind(i, static_cast<std::int64_t>(q.limit) + 1);
        Statement mark(db, "SELECT fav, hidden FROM marks WHERE file_id = ?");
        core::JsonReader reader;
        GalleryCursor last;
        int taken = 0;
        std::size_t held = 0;
        while (rows.step()) {
            std::string text = rows.text(1);
            // A page holds at most PAGE_BUDGET_BYTES of records (lines may
            // be megabytes each); the rest comes with the next page.
            held += text.size();
            // The first record is taken whatever its size, or the cursor could never get past it.
            // After a record of 20 MiB, one of 15 MiB would make 35, over the 32 allowed, so it
            // opens the next page.
            if (taken == q.limit || (taken > 0 && held > PAGE_BUDGET_BYTES)) {
                page.next = encode_cursor(last);
                break;
            }
            ++taken;
            // Moved on before the record is parsed, so an unreadable one is left out of the page
            // yet still passed by the cursor.
            last = {GalleryCursor::Kind::row, rows.integer(0)};
            boost::system::error_code ec;
            std::size_t used = 0;
            auto value = reader.read(text, ec, used);
            if (!value || !value->is_object()) continue;
            auto& record = value->get_object();
            if (auto* results = record.if_contains("results"); results && results->is_array()) {
                for (auto& r : results->get_array()) {
                    auto* ro = r.if_object();
                    if (!ro) continue;
                    bool fav = false, hidden = false;
                    if (const auto* id = ro->if_contains("id"); id && id->is_string()) {
                        mark.reset();
                        mark.bind(1, std::string_view(id->get_string()));
                        if (mark.step()) {
                            fav = mark.integer(0) != 0;
                            hidden = mark.integer(1) != 0;
                        }
                    }
                    (*ro)["fav"] = fav;
                    (*ro)["hidden"] = hidden;
                }
            }
            page.items.push_back(std::move(*value));
        }
    } catch (const SqliteError& e) {
        // Either way this page comes from the history file; only a database
        // that cannot be used is given up for good.
        if (database_lost(e)) go_unavailable(e.what());
        return std::nullopt;
    }
    return page;
}

// Flags not given keep their stored value: an image already marked as favourite and now hidden
// ends up with both. The merged mark is what gets written, so each entry in the file stands on its
// own.
Mark GalleryIndex::set_mark(const std::string& id, std::optional<bool> fav, std::optional<bool> hidden) {
    if (!is_file_id(id)) throw UserError("文件编号无效", 400);
    core::MutexLock lock(user_lock_);
    // `state_lock_` is taken here while `user_lock_` is held. No code here takes them the other
    // way round, and doing so could deadlock.
    const GalleryStatus st = status();
    if (st.state == GalleryStatus::State::unavailable) throw UserError("图库索引不可用：" + st.reason, 503);
    if (!user_) throw UserError("图库索引正在打开，请稍后再试", 503, true);
    try {
        SqliteDb& db = *user_;
        Mark m{id, false, false};
        {
            Statement now(db, "SELECT fav, hidden FROM marks WHERE file_id = ?");
            now.bind(1, std::string_view(id));
            if (now.step()) {
                m.fav = now.integer(0) != 0;
                m.hidden = now.integer(1) != 0;
            }
        }
        if (fav) m.fav = *fav;
        if (hidden) m.hidden = *hidden;
        // The file comes before the table because a lost table is filled again from the file. If
        // the database fails after this, the mark is already on record there.
        const std::int64_t marks_end = append_mark(files_.marks, m);
        // Takes the write lock at once. A batch on the indexing thread may hold it, and a busy
        // error from that wait becomes the retryable 503 below.
        db.exec("BEGIN IMMEDIATE");
        try {
            Statement upsert(db,
                             "INSERT INTO marks(file_id, fav, hidden) VALUES(?, ?, ?) "
                             "ON CONFLICT(file_id) DO UPDATE SET fav = excluded.fav, hidden = excluded.hidden");
            upsert.bind(1, std::string_view(id)).bind(2, std::int64_t{m.fav}).bind(3, std::int64_t{m.hidden});
            upsert.step();
            set_meta(db, "marks_offset", marks_end);
            db.exec("COMMIT");
        } catch (...) {
            // SQLite may already have ended the transaction itself, and ROLLBACK then fails. That
            // second error is dropped so that the first one reaches the caller.
            try {
                db.exec("ROLLBACK");
            } catch (const SqliteError&) {}
            throw;
        }
        // Totals that depend on favourites or hidden images may have changed, so the cached ones
        // must be counted again.
        ++generation_;
        return m;
    } catch (const SqliteError& e) {
        if (!database_lost(e)) throw UserError("图库索引正忙，请稍后再试", 503, true);
        go_unavailable(e.what());
        throw UserError(std::string("图库索引不可用：") + e.what(), 503);
    }
}

}  // namespace app
