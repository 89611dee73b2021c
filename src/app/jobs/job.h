// `Job`: the in-memory record of one generation job, which the page polls
// while the job runs in the background. Its id, lane, title, creation time,
// parameters and image count never change; every other field is written and
// read under the record's own lock, so a reader never sees half a write, a
// log line without its trimming, or a results list without its progress.
// Request threads read records and set the cancel flag; the job thread and
// its image threads write the rest.
#pragma once

#include "app/jobs/job_params.h"
#include "core/mutex.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace app {

inline constexpr std::size_t JOB_LOG_LIMIT = 80;  // the newest lines a job keeps

// The error that stops a job once its cancel flag is seen: "已取消" when
// check_cancel raises it, no text when a lane does.
class JobCancelled : public std::runtime_error {
public:
    explicit JobCancelled(const std::string& text = {}) : std::runtime_error(text) {}
};

enum class JobStatus { queued, running, done, error, cancelled };
enum class LineKind { info, ok, warn, err };
enum class JobLane { cloud, local };

// Their names as a page and the history see them: "queued" … "cancelled",
// "info" … "err", "cloud" and "local".
std::string_view name_of(JobStatus status);
std::string_view name_of(LineKind kind);
std::string_view name_of(JobLane lane);
std::ostream& operator<<(std::ostream& out, JobStatus status);  // as name_of, for logs and test output
std::ostream& operator<<(std::ostream& out, LineKind kind);
std::ostream& operator<<(std::ostream& out, JobLane lane);

struct JobLine {
    double t = 0;  // seconds since the job was created, to one decimal
    LineKind kind = LineKind::info;
    std::string text;
};

class Job {
public:
    // A queued job of `params`, its title among them; it makes `count`
    // images, one when that is below one.
    Job(std::string id, JobLane lane, JobParams params, double created);
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    const std::string& id() const { return id_; }
    JobLane lane() const { return lane_; }
    const std::string& title() const { return params_.title; }
    double created() const { return created_; }
    const JobParams& params() const { return params_; }
    int total() const { return total_; }
    const std::string& owner() const { return owner_; }  // params' e-mail, "" when none

    JobStatus status() const;
    bool cancel_requested() const;

    // Sets the cancel flag when the job is queued or running and the flag is
    // not yet set; true when this call set it.
    bool request_cancel();

    // The lane admitted the job.
    void start_running(double now);
    // The cancel flag was seen while the job waited for its lane.
    void cancel_while_queued(double now);
    // After the work, in every case: a job whose flag is set and that ended
    // running or in error is cancelled, with no error.
    void settle_cancel();

    void set_mode(std::string mode);
    void set_status(JobStatus status);
    void set_error(std::optional<std::string> error);
    void set_results(boost::json::array results);
    void set_progress(int progress);
    void set_finished(double now);
    // The job's end, seen at once by readers: its final status, its error
    // and `finished`, written together.
    void end(JobStatus status, std::optional<std::string> error, double now);

    // jlog: a line `now` − created seconds into the job (rounded to one
    // decimal); at most JOB_LOG_LIMIT kept.
    void log(std::string text, LineKind kind, double now);
    std::vector<JobLine> lines() const;

    // The job view for the page: every field but `params`, then the public
    // parameters (JobParams::public_view), `elapsed` and `queue_pos`.
    boost::json::object view(double now, int queue_pos) const;
    // The short form for lists: id, kind "single", status, progress, total,
    // lane, title, queue_pos, created.
    boost::json::object brief(int queue_pos) const;

private:
    void mark_late(const char* key) REQUIRES(lock_);  // started, finished and cancel show in the order first set

    const std::string id_;
    const JobLane lane_;
    const double created_;
    const JobParams params_;
    const std::string owner_;  // taken from params_ once: lists compare it for every job
    const int total_;

    mutable core::Mutex lock_;
    JobStatus status_ GUARDED_BY(lock_) = JobStatus::queued;
    std::string mode_ GUARDED_BY(lock_);
    std::optional<double> started_ GUARDED_BY(lock_);
    std::optional<double> finished_ GUARDED_BY(lock_);
    std::vector<JobLine> log_ GUARDED_BY(lock_);
    boost::json::array results_ GUARDED_BY(lock_);
    std::optional<std::string> error_ GUARDED_BY(lock_);
    int progress_ GUARDED_BY(lock_) = 0;
    bool cancel_ GUARDED_BY(lock_) = false;
    std::vector<const char*> late_keys_ GUARDED_BY(lock_);
};

// Raises JobCancelled("已取消") when the job's cancel flag is set.
void check_cancel(const Job& job);

}  // namespace app
