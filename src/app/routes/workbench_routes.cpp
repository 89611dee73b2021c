// Routes of the workbench page: its configuration, the generation channel,
// the local engine, uploads, starting, polling, listing, reordering and
// cancelling jobs, the history, polishing a prompt and opening the output folder. Every one
// is behind the session gate; none waits for an image.
#include "app/channel/channel_messages.h"
#include "app/errors/user_error.h"
#include "app/http/handler.h"
#include "app/jobs/job_params.h"
#include "app/routes/routes.h"
#include "app/routes/workbench_tables.h"
#include "app/startup/service.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "local_engine/engines.h"
#include "local_engine/local_engine_error.h"
#include "platform/process.h"

#include <algorithm>
#include <unordered_set>

namespace app {

namespace json = boost::json;

namespace {

// The page attaches images of at most 40 MB (MAX_UPLOAD of web/app.js) and
// sends them as data URIs: an upload body may carry MAX_REFS of them in
// base64, each with its "data:...;base64," and the JSON around it.
constexpr std::uint64_t MAX_IMAGE_BYTES = 40ull << 20;
// Base64 turns each 3 bytes into 4 characters, rounded up: 41943040 bytes become 4 * 13981014 =
// 55924056 characters. With 1024 for its prefix and quoting, one image counts as 55925080, and 64
// KB more covers the rest of the body.
constexpr std::uint64_t UPLOAD_BODY_LIMIT = MAX_REFS * (4 * ((MAX_IMAGE_BYTES + 2) / 3) + 1024) + 64 * 1024;
// The deadline is counted from the start of each call, so the second try in polish gets its own 90
// seconds, however long the first one took.
constexpr double POLISH_DEADLINE_S = 90;
constexpr double POLISH_ATTEMPT_S = 60;

// A body that is not an object reads as an empty one, so its members count as absent and each
// route answers as it does for missing input. The empty object is static because the reference
// returned must outlive this call.
const json::object& body_of(Handler& h) {
    static const json::object none;
    return h.body().is_object() ? h.body().get_object() : none;
}

// Text of a member: "" when absent or falsy, text as it is, other values as
// their JSON text.
std::string text_of(const json::object& body, std::string_view key) {
    return core::member_text(body, key);
}

// Text of nothing but white space comes out empty, which is what lets polish refuse it with a
// plain empty() test.
std::string trimmed_text(const json::object& body, std::string_view key) {
    return std::string(core::trim_unicode(text_of(body, key)));
}

// The session as a route looks it up again: one that ended after the gate
// let the request through is absent here, and the route answers as the gate
// would have.
struct Who {
    std::shared_ptr<Session> session;
    std::optional<std::string> email;
};

// The email is looked up only when there is a session, and may be absent even then. Routes
// therefore test `session` for the login and read the email with an empty default.
Who who(Handler& h, Service& svc) {
    Who w{h.session(), std::nullopt};
    if (w.session) w.email = svc.sessions.email_of(*w.session);
    return w;
}

// The job of that id when it belongs to the session's account.
std::shared_ptr<Job> own_job(Service& svc, const std::string& id, const Who& w) {
    // An unknown id and a job of another account both come back as null, and callers answer both
    // with not_your_job, so the reply does not reveal that someone else's job exists. A missing
    // email compares as the empty owner.
    auto job = id.empty() ? nullptr : svc.jobs.find(id);
    if (!job) return nullptr;
    if (job->owner() != w.email.value_or("")) return nullptr;
    return job;
}

HttpResponse not_your_job(Handler& h) {
    return h.send(404, json::object{{"error", "任务不存在"}});
}

HttpResponse config(Handler& h, Service& svc) {
    // The tiers come from the merged product settings; when no array is there the page still gets
    // an empty list, never null.
    const json::array* tiers = core::array_member(svc.product.merged, "quality_tiers");
    return h.send(200, json::object{
                           {"product", svc.product_info()},
                           {"quality_tiers", tiers ? *tiers : json::array()},
                           {"ratios", ratios()},
                           {"sizes", sizes()},
                           {"presets", presets()},
                           {"has_image_codec", svc.codec.available()},
                           {"output_dir", svc.paths.output_dir.string()},
                           {"local", svc.routing.public_local_status()},
                           {"engines", svc.routing.public_engines()},
                       });
}

HttpResponse channel(Handler& h, Service& svc) {
    return h.send(200, json::object{{"connected", svc.routing.channel_connected()}, {"required", true}});
}

HttpResponse reconnect(Handler& h, Service& svc) {
    // Only one of the two is asked: in gateway mode the gateway's health, otherwise the relay
    // guard. The failure reply keeps the members of the success reply, with `connected` false and
    // the message in `error`, so the page reads both alike.
    const bool ok = svc.gateway_mode() ? svc.gw.health(0) : svc.relay_guard.ensure();
    if (ok) return h.send(200, json::object{{"connected", true}, {"required", true}, {"error", nullptr}});
    return h.send(503, json::object{{"connected", false}, {"required", true}, {"error", CHANNEL_ERR}});
}

HttpResponse local_status(Handler& h, Service& svc) {
    return h.send(200, svc.routing.public_local_status(0));
}

HttpResponse local_start(Handler& h, Service& svc) {
    // The checks go from the most basic to the least: not enabled, not installed, already
    // available. Only an engine that passes the first two and is not yet available is started.
    json::object s = svc.routing.local_status(0);
    if (!core::member_truthy(s, "enabled", false))
        return h.send(400, json::object{{"error", local_engine::NOT_ENABLED}});
    if (!core::member_truthy(s, "installed", false))
        return h.send(400, json::object{{"error", local_engine::NOT_INSTALLED}});
    // Merges `starting` with the public status, which is fetched when the answer is built rather
    // than taken from `s`; after a start it thus reflects the moment of the reply. 200 means
    // nothing had to be started, 202 that the start was asked for and the page should keep
    // polling.
    auto answer = [&](int status, bool starting) {
        json::object out{{"starting", starting}};
        for (auto& [k, v] : svc.routing.public_local_status(0)) out[k] = v;
        return h.send(status, out);
    };
    if (core::member_truthy(s, "available", false)) return answer(200, false);
    try {
        local_engine::start_engines(svc.local);
    } catch (const local_engine::LocalEngineError& e) {
        return h.send(500, json::object{{"error", e.what()}});
    }
    return answer(202, true);
}

HttpResponse upload(Handler& h, Service& svc) {
    const json::object& body = body_of(h);
    json::array files;
    // Without `images`, or with a falsy value, the answer is 200 with an empty list. Otherwise
    // entries are handed to the store one by one in the order sent, so files[i] describes
    // images[i].
    if (const json::value* images = core::truthy_member(body, "images")) {
        if (!images->is_array()) throw UserError("不是合法的图片数据");
        for (const auto& image : images->get_array()) {
            if (!image.is_string()) throw UserError("不是合法的图片数据");
            files.push_back(svc.store.save_upload(image.get_string()).to_json());
        }
    }
    return h.send(200, json::object{{"files", std::move(files)}});
}

HttpResponse generate(Handler& h, Service& svc) {
    const Who w = who(h, svc);
    if (!w.session) return h.login_required();
    std::optional<HttpResponse> refusal;
    // Handed to the request parser, which calls it with the quality asked for. It leaves the reply
    // to send in `refusal` and returns false when the lane cannot take the job. A local quality
    // depends on the local engine alone; any other needs a live key first and then the channel.
    auto lane_ready = [&](const json::value& quality) {
        if (svc.routing.is_local(quality)) {
            if (!core::member_truthy(svc.routing.local_status(0), "available", false))
                refusal = h.send(503, json::object{{"error", LOCAL_NOT_READY}});
        } else if (svc.pool->live_count() == 0) {
            refusal = h.send(503, json::object{{"error", "生成服务暂不可用，请稍后再试"}});
        } else if (!svc.routing.channel_ok()) {
            refusal = h.send(503, json::object{{"error", CHANNEL_ERR}});
        }
        return !refusal;
    };
    std::optional<JobParams> params =
        parse_generation_request(body_of(h), svc.quality, {w.session->token, w.email}, lane_ready);
    // Empty params mean that lane_ready refused, so `refusal` is set here. The dereference relies
    // on this: the parser must report its other failures by throwing, not by returning nothing.
    if (!params) return std::move(*refusal);
    auto job = svc.launcher.new_job(std::move(*params));
    return h.send(200, json::object{{"job_id", job->id()}});
}

HttpResponse job(Handler& h, Service& svc) {
    const Who w = who(h, svc);
    if (!w.session) return h.login_required();
    auto j = own_job(svc, h.query("id").value_or(""), w);
    if (!j) return not_your_job(h);
    const int queue_pos = svc.lanes.of(j->lane()).position(j->id());
    return h.send(200, j->view(core::wall_now(), queue_pos));
}

HttpResponse jobs(Handler& h, Service& svc) {
    const Who w = who(h, svc);
    if (!w.session) return h.login_required();
    // At most 50 jobs are listed; move_job below asks for the account's jobs without that limit.
    const auto mine = svc.jobs.of_owner(w.email.value_or(""), 50);
    // Each lane's waiting list is walked once for all of its jobs here.
    std::vector<int> place(mine.size(), 0);
    // `ids` and `at` run in parallel: got[k] is the place of mine[at[k]]. With jobs in cloud,
    // local, cloud, the cloud pass has at = {0, 2}; if it gets {3, 5}, place becomes {3, 0, 5} and
    // the local pass fills the middle one.
    for (const Lane* lane : {&svc.lanes.cloud, &svc.lanes.local}) {
        std::vector<std::string> ids;
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < mine.size(); ++i)
            if (&svc.lanes.of(mine[i]->lane()) == lane) {
                ids.push_back(mine[i]->id());
                at.push_back(i);
            }
        if (ids.empty()) continue;
        const std::vector<int> got = lane->positions(ids);
        for (std::size_t k = 0; k < at.size(); ++k) place[at[k]] = got[k];
    }
    json::array list;
    for (std::size_t i = 0; i < mine.size(); ++i) list.push_back(mine[i]->brief(place[i]));
    return h.send(200, json::object{{"jobs", std::move(list)},
                                    {"concurrency", {{"cloud", svc.product.cloud_concurrency}, {"local", 1}}}});
}

HttpResponse cancel(Handler& h, Service& svc) {
    const Who w = who(h, svc);
    if (!w.session) return h.login_required();
    auto j = own_job(svc, text_of(body_of(h), "job_id"), w);
    if (!j) return not_your_job(h);
    // The line goes to the job's log only when request_cancel returns true. The reply is the same
    // in form either way and reads the job after the request, so cancelling once more is no error.
    if (j->request_cancel())
        j->log("收到取消请求：已开始的这一张会做完，之后不再生成", LineKind::warn, core::wall_now());
    return h.send(200, json::object{{"status", name_of(j->status())}, {"cancel", j->cancel_requested()}});
}

// Moves one of the account's waiting jobs among the places its waiting jobs
// hold in the lane; other accounts' jobs keep theirs.
HttpResponse move_job(Handler& h, Service& svc) {
    const Who w = who(h, svc);
    if (!w.session) return h.login_required();
    const json::object& body = body_of(h);
    auto j = own_job(svc, text_of(body, "job_id"), w);
    if (!j) return not_your_job(h);
    const std::optional<QueueMove> to = queue_move_of(text_of(body, "to"));
    if (!to) return h.send(400, json::object{{"error", "调整方式只能是 first、up 或 down"}});
    // Reads the status anew, since the job may have moved on since the last look. Queued counts as
    // started here: this is reached with that status only when the job has already left the
    // waiting list but is not yet marked running.
    auto refused = [&] {
        const JobStatus now = j->status();
        const char* why = now == JobStatus::queued || now == JobStatus::running ? "任务已开始，不能调整顺序"
                                                                                : "任务已结束，不能调整顺序";
        return h.send(409, json::object{{"error", why}, {"status", name_of(now)}});
    };
    // An early way out only. The job can still start after this test, so the lane's own answer
    // below decides.
    if (j->status() != JobStatus::queued) return refused();
    // The account's jobs in this lane; those not waiting are passed over.
    std::unordered_set<std::string> own;
    // Holds the same ids as `own`, in a fixed order, so that places[i] can be matched to ids[i]
    // later. The job being moved is in neither until it is added after the move.
    std::vector<std::string> ids;
    // No limit here: a waiting job left out of `own` would look to the lane like another account's
    // and keep its place.
    for (const auto& mine : svc.jobs.of_owner(w.email.value_or(""), SIZE_MAX))
        if (mine->lane() == j->lane() && mine->id() != j->id() && mine->status() == JobStatus::queued) {
            own.insert(mine->id());
            ids.push_back(mine->id());
        }
    Lane& lane = svc.lanes.of(j->lane());
    const int place = lane.move(j->id(), *to, own);
    if (place == 0) return refused();  // it left the waiting list meanwhile
    ids.push_back(j->id());
    // Places are asked for again after the move, because the account's other jobs may have shifted
    // too. One that started in between has place 0 and is left out. The entries follow `ids`, with
    // the moved job last, not the order of the queue; the page has to sort by queue_pos.
    const std::vector<int> places = lane.positions(ids);
    json::array queue;
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (places[i] != 0) queue.push_back(json::object{{"id", ids[i]}, {"queue_pos", places[i]}});
    return h.send(200, json::object{{"job_id", j->id()},
                                    {"status", name_of(JobStatus::queued)},
                                    {"lane", name_of(j->lane())},
                                    {"queue_pos", place},
                                    {"queue", std::move(queue)}});
}

HttpResponse history(Handler& h, Service& svc) {
    // A limit that is absent or not a number leaves 60, and one out of range is pulled in rather
    // than refused: 0 becomes 1 and 900 becomes 500. After the clamp the cast to int cannot lose
    // anything.
    long long limit = 60;
    if (auto q = h.query("limit"))
        if (auto n = core::parse_int_text(*q)) limit = *n;
    limit = std::clamp(limit, 1LL, 500LL);
    return h.send(200, json::object{{"items", svc.history.read_history(static_cast<int>(limit))}});
}

HttpResponse polish(Handler& h, Service& svc) {
    const json::object& body = body_of(h);
    const std::string text = trimmed_text(body, "prompt");
    if (text.empty()) return h.send(400, json::object{{"error", "请先写一句想法"}});
    const bool has_ref = core::member_truthy(body, "has_ref", false);
    // The tag tells the model which case it has; the system prompt asks it to state what must stay
    // unchanged when an existing image is edited.
    const std::string tag = has_ref ? "[EDIT an existing reference image] " : "[NEW image] ";
    json::object request{
        {"model", TEXT_MODEL},
        {"messages",
         {json::object{{"role", "system"}, {"content", POLISH_SYSTEM}},
          json::object{{"role", "user"}, {"content", tag + text}}}},
        {"max_tokens", 1200},
        {"temperature", 0.8},
    };
    // Looked up only after the prompt was checked, so an empty prompt gets its 400 even when the
    // session has ended. The token is passed with both tries.
    const std::shared_ptr<Session> session = h.session();
    if (!session) return h.login_required();
    const std::string token = session->token;
    json::object answer;
    try {
        answer = svc.cloud.call_with_rotation("/chat/completions", request, core::wall_now() + POLISH_DEADLINE_S,
                                              POLISH_ATTEMPT_S, {}, token);
    } catch (const std::exception&) {
        // Any failure of the first call leads here, and only the model changes; messages and
        // limits stay as they were.
        request["model"] = TEXT_MODEL_FALLBACK;  // the second try goes to the failure guard as it fails
        answer = svc.cloud.call_with_rotation("/chat/completions", request, core::wall_now() + POLISH_DEADLINE_S,
                                              POLISH_ATTEMPT_S, {}, token);
    }
    std::string content;
    // Only the first choice is read. Each missing or mistyped step on the way leaves `content`
    // empty, so a malformed answer ends in the same 502 as a blank one.
    if (const json::array* choices = core::array_member(answer, "choices"); choices && !choices->empty())
        if (choices->front().is_object())
            if (const json::object* message = core::object_member(choices->front().get_object(), "message"))
                content = core::member_text(*message, "content");
    content = std::string(core::trim_unicode(content));
    if (content.empty()) return h.send(502, json::object{{"error", "模型没有返回内容，请重试"}});
    return h.send(200, json::object{{"prompt", content}});
}

HttpResponse open_folder(Handler& h, Service& svc) {
    // The folder opens on the machine the server runs on, and the route takes no path from the
    // request.
    if (!platform::open_folder(svc.paths.output_dir))
        return h.send(500, json::object{{"error", "无法打开输出目录：" + svc.paths.output_dir.string()}});
    return h.send(200, json::object{{"ok", true}});
}

}  // namespace

void register_workbench_routes(RouteTables& t, Service& svc) {
    const RouteBinder bind{svc};
    t.get_session["/api/config"] = bind(config);
    t.get_session["/api/channel"] = bind(channel);
    t.get_session["/api/local/status"] = bind(local_status);
    t.get_session["/api/job"] = bind(job);
    t.get_session["/api/jobs"] = bind(jobs);
    t.get_session["/api/history"] = bind(history);
    t.post_session["/api/channel/reconnect"] = bind(reconnect);
    // The one entry here that carries its own body limit; the others keep what the table gives by
    // default. Raising MAX_IMAGE_BYTES or MAX_REFS raises this limit with it.
    t.post_session["/api/upload"] = {bind(upload), UPLOAD_BODY_LIMIT};
    t.post_session["/api/local/start"] = bind(local_start);
    t.post_session["/api/job/cancel"] = bind(cancel);
    t.post_session["/api/job/move"] = bind(move_job);
    t.post_session["/api/generate"] = bind(generate);
    t.post_session["/api/polish"] = bind(polish);
    t.post_session["/api/open-folder"] = bind(open_folder);
}

}  // namespace app
