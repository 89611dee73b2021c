/*
 * Counts the bytes held by all shares against one total under a lock, so together they cannot
 * exceed it.
 */
#include "netio/body_budget.h"

namespace netio {

std::uint64_t BodyBudget::available() const {
    core::MutexLock lock(lock_);
    return total_ - used_;
}

bool BodyBudget::Share::grow(std::uint64_t bytes) {
    if (!budget_) {
        held_ += bytes;
        return true;
    }
    core::MutexLock lock(budget_->lock_);
    // Subtracting cannot wrap, as used_ never exceeds total_; used_ + bytes could.
    if (bytes > budget_->total_ - budget_->used_) return false;
    budget_->used_ += bytes;
    held_ += bytes;
    return true;
}

void BodyBudget::Share::release() {
    if (budget_ && held_ > 0) {
        core::MutexLock lock(budget_->lock_);
        budget_->used_ -= held_;
    }
    // Zeroed so the destructor's later call gives nothing back twice.
    held_ = 0;
}

}  // namespace netio
