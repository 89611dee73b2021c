// The cloud gateway's stand-in: health, text completions and image jobs
// below a path prefix ("/predict/v1" unless told otherwise). An image job
// is real: submitted, then "queued", "running" and "done" over a set time,
// ending with a PNG of the requested size and ratio drawn from the prompt,
// or in "error" when a test asked for that. Tests steer it from their own
// thread (tokens, job time, failing jobs, forgotten jobs, canned
// misbehaviour) while its server threads answer; every member is safe to
// call from any thread at any time.
#pragma once

#include "sandbox/canned_answers.h"  // Misbehaviour, Received

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sandbox {

struct GatewayServiceOptions {
    int port = 0;                             // 0: a port the system picks
    std::string prefix = "/predict/v1";       // every path below is under it
    double job_seconds = 1.0;                 // submission to "done"; the first quarter is "queued"
    int image_scale = 1;                      // every side of an image is divided by this (tests: 16 or more)
    std::string upstream = "sandbox-engine";  // what /health names as the engine behind it
    bool listen = true;                       // false: no server of its own; requests come through answer()
};

// How the next jobs end instead of "done".
struct JobFailure {
    std::string code = "engine_error";
    std::string message = "引擎出错";
    bool retryable = false;
};

// When one image job's answers were made, in seconds since the epoch.
struct JobTiming {
    std::string id;
    std::string prompt;
    double submitted = 0;  // the submission's answer
    double done = 0;       // the first "done" answer, its picture drawn; 0 while there was none
};

class StubServer;
class StubRoutes;
struct StubRequest;
struct StubReply;

class GatewayService {
public:
    explicit GatewayService(GatewayServiceOptions options = {});  // serving on 127.0.0.1 at once
    ~GatewayService();                                            // stops serving and joins every server thread
    GatewayService(const GatewayService&) = delete;
    GatewayService& operator=(const GatewayService&) = delete;

    int port() const;              // 0 without a server of its own
    std::string base_url() const;  // "http://127.0.0.1:PORT" followed by the prefix; the prefix alone without a server

    // Answers one request as its own server would, for a server that serves
    // the gateway's paths beside its own (the sandbox program puts it on the
    // account service's port, where the workbench looks for it by default).
    StubReply answer(const StubRequest& r) const;

    // Bearer tokens accepted on the text and image paths: those added here,
    // and those the validator (e.g. AccountService::token_valid) accepts.
    void add_token(const std::string& token);
    void set_token_validator(std::function<bool(const std::string&)> valid);

    void set_health(bool ok, std::string upstream);  // what GET /health answers
    void set_job_seconds(double seconds);            // for jobs submitted from now on
    // The next `times` jobs submitted end in "error" with `f` (-1: every job until cleared).
    void fail_jobs(JobFailure f, int times = 1);
    // As after a restart: every job submitted so far is unknown (404) from now on.
    void forget_jobs();

    // Answers `path` (below the prefix: "/health", "/images/generations",
    // "/images/jobs/ID"; a trailing "*" matches every path that starts with
    // what comes before it, e.g. "/images/jobs/*") with `m` instead of the real
    // answer, whatever the method, for the next `times` requests (-1: until
    // cleared). An exact path wins over a pattern. A later call for the same
    // path replaces the earlier one.
    void misbehave(const std::string& path, Misbehaviour m, int times = -1);
    void clear_misbehaviour();

    std::vector<Received> received() const;    // every request so far, in order (paths below the prefix)
    std::vector<std::string> job_ids() const;  // every job submitted, in order
    std::vector<JobTiming> timings() const;    // every job submitted, in order

private:
    struct State;
    std::unique_ptr<State> state_;
    std::unique_ptr<const StubRoutes> routes_;
    std::unique_ptr<StubServer> server_;  // last: stopped before the state goes
};

}  // namespace sandbox
