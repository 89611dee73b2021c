// The stand-in for one engine's ComfyUI: GET /system_stats, GET /queue,
// POST /free, POST /upload/image (multipart), POST /prompt (the graph is
// checked as ComfyUI checks it, then queued), GET /history/ID and GET /view,
// on 127.0.0.1. It owns a worker thread that runs the queued graphs one at a
// time, in order, each for a set render time, and leaves a real PNG of the
// graph's size drawn from its prompt. Tests steer it (how the next jobs end,
// canned answers per path, a busy queue, going down and up again) and read
// back what it received from their own thread while its server threads
// answer; every member is safe to call from any thread but a server thread.
#pragma once

#include "sandbox/canned_answers.h"  // Misbehaviour, Received

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

struct ComfyServiceOptions {
    int port = 0;                               // 0: a port the system picks
    std::string engine = "qwen";                // "qwen", or "tamsel" (any other id counts as "tamsel")
    std::vector<std::string> model_files = {};  // relative to the models folder; empty: the engine's own files
    int render_ms = 50;                         // from running to done, for each job
    int image_scale = 1;                        // every side of a result is divided by this (tests: 16 or more)
    // The status of a queue answer whose graph failed the check with node
    // errors. ComfyUI itself answers 400; 200 lets a client's own reading of
    // `node_errors` be seen.
    int node_error_status = 200;
    // Told one line ("POST /prompt 200") per request once answered, on the
    // server's threads; none when empty.
    std::function<void(const std::string& line)> log = {};
};

// How a job ends instead of as a success.
struct ComfyJobEnd {
    enum class Kind {
        success,          // its images, status "success"
        execution_error,  // status "error" with an "execution_error" message carrying `exception_message`
        no_images,        // completed, status "success", but no output at all
        never_finishes,   // stays running (and so holds the queue) until the service stops
    };
    Kind kind = Kind::success;
    std::string exception_message;

    static ComfyJobEnd error(std::string exception_message);
    static ComfyJobEnd no_images();
    static ComfyJobEnd never_finishes();
};

struct ComfyUpload {           // one POST /upload/image that carried an `image` file part
    std::string filename;      // as the part named it
    std::string stored_as;     // the name answered and stored under
    std::string content_type;  // the part's own; empty when it had none
    std::string bytes;
    std::optional<std::string> type, overwrite, subfolder;  // the fields, when sent
};

struct ComfyPrompt {  // one graph that was queued
    std::string prompt_id;
    int number = 0;
    boost::json::object graph;
    std::string client_id;  // empty when none was sent
};

class StubServer;

class ComfyService {
public:
    explicit ComfyService(ComfyServiceOptions options = {});  // serving on 127.0.0.1 at once
    ~ComfyService();                                          // stop()
    ComfyService(const ComfyService&) = delete;
    ComfyService& operator=(const ComfyService&) = delete;

    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT"
    const std::string& engine() const;

    void set_render_ms(int ms);  // for jobs that start running from now on
    // The next `times` jobs queued end as `how` (-1: every job until cleared),
    // after whatever endings are already waiting.
    void end_jobs(ComfyJobEnd how, int times = 1);
    void clear_job_ends();
    // /queue shows one more running task (not one of its own jobs) while set.
    void set_busy(bool busy);
    // The next upload is stored and answered under `name` in place of the one sent.
    void rename_next_upload(std::string name);

    // Answers `path` ("/system_stats", "/queue", "/free", "/upload/image",
    // "/prompt", "/history/ID", "/view"; a trailing "*" matches every path that
    // starts with what comes before it, e.g. "/history/*") with `m` instead of
    // the real answer for the next `times` requests (-1: until cleared).
    void misbehave(const std::string& path, Misbehaviour m, int times = -1);
    void clear_misbehaviour();

    // The listener stops (connections are refused and open ones closed); the
    // queue and the files stay. up() listens on the same port again.
    void down();
    void up();  // throws std::runtime_error when the port cannot be bound again
    bool is_down() const;

    // Stops serving, ends the worker (a running job is abandoned) and joins
    // every thread. Idempotent.
    void stop();

    std::vector<Received> received() const;     // every request, in order
    std::vector<std::string> frees() const;     // the body of each POST /free, in order
    std::vector<ComfyUpload> uploads() const;   // every stored upload, in order
    std::vector<ComfyPrompt> prompts() const;   // every queued graph, in order
    std::vector<std::string> finished() const;  // prompt ids in the order their jobs ended
    int images_served() const;                  // GET /view answers with an image

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sandbox
