/*
 * Carries out the work of a job that holds its slot. run loads the references, builds one payload,
 * starts a thread per image and waits for them all; each thread calls the channel, stores the
 * picture, tags it and reports into its own slot. decide_end then turns the slots and the cancel
 * flag into the final state, and a job that ends done gets a history line. run only returns that
 * end; run_job publishes it and turns whatever escapes into an error.
 */
#include "app/jobs/job_runner.h"

#include "app/channel/channel_routing.h"
#include "app/errors/user_error.h"
#include "app/jobs/result_download.h"
#include "app/store/history.h"
#include "app/store/image_store.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/log.h"
#include "core/utf8.h"

#include <ctime>
#include <thread>

namespace app {

namespace json = boost::json;

namespace {

constexpr std::size_t DIAGNOSTIC_CHARS = 400;
constexpr std::string_view LOCAL_LINE = "在本机显卡上生成，不经网络";
constexpr std::string_view CHANNEL_LINE = "经 Tavrel 通道发出";

// One or more decimal digits followed by "K" or "k".
bool size_name(std::string_view size) {
    // "1K" and "12k" pass; a lone "K", "1.5K" and "1024x1024" don't.
    if (size.size() < 2 || (size.back() != 'K' && size.back() != 'k')) return false;
    for (char c : size.substr(0, size.size() - 1))
        if (c < '0' || c > '9') return false;
    return true;
}

// Counts UTF-8 characters rather than bytes, so the cut doesn't fall inside a Chinese character.
std::string last_chars(std::string_view text, std::size_t n) {
    const std::size_t length = core::utf8_length(text);
    return length <= n ? std::string(text) : core::utf8_suffix(text, n);
}

}  // namespace

// The cancel flag outranks everything, stored images included. Otherwise one stored image is
// enough for done: with three stored and one failure "x", the job is done with the error "部分失败：x".
JobEnd decide_end(bool cancelled, int stored, const std::vector<std::optional<std::string>>& failures) {
    if (cancelled)
        return {JobStatus::cancelled, std::nullopt, "已取消：保留已完成的 " + std::to_string(stored) + " 张"};
    if (stored > 0) {
        std::string joined;
        bool any = false;
        for (const auto& f : failures) {
            if (!f) continue;
            if (any) joined += "；";
            joined += *f;
            any = true;
        }
        return {JobStatus::done, any ? std::optional<std::string>("部分失败：" + joined) : std::nullopt, std::nullopt};
    }
    // With nothing stored, only the first image's failure is shown; the others are in the job's
    // log. An empty slot or empty text falls back to the general message.
    std::string first = !failures.empty() && failures[0] ? *failures[0] : "";
    return {JobStatus::error, first.empty() ? std::string("生成失败") : first, std::nullopt};
}

// A gateway gets the tier and no model, a direct channel the model and no tier. The ratio goes
// along only with a size such as "1K"; a size in another form is sent without one.
json::object build_payload(const JobParams& params, const json::array& images, bool gateway_mode,
                           const std::string& tier) {
    json::object p;
    if (!gateway_mode) p["model"] = params.model;
    p["prompt"] = params.prompt;
    p["size"] = params.size;
    json::object extra{{"response_format", "url"}};
    if (!images.empty()) extra["image"] = images;
    p["extra_body"] = std::move(extra);
    if (size_name(params.size)) p["ratio"] = params.ratio.empty() ? "1:1" : params.ratio;
    if (gateway_mode) p["tier"] = tier;
    return p;
}

std::string parameters_tag(const JobParams& params, const std::string& tier,
                           const std::vector<std::string>& stored_refs) {
    json::object o;
    o["tier"] = tier;
    // The limit is compared with the length in bytes, and a longer text is left out whole rather
    // than cut.
    if (params.size.size() <= SETTING_CHARS) o["size"] = params.size;
    if (params.ratio.size() <= SETTING_CHARS) o["ratio"] = params.ratio;
    o["count"] = params.count;
    json::array refs;
    for (const auto& r : stored_refs) refs.emplace_back(r);
    o["refs"] = std::move(refs);
    return core::to_json(o);
}

// An unknown event type gives nothing, and the caller then logs nothing. The time stays 0 because
// Job::log works out its own.
std::optional<JobLine> event_line(int k, const json::object& event) {
    const std::string type = core::json_string(event, "type");
    const std::string n = "#" + std::to_string(k) + " ";
    auto text = [&](const char* key) {
        const json::value* v = core::json_member(event, key);
        return v ? core::as_text(*v) : std::string();
    };
    if (type == "busy") return JobLine{0, LineKind::warn, n + text("msg") + "（" + text("key") + "）"};
    if (type == "attempt") return JobLine{0, LineKind::info, n + "第 " + text("n") + " 次尝试 · " + text("key")};
    if (type == "error") return JobLine{0, LineKind::err, n + text("msg")};
    if (type == "success") return JobLine{0, LineKind::ok, n + "生成完成 · 用时 " + text("elapsed") + "s"};
    return std::nullopt;
}

JobRunner::JobRunner(ChannelRouting& routing, ImageStore& store, const ResultDownloader& downloads, History& history,
                     RunnerSettings settings)
    : routing_(routing), store_(store), downloads_(downloads), history_(history), settings_(std::move(settings)) {}

// The end is published last, status, error and `finished` together, so that
// a page that stops polling once it sees the job ended finds its history
// line written and its times complete.
void JobRunner::run_job(Job& job) const noexcept {
    try {
        JobEnd end = run(job);
        if (end.line) job.log(*end.line, LineKind::warn, core::wall_now());
        job.end(std::move(end.status), std::move(end.error), core::wall_now());
        return;
    } catch (const std::exception& e) {
        // The catch blocks beside this one don't cover what is thrown inside it, and building the
        // report or copying the text can throw. The nested try lets such a failure fall through to
        // the plain ending below instead of leaving a noexcept function, which would terminate the
        // program.
        try {
            job.log(last_chars(core::failure_report("run_job " + job.id(), e), DIAGNOSTIC_CHARS), LineKind::err,
                    core::wall_now());
            job.end(JobStatus::error, std::string(e.what()), core::wall_now());
            return;
        } catch (...) {}
    } catch (...) {}
    // Reached only when neither path above managed to publish an end.
    try {
        job.end(JobStatus::error, std::string("生成失败"), core::wall_now());
    } catch (...) {
        job.set_finished(core::wall_now());
    }
}

JobEnd JobRunner::run(Job& job) const {
    const JobParams& params = job.params();
    const json::value quality(params.quality);
    const std::string& prompt = params.prompt;

    // References: URLs as they are, stored files as data URIs.
    json::array images;
    // Three lists with separate uses: `images` goes into the payload, `refs` keeps the request's
    // own texts for the history, and `stored_refs` names only the stored files for the picture's
    // tag. A URL therefore appears in the first two alone.
    json::array refs;
    std::vector<std::string> stored_refs;  // by the name they are stored under
    for (const auto& r : params.refs) {
        refs.emplace_back(r);
        if (r.starts_with("http://") || r.starts_with("https://")) {
            images.emplace_back(r);
        } else {
            images.emplace_back(store_.local_to_data_uri(r));
            stored_refs.push_back(store_.resolve_local(r).filename().string());
        }
    }
    const std::string mode = images.empty() ? "文生图" : "图生图";
    job.set_mode(mode);

    const bool local = routing_.is_local(quality);
    const int count = job.total();
    const std::string& size = params.size;
    const std::string& ratio = params.ratio;
    // `relay_active` may be unset, and calling an empty std::function throws, so it is tested
    // before the call.
    if (local) job.log(std::string(LOCAL_LINE), LineKind::info, core::wall_now());
    else if (settings_.gateway_mode || (settings_.relay_active && settings_.relay_active()))
        job.log(std::string(CHANNEL_LINE), LineKind::info, core::wall_now());
    job.log("模式 " + mode + "｜" + routing_.engine_label(quality) + "｜" + size + " " + ratio + "｜共 " +
                std::to_string(count) + " 张",
            LineKind::info, core::wall_now());
    if (!images.empty())
        job.log("已载入 " + std::to_string(images.size()) + " 张参考图", LineKind::info, core::wall_now());

    const json::object payload = build_payload(params, images, settings_.gateway_mode, routing_.norm_quality(quality));
    // Counted from here, after the references are loaded, so waiting in the lane costs no budget.
    // It is one moment for all images: with a budget of 600, four images share the same 600
    // seconds.
    const double deadline = core::wall_now() + params.budget;
    const double attempt_s = params.timeout;
    const std::string& token = params.token;
    const std::string tag = images.empty() ? "t2i" : "i2i";
    const std::string parameters = parameters_tag(params, routing_.norm_quality(quality), stored_refs);

    // What the image threads report, one place per image. Their log lines go
    // under the same lock, so that a job's lines and progress keep one order.
    struct Outcomes {
        std::vector<std::optional<json::object>> results;
        std::vector<std::optional<std::string>> failures;
    };
    // Both vectors get their full size before the threads start, so image k always has slot k - 1,
    // in whatever order the images finish.
    core::Guarded<Outcomes> outcomes(
        Outcomes{std::vector<std::optional<json::object>>(static_cast<std::size_t>(count)),
                 std::vector<std::optional<std::string>>(static_cast<std::size_t>(count))});
    // A failure is kept as this image's own and the others go on; a standard exception that left
    // the thread's function would terminate the program. JobCancelled lands in the same handler,
    // and its text doesn't reach the job's error because decide_end looks at the flag first.
    auto image = [&](int k) {
        try {
            // A thread that starts after the cancel makes no channel call.
            check_cancel(job);
            auto on_event = [&](const core::ProgressEvent& e) {
                if (auto line = event_line(k, e))
                    outcomes.with_lock(
                        [&](Outcomes&) { job.log(std::move(line->text), line->kind, core::wall_now()); });
            };
            // A local image waits for the card; cancelled meanwhile, it
            // gives the card up unused, as the cancel line promises.
            auto still_wanted = [&] { check_cancel(job); };
            json::object result =
                routing_.image_call(quality, payload, deadline, attempt_s, on_event, token, still_wanted);
            // Static, so that `first` has something to point at when the answer holds no usable
            // entry. Both fields then read as empty and the image fails below. Entries after the
            // first are ignored.
            static const json::object none;
            const json::object* first = &none;
            if (const json::array* data = core::array_member(result, "data"); data && !data->empty())
                if (data->front().is_object()) first = &data->front().get_object();
            const std::string url = core::json_string(*first, "url");
            const std::string b64 = core::json_string(*first, "b64_json");
            ImageRecord stored;
            if (!url.empty()) stored = downloads_.download_result(url, tag, deadline);
            else if (!b64.empty()) stored = store_.save_generated(b64, tag);
            else throw UserError("接口没有返回图片");
            json::object record = stored.to_json();
            record["revised_prompt"] = core::json_string(*first, "revised_prompt");
            record["task_id"] = core::member_text(result, "task_id");
            // Tagging and the callback come before the slot is filled, so an image counts as
            // stored only once both have returned; if either throws, it is a failure.
            store_.tag_png(store_.resolve_local(stored.id), prompt, settings_.product_name, "", parameters);
            if (settings_.result_stored) settings_.result_stored(stored.id);
            outcomes.with_lock([&](Outcomes& o) {
                o.results[static_cast<std::size_t>(k - 1)] = std::move(record);
                // Counts filled slots instead of using k: if image 3 finishes first, progress is
                // 1. Counting and setting under one lock keep progress from going backwards when
                // two images finish together.
                int filled = 0;
                for (const auto& r : o.results) filled += r.has_value();
                job.set_progress(filled);
            });
        } catch (const std::exception& e) {
            outcomes.with_lock([&](Outcomes& o) {
                o.failures[static_cast<std::size_t>(k - 1)] = std::string(e.what());
                job.log("#" + std::to_string(k) + " 失败：" + e.what(), LineKind::err, core::wall_now());
            });
        }
    };
    // All images start together and share the payload and the deadline;
    // the job thread waits for every one of them before it decides the end.
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<std::size_t>(count));
    // k starts at 1 because it is shown in the log lines. The threads refer to locals of this
    // function; should starting one throw, the vector, declared after `outcomes`, is destroyed
    // first and joins those already running.
    for (int k = 1; k <= count; ++k) threads.emplace_back(image, k);
    // This is the wait: destroying a std::jthread joins it. Reading the outcomes before it would
    // miss images still at work.
    threads.clear();
    // Every image thread has ended: what they left is the job thread's alone.
    Outcomes outcome = outcomes.with_lock([](Outcomes& o) { return std::move(o); });
    const auto& failures = outcome.failures;

    // Closes the gaps but keeps image order: if image 2 of 3 failed, the list holds images 1 and
    // 3.
    json::array stored;
    for (auto& r : outcome.results)
        if (r) stored.push_back(std::move(*r));
    const int stored_count = static_cast<int>(stored.size());
    // Built before `stored` is moved into the job, as is the count above. The history keeps four
    // members of each record, and at() throws if one is missing.
    json::array history_results;
    for (const auto& r : stored) {
        const auto& o = r.get_object();
        history_results.push_back(
            json::object{{"id", o.at("id")}, {"url", o.at("url")}, {"w", o.at("w")}, {"h", o.at("h")}});
    }
    job.set_results(std::move(stored));

    // The flag is read after the last thread has ended, so a cancel that arrives while the last
    // image is being stored still makes the job cancelled, with its images kept in the results.
    JobEnd end = decide_end(job.cancel_requested(), stored_count, failures);
    // A cancelled job gets no history line, even with images stored. An exception from the history
    // leaves run, and run_job then ends the job in error.
    if (end.status == JobStatus::done) {
        history_.append_history(json::object{
            {"time", core::local_time()},
            {"job", job.id()},
            {"mode", mode},
            {"quality", routing_.norm_quality(quality)},
            {"prompt", prompt},
            {"size", size},
            {"ratio", ratio},
            {"refs", refs},
            {"results", std::move(history_results)},
        });
    }
    return end;
}

}  // namespace app
