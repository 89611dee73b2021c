// The job registry (`JOBS`): every generation job of this run, by id.
// Request threads register and read jobs; job threads update them.
#pragma once

#include <boost/json/object.hpp>

#include <map>
#include <mutex>
#include <string>

namespace app {

class Jobs {
public:
    std::size_t size() const {
        std::lock_guard lock(lock_);
        return jobs_.size();
    }

private:
    mutable std::mutex lock_;                          // JOBS_LOCK: guards jobs_
    std::map<std::string, boost::json::object> jobs_;  // job id -> job record
};

}  // namespace app
