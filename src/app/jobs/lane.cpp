#include "app/jobs/lane.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace app {

std::optional<QueueMove> queue_move_of(std::string_view name) {
    if (name == "first") return QueueMove::first;
    if (name == "up") return QueueMove::up;
    if (name == "down") return QueueMove::down;
    return std::nullopt;
}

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

int LaneAdmission::move(const std::string& id, QueueMove to, const std::unordered_set<std::string>& own) {
    std::vector<std::size_t> places;  // the places of the mover's jobs, front first
    std::size_t at = 0;               // the mover's index in `places`
    bool found = false;
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        const bool is_id = waiting_[i] == id;
        if (!is_id && !own.contains(waiting_[i])) continue;
        if (is_id) {
            at = places.size();
            found = true;
        }
        places.push_back(i);
    }
    if (!found) return 0;
    std::size_t target = at;
    switch (to) {
    case QueueMove::first: target = 0; break;
    case QueueMove::up: target = at == 0 ? 0 : at - 1; break;
    case QueueMove::down: target = std::min(at + 1, places.size() - 1); break;
    }
    std::string mover = std::move(waiting_[places[at]]);
    // The jobs between the two places each shift by one of the mover's places.
    if (target < at) {
        for (std::size_t k = at; k > target; --k) waiting_[places[k]] = std::move(waiting_[places[k - 1]]);
    } else {
        for (std::size_t k = at; k < target; ++k) waiting_[places[k]] = std::move(waiting_[places[k + 1]]);
    }
    waiting_[places[target]] = std::move(mover);
    return static_cast<int>(places[target]) + 1;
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

template <class Change>
void Lane::change(Change&& change) {
    core::MutexLock held(lock_);
    admission_.with_lock(std::forward<Change>(change));
    cv_.notify_all();
}

void Lane::arrive(const Job& job) {
    core::MutexLock held(lock_);
    admission_.with_lock([&](LaneAdmission& a) { a.arrive(job.id()); });
}

void Lane::enter(const Job& job) {
    const std::string& id = job.id();
    const auto may_enter = [&] {
        return admission_.with_lock([&](const LaneAdmission& a) { return a.may_enter(id); });
    };
    core::MutexLock held(lock_);
    admission_.with_lock([&](LaneAdmission& a) {
        if (!a.waiting(id)) a.arrive(id);
    });
    while (!may_enter()) {
        if (job.cancel_requested()) {
            admission_.with_lock([&](LaneAdmission& a) { a.withdraw(id); });
            cv_.notify_all();  // the new head looks again
            throw JobCancelled();
        }
        cv_.wait_for(lock_, WAKE_EVERY, [&] { return may_enter() || job.cancel_requested(); });
    }
    // Still holding lock_, so no change came between the look and this.
    admission_.with_lock([&](LaneAdmission& a) { a.admit(id); });
    cv_.notify_all();
}

void Lane::withdraw(const Job& job) {
    change([&](LaneAdmission& a) { a.withdraw(job.id()); });
}

void Lane::leave(const Job& job) {
    change([&](LaneAdmission& a) { a.release(job.id()); });
}

int Lane::move(const std::string& id, QueueMove to, const std::unordered_set<std::string>& own) {
    core::MutexLock held(lock_);
    const int place = admission_.with_lock([&](LaneAdmission& a) { return a.move(id, to, own); });
    if (place != 0) cv_.notify_all();
    return place;
}

int Lane::position(const std::string& id) const {
    return admission_.with_lock([&](const LaneAdmission& a) { return a.position(id); });
}

std::vector<int> Lane::positions(const std::vector<std::string>& ids) const {
    return admission_.with_lock([&](const LaneAdmission& a) { return a.positions(ids); });
}

void Lane::wake_all() {
    core::MutexLock held(lock_);
    cv_.notify_all();
}

}  // namespace app
