/*
 * Passes ids of stored results through a bounded queue to one worker thread, which asks ThumbStore
 * for each picture and discards the answer, since the file left on disk is the point. Ids still
 * waiting when the destructor sets stop_ are abandoned.
 */
#include "app/store/thumb_prefetch.h"

#include "core/log.h"

#include <system_error>

namespace app {

ThumbPrefetch::~ThumbPrefetch() {
    {
        core::MutexLock lock(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    // Joined after lock_ is released, because run() must take it to see stop_.
    if (worker_.joinable()) worker_.join();
}

void ThumbPrefetch::stored(const std::string& id) {
    if (!thumbs_.can_make()) return;
    {
        core::MutexLock lock(lock_);
        if (stop_) return;
        if (waiting_.size() >= QUEUE) {
            ++dropped_;
            return;
        }
        waiting_.push_back(id);
        if (!started_) {
            // started_ stays false when this throws, so the next stored() tries again.
            try {
                worker_ = std::thread([this] { run(); });
                started_ = true;
            } catch (const std::system_error&) {
                waiting_.clear();  // no thread to spare: made on first request
                return;
            }
        }
    }
    wake_.notify_one();
}

std::uint64_t ThumbPrefetch::dropped() const {
    core::MutexLock lock(lock_);
    return dropped_;
}

void ThumbPrefetch::run() {
    for (;;) {
        std::string id;
        {
            core::MutexLock lock(lock_);
            wake_.wait(lock_, [this]() REQUIRES(lock_) { return stop_ || !waiting_.empty(); });
            if (stop_) break;
            id = std::move(waiting_.front());
            waiting_.pop_front();
        }
        try {
            (void)thumbs_.get("outputs", id, std::chrono::steady_clock::now() + TURN);
        } catch (const std::exception& e) {
            core::warn("无法预先生成缩略图：" + std::string(e.what()));
        }
    }
    // Called on the worker itself, as the codec's leftovers belong to the calling thread.
    thumbs_.thread_done();
}

}  // namespace app
