// `JobLauncher`: makes a job (`new_job`: its id, its lane, its record in the
// registry, its place at the end of its lane's waiting list) and runs it on
// a job thread of its own (`run_in_lane`): wait for a slot, run the work,
// leave the lane, settle a late cancel. Job threads
// are left to end on their own; the launcher counts them, and when it goes
// it cancels every job that has not ended and waits for their threads, so
// that none outlives what it works on. Any thread.
#pragma once

#include "app/jobs/job.h"
#include "core/mutex.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace app {

class JobRegistry;
class JobRunner;
struct Lanes;

class JobLauncher {
public:
    using IsLocal = std::function<bool(std::string_view quality)>;  // of the normalised tier
    using Work = std::function<void(Job&)>;                         // the work of a job that holds its slot

    JobLauncher(JobRegistry& registry, Lanes& lanes, Work work, IsLocal is_local);
    ~JobLauncher();
    JobLauncher(const JobLauncher&) = delete;
    JobLauncher& operator=(const JobLauncher&) = delete;

    // Registers a queued job for `params` (the lane from its `quality`) and
    // starts its thread.
    std::shared_ptr<Job> new_job(JobParams params);

private:
    void run_in_lane(const std::shared_ptr<Job>& job);

    JobRegistry& registry_;
    Lanes& lanes_;
    const Work work_;
    const IsLocal is_local_;

    core::Mutex live_lock_;
    core::CondVar live_done_;              // notified as each job thread ends
    int live_ GUARDED_BY(live_lock_) = 0;  // job threads still running
};

}  // namespace app
