#include "app/jobs/job_launcher.h"

#include "app/jobs/job_registry.h"
#include "app/jobs/lane.h"
#include "core/clock.h"
#include "core/log.h"
#include "platform/random.h"

#include <thread>

namespace app {

JobLauncher::JobLauncher(JobRegistry& registry, Lanes& lanes, Work work, IsLocal is_local)
    : registry_(registry), lanes_(lanes), work_(std::move(work)), is_local_(std::move(is_local)) {}

JobLauncher::~JobLauncher() {
    for (const auto& job : registry_.all()) job->request_cancel();
    lanes_.cloud.wake_all();
    lanes_.local.wake_all();
    core::MutexLock lock(live_lock_);
    live_done_.wait(live_lock_, [this]() REQUIRES(live_lock_) { return live_ == 0; });
}

std::shared_ptr<Job> JobLauncher::new_job(JobParams params) {
    const std::string uuid = platform::random_uuid4();  // the first 12 hexadecimal digits
    const std::string id = uuid.substr(0, 8) + uuid.substr(9, 4);
    const JobLane lane = is_local_(params.quality) ? JobLane::local : JobLane::cloud;
    auto job = std::make_shared<Job>(id, lane, std::move(params), core::wall_now());
    registry_.insert(job);
    // Its place in the lane is taken here, in the order of submission; the
    // job thread then only waits for its turn.
    Lane& queue = lanes_.of(lane);
    queue.arrive(*job);
    {
        core::MutexLock lock(live_lock_);
        ++live_;
    }
    try {
        // Job threads are not joined: a job ends on its own, and the
        // launcher's count lets it wait for the last one when it goes.
        std::thread([this, job] {
            run_in_lane(job);
            core::MutexLock lock(live_lock_);
            --live_;
            live_done_.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        {
            core::MutexLock lock(live_lock_);
            --live_;
        }
        queue.withdraw(*job);  // or it would head the queue for good
        job->end(JobStatus::error, "无法启动任务：" + std::string(e.what()), core::wall_now());
    }
    return job;
}

void JobLauncher::run_in_lane(const std::shared_ptr<Job>& job) {
    Lane& lane = lanes_.of(job->lane());
    try {
        lane.enter(*job);
    } catch (const JobCancelled&) {
        job->cancel_while_queued(core::wall_now());
        job->log("排队中已取消，未生成任何图片", LineKind::warn, core::wall_now());
        return;
    }
    job->start_running(core::wall_now());
    try {
        work_(*job);
    } catch (const std::exception& e) {
        // The work ends its jobs itself; should it fail all the same, the job
        // ends in error rather than showing "running" for good.
        core::log_failure("job " + job->id(), e);
        job->end(JobStatus::error, std::string(e.what()), core::wall_now());
    } catch (...) {
        job->end(JobStatus::error, std::string("生成失败"), core::wall_now());
    }
    lane.leave(*job);
    job->settle_cancel();
}

}  // namespace app
