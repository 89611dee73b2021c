// Routes of the gallery: a page of the whole history through its index (or,
// while the index cannot answer, of the newest records of the history file),
// and the user's marks on an image. Behind the session gate; none waits for
// the index to catch up.
#include "app/errors/user_error.h"
#include "app/gallery/gallery_fallback.h"
#include "app/http/handler.h"
#include "app/routes/routes.h"
#include "app/startup/service.h"
#include "core/json.h"
#include "core/text.h"


namespace app {

namespace json = boost::json;

namespace {

// An index this close behind the history file answers; one further behind
// (a first build, or a build again from the start) shows its oldest lines
// only, and the history file answers instead.
constexpr std::int64_t FOLLOW_BYTES = 1 << 20;

bool flag_of(const Handler& h, std::string_view name) {
    const std::optional<std::string> v = h.query(name);
    if (!v || *v == "0" || *v == "false") return false;
    if (*v == "1" || *v == "true") return true;
    throw UserError(std::string(name) + " 只能是 1 或 0", 400);
}

GalleryQuery query_of(const Handler& h) {
    GalleryQuery q;
    q.q = std::string(core::trim_unicode(h.query("q").value_or("")));
    q.tier = h.query("tier").value_or("");
    q.mode = h.query("mode").value_or("");
    q.from = h.query("from").value_or("");
    q.to = h.query("to").value_or("");
    q.fav_only = flag_of(h, "fav");
    q.show_hidden = flag_of(h, "hidden");
    if (auto limit = h.query("limit")) {
        const auto n = core::parse_int_text(*limit);
        if (!n || *n < 1 || *n > GALLERY_MAX_LIMIT) throw UserError("limit 须在 1 到 200 之间", 400);
        q.limit = static_cast<int>(*n);
    }
    q.cursor = h.query("cursor").value_or("");
    check_query(q);
    return q;
}

const char* state_name(GalleryStatus::State s) {
    switch (s) {
    case GalleryStatus::State::opening: return "opening";
    case GalleryStatus::State::ready: return "ready";
    case GalleryStatus::State::unavailable: return "unavailable";
    }
    return "opening";
}

HttpResponse gallery(Handler& h, Service& svc) {
    try {
        const GalleryQuery q = query_of(h);
        const std::optional<GalleryCursor> cursor =
            q.cursor.empty() ? std::nullopt : std::optional(decode_cursor(q.cursor));
        const bool from_file = cursor && cursor->kind == GalleryCursor::Kind::position;
        const GalleryStatus st = svc.gallery.status();
        std::optional<GalleryPage> page;
        // A page after one of the index's stays with the index as long as it answers.
        if (!from_file && st.state == GalleryStatus::State::ready && (cursor || st.behind <= FOLLOW_BYTES))
            page = svc.gallery.query(q);
        const char* source = "index";
        if (!page) {
            source = "history";
            if (cursor && !from_file) {
                // The index stopped answering halfway through its pages: the
                // gallery ends here rather than start over in the middle.
                page = GalleryPage{};
            } else {
                page = fallback_page(svc.history.read_history(GALLERY_FALLBACK_RECORDS), q);
            }
            page->indexed = st.state == GalleryStatus::State::unavailable ? 0 : st.indexed;
        }
        return h.send(200, json::object{
                               {"items", std::move(page->items)},
                               {"total", page->total},
                               {"next", page->next ? json::value(*page->next) : json::value(nullptr)},
                               {"indexed", page->indexed},
                               {"source", source},
                               {"state", state_name(st.state)},
                           });
    } catch (const UserError& e) {
        return h.send(e.status(), json::object{{"error", e.what()}});
    }
}

// A mark member: none when absent, else it must be true or false.
std::optional<bool> mark_of(const json::object& body, std::string_view key) {
    const json::value* v = body.if_contains(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_bool()) throw UserError(std::string(key) + " 须为 true 或 false", 400);
    return v->get_bool();
}

HttpResponse mark(Handler& h, Service& svc) {
    static const json::object none;
    const json::object& body = h.body().is_object() ? h.body().get_object() : none;
    const std::string id = core::member_text(body, "id");
    const std::optional<bool> fav = mark_of(body, "fav");
    const std::optional<bool> hidden = mark_of(body, "hidden");
    if (!fav && !hidden) throw UserError("请给出 fav 或 hidden", 400);
    if (!is_file_id(id)) throw UserError("文件编号无效", 400);
    try {
        (void)svc.store.resolve_local(id);
    } catch (const UserError&) {
        return h.send(404, json::object{{"error", "找不到图片：" + id}});
    }
    const Mark m = svc.gallery.set_mark(id, fav, hidden);
    return h.send(200, json::object{{"id", m.id}, {"fav", m.fav}, {"hidden", m.hidden}});
}

}  // namespace

void register_gallery_routes(RouteTables& t, Service& svc) {
    const RouteBinder bind{svc};
    t.get_session["/api/gallery"] = bind(gallery);
    t.post_session["/api/gallery/mark"] = bind(mark);
}

}  // namespace app
