/*
 * Builds one gallery page by walking the given records once, newest first, and testing each
 * against the query's filters. The cursor is a position among the records that pass, so a later
 * page repeats the walk and skips that many matches. The walk runs to the end even after the page
 * is full, because the total counts every match.
 */
#include "app/gallery/gallery_fallback.h"

#include "app/errors/user_error.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <string>
#include <string_view>

namespace app {

namespace json = boost::json;

namespace {

std::string_view text_of(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A substring, with ASCII letters in either case, as the index's search finds them.
bool contains(std::string_view text, std::string_view needle) {
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
               return ascii_lower(a) == ascii_lower(b);
           }) != text.end();
}

bool passes(const json::object& r, const GalleryQuery& q) {
    if (q.fav_only) return false;  // no favourites are known here
    if (!q.tier.empty() && text_of(r, "quality") != q.tier) return false;
    if (!q.mode.empty() && text_of(r, "mode") != q.mode) return false;
    // The first ten characters are compared as text, so both bounds include their own day. A
    // record without a time has an empty day: it fails any `from` bound and passes any `to` bound.
    const std::string_view day = text_of(r, "time").substr(0, 10);
    if (!q.from.empty() && day < q.from) return false;
    if (!q.to.empty() && day > q.to) return false;
    if (q.q.empty()) return true;
    if (contains(text_of(r, "prompt"), q.q) || contains(text_of(r, "title"), q.q)) return true;
    if (const auto* results = r.if_contains("results"); results && results->is_array())
        for (const auto& image : results->get_array())
            if (image.is_object() && contains(text_of(image.get_object(), "revised_prompt"), q.q)) return true;
    return false;
}

}  // namespace

GalleryPage fallback_page(json::array newest_first, const GalleryQuery& q) {
    std::int64_t start = 0;
    if (!q.cursor.empty()) {
        const GalleryCursor c = decode_cursor(q.cursor);
        if (c.kind != GalleryCursor::Kind::position) throw UserError("翻页标记无效", 400);
        start = c.value;
    }
    GalleryPage page;
    page.indexed = 0;
    std::int64_t shown = 0;
    for (auto& value : newest_first) {
        if (!value.is_object() || !passes(value.get_object(), q)) continue;
        const std::int64_t place = page.total++;
        if (place < start) continue;
        if (shown == q.limit) {
            // With `start` 20 and a limit of 10, places 20 to 29 are shown and the match at 30
            // sets the cursor to 30. Later matches write the same value, since `shown` no longer
            // grows.
            page.next = encode_cursor({GalleryCursor::Kind::position, start + shown});
            continue;  // counted, not shown
        }
        auto& record = value.get_object();
        if (auto* results = record.if_contains("results"); results && results->is_array())
            for (auto& image : results->get_array())
                if (auto* o = image.if_object()) {
                    (*o)["fav"] = false;
                    (*o)["hidden"] = false;
                }
        page.items.push_back(std::move(value));
        ++shown;
    }
    return page;
}

}  // namespace app
