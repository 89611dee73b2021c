// The lanes jobs wait in before they generate (`LANES`): "cloud" with
// CLOUD_CONCURRENCY slots and "local" with one. Within a lane jobs start
// strictly in the order they arrived: only the head of the waiting list may
// take a free slot.
//
// `LaneAdmission` is that rule as plain data, with no lock and no thread;
// `Lane` puts it behind a lock and a condition variable: a waiting job wakes
// on every change of the lane and at least every 0.5 s, which bounds how
// late it notices its cancel flag. Any thread.
//
// The one exception to first-come: a user may reorder their own waiting
// jobs (`move`), within the places those jobs already hold, so that no
// other account's job is overtaken or pushed back.
#pragma once

#include "app/jobs/job.h"

#include "core/guarded.h"
#include "core/mutex.h"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace app {

// Where `move` takes a waiting job among its owner's waiting jobs.
enum class QueueMove { first, up, down };
std::optional<QueueMove> queue_move_of(std::string_view name);  // "first", "up", "down"

class LaneAdmission {
public:
    explicit LaneAdmission(int slots) : slots_(std::max(1, slots)) {}

    void arrive(const std::string& id);           // joins the end of the waiting list
    bool waiting(const std::string& id) const;    // on the waiting list
    bool may_enter(const std::string& id) const;  // a slot is free and `id` heads the list
    void admit(const std::string& id);            // from waiting to running
    void withdraw(const std::string& id);         // off the waiting list (cancelled)
    void release(const std::string& id);          // off the running list
    int position(const std::string& id) const;    // 1 for the head; 0 when not waiting
    // position() of each of `ids`, in one pass over the waiting list.
    std::vector<int> positions(const std::vector<std::string>& ids) const;
    // Moves waiting `id` to the first, previous or next of the places held
    // by `id` and the waiting ids in `own`; those jobs keep their order
    // among themselves otherwise, and every other id keeps its place. At the
    // edge nothing changes. The new position(id), 0 (and no change) when
    // `id` is not waiting.
    int move(const std::string& id, QueueMove to, const std::unordered_set<std::string>& own);
    int slots() const { return slots_; }
    std::size_t running() const { return running_.size(); }

private:
    const int slots_;
    std::deque<std::string> waiting_;
    std::vector<std::string> running_;
};

class Lane {
public:
    static constexpr std::chrono::milliseconds WAKE_EVERY{500};

    Lane(JobLane name, int slots) : name_(name), admission_(slots) {}
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    JobLane name() const { return name_; }
    int slots() const {
        return admission_.with_lock([](const LaneAdmission& a) { return a.slots(); });
    }

    // Joins the end of the waiting list. The launcher calls it on the
    // submitting thread, so that jobs wait in the order they were submitted
    // however their threads are scheduled.
    void arrive(const Job& job);
    // Returns once the job holds a slot, joining the waiting list first when
    // it has not arrived; throws JobCancelled (no text) when its cancel flag
    // is seen while it still has to wait.
    void enter(const Job& job);
    // Off the waiting list without entering (a job whose thread never ran).
    void withdraw(const Job& job);
    void leave(const Job& job);
    // LaneAdmission::move under the waiters' lock, so that no job is
    // admitted halfway through; wakes every waiter, as the head may change.
    int move(const std::string& id, QueueMove to, const std::unordered_set<std::string>& own);
    int position(const std::string& id) const;
    std::vector<int> positions(const std::vector<std::string>& ids) const;  // as LaneAdmission's

    // Wakes every waiter now (the service is going away and has cancelled them).
    void wake_all();

private:
    // Applies `change` to the admission and wakes every waiter.
    template <class Change>
    void change(Change&& change) EXCLUDES(lock_);

    const JobLane name_;
    // The waiters' lock. Every change of admission_ is made holding it and
    // then the admission's own lock, inside; waiters look the same way. The
    // admission's lock is reached only through with_lock, whose functions see
    // the admission alone, so that it is never held around this one. A reader
    // of a job's place takes the admission's lock alone, held only for a
    // look, so that it never queues behind the waiters that each change of
    // the lane wakes all at once here.
    core::Mutex lock_;
    core::CondVar cv_;  // notified on every change of admission_
    core::Guarded<LaneAdmission> admission_;
};

struct Lanes {
    explicit Lanes(int cloud_slots) : cloud(JobLane::cloud, cloud_slots), local(JobLane::local, 1) {}
    Lane& of(JobLane name) { return name == JobLane::local ? local : cloud; }
    const Lane& of(JobLane name) const { return name == JobLane::local ? local : cloud; }

    Lane cloud;
    Lane local;
};

}  // namespace app
