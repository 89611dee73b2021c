// `JobRegistry` (`JOBS`): every job of this run by id, guarded by JOBS_LOCK,
// and each owner's jobs newest first, so that listing an account's jobs
// costs what the list holds, not what the registry holds. Records stay until
// the program ends. The lock guards the maps only: it is held to insert,
// look up and list, never while a record is worked on or a lane's lock is
// taken. Any thread.
#pragma once

#include "app/jobs/job.h"
#include "core/mutex.h"

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace app {

class JobRegistry {
public:
    void insert(std::shared_ptr<Job> job);
    std::shared_ptr<Job> find(const std::string& id) const;  // null for an unknown id

    // The jobs of `owner` (params' `_email`), newest first, at most `limit`.
    std::vector<std::shared_ptr<Job>> of_owner(const std::string& owner, std::size_t limit = 50) const;

    std::vector<std::shared_ptr<Job>> all() const;

private:
    // Newer first; the id decides between equal times, so that a list never
    // shuffles between two calls.
    struct Newer {
        bool operator()(const std::shared_ptr<Job>& a, const std::shared_ptr<Job>& b) const {
            return a->created() != b->created() ? a->created() > b->created() : a->id() < b->id();
        }
    };

    mutable core::Mutex lock_;  // JOBS_LOCK
    std::unordered_map<std::string, std::shared_ptr<Job>> jobs_ GUARDED_BY(lock_);
    std::unordered_map<std::string, std::set<std::shared_ptr<Job>, Newer>> by_owner_ GUARDED_BY(lock_);
};

}  // namespace app
