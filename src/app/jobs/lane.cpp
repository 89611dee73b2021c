/*
 * Admits jobs to a lane's slots in order of arrival. `LaneAdmission` moves ids from a waiting to a
 * running list, and `Lane` wraps each change in its two locks and then wakes the waiters where a
 * change may let one in. A job normally goes through `arrive`, `enter` and `leave`; a cancelled
 * one drops out of the waiting list instead.
 */
#include "app/jobs/lane.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace app {

void LaneAdmission::arrive(const std::string& id) {
    waiting_.push_back(id);
}

bool LaneAdmission::waiting(const std::string& id) const {
    return std::find(waiting_.begin(), waiting_.end(), id) != waiting_.end();
}

bool LaneAdmission::may_enter(const std::string& id) const {
    return static_cast<int>(running_.size()) < slots_ && !waiting_.empty() && waiting_.front() == id;
}

void LaneAdmission::admit(const std::string& id) {
    withdraw(id);
    running_.push_back(id);
}

void LaneAdmission::withdraw(const std::string& id) {
    auto it = std::find(waiting_.begin(), waiting_.end(), id);
    if (it != waiting_.end()) waiting_.erase(it);
}

// An id that is not running is ignored, so a release that has nothing to free does no harm to the
// count of slots.
void LaneAdmission::release(const std::string& id) {
    auto it = std::find(running_.begin(), running_.end(), id);
    if (it != running_.end()) running_.erase(it);
}

int LaneAdmission::position(const std::string& id) const {
    auto it = std::find(waiting_.begin(), waiting_.end(), id);
    return it == waiting_.end() ? 0 : static_cast<int>(it - waiting_.begin()) + 1;
}

std::vector<int> LaneAdmission::positions(const std::vector<std::string>& ids) const {
    std::vector<int> out(ids.size(), 0);
    // The keys are views into `ids`, which outlives the map. An id asked for twice keeps both of
    // its places.
    std::unordered_map<std::string_view, std::vector<std::size_t>> asked;  // id -> its places in `ids`
    for (std::size_t i = 0; i < ids.size(); ++i) asked[ids[i]].push_back(i);
    std::size_t found = 0;
    int place = 0;
    for (const auto& id : waiting_) {
        // With a, b, c waiting and c, x, a asked for, the result is 3, 0, 1. The walk can stop
        // early only once each distinct id has been found.
        ++place;
        auto it = asked.find(id);
        if (it == asked.end()) continue;
        for (std::size_t i : it->second) out[i] = place;
        if (++found == asked.size()) break;
    }
    return out;
}

void Lane::arrive(const Job& job) {
    std::lock_guard lock(lock_);
    std::lock_guard order(order_lock_);
    admission_.arrive(job.id());
}

bool Lane::may_enter(const Job& job) const {
    std::lock_guard order(order_lock_);
    return admission_.may_enter(job.id());
}

void Lane::enter(const Job& job) {
    std::unique_lock lock(lock_);
    {
        std::lock_guard order(order_lock_);
        // The launcher has usually queued the job already; a second entry would stay in the list
        // after `admit` removed the first and block the lane.
        if (!admission_.waiting(job.id())) admission_.arrive(job.id());
    }
    // Entry is tested before the cancel flag, so a job whose turn has come enters even when it is
    // cancelled.
    while (!may_enter(job)) {
        if (job.cancel_requested()) {
            {
                std::lock_guard order(order_lock_);
                admission_.withdraw(job.id());
            }
            cv_.notify_all();  // the new head looks again
            throw JobCancelled();
        }
        // The predicate takes `order_lock_` while `lock_` is held, the same order as everywhere
        // else; the reverse could deadlock.
        cv_.wait_for(lock, WAKE_EVERY, [&] { return may_enter(job) || job.cancel_requested(); });
    }
    {
        std::lock_guard order(order_lock_);
        admission_.admit(job.id());
    }
    // Entering makes the next job the head, and it may enter at once if another slot is free.
    cv_.notify_all();
}

void Lane::withdraw(const Job& job) {
    std::lock_guard lock(lock_);
    {
        std::lock_guard order(order_lock_);
        admission_.withdraw(job.id());
    }
    cv_.notify_all();
}

void Lane::leave(const Job& job) {
    std::lock_guard lock(lock_);
    {
        std::lock_guard order(order_lock_);
        admission_.release(job.id());
    }
    cv_.notify_all();
}

int Lane::position(const std::string& id) const {
    std::lock_guard order(order_lock_);
    return admission_.position(id);
}

std::vector<int> Lane::positions(const std::vector<std::string>& ids) const {
    std::lock_guard order(order_lock_);
    return admission_.positions(ids);
}

void Lane::wake_all() {
    // A waiter holds `lock_` from its test until it sleeps, so a flag set before this call is
    // either seen or followed by the wake-up.
    std::lock_guard lock(lock_);
    cv_.notify_all();
}

}  // namespace app
