// `BodyBudget`: the bytes of request bodies that all the connections of one
// server may hold in memory at once, taken as bodies really grow (never for a
// length that was only announced) and given back when the request is done.
// One per server, shared by its connection threads; each request holds its
// part through a `BodyBudget::Share` of its own thread.
#pragma once

#include "core/mutex.h"
#include "core/thread_annotations.h"

#include <cstdint>

namespace netio {

class BodyBudget {
public:
    explicit BodyBudget(std::uint64_t bytes) : total_(bytes) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    std::uint64_t total() const { return total_; }
    std::uint64_t available() const;

    // The part of the budget one request holds, given back when it ends.
    class Share {
    public:
        Share() = default;  // of no budget: every growth is granted
        explicit Share(BodyBudget& budget) : budget_(&budget) {}
        ~Share() { release(); }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // Takes `bytes` more; false (taking nothing) when the budget has not
        // that many left.
        bool grow(std::uint64_t bytes);
        void release();
        std::uint64_t held() const { return held_; }

    private:
        BodyBudget* budget_ = nullptr;
        std::uint64_t held_ = 0;
    };

private:
    const std::uint64_t total_;
    mutable core::Mutex lock_;
    std::uint64_t used_ GUARDED_BY(lock_) = 0;
};

}  // namespace netio
