/*
 * Runs an in-process HTTP server that answers ComfyUI's endpoints and draws PNGs for the graphs it
 * accepts. The prompt handler checks a graph and appends a job to the pending queue; one worker
 * thread takes jobs in order, waits out the render time, draws without the lock, then stores the
 * images and a history entry for later requests to read. One mutex guards that shared state and a
 * second guards the server's lifetime. Shutdown removes the server first, then wakes and joins the
 * worker.
 */
#include "sandbox/comfy_service.h"

#include "core/json.h"
#include "core/text.h"
#include "sandbox/comfy_graph.h"
#include "sandbox/multipart_form.h"
#include "sandbox/png_image.h"
#include "sandbox/request_body.h"
#include "sandbox/stub_server.h"

#include <boost/json.hpp>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

namespace sandbox {

namespace json = boost::json;

namespace {

constexpr std::string_view HISTORY = "/history/";

std::string uuid4() {
    unsigned char b[16];
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all 16 are filled.
    for (std::size_t got = 0; got < sizeof b;) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    // Sets the version 4 and variant bits of a random UUID: a byte 0xff becomes 0x4f here and 0xbf
    // on the next line.
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += HEX[b[i] >> 4];
        out += HEX[b[i] & 15];
    }
    return out;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A name or folder that stays inside its directory (no "..", no absolute
// path) and has no control characters.
bool inside(std::string_view path) {
    if (path.starts_with('/') || path.find('\\') != std::string_view::npos) return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return false;
    // Checks whole path segments, so "a/../b" is refused while "a..b" passes. An empty path has
    // one empty segment and is accepted, which is how the top folder is named.
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = std::min(path.find('/', at), path.size());
        if (path.substr(at, end - at) == "..") return false;
        at = end + 1;
    }
    return true;
}

std::string content_type_of(std::string_view name) {
    std::string lower = core::ascii_lower(std::string(name));
    if (lower.ends_with(".png")) return "image/png";
    if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) return "image/jpeg";
    if (lower.ends_with(".webp")) return "image/webp";
    return "application/octet-stream";
}

// Request errors and graph errors share this shape; node_errors stays an empty object when no
// single node is at fault.
StubReply prompt_error(int status, const json::object& error, const json::object& node_errors = {}) {
    return StubReply::json(status, {{"error", error}, {"node_errors", node_errors}});
}

json::object problem(std::string_view type, std::string_view message) {
    return {{"type", type}, {"message", message}, {"details", ""}, {"extra_info", json::object{}}};
}

constexpr std::int64_t VRAM_TOTAL = 17'179'869'184;  // the one 16 GB card both engines share
constexpr std::int64_t MODELS_SIZE = 12'884'901'888;

}  // namespace

ComfyJobEnd ComfyJobEnd::error(std::string exception_message) {
    return {Kind::execution_error, std::move(exception_message)};
}

// The message stays empty because finish reads it only for execution_error.
ComfyJobEnd ComfyJobEnd::no_images() {
    return {Kind::no_images, {}};
}

ComfyJobEnd ComfyJobEnd::never_finishes() {
    return {Kind::never_finishes, {}};
}

// Server threads and the worker reach this through a raw pointer, so it must outlive both; stop()
// joins them before the service releases it.
struct ComfyService::State {
    struct Job {
        std::string id;
        int number = 0;
        json::object graph;
        json::object extra;  // ComfyUI's extra_data: the client_id
        GraphCheck facts;
        ImageSize size;
        ComfyJobEnd end;
        std::int64_t started_ms = 0;  // when it began running

        // The five-element form used both by /queue and as the "prompt" of a history entry; the
        // last element lists the output nodes.
        json::array queue_entry() const {
            return {number, id, graph, extra, json::array{json::value(facts.output_node)}};
        }
    };
    struct File {
        std::string bytes;
        std::string content_type;
    };
    using FileKey = std::tuple<std::string, std::string, std::string>;  // type, subfolder, filename
    // One planned outcome for coming jobs. Only the front of `endings` applies, so an entry with
    // -1 holds back those behind it until clear_job_ends.
    struct Ending {
        ComfyJobEnd how;
        int remaining = 1;  // -1: until cleared
    };
    // Where a job's images go: SaveImage's prefix "Tavrel/Local" saves
    // Local_00001_.png, Local_00002_.png, ... in the output subfolder "Tavrel".
    struct OutputNames {
        bool allowed = false;  // false: the prefix leaves the output folder
        std::string folder, name;
        int first = 1;  // the counter of the first image
    };

    // `o` has been moved from by the time engine is set, so engine reads `options`, which is
    // declared first and therefore initialised first.
    explicit State(ComfyServiceOptions o)
        : options(std::move(o)), engine(options.engine.empty() ? std::string("qwen") : options.engine) {
        model_files = options.model_files.empty() ? default_model_files(engine) : options.model_files;
        render_ms = options.render_ms;
    }

    StubRoutes routes();
    StubReply system_stats(const StubRequest& r);
    StubReply queue(const StubRequest& r);
    StubReply free(const StubRequest& r);
    StubReply upload(const StubRequest& r);
    StubReply prompt(const StubRequest& r);
    StubReply history(const StubRequest& r);
    StubReply history_all(const StubRequest& r);
    StubReply view(const StubRequest& r);

    void work();
    void run_jobs(std::unique_lock<std::mutex>& held);
    json::object finish(const Job& job, const OutputNames& names, std::map<FileKey, File>& made);
    ImageSize size_for(const GraphCheck& facts) const;  // expects `lock` held

    const ComfyServiceOptions options;     // fixed at construction
    const std::string engine;              // fixed at construction
    std::vector<std::string> model_files;  // fixed at construction
    CannedAnswers answers;                 // its own lock

    mutable std::mutex lock;       // guards every member below
    std::condition_variable wake;  // the worker's: a job was queued, or stopping became true
    bool stopping = false;
    int render_ms = 50;
    bool busy = false;
    std::string busy_id;
    bool models_loaded = false;
    std::optional<std::string> next_upload_name;
    std::deque<Ending> endings;
    int next_number = 0;
    std::deque<Job> pending;
    std::optional<Job> running;
    std::vector<std::pair<std::string, json::object>> history_entries;  // in the order the jobs ended
    std::map<FileKey, File> files;
    std::map<std::string, int> counters;  // by output subfolder and name
    std::vector<std::string> free_bodies;
    std::vector<ComfyUpload> upload_log;
    std::vector<ComfyPrompt> prompt_log;
    int images_served = 0;

    std::thread worker;  // started and joined by the service

    std::mutex server_lock;  // guards server and stopped (never taken by a server thread)
    std::unique_ptr<StubServer> server;
    bool stopped = false;
    int port = 0;  // set once at the first bind
};

// The handlers capture this State. up() calls routes() again for each new server, while queue,
// files, history and canned answers carry over from the old one.
StubRoutes ComfyService::State::routes() {
    auto bind = [this](StubReply (State::*handler)(const StubRequest&)) {
        return [this, handler](const StubRequest& r) { return (this->*handler)(r); };
    };
    StubRoutes routes;
    routes.on("GET", "/system_stats", bind(&State::system_stats))
        .on("GET", "/queue", bind(&State::queue))
        .on("POST", "/free", bind(&State::free))
        .on("POST", "/upload/image", bind(&State::upload))
        .on("POST", "/prompt", bind(&State::prompt))
        .on("GET", "/history", bind(&State::history_all))
        .on("GET", std::string(HISTORY) + "*", bind(&State::history))
        .on("GET", "/view", bind(&State::view))
        .filter([this](const StubRequest& r, const StubHandler& next) { return answers.filter(r, r.path, next); })
        .not_found(
            [](const StubRequest&) { return StubReply::text(404, "404: Not Found", "text/plain; charset=utf-8"); })
        .wrong_method([](const StubRequest&) {
            return StubReply::text(405, "405: Method Not Allowed", "text/plain; charset=utf-8");
        });
    if (options.log) {
        routes.observe([this](const StubRequest& r, int status) {
            options.log(r.method + " " + r.path + " " + (status ? std::to_string(status) : std::string("dropped")));
        });
    }
    return routes;
}

StubReply ComfyService::State::system_stats(const StubRequest&) {
    std::lock_guard guard(lock);
    // Once a job has run, 17,179,869,184 less 12,884,901,888 leaves 4,294,967,296 bytes reported
    // free.
    std::int64_t vram_free = VRAM_TOTAL - (models_loaded ? MODELS_SIZE : 0);
    json::object system{
        {"os", "posix"},
        {"ram_total", std::int64_t{34'359'738'368}},
        {"ram_free", std::int64_t{21'474'836'480}},
        {"comfyui_version", "sandbox"},
        {"python_version", "3.11.2"},
        {"pytorch_version", "sandbox"},
        {"embedded_python", false},
        {"argv", json::array{"main.py", "--listen", "127.0.0.1", "--port", std::to_string(port)}},
    };
    json::object device{
        {"name", "cuda:0 Sandbox GPU : cudaMallocAsync"},
        {"type", "cuda"},
        {"index", 0},
        {"vram_total", VRAM_TOTAL},
        {"vram_free", vram_free},
        {"torch_vram_total", models_loaded ? MODELS_SIZE : 0},
        {"torch_vram_free", 0},
    };
    return StubReply::json(200, {{"system", system}, {"devices", json::array{device}}});
}

StubReply ComfyService::State::queue(const StubRequest&) {
    std::lock_guard guard(lock);
    json::array running_list, pending_list;
    // Shows a job of another client, numbered -1 because our own numbers start at 0. It appears
    // only in this listing: the worker does not look at `busy` and keeps running jobs.
    if (busy)
        running_list.push_back(
            json::array{-1, busy_id, json::object{}, json::object{{"client_id", "someone-else"}}, json::array{}});
    if (running) running_list.push_back(running->queue_entry());
    for (const auto& j : pending) pending_list.push_back(j.queue_entry());
    return StubReply::json(200, {{"queue_running", running_list}, {"queue_pending", pending_list}});
}

StubReply ComfyService::State::free(const StubRequest& r) {
    auto body = body_object(r);
    std::lock_guard guard(lock);
    // Logged before the body is judged, so frees() also returns the bodies that were answered with
    // 400.
    free_bodies.push_back(r.body);
    if (!body) return StubReply::json(400, {{"error", "the body is not a JSON object"}});
    // Only the reported memory changes; the next job to end sets models_loaded again.
    if (core::member_truthy(*body, "unload_models", false)) models_loaded = false;
    return StubReply::text(200, "", "text/plain; charset=utf-8");
}

// The form is checked in full before the lock is taken, so a refused upload changes neither the
// files nor the log.
StubReply ComfyService::State::upload(const StubRequest& r) {
    auto bad = [](std::string_view why) { return StubReply::text(400, std::string(why), "text/plain; charset=utf-8"); };
    std::optional<std::vector<FormPart>> parts = parse_form_data(r.header("Content-Type").value_or(""), r.body);
    if (!parts) return bad("not a multipart/form-data body");
    const FormPart* image = form_field(*parts, "image");
    if (!image || !image->filename) return bad("no image file");
    const FormPart* type = form_field(*parts, "type");
    const FormPart* overwrite = form_field(*parts, "overwrite");
    const FormPart* subfolder = form_field(*parts, "subfolder");
    const std::string dir_type = type && !type->data.empty() ? type->data : "input";
    if (dir_type != "input" && dir_type != "temp" && dir_type != "output") return bad("unknown type");
    const std::string folder = subfolder ? subfolder->data : "";
    std::string name = *image->filename;
    // inside() accepts subfolders such as "a/b", so a slash in the file name itself needs its own
    // test.
    if (name.empty() || name.find('/') != std::string::npos || !inside(name) || !inside(folder))
        return bad("bad file name");
    const bool replace = overwrite && (overwrite->data == "true" || overwrite->data == "1");

    std::lock_guard guard(lock);
    // Used up by the first upload that passes the checks; a refused one leaves it waiting. It is
    // applied before the search for a free name, so a taken name still gets a number.
    if (next_upload_name) {
        name = std::move(*next_upload_name);
        next_upload_name.reset();
    }
    if (!replace) {
        // As ComfyUI does: "a.png" taken becomes "a (1).png", then "a (2).png".
        auto dot = name.rfind('.');
        // A dot at the very start is no extension: ".png" taken becomes ".png (1)", while
        // "a.tar.gz" becomes "a.tar (1).gz".
        std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
        std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
        for (int i = 1; files.contains({dir_type, folder, name}); ++i)
            name = stem + " (" + std::to_string(i) + ")" + ext;
    }
    // With overwrite on, an existing entry is replaced here. A part without a content type gets
    // one from the extension of the name it is stored under.
    files[{dir_type, folder, name}] = {image->data,
                                       image->content_type.empty() ? content_type_of(name) : image->content_type};
    // The log keeps what the client sent, so content_type may be empty here although the stored
    // file has one; stored_as alone holds the final name.
    ComfyUpload u;
    u.filename = *image->filename;
    u.stored_as = name;
    u.content_type = image->content_type;
    u.bytes = image->data;
    if (type) u.type = type->data;
    if (overwrite) u.overwrite = overwrite->data;
    if (subfolder) u.subfolder = subfolder->data;
    upload_log.push_back(std::move(u));
    return StubReply::json(200, {{"name", name}, {"subfolder", folder}, {"type", dir_type}});
}

// Prefers the latent size, then the reference image's own size, then 1024 by 1024, and divides the
// choice by image_scale. A reference of 8192 by 4096 gets fit 0.5 and so 4096 by 2048; with
// image_scale 4 the result is 1024 by 512.
ImageSize ComfyService::State::size_for(const GraphCheck& facts) const {
    ImageSize size{1024, 1024};
    if (facts.latent_size) {
        size = *facts.latent_size;
    } else if (facts.reference_image) {
        const std::string& ref = *facts.reference_image;
        // Splits at the last slash to match the key upload() stores: "in/a.png" is folder "in" and
        // name "a.png", and a bare name has an empty folder.
        auto slash = ref.rfind('/');
        std::string folder = slash == std::string::npos ? "" : ref.substr(0, slash);
        std::string name = slash == std::string::npos ? ref : ref.substr(slash + 1);
        if (auto it = files.find({"input", folder, name}); it != files.end()) {
            // Only the header is read; a reference larger than the stand-in
            // renders is drawn at a size that fits, in its own ratio.
            if (auto h = png_header(it->second.bytes); h && h->size.width > 0 && h->size.height > 0) {
                const double longest = std::max(h->size.width, h->size.height);
                // The cap of 1.0 keeps small references from being enlarged.
                const double fit = std::min(1.0, 4096 / longest);
                // A very thin image would round down to zero on its short side: 10000 by 1 gives
                // 0.4096, which is raised to 1.
                size = {std::max(1, static_cast<int>(h->size.width * fit)),
                        std::max(1, static_cast<int>(h->size.height * fit))};
            }
        }
    }
    // A scale of zero or less counts as 1, which also keeps the divisions below from dividing by
    // zero.
    const int scale = std::max(1, options.image_scale);
    return {std::max(1, size.width / scale), std::max(1, size.height / scale)};
}

StubReply ComfyService::State::prompt(const StubRequest& r) {
    auto body = body_object(r);
    if (!body) return prompt_error(400, problem("invalid_json", "The request body is not a JSON object"));
    const json::value* graph = body->if_contains("prompt");
    if (!graph || graph->is_null()) return prompt_error(400, problem("no_prompt", "No prompt provided"));

    GraphContext context;
    context.engine = engine;
    context.model_files = model_files;
    // Called while `lock` is held below.
    context.has_input_image = [this](const std::string& ref) {
        auto slash = ref.rfind('/');
        std::string folder = slash == std::string::npos ? "" : ref.substr(0, slash);
        std::string name = slash == std::string::npos ? ref : ref.substr(slash + 1);
        return files.contains({"input", folder, name});
    };

    // Held from the check to the push, so the input images the check found are still there for
    // size_for, and job numbers follow queue order. The mutex is not recursive, so the callback
    // above must not lock it again.
    std::lock_guard guard(lock);
    GraphCheck check = check_graph(*graph, context);
    if (!check.ok()) {
        // Empty node_errors means the prompt as a whole is at fault, which is a 400; faults in
        // single nodes use the configured status.
        int status = check.node_errors.empty() ? 400 : options.node_error_status;
        return prompt_error(status, *check.error, check.node_errors);
    }

    Job job;
    job.id = uuid4();
    job.number = next_number++;
    // Relies on check_graph having accepted the graph, because get_object needs the value to be an
    // object.
    job.graph = graph->get_object();
    if (const json::value* extra = body->if_contains("extra_data"); extra && extra->is_object())
        job.extra = extra->get_object();
    std::string client_id = core::json_string(*body, "client_id");
    // A client_id at the top level wins over one inside extra_data and is copied whatever its JSON
    // type.
    if (body->contains("client_id")) job.extra["client_id"] = body->at("client_id");
    // Must come before the next line, which moves `check` away.
    job.size = size_for(check);
    job.facts = std::move(check);
    // The ending is fixed when the job is queued, so later changes to `endings` do not reach it.
    // With remaining 2, the first job leaves 1 and the second leaves 0 and removes the entry; -1
    // fails the test for above zero and stays.
    if (!endings.empty()) {
        Ending& e = endings.front();
        job.end = e.how;
        if (e.remaining > 0 && --e.remaining == 0) endings.pop_front();
    }
    prompt_log.push_back({job.id, job.number, job.graph, client_id});
    // Built before the job is moved into the queue, since it reads the job's id and number.
    json::object answer{{"prompt_id", job.id}, {"number", job.number}, {"node_errors", json::object{}}};
    pending.push_back(std::move(job));
    wake.notify_all();
    return StubReply::json(200, answer);
}

// ComfyUI lists only finished prompts: one still pending or running is {} as
// an unknown one is.
StubReply ComfyService::State::history(const StubRequest& r) {
    std::string id = r.path.substr(HISTORY.size());
    std::lock_guard guard(lock);
    for (const auto& [done_id, entry] : history_entries)
        if (done_id == id) return StubReply::json(200, {{done_id, entry}});
    return StubReply::json(200, json::object{});
}

StubReply ComfyService::State::history_all(const StubRequest&) {
    std::lock_guard guard(lock);
    json::object all;
    for (const auto& [id, entry] : history_entries) all[id] = entry;
    return StubReply::json(200, all);
}

StubReply ComfyService::State::view(const StubRequest& r) {
    std::optional<std::string> filename = r.query_param("filename");
    if (!filename) return StubReply::text(404, "404: Not Found", "text/plain; charset=utf-8");
    std::string folder = r.query_param("subfolder").value_or("");
    std::string type = r.query_param("type").value_or("output");
    // A missing or empty type means "output" here but "input" in upload(), so a client must pass
    // type=input to fetch a picture it uploaded with the default.
    if (type.empty()) type = "output";
    // Stricter than inside(): two dots anywhere are refused, so "a..png" gets a 400 too.
    if (filename->empty() || filename->starts_with('/') || filename->find("..") != std::string::npos)
        return StubReply::text(400, "400: Bad Request", "text/plain; charset=utf-8");
    if (!inside(folder)) return StubReply::text(403, "403: Forbidden", "text/plain; charset=utf-8");
    std::lock_guard guard(lock);
    auto it = files.find({type, folder, *filename});
    if (it == files.end()) return StubReply::text(404, "404: Not Found", "text/plain; charset=utf-8");
    // Counts successful answers only, and uploaded images count as well as rendered ones.
    ++images_served;
    return StubReply::text(200, it->second.bytes, it->second.content_type);
}

// The worker's own thread: no exception may leave it.
void ComfyService::State::work() {
    std::unique_lock held(lock);
    for (;;) {
        // A normal return from run_jobs means stopping, which ends the thread; an exception is
        // caught below and the loop enters run_jobs again.
        try {
            run_jobs(held);
            return;
        } catch (const std::exception& e) {
            // Whatever failed, the job in hand is abandoned and the queue goes on.
            if (!held.owns_lock()) held.lock();
            // Needs the lock, which is retaken just above if the failure came while drawing. No
            // history entry is added, so the job leaves /queue and /history keeps answering {} for
            // its id.
            running.reset();
            std::cerr << "comfy stand-in: a job failed: " << e.what() << std::endl;
        }
    }
}

// Runs queued jobs one at a time until stopping; expects `held` to hold `lock`.
void ComfyService::State::run_jobs(std::unique_lock<std::mutex>& held) {
    for (;;) {
        // The predicate is tested before sleeping, so a job queued earlier is not missed. Stopping
        // is looked at first, so jobs still pending at shutdown are left unrun.
        wake.wait(held, [this] { return stopping || !pending.empty(); });
        if (stopping) return;
        running = std::move(pending.front());
        pending.pop_front();
        running->started_ms = now_ms();
        // The job stays in `running` and blocks all those behind it until the service stops;
        // clear_job_ends does not release it.
        if (running->end.kind == ComfyJobEnd::Kind::never_finishes) {
            wake.wait(held, [this] { return stopping; });
            return;
        }
        // Read once for each job, so set_render_ms takes effect from the next one.
        const auto render = std::chrono::milliseconds(render_ms);
        // The wait gives up the lock, so requests are answered meanwhile. A newly queued job may
        // wake it, but only stopping ends it early.
        if (wake.wait_for(held, render, [this] { return stopping; })) return;

        // The output names are taken under the lock; drawing happens without it.
        const Job& job = *running;
        const std::string& prefix = job.facts.filename_prefix;
        OutputNames names;
        if (inside(prefix)) {
            auto slash = prefix.rfind('/');
            names.allowed = true;
            names.folder = slash == std::string::npos ? "" : prefix.substr(0, slash);
            names.name = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
            // Reserves a run of numbers: after a first job with batch 2 the counter is 2, so the
            // next job with the same prefix starts at 3. The numbers are used up even if the job
            // then ends in an error.
            names.first = counters[prefix] + 1;
            counters[prefix] += std::max(1, job.facts.batch);
        }
        // Drawing works on a copy, so nothing the lock guards is read while it is released.
        Job copy = job;
        held.unlock();
        std::map<FileKey, File> made;
        json::object entry = finish(copy, names, made);
        held.lock();
        // Images, history entry and the end of `running` are published under one hold of the lock,
        // so a client that sees the entry can fetch its images at once and never finds the job in
        // both /queue and /history.
        for (auto& [key, file] : made) files[key] = std::move(file);
        history_entries.emplace_back(copy.id, std::move(entry));
        models_loaded = true;
        running.reset();
    }
}

// The history entry of a job that ran; the images it saved go into `made`.
json::object ComfyService::State::finish(const Job& job, const OutputNames& names, std::map<FileKey, File>& made) {
    // Called without the lock, so this method must keep to its arguments and not touch State's
    // guarded members.
    const std::string& save = job.facts.output_node;
    json::array messages{
        json::array{"execution_start", {{"prompt_id", job.id}, {"timestamp", job.started_ms}}},
        json::array{"execution_cached",
                    {{"nodes", json::array{}}, {"prompt_id", job.id}, {"timestamp", job.started_ms}}},
    };
    // Adds the error to the messages so far and builds the whole entry, so a caller returns its
    // result directly.
    auto failed = [&](std::string_view node, std::string_view type, std::string_view message) {
        messages.push_back(json::array{"execution_error",
                                       {{"prompt_id", job.id},
                                        {"node_id", node},
                                        {"node_type", type},
                                        {"executed", json::array{}},
                                        {"exception_message", message},
                                        {"exception_type", "RuntimeError"},
                                        {"traceback", json::array{}},
                                        {"current_inputs", json::object{}},
                                        {"current_outputs", json::object{}},
                                        {"timestamp", now_ms()}}});
        return json::object{{"prompt", job.queue_entry()},
                            {"outputs", json::object{}},
                            {"status", {{"status_str", "error"}, {"completed", false}, {"messages", messages}}},
                            {"meta", json::object{}}};
    };
    if (job.end.kind == ComfyJobEnd::Kind::execution_error) {
        std::string sampler;
        // The error is pinned on a node whose class_type contains "Sampler", such as "KSampler";
        // with several, the last one visited wins, and with none both node id and type are empty.
        for (const auto& [id, node] : job.graph)
            if (node.is_object() &&
                core::json_string(node.get_object(), "class_type").find("Sampler") != std::string::npos)
                sampler = id;
        return failed(sampler,
                      sampler.empty() ? "" : core::json_string(job.graph.at(sampler).get_object(), "class_type"),
                      job.end.exception_message);
    }
    // Tested after the planned error but before the no_images case, so a bad prefix also fails a
    // job that would have saved nothing.
    if (!names.allowed) return failed(save, "SaveImage", "Saving image outside the output folder is not allowed.");

    json::object outputs;
    json::object meta;
    // A no_images job still ends as a success, with outputs and meta left empty.
    if (job.end.kind != ComfyJobEnd::Kind::no_images) {
        int counter = names.first;
        json::array images;
        try {
            // The count must match what run_jobs reserved, including the minimum of one, or names
            // would collide with the next job's. Starting at 3 with batch 2 gives _00003_.png and
            // _00004_.png.
            for (int i = 0; i < std::max(1, job.facts.batch); ++i, ++counter) {
                char file[32];
                // Five digits is a minimum width: counter 100000 gives _100000_.png, and the
                // longest int still fits the buffer.
                std::snprintf(file, sizeof file, "_%05d_.png", counter);
                std::string filename = names.name + file;
                // The first image is drawn from the prompt text alone and later ones from the text
                // plus "#1", "#2" and so on, so each image of a batch has its own seed.
                std::string seed = i == 0 ? job.facts.prompt_text : job.facts.prompt_text + "#" + std::to_string(i);
                made[{"output", names.folder, filename}] = {draw_png(seed, job.size), "image/png"};
                images.push_back({{"filename", filename}, {"subfolder", names.folder}, {"type", "output"}});
            }
        } catch (const std::exception& e) {
            // Images drawn before the exception remain in `made` and are still stored by run_jobs,
            // though this entry lists no outputs.
            return failed(save, "SaveImage", e.what());
        }
        outputs[save] = {{"images", images}};
        meta[save] = {{"node_id", save}, {"display_node", save}, {"parent_node", nullptr}, {"real_node_id", save}};
    }
    messages.push_back(json::array{"execution_success", {{"prompt_id", job.id}, {"timestamp", now_ms()}}});
    return {{"prompt", job.queue_entry()},
            {"outputs", outputs},
            {"status", {{"status_str", "success"}, {"completed", true}, {"messages", messages}}},
            {"meta", meta}};
}

// The server comes before the worker, so if making it throws there is no thread yet that would
// need joining.
ComfyService::ComfyService(ComfyServiceOptions options) : state_(std::make_unique<State>(std::move(options))) {
    State* s = state_.get();
    s->server = std::make_unique<StubServer>(s->routes(), s->options.port);
    {
        std::lock_guard guard(s->lock);  // published to the server threads through the lock
        s->port = s->server->port();
    }
    // A prompt accepted before this thread starts just waits in `pending`, which the worker looks
    // at before it first sleeps.
    s->worker = std::thread([s] { s->work(); });
}

ComfyService::~ComfyService() {
    stop();
}

int ComfyService::port() const {
    std::lock_guard guard(state_->lock);
    return state_->port;
}

std::string ComfyService::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

const std::string& ComfyService::engine() const {
    return state_->engine;
}

void ComfyService::set_render_ms(int ms) {
    std::lock_guard guard(state_->lock);
    state_->render_ms = std::max(0, ms);
}

// Plans queue up behind earlier ones. Zero adds nothing, and any negative count is stored as -1,
// meaning until cleared.
void ComfyService::end_jobs(ComfyJobEnd how, int times) {
    if (times == 0) return;
    std::lock_guard guard(state_->lock);
    state_->endings.push_back({std::move(how), times < 0 ? -1 : times});
}

// Jobs already queued or running keep the ending they were given.
void ComfyService::clear_job_ends() {
    std::lock_guard guard(state_->lock);
    state_->endings.clear();
}

void ComfyService::set_busy(bool busy) {
    std::lock_guard guard(state_->lock);
    state_->busy = busy;
    // The id is made once and kept, so switching busy off and on shows the same foreign job again.
    if (busy && state_->busy_id.empty()) state_->busy_id = uuid4();
}

void ComfyService::rename_next_upload(std::string name) {
    std::lock_guard guard(state_->lock);
    state_->next_upload_name = std::move(name);
}

void ComfyService::misbehave(const std::string& path, Misbehaviour m, int times) {
    state_->answers.set(path, std::move(m), times);
}

void ComfyService::clear_misbehaviour() {
    state_->answers.clear();
}

// The server is moved out under server_lock but destroyed after its release, so is_down() need not
// wait for the threads to be joined. The worker is untouched and goes on with queued jobs.
void ComfyService::down() {
    std::unique_ptr<StubServer> gone;
    {
        std::lock_guard guard(state_->server_lock);
        gone = std::move(state_->server);
    }
    gone.reset();  // stops listening and joins its threads
}

void ComfyService::up() {
    std::lock_guard guard(state_->server_lock);
    if (state_->server || state_->stopped) return;
    // Binds the port of the first server again, so base_url() stays valid. port() takes `lock`
    // while server_lock is held, so code holding `lock` must not take server_lock.
    state_->server = std::make_unique<StubServer>(state_->routes(), port());
}

bool ComfyService::is_down() const {
    std::lock_guard guard(state_->server_lock);
    return !state_->server;
}

// Removing the server first means no handler can queue a job while the worker ends, and `stopped`
// keeps up() from making a new one. A second call, such as the destructor's after an explicit
// stop, finds nothing left to join.
void ComfyService::stop() {
    State* s = state_.get();
    std::unique_ptr<StubServer> gone;
    {
        std::lock_guard guard(s->server_lock);
        s->stopped = true;
        gone = std::move(s->server);
    }
    gone.reset();
    {
        std::lock_guard guard(s->lock);
        // Set under the lock, so the worker cannot miss it between testing its predicate and going
        // to sleep.
        s->stopping = true;
    }
    s->wake.notify_all();
    // A job being drawn at this moment is finished first, since only the waits look at `stopping`.
    if (s->worker.joinable()) s->worker.join();
}

std::vector<Received> ComfyService::received() const {
    return state_->answers.received();
}

std::vector<std::string> ComfyService::frees() const {
    std::lock_guard guard(state_->lock);
    return state_->free_bodies;
}

std::vector<ComfyUpload> ComfyService::uploads() const {
    std::lock_guard guard(state_->lock);
    return state_->upload_log;
}

// Holds accepted graphs only; a prompt refused by the check is not logged.
std::vector<ComfyPrompt> ComfyService::prompts() const {
    std::lock_guard guard(state_->lock);
    return state_->prompt_log;
}

// Lists ids in the order the jobs ended, with those that ended in an execution error included.
std::vector<std::string> ComfyService::finished() const {
    std::lock_guard guard(state_->lock);
    std::vector<std::string> ids;
    for (const auto& [id, _] : state_->history_entries) ids.push_back(id);
    return ids;
}

int ComfyService::images_served() const {
    std::lock_guard guard(state_->lock);
    return state_->images_served;
}

}  // namespace sandbox
