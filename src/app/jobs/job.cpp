/*
 * Holds the state of one job behind a single lock and renders it as JSON. What the constructor
 * sets is constant and read without the lock; each change to the rest is one short hold of it. The
 * usual course is start_running, the setters and log while the work goes on, end, then
 * settle_cancel, or cancel_while_queued alone for a job that got no slot. Steps that may or may
 * not happen are noted through mark_late, and view adds their keys in that order.
 */
#include "app/jobs/job.h"

#include "core/progress.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace app {

namespace json = boost::json;

std::string_view name_of(JobStatus status) {
    switch (status) {
    case JobStatus::queued: return "queued";
    case JobStatus::running: return "running";
    case JobStatus::done: return "done";
    case JobStatus::error: return "error";
    case JobStatus::cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumeration; without a default label, compilers can warn
    // when a new status has no name.
    return "error";
}

std::string_view name_of(LineKind kind) {
    switch (kind) {
    case LineKind::info: return "info";
    case LineKind::ok: return "ok";
    case LineKind::warn: return "warn";
    case LineKind::err: return "err";
    }
    return "info";
}

std::string_view name_of(JobLane lane) {
    return lane == JobLane::local ? "local" : "cloud";
}

std::ostream& operator<<(std::ostream& out, JobStatus status) {
    return out << name_of(status);
}

std::ostream& operator<<(std::ostream& out, LineKind kind) {
    return out << name_of(kind);
}

std::ostream& operator<<(std::ostream& out, JobLane lane) {
    return out << name_of(lane);
}

// Members initialise in the order the class declares them, so params_ is filled before owner_ and
// total_ read it; the argument itself is moved from by then. A count of 0 gives a total of 1.
Job::Job(std::string id, JobLane lane, JobParams params, double created)
    : id_(std::move(id)),
      lane_(lane),
      created_(created),
      params_(std::move(params)),
      owner_(params_.email.value_or("")),
      total_(std::max(1, params_.count)) {}

JobStatus Job::status() const {
    core::MutexLock lock(lock_);
    return status_;
}

bool Job::cancel_requested() const {
    core::MutexLock lock(lock_);
    return cancel_;
}

bool Job::request_cancel() {
    core::MutexLock lock(lock_);
    // Of several requests only the first gets true, and a job that has ended refuses the flag.
    if (cancel_ || (status_ != JobStatus::queued && status_ != JobStatus::running)) return false;
    cancel_ = true;
    mark_late("cancel");
    return true;
}

// Stores the pointer, not a copy, so a key must outlive the job; the callers pass literals. The
// text is compared because equal literals need not share an address.
void Job::mark_late(const char* key) {
    for (const char* k : late_keys_)
        if (std::strcmp(k, key) == 0) return;
    late_keys_.push_back(key);
}

void Job::start_running(double now) {
    core::MutexLock lock(lock_);
    status_ = JobStatus::running;
    started_ = now;
    mark_late("started");
}

void Job::cancel_while_queued(double now) {
    core::MutexLock lock(lock_);
    status_ = JobStatus::cancelled;
    finished_ = now;
    mark_late("finished");
}

void Job::settle_cancel() {
    core::MutexLock lock(lock_);
    // Must run after the work has set its status. A job that ended done stays done even with the
    // flag set, while one in error becomes cancelled and loses its error text.
    if (cancel_ && (status_ == JobStatus::running || status_ == JobStatus::error)) {
        status_ = JobStatus::cancelled;
        error_.reset();
    }
}

void Job::set_mode(std::string mode) {
    core::MutexLock lock(lock_);
    mode_ = std::move(mode);
}

void Job::set_status(JobStatus status) {
    core::MutexLock lock(lock_);
    status_ = status;
}

void Job::set_error(std::optional<std::string> error) {
    core::MutexLock lock(lock_);
    error_ = std::move(error);
}

void Job::set_results(json::array results) {
    core::MutexLock lock(lock_);
    results_ = std::move(results);
}

void Job::set_progress(int progress) {
    core::MutexLock lock(lock_);
    progress_ = progress;
}

void Job::set_finished(double now) {
    core::MutexLock lock(lock_);
    finished_ = now;
    mark_late("finished");
}

void Job::end(JobStatus status, std::optional<std::string> error, double now) {
    core::MutexLock lock(lock_);
    status_ = status;
    error_ = std::move(error);
    finished_ = now;
    mark_late("finished");
}

void Job::log(std::string text, LineKind kind, double now) {
    core::MutexLock lock(lock_);
    log_.push_back({core::round1(now - created_), kind, std::move(text)});
    // The size test has to come first: on a shorter log, end() - 80 would point before the
    // beginning. With 81 lines exactly the oldest goes.
    if (log_.size() > JOB_LOG_LIMIT) log_.erase(log_.begin(), log_.end() - JOB_LOG_LIMIT);
}

std::vector<JobLine> Job::lines() const {
    core::MutexLock lock(lock_);
    return log_;
}

// The whole object is built under one hold of the lock, so log, status and times belong to the
// same moment. `queue_pos` comes from the caller, as the record doesn't know its place in the
// lane.
json::object Job::view(double now, int queue_pos) const {
    core::MutexLock lock(lock_);
    json::array log;
    for (const auto& l : log_) log.push_back(json::object{{"t", l.t}, {"kind", name_of(l.kind)}, {"text", l.text}});
    json::object v{
        {"id", id_},
        {"status", name_of(status_)},
        {"lane", name_of(lane_)},
        {"title", params_.title},
        {"mode", mode_},
        {"created", created_},
        {"log", std::move(log)},
        {"results", results_},
        {"error", error_ ? json::value(*error_) : json::value(nullptr)},
        {"progress", progress_},
        {"total", total_},
    };
    // The optionals can be dereferenced here because a time's key is added only under the same
    // lock hold that sets the time.
    for (const char* key : late_keys_) {
        if (std::strcmp(key, "started") == 0) v["started"] = *started_;
        else if (std::strcmp(key, "finished") == 0) v["finished"] = *finished_;
        else if (std::strcmp(key, "cancel") == 0) v["cancel"] = true;
    }
    v["params"] = params_.public_view();
    // Waiting time counts until the job starts, then the clock restarts; the end freezes it.
    // Created at 100, started at 130 and finished at 170 gives 40; cancelled in the queue at 120
    // it gives 20.
    const double from = started_ ? *started_ : created_;
    const double to = finished_ ? *finished_ : now;
    v["elapsed"] = core::round1(to - from);
    v["queue_pos"] = queue_pos;
    return v;
}

json::object Job::brief(int queue_pos) const {
    core::MutexLock lock(lock_);
    return {
        {"id", id_},           {"kind", "single"},       {"status", name_of(status_)}, {"progress", progress_},
        {"total", total_},     {"lane", name_of(lane_)}, {"title", params_.title},     {"queue_pos", queue_pos},
        {"created", created_},
    };
}

// A cancel takes effect only where the work calls this, so long work needs a call before each
// costly step.
void check_cancel(const Job& job) {
    if (job.cancel_requested()) throw JobCancelled("已取消");
}

}  // namespace app
