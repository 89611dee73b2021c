// What a gallery page asks for (`GalleryQuery`, filled by GET /api/gallery
// from q, tier, mode, from, to, fav, hidden, limit and cursor), what it gets
// (`GalleryPage`), and the checks of the caller's text: the opaque cursor,
// the dates and the search text as an FTS5 phrase. Values; any thread.
#pragma once

#include <boost/json/array.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app {

constexpr int GALLERY_DEFAULT_LIMIT = 60;
constexpr int GALLERY_MAX_LIMIT = 200;

struct GalleryQuery {
    std::string q;                      // a substring of the prompt, title or revised prompt; empty for all
    std::string tier;                   // the record's `quality`, exactly; empty for all
    std::string mode;                   // "图生图" or "文生图", exactly; empty for all
    std::string from;                   // "YYYY-MM-DD", the first day shown; empty for no bound
    std::string to;                     // "YYYY-MM-DD", the last day shown; empty for no bound
    bool fav_only = false;              // only records with a favourite image
    bool show_hidden = false;           // also records whose every image is hidden
    int limit = GALLERY_DEFAULT_LIMIT;  // 1 to GALLERY_MAX_LIMIT
    std::string cursor;                 // `next` of the page before; empty for the first page
};

struct GalleryPage {
    // History records, newest first, each as written in the file with
    // `fav` and `hidden` added to every object of its `results`.
    boost::json::array items;
    std::int64_t total = 0;           // records that pass the filters, in all pages
    std::optional<std::string> next;  // the cursor of the page after; none at the end
    double indexed = 0;               // how much of the history file the index holds, 0 to 1
};

// Where a page ended. From the index: the last record's row. Rows follow
// the lines of the history file, which are in the order the jobs ended, so
// the newest comes first by row alone (a clock set back, or the hour of a
// change from summer time, does not reorder them). From the history file
// itself (while the index cannot answer): how many records were shown.
struct GalleryCursor {
    enum class Kind { row, position };
    Kind kind = Kind::row;
    std::int64_t value = 0;
};

std::string encode_cursor(const GalleryCursor& c);
// Throws UserError (400) for text that no page handed out.
GalleryCursor decode_cursor(std::string_view text);

// Throws UserError (400) unless the query's limit, dates and texts are
// within bounds.
void check_query(const GalleryQuery& q);

// `text` as one FTS5 string: in double quotes, each quote doubled, so that
// no operator, column filter, prefix star or NEAR group of the caller's is
// read as syntax.
std::string fts_phrase(std::string_view text);

// `text` for LIKE ... ESCAPE '\': its %, _ and \ taken literally, inside %...%.
std::string like_pattern(std::string_view text);

// How many characters (code points) the UTF-8 text has.
std::size_t utf8_length(std::string_view text);

}  // namespace app
