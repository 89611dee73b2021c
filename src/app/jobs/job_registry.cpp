/*
 * Keeps shared pointers to the jobs in two maps, one by id and one by owner with a sorted set for
 * each. Both change under one lock, and lookups hand out copies of the pointers, so callers work
 * on the jobs after the lock is released.
 */
#include "app/jobs/job_registry.h"

#include <algorithm>

namespace app {

void JobRegistry::insert(std::shared_ptr<Job> job) {
    core::MutexLock lock(lock_);
    // The first map takes a copy, which leaves `job` valid for the second. A duplicate id changes
    // neither map.
    if (jobs_.emplace(job->id(), job).second) by_owner_[job->owner()].insert(std::move(job));
}

std::shared_ptr<Job> JobRegistry::find(const std::string& id) const {
    core::MutexLock lock(lock_);
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Job>> JobRegistry::of_owner(const std::string& owner, std::size_t limit) const {
    std::vector<std::shared_ptr<Job>> mine;
    core::MutexLock lock(lock_);
    auto it = by_owner_.find(owner);
    if (it == by_owner_.end()) return mine;
    mine.reserve(std::min(limit, it->second.size()));
    for (const auto& job : it->second) {
        if (mine.size() == limit) break;
        mine.push_back(job);
    }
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
