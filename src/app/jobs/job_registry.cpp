#include "app/jobs/job_registry.h"

#include <algorithm>

namespace app {

void JobRegistry::insert(std::shared_ptr<Job> job) {
    core::MutexLock lock(lock_);
    jobs_.emplace(job->id(), std::move(job));
}

std::shared_ptr<Job> JobRegistry::find(const std::string& id) const {
    core::MutexLock lock(lock_);
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Job>> JobRegistry::of_owner(const std::string& owner, std::size_t limit) const {
    std::vector<std::shared_ptr<Job>> mine;
    {
        core::MutexLock lock(lock_);
        for (const auto& [id, job] : jobs_)
            if (job->owner() == owner) mine.push_back(job);
    }
    // Only the newest `limit` are put in order (the id decides between equal
    // times, so that a list never shuffles between two calls).
    const auto newer = [](const auto& a, const auto& b) {
        return a->created() != b->created() ? a->created() > b->created() : a->id() < b->id();
    };
    if (mine.size() > limit) {
        std::nth_element(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(limit), mine.end(), newer);
        mine.resize(limit);
    }
    std::sort(mine.begin(), mine.end(), newer);
    return mine;
}

std::vector<std::shared_ptr<Job>> JobRegistry::all() const {
    core::MutexLock lock(lock_);
    std::vector<std::shared_ptr<Job>> out;
    out.reserve(jobs_.size());
    for (const auto& [id, job] : jobs_) out.push_back(job);
    return out;
}

}  // namespace app
